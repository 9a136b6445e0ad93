// What an attempt keeps of a reply body. A broken or hostile server can send any amount: an error
// reply keeps only what its error text shows, a reply read whole is bounded by `kReplyBodyLimit`.
#pragma once

#include "http_client/client.hpp"
#include "platform_api_client/error.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

/// Bytes of an error reply that are kept: its text shows the first 500 characters, which never take more
/// than 2000 bytes (invalid bytes count one character each).
inline constexpr std::size_t kErrorBodyKept = 2048;

/// The start of an error reply's body, as it arrives.
class ErrorBody {
 public:
  /// Keeps what fits; false once enough has arrived, so that the rest is not read.
  bool append(std::string_view piece) {
    const std::size_t room = kErrorBodyKept - kept_.size();
    kept_.append(piece.substr(0, room));
    full_ = piece.size() > room;
    return !full_;
  }
  /// Whether reading stopped because enough was kept.
  bool full() const { return full_; }
  /// The error's text of the body: its first 500 characters.
  std::string text() const { return body_preview(reply_text(kept_)); }

 private:
  std::string kept_;
  bool full_ = false;
};

/// The length that a reply head announces, if it announces a valid one.
inline std::optional<std::uint64_t> content_length(const http_client::ResponseHead& head) {
  auto value = head.header("content-length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t length = 0;
  auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

}  // namespace velmora::platform
