// Where the bytes handed to the websocket stand in the server's stream, and frame heads.
#include "transport/server_stream.hpp"

#include <algorithm>

namespace velmora::vurek {
namespace {

constexpr std::uint8_t kBlankLine[] = {'\r', '\n', '\r', '\n'};

/// The next match of "\r\n\r\n" after `matched` characters of it and the byte `c`.
int match_after(int matched, std::uint8_t c) {
  if (c == kBlankLine[matched]) return matched + 1;
  return c == '\r' ? 1 : 0;
}

/// The size of a frame head whose first two bytes are `b0` and `b1`.
std::size_t head_size(std::uint8_t b1) {
  const std::uint8_t len = b1 & 0x7F;
  return 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + ((b1 & 0x80) ? 4 : 0);
}

std::uint64_t payload_size(const std::uint8_t* head) {
  const std::uint8_t len = head[1] & 0x7F;
  if (len < 126) return len;
  const int bytes = len == 126 ? 2 : 8;
  std::uint64_t n = 0;
  for (int i = 0; i < bytes; ++i) n = n << 8 | head[2 + i];
  return n;
}

}  // namespace

std::size_t StreamPosition::answer_part(std::span<const std::uint8_t> bytes) const {
  if (!in_answer_) return 0;
  int matched = answer_match_;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    matched = match_after(matched, bytes[i]);
    if (matched == 4) return i + 1;
  }
  return bytes.size();
}

void StreamPosition::pass(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && in_answer_) {
    answer_match_ = match_after(answer_match_, bytes[i++]);
    if (answer_match_ == 4) in_answer_ = false;
  }
  while (i < bytes.size()) {
    if (payload_left_ > 0) {
      const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, bytes.size() - i));
      payload_left_ -= skip;
      i += skip;
      continue;
    }
    head_[head_have_++] = bytes[i++];
    if (head_have_ < 2 || head_have_ < head_size(head_[1])) continue;
    const std::uint8_t opcode = head_[0] & 0x0F;
    if (opcode < 8) in_message_ = !(head_[0] & 0x80);  // control frames come between a message's frames
    payload_left_ = payload_size(head_);
    head_have_ = 0;
  }
}

std::optional<FrameHead> frame_head(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const std::size_t size = head_size(bytes[1]);
  if (bytes.size() < size) return std::nullopt;
  FrameHead head;
  head.head_size = size;
  head.payload_size = payload_size(bytes.data());
  const std::uint8_t len = bytes[1] & 0x7F;
  const bool shortest = len < 126 || (len == 126 ? head.payload_size >= 126 : head.payload_size > 0xFFFF);
  head.plain_binary = bytes[0] == 0x82 && !(bytes[1] & 0x80) && shortest;
  return head;
}

}  // namespace velmora::vurek
