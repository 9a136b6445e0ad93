// The server's side of a connection as a stream of bytes: where the bytes handed to the websocket stand
// in it (the handshake's answer, then frames), and whole frames at the start of bytes read. No Asio here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace velmora::vurek {

/// Follows the bytes of the server's stream that the websocket has been handed, in order: first the
/// answer to the handshake, up to its blank line, then frames. Between two messages nothing the websocket
/// holds belongs to a frame or a message it has not finished, so bytes read after that point can be taken
/// frame by frame without it.
class StreamPosition {
 public:
  /// How many of `bytes`, which would come next, still belong to the handshake's answer: up to and with
  /// its blank line, or all of them when it is not among them; none once the answer has ended.
  std::size_t answer_part(std::span<const std::uint8_t> bytes) const;
  /// Follows `bytes`, handed on next.
  void pass(std::span<const std::uint8_t> bytes);
  /// Still inside the handshake's answer.
  bool in_answer() const { return in_answer_; }
  /// Past the answer, between two frames and not inside a message made of several frames.
  bool between_messages() const {
    return !in_answer_ && head_have_ == 0 && payload_left_ == 0 && !in_message_;
  }

 private:
  bool in_answer_ = true;
  int answer_match_ = 0;  // how much of "\r\n\r\n" the last bytes matched
  std::uint8_t head_[14] = {};
  std::size_t head_have_ = 0;     // bytes of the current frame's head gathered
  std::uint64_t payload_left_ = 0;  // payload bytes of the current frame still to come
  bool in_message_ = false;       // a data frame without its final bit has come
};

/// The head of a websocket frame from the server.
struct FrameHead {
  std::size_t head_size = 0;
  std::uint64_t payload_size = 0;
  /// Final, binary, unmasked, no reserved bit, its length in the shortest form: a message of its own in the
  /// session's binary form. (A length in a longer form is refused by the websocket's reader.)
  bool plain_binary = false;

  /// The whole frame, head and payload, fits in `room` bytes. A length near 2^64 never does: the sum, which
  /// would wrap, is not taken.
  bool fits_in(std::size_t room) const { return head_size <= room && payload_size <= room - head_size; }
};

/// The head of the frame at the start of `bytes`; nothing while it is not all there.
std::optional<FrameHead> frame_head(std::span<const std::uint8_t> bytes);

}  // namespace velmora::vurek
