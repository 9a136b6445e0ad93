// Text forms of UUIDs and the duration carry rule.
#include "codec/values.hpp"

#include "text/ascii.hpp"

#include <fmt/format.h>

namespace velmora::codec {
namespace {

// Fills the 16 bytes from hex digits; success is whatever text::parse_hex reports.
bool parse_simple(std::string_view s, Uuid& out) { return text::parse_hex(s, out.bytes); }

// Requires hyphens at 8, 13, 18 and 23, then strips them to leave the 32 digits parse_simple
// reads.
bool parse_hyphenated(std::string_view s, Uuid& out) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  std::string digits;
  digits.reserve(32);
  for (std::size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    digits.push_back(s[i]);
  }
  return parse_simple(digits, out);
}

// Explains why a text is no UUID, in the order the checks are made: characters, then the
// shape of the groups.
std::string describe_failure(std::string_view input) {
  // offset makes the reported positions 1-based within the whole input, wrapper included; simple
  // is false once a brace or urn wrapper is stripped, so a missing hyphen there is reported as a
  // group count rather than a length.
  std::string_view body = input;
  std::size_t offset = 0;
  bool simple = true;
  if (input.size() >= 2 && input.front() == '{' && input.back() == '}') {
    body = input.substr(1, input.size() - 2);
    offset = 1;
    simple = false;
  } else if (input.substr(0, 9) == "urn:uuid:") {
    body = input.substr(9);
    offset = 9;
    simple = false;
  }
  std::size_t hyphens = 0;
  std::array<std::size_t, 4> bounds{};
  for (std::size_t i = 0; i < body.size();) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c >= 0x80) {
      // Show the whole multi-byte character.
      std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      len = std::min(len, body.size() - i);
      return fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by "
          "[0-9a-fA-F-], found `{}` at {}",
          body.substr(i, len), i + offset + 1);
    }
    if (c == '-') {
      // Only the first four hyphen positions are kept; more hyphens are still counted.
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
    } else if (text::hex_digit_value(static_cast<char>(c)) < 0) {
      return fmt::format(
          "invalid character: expected an optional prefix of `urn:uuid:` followed by "
          "[0-9a-fA-F-], found `{}` at {}",
          static_cast<char>(c), i + offset + 1);
    }
    ++i;
  }
  if (hyphens == 0 && simple) {
    return fmt::format("invalid length: expected length 32 for simple format, found {}", input.size());
  }
  if (hyphens != 4) return fmt::format("invalid group count: expected 5, found {}", hyphens + 1);
  // Hyphen g belongs just before group g+1, i.e. at 8, 13, 18 or 23; the first one out of place
  // reports its group's length, e.g. a first hyphen at index 7 gives group 0 length 7.
  constexpr std::array<std::size_t, 5> starts{0, 9, 14, 19, 24};
  constexpr std::array<std::size_t, 5> lengths{8, 4, 4, 4, 12};
  for (std::size_t g = 0; g < 4; ++g) {
    if (bounds[g] != starts[g + 1] - 1) {
      std::size_t begin = g == 0 ? 0 : bounds[g - 1] + 1;
      return fmt::format("invalid group length in group {}: expected {}, found {}", g, lengths[g],
                         bounds[g] - begin);
    }
  }
  // With all four hyphens in place only the last group can be wrong, e.g. a 35-character body
  // gives 11.
  return fmt::format("invalid group length in group 4: expected 12, found {}", body.size() - 24);
}

}  // namespace

// A hyphen goes before bytes 4, 6, 8 and 10, giving groups of 8, 4, 4, 4 and 12 hex digits.
std::string uuid_text(const Uuid& uuid) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    text::append_hex(out, uuid.bytes[i]);
  }
  return out;
}

// The length picks the form; the braced and urn forms must hold the hyphenated form inside, and
// any other length fails straight to describe_failure.
std::optional<Uuid> parse_uuid(std::string_view text, std::string* error) {
  Uuid out;
  bool ok = false;
  if (text.size() == 32) {
    ok = parse_simple(text, out);
  } else if (text.size() == 36) {
    ok = parse_hyphenated(text, out);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    ok = parse_hyphenated(text.substr(1, 36), out);
  } else if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
    ok = parse_hyphenated(text.substr(9), out);
  }
  if (ok) return out;
  if (error) *error = describe_failure(text);
  return std::nullopt;
}

// For example secs 1 and nanos 2'500'000'000 give carry 2, so 3 s and 500'000'000 ns; the overflow
// test comes before the addition.
bool normalize_duration(std::uint64_t secs, std::uint64_t nanos, Duration& out) {
  std::uint64_t carry = nanos / 1'000'000'000u;
  if (secs > UINT64_MAX - carry) return false;
  out.secs = secs + carry;
  out.nanos = static_cast<std::uint32_t>(nanos % 1'000'000'000u);
  return true;
}

}  // namespace velmora::codec
