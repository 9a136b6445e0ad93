// UTF-8 text in bulk: ASCII runs found many bytes at a time, and UTF-8 decoded straight into
// fixed-width code units (the 1, 2 and 4-byte string forms of the host).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::text {

/// Appends the UTF-8 form of the code point `cp` (below 0x110000; surrogates are written as they are).
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char bytes[] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 2);
  } else if (cp < 0x10000) {
    const char bytes[] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 3);
  } else {
    const char bytes[] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                          static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                          static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 4);
  }
}

/// The length of the leading run of ASCII bytes of `text`.
std::size_t ascii_prefix(std::string_view text);

/// Copies `text` to `out` (text.size() bytes) while checking that it is ASCII; false (and `out` partly
/// written) at the first other byte.
bool copy_ascii(std::string_view text, char* out);

/// What a UTF-8 text decodes to, read without decoding it: the number of code points and the
/// width of the widest (1 for ASCII and Latin-1, 2 below U+10000, 4 above). Only meaningful for
/// valid UTF-8.
struct Utf8Shape {
  std::size_t code_points = 0;
  bool ascii = true;
  /// 1, 2 or 4.
  unsigned width = 1;
};
Utf8Shape utf8_shape(std::string_view text);

/// Decodes `text` into `out` (`shape.code_points` units of the shape's width). False when the text
/// is not valid UTF-8 or does not match the shape; `out` is then partly written.
bool decode_utf8(std::string_view text, const Utf8Shape& shape, void* out);

/// The widest blocks of bytes that measuring and decoding may take at once, for the processors that have
/// them; each gives the same result (tests compare them).
enum class Utf8Blocks { plain, ssse3, avx2, avx512 };
bool decode_utf8(std::string_view text, const Utf8Shape& shape, void* out, Utf8Blocks widest);
Utf8Shape utf8_shape(std::string_view text, Utf8Blocks widest);

}  // namespace velmora::text
