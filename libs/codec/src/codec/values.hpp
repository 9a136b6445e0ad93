// Value kinds with a fixed wire form of their own: durations, UUIDs, token ranges.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::codec {

/// Whole seconds and nanoseconds; readers carry nanoseconds of 1e9 or more into the seconds.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  bool operator==(const Duration&) const = default;
};

/// 16 bytes in the order of the UUID's text form.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const Uuid&) const = default;
};

/// A token range {start, end}; no relation between the two is checked.
struct TokenRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool operator==(const TokenRange&) const = default;
};

/// The 36-character lowercase hyphenated form.
std::string uuid_text(const Uuid& uuid);

/// Parses the simple (32 digits), hyphenated, braced and "urn:uuid:" forms. On failure, `error`
/// receives the parser's description (without the "UUID parsing failed: " prefix).
std::optional<Uuid> parse_uuid(std::string_view text, std::string* error = nullptr);

/// Carries nanoseconds of 1e9 or more into the seconds; false when the seconds overflow.
bool normalize_duration(std::uint64_t secs, std::uint64_t nanos, Duration& out);

}  // namespace velmora::codec
