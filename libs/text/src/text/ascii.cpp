// ASCII text helpers.
#include "text/ascii.hpp"

namespace velmora::text {

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::vector<std::string_view> split_list(std::string_view text, char separator, std::string_view chars) {
  std::vector<std::string_view> items;
  std::size_t start = 0;
  // `<=` lets the loop visit the item after a final separator and handle empty text. For example,
  // "a,,b" gives "a" and "b".
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    // Items are views into text, which must outlive the result.
    std::string_view item = trim(text.substr(start, end - start), chars);
    if (!item.empty()) items.push_back(item);
    start = end + 1;
  }
  return items;
}

std::string hex_text(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (std::uint8_t b : bytes) append_hex(out, b);
  return out;
}

bool parse_hex(std::string_view text, std::span<std::uint8_t> out, HexCase accepted) {
  // Exactly two digits per byte, so an 8-byte span needs 16 digits.
  if (text.size() != 2 * out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_digit_value(text[2 * i], accepted);
    int lo = hex_digit_value(text[2 * i + 1], accepted);
    // On a bad digit, the bytes before i are already written.
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

}  // namespace velmora::text
