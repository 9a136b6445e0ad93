// The reading side of a plain TCP connection: the websocket's reads, which wait for the socket to be
// readable and read it themselves, and a caller's thread that reads the socket in their stead while it
// waits for a reply on a quiet connection.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "transport/delivery.hpp"
#include "transport/transport.hpp"
#include "transport/websocket.hpp"

namespace velmora::vurek {
namespace {

/// The largest message a caller's thread takes from the socket itself (it reads into the inbox); a
/// larger one is left to the websocket.
constexpr std::size_t kReadHereBytes = ReadGate::kInboxBytes;

/// A read's outcome to hand to the websocket's parked read.
struct Served {
  ReadGate::ReadHandler handler;
  boost::system::error_code ec;
  std::size_t n = 0;
};

boost::system::error_code errno_code(int e) { return {e, boost::system::system_category()}; }

/// With the lock held: hands the parked read bytes from the inbox (the handshake's answer only up to its
/// end, so that the frames after it are followed from their start).
Served hand_from_inbox(ReadGate& g) {
  std::span<const std::uint8_t> waiting = g.waiting();
  std::size_t n = std::min(waiting.size(), g.parked_into.size());
  if (g.position.in_answer()) n = std::min(n, g.position.answer_part(waiting));
  std::memcpy(g.parked_into.data(), waiting.data(), n);
  g.position.pass(waiting.first(n));
  g.inbox_start += n;
  if (g.inbox_start == g.inbox_end) g.inbox_start = g.inbox_end = 0;
  return Served{std::move(g.parked), {}, n};
}

/// With the lock held, on the strand, nobody else reading: gives the parked read what is there, or
/// waits for the socket. Nothing when the read stays parked.
std::optional<Served> serve(const std::shared_ptr<ReadGate>& gate) {
  ReadGate& g = *gate;
  if (!g.parked) return std::nullopt;
  // A message a caller's thread could not deliver, or the server's close it delivered, ends the read task:
  // its read fails, and the task takes the outcome from the gate.
  if (g.failure || g.server_closed) return Served{std::move(g.parked), asio::error::operation_aborted, 0};
  if (g.inbox_size() > 0) return hand_from_inbox(g);
  if (!g.socket) return Served{std::move(g.parked), asio::error::operation_aborted, 0};
  for (;;) {
    ssize_t n;
    if (g.position.in_answer()) {
      // The answer is read into the inbox, to be handed on only up to its end.
      std::span<std::uint8_t> room = g.room();
      n = ::recv(g.fd, room.data(), room.size(), MSG_DONTWAIT);
      if (n > 0) {
        g.inbox_end += static_cast<std::size_t>(n);
        return hand_from_inbox(g);
      }
    } else {
      n = ::recv(g.fd, g.parked_into.data(), g.parked_into.size(), MSG_DONTWAIT);
      if (n > 0) {
        g.position.pass({static_cast<const std::uint8_t*>(g.parked_into.data()), static_cast<std::size_t>(n)});
        return Served{std::move(g.parked), {}, static_cast<std::size_t>(n)};
      }
    }
    if (n == 0) return Served{std::move(g.parked), asio::error::eof, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_until_readable(gate);
      return std::nullopt;
    }
    return Served{std::move(g.parked), errno_code(errno), 0};
  }
}

/// The socket became readable (or its wait ended), on the strand.
void on_readable(const std::shared_ptr<ReadGate>& gate, boost::system::error_code ec) {
  std::optional<Served> served;
  {
    std::lock_guard lock(gate->mutex);
    gate->armed = false;
    if (gate->here) {
      gate->missed = true;  // that thread arms the wait again when it stops
      gate->missed_end = gate->missed_end || ec;
      return;
    }
    if (ec && gate->parked)
      served = Served{std::move(gate->parked), ec, 0};
    else
      served = serve(gate);
  }
  if (served) std::move(served->handler)(served->ec, served->n);
}

/// Held by the wait for readability. Destroyed without having run (its runtime shut down meanwhile), it
/// takes the parked read along: nothing else would release it, nor the read task's frame that it holds.
struct ParkedReadGuard {
  std::shared_ptr<ReadGate> gate;
  explicit ParkedReadGuard(std::shared_ptr<ReadGate> g) : gate(std::move(g)) {}
  ParkedReadGuard(ParkedReadGuard&&) noexcept = default;
  ParkedReadGuard& operator=(ParkedReadGuard&&) = delete;
  ~ParkedReadGuard() {
    if (!gate) return;
    ReadGate::ReadHandler dropped;  // destroyed after the lock: it may hold the websocket itself
    std::lock_guard lock(gate->mutex);
    gate->armed = false;
    dropped.swap(gate->parked);  // (move assignment recurses in Boost 1.81)
  }
};

/// Whether the socket has bytes, its end or an error to report now; nothing is taken from it.
bool readable_now(int fd) {
  for (;;) {
    std::uint8_t byte;
    if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) return true;
    if (errno != EINTR) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

/// Completes `served` on the connection's strand, later (never inside the call that started the read).
void complete_later(const asio::any_io_executor& executor, Served served) {
  asio::post(executor, [s = std::move(served)]() mutable { std::move(s.handler)(s.ec, s.n); });
}

}  // namespace

void wait_until_readable(const std::shared_ptr<ReadGate>& gate) {
  if (gate->armed || !gate->socket) return;
  gate->armed = true;
  // A receive that only peeks at one byte: unlike a wait for readability it is tried at once when the
  // reactor has seen the socket become readable since (no epoll_ctl to look again, and so no stray
  // wake-up of the reactor for a socket that is writable), and it takes nothing from the socket.
  gate->socket->async_receive(asio::buffer(&gate->peeked, 1), tcp::socket::message_peek,
                              [guard = ParkedReadGuard(gate)](boost::system::error_code ec, std::size_t) mutable {
                                std::shared_ptr<ReadGate> g = std::move(guard.gate);
                                on_readable(g, ec);
                              });
}

AnyStream::AnyStream(AnyStream&& other) noexcept
    : stream_(std::move(other.stream_)),
      writer_(std::move(other.writer_)),
      gate_(std::move(other.gate_)),
      held_(other.held_),
      open_(other.open_) {
  if (gate_ && gate_->socket) {
    std::lock_guard lock(gate_->mutex);
    gate_->socket = &std::get<tcp::socket>(stream_);
  }
}

void AnyStream::read_plain(asio::mutable_buffer into, ReadGate::ReadHandler handler) {
  std::optional<Served> served;
  {
    std::lock_guard lock(gate_->mutex);
    if (into.size() == 0) {
      served = Served{std::move(handler), {}, 0};
    } else if (gate_->parked) {
      served = Served{std::move(handler), asio::error::in_progress, 0};  // one read at a time
    } else {
      gate_->parked.swap(handler);  // (move assignment recurses in Boost 1.81)
      gate_->parked_into = into;
      // While a caller's thread reads here, the read waits for it to stop.
      if (!gate_->here) served = serve(gate_);
    }
  }
  if (served) complete_later(gate_->executor, std::move(*served));
}

bool may_read_here(const VurekClient& client) {
  auto owned = client.state.lock();
  // A busy connection is the read task's: it reads many replies at a time.
  if (!owned || owned->pending_count.load(std::memory_order_relaxed) > 1) return false;
  std::lock_guard lock(owned->direct_mutex);
  return owned->reading_gate && owned->reading_gate->fd >= 0;
}

bool read_here(const VurekClient& client, Clock::time_point deadline, Enough enough, int interrupt) {
  auto owned = client.state.lock();
  if (!owned) return false;
  TransportState& state = *owned;
  if (state.pending_count.load(std::memory_order_relaxed) > 1) return false;
  std::shared_ptr<ReadGate> gate;
  {
    std::lock_guard lock(state.direct_mutex);
    gate = state.reading_gate;
  }
  if (!gate) return false;
  ReadGate& g = *gate;
  {
    std::lock_guard lock(g.mutex);
    // Only between two messages, the websocket waiting for the socket with nothing of its own to read.
    if (!g.socket || !g.parked || g.here || g.failure || g.server_closed || g.inbox_size() > 0 ||
        !g.position.between_messages())
      return false;
    g.here = true;
  }
  // From here until `here` is cleared this thread alone reads the socket and touches the inbox.
  bool left = false;   // a frame stays for the websocket, and everything after it
  bool ended = false;  // the socket reported its end or a failure to this thread
  for (;;) {
    while (!left) {
      std::span<const std::uint8_t> waiting = g.waiting();
      auto head = frame_head(waiting);
      if (!head) break;
      // A frame larger than what is read here (or declaring any length near 2^64, refused by the
      // websocket's reader) stays for the websocket.
      if (!head->plain_binary || !head->fits_in(kReadHereBytes)) {
        left = true;
        break;
      }
      const std::size_t size = head->head_size + static_cast<std::size_t>(head->payload_size);
      if (waiting.size() < size) break;
      auto decoded = read_binary_message(waiting.subspan(head->head_size, head->payload_size), client.wire_format);
      // What cannot be read, a raw text and the server's close are the read task's to report and handle.
      if (!decoded) {
        left = true;
        break;
      }
      if (auto* data = std::get_if<protocol::ServerFrame::Data>(&*decoded)) {
        using namespace protocol::server_message;
        if (std::holds_alternative<Raw>(data->value) || std::holds_alternative<Closed>(data->value)) {
          left = true;
          break;
        }
      }
      g.inbox_start += static_cast<std::size_t>(size);
      g.heard_from();
      // A message it releases may be the server's close, held back until then: the connection ends
      // after it, as when the read task delivers it.
      bool done = false;
      auto failure = handle_frame(state, *decoded, static_cast<std::size_t>(head->payload_size), done);
      if (failure || done) {
        std::lock_guard lock(g.mutex);
        g.failure = std::move(failure);
        g.server_closed = done && !g.failure;
        left = true;
      }
    }
    if (left || enough()) break;
    const auto now = Clock::now();
    if (now >= deadline) break;
    std::span<std::uint8_t> room = g.room();
    if (room.empty()) {
      left = true;  // a frame larger than what is read here
      break;
    }
    pollfd watched[2] = {{g.fd, POLLIN, 0}, {interrupt, POLLIN, 0}};
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    timespec timeout{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
    int ready = ::ppoll(watched, interrupt >= 0 ? 2 : 1, &timeout, nullptr);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || watched[1].revents) break;
    ssize_t n = ::recv(g.fd, room.data(), room.size(), MSG_DONTWAIT);
    if (n > 0) {
      g.inbox_end += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    ended = true;  // the end of the stream, or a failure: the websocket's next read meets it again
    break;
  }
  // Handed back to the websocket: what is left in the inbox first. Else the websocket waits for the socket
  // again if the readiness that came meanwhile went to this thread, or to the websocket's wait while this
  // thread read (`missed`): bytes still in the socket are found by that wait at once. But an end of the
  // stream (or a failure) that this thread or that wait has met is reported by the reactor only once and
  // never again: the socket is looked at first, and the websocket served at once if it has it to report.
  bool serve_later = false;
  {
    std::lock_guard lock(g.mutex);
    g.here = false;
    if (g.inbox_start == g.inbox_end) g.inbox_start = g.inbox_end = 0;
    if (g.parked && g.socket) {
      if (g.inbox_size() > 0 || g.failure || g.server_closed ||
          ((ended || g.missed_end) && readable_now(g.fd)))
        serve_later = true;
      else if (g.missed || !g.armed || ended || g.missed_end)
        wait_until_readable(gate);
    }
    g.missed = g.missed_end = false;
  }
  g.released.notify_all();
  if (serve_later) {
    asio::post(g.executor, [gate] {
      std::optional<Served> served;
      {
        std::lock_guard lock(gate->mutex);
        if (!gate->here) served = serve(gate);
      }
      if (served) std::move(served->handler)(served->ec, served->n);
    });
  }
  return true;
}

}  // namespace velmora::vurek
