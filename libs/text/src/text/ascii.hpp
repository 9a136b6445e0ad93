// ASCII text helpers: trimming, case-insensitive comparison, list splitting, hexadecimal digits.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::text {

/// Space, tab, line feed, form feed and carriage return: ASCII white space as the Web and most
/// text formats count it (no vertical tab).
inline constexpr std::string_view kAsciiWhitespace = " \t\n\f\r";
/// Every ASCII byte that is white space in Unicode: kAsciiWhitespace and the vertical tab.
inline constexpr std::string_view kWhitespace = " \t\n\v\f\r";
/// Space and tab: the optional white space around HTTP header values and list items.
inline constexpr std::string_view kBlanks = " \t";

/// `s` without its leading and trailing bytes that are among `chars`.
constexpr std::string_view trim(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/// `s` with A-Z lowered; every other byte unchanged.
std::string ascii_lowercase(std::string_view s);

/// Equal when A-Z and a-z are taken as the same; every other byte compares exactly.
constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

constexpr bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

/// The items of `text` between `separator`s, each trimmed of `chars`; empty items are left out.
std::vector<std::string_view> split_list(std::string_view text, char separator, std::string_view chars);

/// Which letters a hexadecimal digit may use.
enum class HexCase : std::uint8_t { Lower, Upper, Either };

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

/// The value of one hexadecimal digit, or -1 for any other byte (or a letter of the other case).
constexpr int hex_digit_value(char c, HexCase accepted = HexCase::Either) {
  if (c >= '0' && c <= '9') return c - '0';
  if (accepted != HexCase::Upper && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (accepted != HexCase::Lower && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// Appends the two digits of `byte`.
inline void append_hex(std::string& out, std::uint8_t byte, HexCase letters = HexCase::Lower) {
  const char* digits = letters == HexCase::Upper ? kUpperHexDigits : kLowerHexDigits;
  out += digits[byte >> 4];
  out += digits[byte & 0xF];
}

/// Two lowercase digits per byte.
std::string hex_text(std::span<const std::uint8_t> bytes);

/// Reads exactly two digits per byte of `out`; false (and `out` unspecified) for a text of
/// another length or with a byte that is no digit of the accepted case.
bool parse_hex(std::string_view text, std::span<std::uint8_t> out, HexCase accepted = HexCase::Either);

}  // namespace velmora::text
