// The benchmark peer, and the handle on the raw Beast client process that benchmarks compare with.
#include "bench_peer.hpp"
#include "varint.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace velmora::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

/// Appends `payload` as one unmasked binary websocket frame (a server's frames carry no mask).
void binary_frame(Bytes& out, const Bytes& payload) {
  const std::size_t n = payload.size();
  out.push_back(0x82);  // final fragment, binary
  // Lengths below 126 fit in the 7-bit length field itself.
  if (n < 126) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFFFF) {
    // 126 announces a 16-bit big-endian length, e.g. n = 300 gives 126, 0x01, 0x2C.
    out.push_back(126);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    // 127 announces a 64-bit big-endian length, written as eight bytes from the top byte down.
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  }
  out.insert(out.end(), payload.begin(), payload.end());
}

// The variant index whose key also carries two further varints; see request_key.
constexpr std::uint64_t kFrontRequest = 16;
const Bytes kEmptyIntArray = {0, 0, 0};  // Ok, IntArray, no element

}  // namespace

// Consecutive read_varint calls consume from the same cursor; for index 16 the next two varints
// are appended, giving keys such as "16.0.6", otherwise just the index, e.g. "5".
std::string request_key(const Bytes& body) {
  const std::uint8_t* p = body.data();
  const std::uint8_t* end = p + body.size();
  std::uint64_t index = read_varint(p, end);
  std::string key = std::to_string(index);
  if (index == kFrontRequest) {
    key += "." + std::to_string(read_varint(p, end));
    key += "." + std::to_string(read_varint(p, end));
  }
  return key;
}

struct BenchPeer::Impl {
  asio::io_context io;
  // Port 0 lets the system choose a free loopback port, read back through port().
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::string protocol_text;
  // Filled in the constructor before the peer's thread starts and never changed after, so serve
  // reads it without the mutex.
  std::map<std::string, ScriptedReply> replies;
  // Guards last_bodies only, which the io thread writes and last_bodies() reads from other
  // threads.
  mutable std::mutex mutex;
  std::map<std::string, Bytes> last_bodies;
  std::thread thread;

  asio::awaitable<void> serve(tcp::socket socket) {
    // Disabling Nagle's algorithm keeps small replies from waiting to be coalesced.
    socket.set_option(tcp::no_delay(true));
    beast::websocket::stream<tcp::socket> ws(std::move(socket));
    // Every handshake response names the subprotocol the client expects.
    ws.set_option(beast::websocket::stream_base::decorator([](beast::websocket::response_type& res) {
      res.set(beast::http::field::sec_websocket_protocol, "application/postcard");
    }));
    boost::system::error_code ec;
    co_await ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // The protocol text goes out as a text message; everything after it is binary.
    ws.text(true);
    co_await ws.async_write(asio::buffer(protocol_text), asio::redirect_error(asio::use_awaitable, ec));
    ws.binary(true);
    // The peer's own sequence number, incremented before each message it sends, so the first one
    // carries 1.
    std::uint64_t seq = 0;
    // A fixed session message: two leading bytes, the sequence number, and a 16-byte id whose
    // bytes are 1 through 16.
    Bytes out = {0, 2};
    varint(out, ++seq);
    out.push_back(1);   // SessionId
    out.push_back(16);  // 16 bytes
    for (int i = 0; i < 16; ++i) out.push_back(static_cast<std::uint8_t>(i + 1));
    co_await ws.async_write(asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
    beast::flat_buffer buffer;
    Bytes wire;
    for (;;) {
      buffer.clear();
      co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      const auto* p = static_cast<const std::uint8_t*>(buffer.cdata().data());
      const auto* end = p + buffer.size();
      if (read_varint(p, end) != 0) continue;  // the client's acknowledgements
      std::uint64_t kind = read_varint(p, end);
      // Echoed at the end of each reply and in the acknowledgement, tying them to this request.
      std::uint64_t client_seq = read_varint(p, end);
      std::vector<Bytes> messages;
      // Kind 0 gets a single reply and kind 1 a stream; a kind-3 message gets the message built
      // below; any other kind gets only the acknowledgement.
      if (kind == 0 || kind == 1) {
        Bytes body(p, end);
        const std::string key = request_key(body);
        {
          std::lock_guard lock(mutex);
          // A later body of the same kind overwrites the earlier one.
          last_bodies[key] = std::move(body);
        }
        auto scripted = replies.find(key);
        const std::vector<Bytes> results =
            scripted != replies.end() ? scripted->second.results : std::vector<Bytes>{kEmptyIntArray};
        // A plain request answers with the first result only.
        if (kind == 0) {
          Bytes m = {0, 0};
          varint(m, ++seq);
          m.insert(m.end(), results.front().begin(), results.front().end());
          varint(m, client_seq);
          messages.push_back(std::move(m));
        } else {
          // Each result is its own item message with its own sequence number, followed by one
          // finish message.
          for (const Bytes& result : results) {
            Bytes m = {0, 1};
            varint(m, ++seq);
            m.push_back(0);  // Item
            m.insert(m.end(), result.begin(), result.end());
            varint(m, client_seq);
            messages.push_back(std::move(m));
          }
          Bytes finish = {0, 1};
          varint(finish, ++seq);
          finish.push_back(1);  // Finish
          varint(finish, client_seq);
          messages.push_back(std::move(finish));
        }
      } else if (kind == 3) {
        Bytes m = {0, 4};
        varint(m, ++seq);
        messages.push_back(std::move(m));
      }
      // Sent for every message read, whatever its kind.
      Bytes ack = {1};
      varint(ack, client_seq);
      ack.push_back(0);
      // The replies and the acknowledgement leave in one write, as unmasked binary frames written straight
      // to the socket (this peer's reads never write between them).
      wire.clear();
      for (const Bytes& m : messages) binary_frame(wire, m);
      binary_frame(wire, ack);
      co_await asio::async_write(ws.next_layer(), asio::buffer(wire),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  // Each accepted socket runs as its own coroutine on the same io_context, so connections
  // interleave on the peer's single thread.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // An accept error, such as when the io_context stops, ends the loop.
      if (ec) co_return;
      asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }
};

BenchPeer::BenchPeer(std::string protocol_text, std::map<std::string, ScriptedReply> replies,
                     std::function<void()> on_thread)
    : impl_(std::make_unique<Impl>()) {
  impl_->protocol_text = std::move(protocol_text);
  impl_->replies = std::move(replies);
  // Queued before the thread starts; it begins once io.run() runs.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // on_thread runs before io.run(), so whatever it sets up on this thread is in place before any
  // session is served.
  impl_->thread = std::thread([this, on_thread = std::move(on_thread)] {
    if (on_thread) on_thread();
    impl_->io.run();
  });
}

BenchPeer::~BenchPeer() {
  // Stopping the io_context makes run() return, so join can finish; coroutines still suspended are
  // not resumed.
  impl_->io.stop();
  impl_->thread.join();
}

int BenchPeer::port() const { return impl_->acceptor.local_endpoint().port(); }

// Returns a copy taken under the lock, so callers never touch the map the io thread writes.
std::map<std::string, Bytes> BenchPeer::last_bodies() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->last_bodies;
}

// `to` feeds the child's stdin and `from` carries its stdout back to this process.
RawClient::RawClient(int port) {
  int to[2], from[2];
  if (::pipe(to) != 0 || ::pipe(from) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from[1], 1);
  // File actions run in order, so the originals are closed in the child only after being
  // duplicated onto 0 and 1; closing the child's copy of to[1] lets it see end of input when this
  // process closes to_.
  for (int fd : {to[0], to[1], from[0], from[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  std::string port_text = std::to_string(port);
  char* args[] = {const_cast<char*>(VELMORA_RAW_CLIENT), port_text.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, VELMORA_RAW_CLIENT, &actions, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to[0]);
  ::close(from[1]);
  // The parent closes its copies of the child's ends first, so only the child holds them.
  if (rc != 0) throw std::runtime_error("cannot start " VELMORA_RAW_CLIENT);
  pid_ = pid;
  to_ = ::fdopen(to[1], "w");
  from_ = ::fdopen(from[0], "r");
  // An empty command sends nothing and just reads the client's first line, which must report the
  // connection.
  if (ask("").find("connected") == std::string::npos) throw std::runtime_error("raw client did not connect");
}

RawClient::~RawClient() {
  std::fclose(to_);  // the client ends at the end of its input
  std::fclose(from_);
  // waitpid reaps the child once closed input has made it exit.
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::string RawClient::ask(const std::string& command) {
  if (!command.empty()) {
    std::fputs((command + "\n").c_str(), to_);
    std::fflush(to_);
  }
  std::string line;
  // Reads up to a newline or end of file; at end of file whatever was read so far is returned,
  // possibly empty.
  for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) line += static_cast<char>(c);
  return line;
}

namespace {

/// The number after `"key": ` in a one-line JSON answer.
double field(const std::string& line, const std::string& key) {
  // The pattern is the quoted key, a colon and a space; the offset key.size() + 4 skips exactly
  // that, e.g. 7 characters for "p99".
  auto at = line.find("\"" + key + "\": ");
  if (at == std::string::npos) throw std::runtime_error("raw client answered " + line);
  // strtod parses the leading number and ignores what follows.
  return std::strtod(line.c_str() + at + key.size() + 4, nullptr);
}

}  // namespace

void RawClient::keep(const std::string& key, const Bytes& body) {
  // Each byte becomes two lowercase hex digits, high nibble first, e.g. 0xA7 gives "a7".
  static const char* digits = "0123456789abcdef";
  std::string command = "body " + key + " ";
  command.reserve(command.size() + 2 * body.size());
  for (std::uint8_t b : body) {
    command += digits[b >> 4];
    command += digits[b & 15];
  }
  (void)field(ask(command), "kept");
}

RawClient::Latency RawClient::round_trips(long rounds, const std::vector<std::string>& keys) {
  std::string command = "rt " + std::to_string(rounds);
  for (const auto& key : keys) command += " " + key;
  std::string line = ask(command);
  // The command is "rt <rounds>" followed by the keys; the one-line answer yields the three
  // statistics.
  return {field(line, "median"), field(line, "p99"), field(line, "mean")};
}

double RawClient::throughput(long total, long in_flight, const std::string& key) {
  // The command is "tp <total> <in_flight> <key>"; only per_s is read from the answer.
  return field(ask("tp " + std::to_string(total) + " " + std::to_string(in_flight) + " " + key), "per_s");
}

}  // namespace velmora::bench
