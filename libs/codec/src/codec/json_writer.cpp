// Hot loops of the JSON writer: strings copied in runs that need no escape, number lists written
// through a stack buffer.
#include "codec/json_writer.hpp"

#include "codec/digits.hpp"
#include "codec/float_text.hpp"
#include "codec/json_scan.hpp"
#include "text/ascii.hpp"

#include <algorithm>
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

#if defined(VELMORA_JSON_WIDE_SCAN)
/// `json_plain_run_wide` that also copies: each 64-byte block read is stored to `o` whole (the last
/// through the same mask), so `o` needs room for the rest of the text; returns the run's length.
[[gnu::target("avx512f,avx512bw,bmi2")]] std::size_t copy_plain_run_wide(const unsigned char* p,
                                                                         const unsigned char* end, char* o) {
  const unsigned char* start = p;
  const __m512i quote = _mm512_set1_epi8('"');
  const __m512i backslash = _mm512_set1_epi8('\\');
  const __m512i space = _mm512_set1_epi8(0x20);
  for (;; p += 64, o += 64) {
    const auto left = static_cast<std::size_t>(end - p);
    const __mmask64 present =
        left >= 64 ? ~__mmask64{0} : _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(left));
    const __m512i v = _mm512_maskz_loadu_epi8(present, p);
    _mm512_mask_storeu_epi8(o, present, v);
    const __mmask64 stop = (_mm512_cmpeq_epi8_mask(v, quote) | _mm512_cmpeq_epi8_mask(v, backslash) |
                            _mm512_cmplt_epu8_mask(v, space)) &
                           present;
    if (stop) return static_cast<std::size_t>(p - start) + static_cast<std::size_t>(std::countr_zero(stop));
    if (left <= 64) return static_cast<std::size_t>(end - start);
  }
}
#endif

}  // namespace

void JsonWriter::grow(std::size_t n) {
  // Sized ahead by half of what is written (4 KiB at least), so texts of any length are filled
  // ahead about once; a reused text keeps its capacity and is not reallocated.
  const auto used = static_cast<std::size_t>(pos_ - out_.data());
  out_.resize(used + std::max({n, std::size_t{4096}, used / 2}));
  pos_ = out_.data() + used;
  end_ = out_.data() + out_.size();
}

/// Writes `[v,v,...]`, making room for a block of values at a time.
template <class T, class Put>
void JsonWriter::list(std::span<const T> values, std::size_t widest, Put put) {
  constexpr std::size_t kBlock = 256;
  raw('[');
  for (std::size_t i = 0; i < values.size();) {
    const std::size_t stop = std::min(values.size(), i + kBlock);
    char* o = room((stop - i) * (widest + 1));
    for (; i < stop; ++i) {
      if (i) *o++ = ',';
      o = put(o, values[i]);
    }
    pos_ = o;
  }
  raw(']');
}

void JsonWriter::u64(std::uint64_t v) { pos_ = write_u64(room(20), v); }

void JsonWriter::i64(std::int64_t v) {
  char* o = room(20);
  pos_ = std::to_chars(o, o + 20, v).ptr;
}

void JsonWriter::f32(float v) {
  if (!std::isfinite(v)) return null();
  char* o = room(48);
  pos_ = o + write_json_float(o, v);
}

void JsonWriter::f64(double v) {
  if (!std::isfinite(v)) return null();
  char* o = room(48);
  pos_ = o + write_json_float(o, v);
}

void JsonWriter::string(std::string_view s) {
  raw('"');
  string_body(s);
  raw('"');
}

void JsonWriter::string_body(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
#if defined(VELMORA_JSON_WIDE_SCAN)
  const bool wide = detail::has_wide_json_scan();
#endif
  for (;;) {
    // Room for the rest unescaped: the wide scan stores every block it reads, past the run's end
    // too (never past the text's end), and the bytes after the run are written over.
    char* o = room(static_cast<std::size_t>(end - p));
#if defined(VELMORA_JSON_WIDE_SCAN)
    std::size_t clean;
    if (wide) {
      clean = copy_plain_run_wide(p, end, o);
    } else {
      clean = detail::json_plain_run(p, end);
      std::memcpy(o, p, clean);
    }
#else
    const std::size_t clean = detail::json_plain_run(p, end);
    std::memcpy(o, p, clean);
#endif
    pos_ += clean;
    p += clean;
    if (p == end) return;
    const char e = kEscape[*p];
    if (e == 'u') {
      const char escaped[6] = {
          '\\', 'u', '0', '0', text::kLowerHexDigits[*p >> 4], text::kLowerHexDigits[*p & 15]};
      put(escaped, 6);
    } else {
      const char escaped[2] = {'\\', e};
      put(escaped, 2);
    }
    ++p;
  }
}

void JsonWriter::u32_list(std::span<const std::uint32_t> values) {
  list(values, 11, [](char* o, std::uint32_t v) { return write_u64(o, v); });
}

void JsonWriter::u64_list(std::span<const std::uint64_t> values) {
  list(values, 21, [](char* o, std::uint64_t v) { return write_u64(o, v); });
}

void JsonWriter::u8_list(std::span<const std::uint8_t> values) {
  list(values, 4, [](char* o, std::uint8_t v) { return write_u64(o, v); });
}

void JsonWriter::f32_list(std::span<const float> values) {
  list(values, 33, [](char* o, float v) {
    if (!std::isfinite(v)) {
      std::memcpy(o, "null", 4);
      return o + 4;
    }
    return o + write_json_float(o, v);
  });
}

}  // namespace velmora::codec
