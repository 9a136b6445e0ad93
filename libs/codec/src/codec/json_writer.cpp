// Hot loops of the JSON writer: strings copied in runs that need no escape, number lists written
// through a stack buffer.
#include "codec/json_writer.hpp"

#include "codec/digits.hpp"
#include "codec/float_text.hpp"
#include "codec/json_scan.hpp"
#include "text/ascii.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace velmora::codec {
namespace {

// 0 = plain byte; otherwise the escape letter, or 'u' for \u00XX.
constexpr auto make_escape_table() {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}
constexpr auto kEscape = make_escape_table();

inline char* write_u64(char* p, std::uint64_t v) { return detail::write_unsigned(p, v); }

/// Writes `[v,v,...]` through a stack buffer, appending it whole each time it fills, so the text is
/// never resized ahead of what is written.
template <class T, class Put>
void write_list(std::string& out, std::span<const T> values, std::size_t widest, Put put) {
  char buffer[4096];
  char* o = buffer;
  char* const flush_at = buffer + sizeof buffer - widest - 2;
  *o++ = '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (o > flush_at) {
      out.append(buffer, static_cast<std::size_t>(o - buffer));
      o = buffer;
    }
    if (i) *o++ = ',';
    o = put(o, values[i]);
  }
  *o++ = ']';
  out.append(buffer, static_cast<std::size_t>(o - buffer));
}

}  // namespace

void JsonWriter::u64(std::uint64_t v) {
  char buf[24];
  out_.append(buf, write_u64(buf, v));
}

void JsonWriter::i64(std::int64_t v) {
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void JsonWriter::f32(float v) {
  if (!std::isfinite(v)) return null();
  char buf[48];
  out_.append(buf, write_json_float(buf, v));
}

void JsonWriter::f64(double v) {
  if (!std::isfinite(v)) return null();
  char buf[48];
  out_.append(buf, write_json_float(buf, v));
}

void JsonWriter::string(std::string_view s) {
  out_.push_back('"');
  string_body(s);
  out_.push_back('"');
}

void JsonWriter::string_body(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
#if defined(VELMORA_JSON_WIDE_SCAN)
  const bool wide = detail::has_wide_json_scan();
#endif
  for (;;) {
#if defined(VELMORA_JSON_WIDE_SCAN)
    const std::size_t clean = wide ? detail::json_plain_run_wide(p, end) : detail::json_plain_run(p, end);
#else
    const std::size_t clean = detail::json_plain_run(p, end);
#endif
    out_.append(reinterpret_cast<const char*>(p), clean);
    p += clean;
    if (p == end) return;
    const char e = kEscape[*p];
    if (e == 'u') {
      const char escaped[6] = {
          '\\', 'u', '0', '0', text::kLowerHexDigits[*p >> 4], text::kLowerHexDigits[*p & 15]};
      out_.append(escaped, 6);
    } else {
      const char escaped[2] = {'\\', e};
      out_.append(escaped, 2);
    }
    ++p;
  }
}

void JsonWriter::u32_list(std::span<const std::uint32_t> values) {
  write_list(out_, values, 11, [](char* o, std::uint32_t v) { return write_u64(o, v); });
}

void JsonWriter::u64_list(std::span<const std::uint64_t> values) {
  write_list(out_, values, 21, [](char* o, std::uint64_t v) { return write_u64(o, v); });
}

void JsonWriter::u8_list(std::span<const std::uint8_t> values) {
  write_list(out_, values, 4, [](char* o, std::uint8_t v) { return write_u64(o, v); });
}

void JsonWriter::f32_list(std::span<const float> values) {
  write_list(out_, values, 33, [](char* o, float v) {
    if (!std::isfinite(v)) {
      std::memcpy(o, "null", 4);
      return o + 4;
    }
    return o + write_json_float(o, v);
  });
}

}  // namespace velmora::codec
