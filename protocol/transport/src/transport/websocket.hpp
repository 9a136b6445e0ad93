// The websocket of one connection (Beast over TCP or TLS) and one connection attempt. Included only by
// the transport's own sources: it brings in Asio, Beast and OpenSSL.
#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "runtime/asio.hpp"
#include "transport/config.hpp"
#include "transport/errors.hpp"
#include "transport/server_stream.hpp"
#include "transport/socket_writer.hpp"
#include "transport/stream_state.hpp"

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

/// The reading side of one connection. Over plain TCP the websocket's reads do not leave bytes waiting in
/// the socket's reactor: they wait for the socket to be readable, then read it themselves, so that while
/// the websocket waits between two messages a caller's thread may read the socket instead (`read_here`)
/// and take whole messages straight from it. Either reads, never both: everything below is guarded by
/// `mutex`. Bytes that caller's thread read and did not take go to the websocket first.
struct ReadGate {
  using ReadHandler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  std::mutex mutex;
  std::condition_variable released;  // a caller's thread stopped reading
  tcp::socket* socket = nullptr;     // plain TCP only; null once closed
  int fd = -1;
  asio::any_io_executor executor;    // the socket's: the connection's strand
  StreamPosition position;             // of the bytes handed to the websocket
  /// Bytes read from the socket and not handed on: `inbox_start` to `inbox_end` of room for
  /// `kInboxBytes`, made on first use and never filled ahead.
  static constexpr std::size_t kInboxBytes = 65536;
  std::unique_ptr<std::uint8_t[]> inbox;
  std::size_t inbox_start = 0;
  std::size_t inbox_end = 0;
  ReadHandler parked;                  // the websocket's read, waiting for the socket
  asio::mutable_buffer parked_into;
  bool armed = false;                  // a wait for the socket to be readable is under way
  std::uint8_t peeked = 0;             // where that wait peeks
  bool here = false;                   // a caller's thread reads the socket
  bool missed = false;                 // the socket became readable while that thread read it
  bool missed_end = false;             // ... and the wait that saw it met the end of the stream, or a failure
  std::optional<VurekError> failure;   // what that thread could not deliver; it ends the read task
  bool server_closed = false;          // that thread delivered the server's close: it ends the read task
  /// When the server was last heard from (the heartbeat's measure), as steady clock ticks.
  std::atomic<Clock::rep> last_activity{Clock::now().time_since_epoch().count()};

  void heard_from() { last_activity.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  Clock::time_point last_heard() const {
    return Clock::time_point(Clock::duration(last_activity.load(std::memory_order_relaxed)));
  }
  std::size_t inbox_size() const { return inbox_end - inbox_start; }
  std::span<const std::uint8_t> waiting() const { return {inbox.get() + inbox_start, inbox_size()}; }
  /// Room after what waits in the inbox, what waits moved to its start first.
  std::span<std::uint8_t> room() {
    if (!inbox) inbox = std::make_unique_for_overwrite<std::uint8_t[]>(kInboxBytes);
    if (inbox_start > 0) {
      std::memmove(inbox.get(), inbox.get() + inbox_start, inbox_size());
      inbox_end -= inbox_start;
      inbox_start = 0;
    }
    return {inbox.get() + inbox_end, kInboxBytes - inbox_end};
  }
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
      : stream_(std::move(socket)), writer_(std::make_shared<WriteState>()), gate_(std::make_shared<ReadGate>()) {
    writer_->fd = std::get<tcp::socket>(stream_).native_handle();
    gate_->fd = writer_->fd;
    gate_->socket = &std::get<tcp::socket>(stream_);
    gate_->executor = gate_->socket->get_executor();
  }
  explicit AnyStream(TlsStream tls)
      : stream_(std::move(tls)), writer_(std::make_shared<WriteState>()), gate_(std::make_shared<ReadGate>()) {}
  AnyStream(AnyStream&& other) noexcept;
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
    if (auto* tls = std::get_if<TlsStream>(&stream_)) {
      tls->async_read_some(buffers, std::forward<Handler>(handler));
      return;
    }
    asio::mutable_buffer into;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      if (asio::mutable_buffer b(*it); b.size() > 0) {
        into = b;
        break;
      }
    }
    read_plain(into, ReadGate::ReadHandler(std::forward<Handler>(handler)));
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
  /// Closes the socket: a write under way fails, nothing more is written, direct sends stop; a caller's
  /// thread reading the socket is waited for (its wait ends by its deadline, under a millisecond away).
  void close_socket();

  /// Signals that `held` keeps are raised whenever the stream is about to read from its socket (null:
  /// none). The read task holds back the wake-ups of the messages that one read brought.
  void raise_before_reads(runtime::HeldSignals* held) { held_ = held; }

  /// The handshake is over: what the websocket writes from now on are whole frames.
  void opened() { open_ = true; }

  /// The connection's reading side (plain TCP: shared with a caller's thread that reads here).
  const std::shared_ptr<ReadGate>& gate() const { return gate_; }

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
  /// A read of the websocket over plain TCP (on the connection's strand, as every websocket operation).
  void read_plain(asio::mutable_buffer into, ReadGate::ReadHandler handler);

  std::variant<tcp::socket, TlsStream> stream_;
  std::shared_ptr<WriteState> writer_;
  std::shared_ptr<ReadGate> gate_;
  runtime::HeldSignals* held_ = nullptr;
  bool open_ = false;
};

/// With `gate.mutex` held, on any thread: waits for the gate's socket to be readable (or to end), then
/// serves the websocket's parked read on the connection's strand.
void wait_until_readable(const std::shared_ptr<ReadGate>& gate);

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

/// Ends a connection attempt under way from outside: given up, the attempt closes what it has opened (on
/// its strand, where it runs), so that what it waits for fails at once and it ends, giving back its socket.
class AttemptAbort : public std::enable_shared_from_this<AttemptAbort> {
 public:
  explicit AttemptAbort(asio::any_io_executor strand) : strand_(std::move(strand)) {}

  /// From any thread.
  void abort() {
    aborted_.store(true, std::memory_order_release);
    asio::post(strand_, [self = shared_from_this()] {
      if (self->close_) self->close_();
    });
  }
  bool aborted() const { return aborted_.load(std::memory_order_acquire); }
  /// On the strand: what closes the attempt's stream as it stands now (nothing: none to close).
  void closes_with(std::function<void()> close) { close_ = std::move(close); }

 private:
  asio::any_io_executor strand_;
  std::atomic<bool> aborted_{false};
  std::function<void()> close_;
};

/// Makes one connection attempt, which runs on `strand` (so do the websocket's operations). `abort` ends
/// it early: it then fails with `attempt_timed_out()`.
asio::awaitable<boost::system::result<std::unique_ptr<Websocket>, VurekError>> connect_websocket(
    runtime::Runtime& runtime, asio::any_io_executor strand, const VurekConfig& config,
    std::shared_ptr<AttemptAbort> abort);

/// The failure of an attempt given up before it opened its connection.
VurekError attempt_timed_out();

/// The room a connection keeps for reading messages; a larger message's is given back after it.
inline constexpr std::size_t kReadBufferBytes = 131072;

}  // namespace velmora::vurek
