// Diagnostic text forms and UTF-8 checks.
#include "codec/debug_writer.hpp"

#include "codec/float_text.hpp"
#include "codec/values.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstring>

namespace velmora::codec {
namespace {

// Decodes one character at p; returns its length, or 0 for an invalid sequence (with
// `need_more` set when the text ended inside a character that was valid so far).
std::size_t decode_utf8(const unsigned char* p, const unsigned char* end, std::uint32_t& cp,
                        std::size_t& bad_len, bool& need_more) {
  need_more = false;
  unsigned char c = p[0];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  std::uint32_t min;
  // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms and 0xF5 and above would
  // pass U+10FFFF, so they fall to the else branch with bad_len 1, as does a stray continuation
  // byte in the lead position.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    bad_len = 1;
    return 0;
  }
  // bad_len is the length of the longest prefix that was still valid: E2 82 41 fails at i == 2
  // with bad_len 2, so a caller skips E2 82 and resumes at 41.
  for (std::size_t i = 1; i < len; ++i) {
    if (p + i >= end) {
      need_more = true;
      bad_len = i;
      return 0;
    }
    unsigned char cc = p[i];
    bool ok = (cc & 0xC0) == 0x80;
    // Reject overlong forms, surrogates and values above U+10FFFF at the second byte.
    if (ok && i == 1) {
      // E0 below A0 would be overlong (under U+0800), ED above 9F a surrogate, F0 below 90
      // overlong (under U+10000), and F4 above 8F beyond U+10FFFF.
      if (c == 0xE0 && cc < 0xA0) ok = false;
      if (c == 0xED && cc > 0x9F) ok = false;
      if (c == 0xF0 && cc < 0x90) ok = false;
      if (c == 0xF4 && cc > 0x8F) ok = false;
    }
    if (!ok) {
      bad_len = i;
      return 0;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  (void)min;
  return len;
}

// Characters that do not print: controls, format characters, separators other than the space,
// private use and noncharacters.
bool is_printable(std::uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  if (cp == 0xAD || cp == 0x34F || cp == 0x61C || cp == 0x180E) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp == 0xFEFF || (cp >= 0xFFF0 && cp <= 0xFFFB) || cp == 0xFFFE || cp == 0xFFFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xF0000) return false;
  if (cp >= 0xE0000 && cp <= 0xE0FFF) return false;
  return true;
}

template <class T, class F>
std::string abbreviated_list(std::span<const T> values, bool show_length, F&& element) {
  std::string out = "[";
  auto put = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (i != from) out += ", ";
      out += element(values[i]);
    }
  };
  // Up to ten elements are shown whole and without a length; twelve give "[0, 1, 2, 3, 4, ..., 7,
  // 8, 9, 10, 11] (len=12)" when show_length is set.
  if (values.size() <= 10) {
    put(0, values.size());
    out += ']';
    return out;
  }
  put(0, 5);
  out += ", ..., ";
  put(values.size() - 5, values.size());
  out += ']';
  if (show_length) out += fmt::format(" (len={})", values.size());
  return out;
}

}  // namespace

std::optional<Utf8Failure> check_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* begin = p;
  const auto* end = p + text.size();
  while (p < end) {
    // Eight ASCII bytes at a time.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      // Any byte with its high bit set stops the word loop; the decoder then takes that one
      // character and the outer loop comes back here.
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p >= end) break;
    std::uint32_t cp;
    std::size_t bad = 0;
    bool more = false;
    std::size_t n = decode_utf8(p, end, cp, bad, more);
    // valid_up_to is the offset of the failing character's first byte; error_len stays at its
    // default when the text ended inside a character, which tells a cut-off tail from a bad
    // sequence.
    if (n == 0) {
      Utf8Failure f;
      f.valid_up_to = static_cast<std::size_t>(p - begin);
      if (!more) f.error_len = static_cast<std::uint8_t>(bad);
      return f;
    }
    p += n;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) { return !check_utf8(text).has_value(); }

void append_debug_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    std::uint32_t cp;
    std::size_t bad = 0;
    bool more = false;
    std::size_t n = decode_utf8(p, end, cp, bad, more);
    // Each invalid prefix becomes one replacement escape. bad is at least 1 on every failure, so p
    // always moves; a character cut off at the end has p + bad == end and ends the loop.
    if (n == 0) {
      // Never produced by the system's own texts; show the replacement character.
      out.append("\\u{fffd}");
      p += bad ? bad : 1;
      continue;
    }
    switch (cp) {
      case '\\':
        out.append("\\\\");
        break;
      case '"':
        out.append("\\\"");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\n':
        out.append("\\n");
        break;
      case 0:
        out.append("\\0");
        break;
      default:
        if (is_printable(cp)) {
          // The character's own bytes are copied, so printable non-ASCII text stays as UTF-8
          // rather than escaped.
          out.append(reinterpret_cast<const char*>(p), n);
        } else {
          out.append(fmt::format("\\u{{{:x}}}", cp));
        }
    }
    p += n;
  }
  out.push_back('"');
}

std::string abbreviated_u32_list(std::span<const std::uint32_t> values, bool show_length) {
  return abbreviated_list(values, show_length, [](std::uint32_t v) { return std::to_string(v); });
}

std::string abbreviated_f32_list(std::span<const float> values, bool show_length) {
  return abbreviated_list(values, show_length, [](float v) { return three_decimal_text(v); });
}

std::string abbreviated_text(std::string_view text, std::size_t limit, LengthUnit unit) {
  // limit counts bytes; cut moves back over continuation bytes so no character is split. For
  // "héllo" (h C3 A9 l l o) and limit 2, text[2] is A9, so cut becomes 1 and the result is "h...
  // (5 chars)" when counting Chars.
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::size_t length = text.size();
  if (unit == LengthUnit::Chars) {
    length = 0;
    for (char c : text) {
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++length;
    }
  }
  return fmt::format("{}... ({} chars)", text.substr(0, cut), length);
}

std::string debug_duration_text(const Duration& d) {
  // Integer part, nine-digit-or-less fraction with trailing zeros dropped, unit.
  auto form = [](std::uint64_t integer, std::uint32_t fraction, int fraction_digits, const char* unit) {
    std::string out = std::to_string(integer);
    if (fraction != 0) {
      std::string f = std::to_string(fraction);
      // Leading zeros are restored before trailing ones are dropped: 1 s and 5,000,000 ns gives
      // "005000000", then "005", then "1.005s".
      f.insert(0, static_cast<std::size_t>(fraction_digits) - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += '.';
      out += f;
    }
    out += unit;
    return out;
  };
  // Whole seconds take precedence, so nanos are then only a fraction; otherwise 1,234,000 ns gives
  // "1.234ms" and 1,500 ns gives 1.5 in the microsecond unit.
  if (d.secs > 0) return form(d.secs, d.nanos, 9, "s");
  if (d.nanos >= 1'000'000) return form(d.nanos / 1'000'000, d.nanos % 1'000'000, 6, "ms");
  if (d.nanos >= 1'000) return form(d.nanos / 1'000, d.nanos % 1'000, 3, "\xC2\xB5s");
  return form(d.nanos, 0, 0, "ns");
}

void DebugWriter::u64(std::uint64_t v) {
  // 24 bytes hold any 64-bit value: at most 20 digits, or 19 digits and a sign, so to_chars cannot
  // run out of room and ptr marks the end.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void DebugWriter::i64(std::int64_t v) {
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void DebugWriter::f32(float v) { out_.append(debug_float_text(v)); }
void DebugWriter::f64(double v) { out_.append(debug_float_text(v)); }

}  // namespace velmora::codec
