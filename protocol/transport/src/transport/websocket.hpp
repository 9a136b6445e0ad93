// The websocket of one connection (Beast over TCP or TLS) and one connection attempt. Included only by
// the transport's own sources: it brings in Asio, Beast and OpenSSL.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>
#include <variant>
#include <vector>

#include "runtime/asio.hpp"
#include "transport/config.hpp"
#include "transport/errors.hpp"
#include "transport/socket_writer.hpp"

namespace velmora::vurek {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

/// The Asio side of a connection's writer: the bytes of the socket write under way and the write task's
/// wait for everything to be written.
struct WriteState : SocketWriter {
  std::vector<std::uint8_t> in_flight;
  asio::any_completion_handler<void(boost::system::error_code)> flushed;
};

/// A TCP or TLS byte stream behind one type, so that one websocket type serves both schemes. Its writes
/// all go through one ordered queue of outgoing bytes (`SocketWriter`): the write task's messages, the
/// websocket's own frames and what a direct send could not finish leave in the order they came, one socket
/// write at a time.
class AnyStream {
 public:
  using executor_type = asio::any_io_executor;
  using TlsStream = asio::ssl::stream<tcp::socket>;

  explicit AnyStream(tcp::socket socket)
      : stream_(std::move(socket)), writer_(std::make_shared<WriteState>()) {
    writer_->fd = std::get<tcp::socket>(stream_).native_handle();
  }
  explicit AnyStream(TlsStream tls) : stream_(std::move(tls)), writer_(std::make_shared<WriteState>()) {}
  AnyStream(AnyStream&&) = default;
  ~AnyStream() { close_socket(); }

  executor_type get_executor() {
    return std::visit([](auto& s) -> executor_type { return s.get_executor(); }, stream_);
  }
  tcp::socket& socket() {
    if (auto* tls = std::get_if<TlsStream>(&stream_)) return tls->next_layer();
    return std::get<tcp::socket>(stream_);
  }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    // Nothing complete is left in the websocket's buffer: wake-ups held back so far go out before the
    // socket is read.
    if (held_) held_->raise_all();
    std::visit([&](auto& s) { s.async_read_some(buffers, std::forward<Handler>(handler)); }, stream_);
  }

  /// The websocket's own writes (the handshake, pings, pongs, close frames) join the outgoing bytes; the
  /// write completes once they are queued (never inside this call). A failed socket write fails them.
  /// A pong takes the writer's one pong place instead, replacing one still waiting there: a peer that
  /// pings faster than it reads makes the client hold one pong, not one per ping. (Its write completes at
  /// once all the same, so that reading never waits for the peer to read.)
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    std::size_t n = asio::buffer_size(buffers);
    boost::system::error_code ec;
    {
      std::lock_guard lock(writer_->mutex);
      if (writer_->error) {
        ec = writer_->error;
      } else if (writer_->closed) {
        ec = asio::error::bad_descriptor;
      } else if (open_ && is_pong(buffers, n)) {
        writer_->pong.resize(n);
        asio::buffer_copy(asio::buffer(writer_->pong), buffers);
        start_write();
      } else {
        std::size_t at = writer_->outgoing.size();
        writer_->outgoing.resize(at + n);
        asio::buffer_copy(asio::buffer(writer_->outgoing.data() + at, n), buffers);
        start_write();
      }
    }
    asio::post(get_executor(), [h = std::forward<Handler>(handler), ec, n]() mutable { h(ec, ec ? 0 : n); });
  }

  /// The connection's writer: the write task appends whole frames to it.
  const std::shared_ptr<WriteState>& writer() const { return writer_; }
  /// With the writer's lock held: writes what is queued, at once as far as the socket takes it, the rest
  /// asynchronously (unless a write is under way, which goes on with it).
  void write_queued() { start_write(); }
  /// Writes everything queued so far and waits until the socket has taken it, or the first failure.
  asio::awaitable<boost::system::error_code> flush();
  /// Closes the socket: a write under way fails, nothing more is written, direct sends stop.
  void close_socket();

  /// Signals that `held` keeps are raised whenever the stream is about to read from its socket (null:
  /// none). The read task holds back the wake-ups of the messages that one read brought.
  void raise_before_reads(runtime::HeldSignals* held) { held_ = held; }

  /// The handshake is over: what the websocket writes from now on are whole frames.
  void opened() { open_ = true; }

 private:
  /// One whole client pong frame: final, opcode 10, masked, at most 125 payload bytes.
  template <class Buffers>
  static bool is_pong(const Buffers& buffers, std::size_t n) {
    std::uint8_t head[2];
    if (n < 6 || n > 131 || asio::buffer_copy(asio::buffer(head), buffers) != 2) return false;
    return head[0] == 0x8A && (head[1] & 0x80) && static_cast<std::size_t>(head[1] & 0x7F) + 6 == n;
  }

  /// With the writer's lock held: hands what is queued to a socket write, unless one is under way.
  void start_write();

  std::variant<tcp::socket, TlsStream> stream_;
  std::shared_ptr<WriteState> writer_;
  runtime::HeldSignals* held_ = nullptr;
  bool open_ = false;
};

/// Ending a websocket closes the TCP connection; nothing more is exchanged.
inline void teardown(beast::role_type, AnyStream& stream, boost::system::error_code& ec) {
  stream.close_socket();
  ec = {};
}
template <class Handler>
void async_teardown(beast::role_type, AnyStream& stream, Handler&& handler) {
  stream.close_socket();
  asio::post(stream.get_executor(),
             [h = std::forward<Handler>(handler)]() mutable { h(boost::system::error_code{}); });
}
inline void beast_close_socket(AnyStream& stream) { stream.close_socket(); }

using Websocket = beast::websocket::stream<AnyStream>;

/// Makes one connection attempt; the websocket's operations run on `strand`.
asio::awaitable<boost::system::result<std::unique_ptr<Websocket>, VurekError>> connect_websocket(
    runtime::Runtime& runtime, asio::any_io_executor strand, const VurekConfig& config);

/// The largest message accepted.
inline constexpr std::size_t kMaxMessageSize = 134217728;
/// The room a connection keeps for reading messages; a larger message's is given back after it.
inline constexpr std::size_t kReadBufferBytes = 131072;

}  // namespace velmora::vurek
