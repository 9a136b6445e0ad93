// The sending side of one connection: the bytes waiting to go out, in order, whoever wrote them (the
// write task's messages, the websocket's own control frames, and a caller that sends straight from its
// thread while the connection is idle). No Asio here; the websocket stream drives the socket writes.
#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "transport/wire.hpp"

namespace velmora::vurek {

/// A message up to this size is copied, framed and masked, into the writer's buffer; a larger one is
/// masked piece by piece as it is written, in pieces of this size, so that it is never held twice.
inline constexpr std::size_t kWriteBufferBytes = 131072;

/// Appends `payload` as one final binary websocket frame from a client: masked with a fresh random key.
void append_client_frame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> payload);
/// The same for a frame's head, body and tail as one payload.
void append_client_frame(std::vector<std::uint8_t>& out, const Frame& frame);

/// A message waiting in the writer without a copy: masked a piece at a time as the socket takes it.
struct LargeMessage {
  std::shared_ptr<const Frame> frame;
  std::uint32_t key = 0;  // its masking key
  std::size_t done = 0;   // bytes of the frame already handed to the socket
};

/// What one connection has to send. Everything below is guarded by `mutex`, and so is the numbering of
/// data messages: whoever numbers a message queues its frame before letting go of the lock, so that
/// frames leave in the order of their numbers.
struct SocketWriter {
  std::mutex mutex;
  /// What waits, in order: the parts in `ahead` (bytes, or a large message), then `outgoing`.
  struct Part {
    std::vector<std::uint8_t> bytes;
    std::optional<LargeMessage> large;
  };
  std::deque<Part> ahead;
  std::vector<std::uint8_t> outgoing;  // framed and masked, not yet handed to the socket
  /// The latest pong not yet handed to the socket (empty: none); it goes out first, between two frames.
  std::vector<std::uint8_t> pong;
  bool writing = false;                // an asynchronous socket write is under way
  bool closed = false;                 // the socket is closed: nothing more is written
  /// The write task has sent what earlier connections left and takes no command of its own at the moment
  /// beyond what it has queued: a caller may number and queue a request itself.
  bool takes_direct_sends = false;
  boost::system::error_code error;  // the first failed write
  /// Since when requests that their sender holds back wait here (`send_request`), unless a write has
  /// started since or the sender has raised its signals: the write task writes them when they have waited
  /// too long.
  std::optional<std::chrono::steady_clock::time_point> held_since;
  /// The plain TCP socket while it is open, -1 otherwise (TLS, closed, failed): for writes that do not
  /// wait, from any thread.
  int fd = -1;

  /// Nothing waits to be written.
  bool idle() const { return !writing && ahead.empty() && outgoing.empty() && pong.empty(); }
  /// Queues `frame` as one client message: copied into `outgoing` when small, else kept by reference.
  void queue(const std::shared_ptr<const Frame>& frame);
  /// Moves the next bytes to write into `out` (empty when nothing waits): the pong (unless a large message
  /// is half written), else everything in `outgoing`, or the next part, or the next piece of a large
  /// message.
  void take_next(std::vector<std::uint8_t>& out);
};

/// Outcome of a write that does not wait.
enum class SendNow {
  sent,     // every byte is in the socket
  partial,  // the socket is full: the rest waits in `outgoing` for an asynchronous write
  failed,   // the socket refused it (the rest waits in `outgoing`, `fd` is -1 from now on)
};

/// With `writer.mutex` held, `writer.fd` valid and no write under way: writes what the writer holds to the
/// socket without waiting, a large message masked a piece at a time as it goes; what does not fit waits
/// in the writer, in order.
SendNow send_queued_without_waiting(SocketWriter& writer);

}  // namespace velmora::vurek
