// Hot loops of the JSON writer work on a pre-sized tail of the output text.
#include "codec/json_writer.hpp"

#include "codec/float_text.hpp"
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

inline char* write_u64(char* p, std::uint64_t v) { return std::to_chars(p, p + 20, v).ptr; }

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
  const std::size_t old = out_.size();
  // Worst case every byte becomes \u00XX.
  out_.resize(old + 2 + s.size() * 6);
  char* o = out_.data() + old;
  *o++ = '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const auto* run = p;
    while (p < end && kEscape[*p] == 0) ++p;
    if (p != run) std::memcpy(o, run, static_cast<std::size_t>(p - run));
    o += p - run;
    if (p == end) break;
    char e = kEscape[*p];
    *o++ = '\\';
    if (e == 'u') {
      *o++ = 'u';
      *o++ = '0';
      *o++ = '0';
      *o++ = text::kLowerHexDigits[*p >> 4];
      *o++ = text::kLowerHexDigits[*p & 15];
    } else {
      *o++ = e;
    }
    ++p;
  }
  *o++ = '"';
  out_.resize(static_cast<std::size_t>(o - out_.data()));
}

void JsonWriter::u32_list(std::span<const std::uint32_t> values) {
  const std::size_t old = out_.size();
  out_.resize(old + 2 + values.size() * 11);
  char* o = out_.data() + old;
  *o++ = '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) *o++ = ',';
    o = write_u64(o, values[i]);
  }
  *o++ = ']';
  out_.resize(static_cast<std::size_t>(o - out_.data()));
}

void JsonWriter::u64_list(std::span<const std::uint64_t> values) {
  const std::size_t old = out_.size();
  out_.resize(old + 2 + values.size() * 21);
  char* o = out_.data() + old;
  *o++ = '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) *o++ = ',';
    o = write_u64(o, values[i]);
  }
  *o++ = ']';
  out_.resize(static_cast<std::size_t>(o - out_.data()));
}

void JsonWriter::u8_list(std::span<const std::uint8_t> values) {
  const std::size_t old = out_.size();
  out_.resize(old + 2 + values.size() * 4);
  char* o = out_.data() + old;
  *o++ = '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) *o++ = ',';
    o = write_u64(o, values[i]);
  }
  *o++ = ']';
  out_.resize(static_cast<std::size_t>(o - out_.data()));
}

void JsonWriter::f32_list(std::span<const float> values) {
  const std::size_t old = out_.size();
  out_.resize(old + 2 + values.size() * 33);
  char* o = out_.data() + old;
  *o++ = '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) *o++ = ',';
    float v = values[i];
    if (std::isfinite(v)) {
      o += write_json_float(o, v);
    } else {
      std::memcpy(o, "null", 4);
      o += 4;
    }
  }
  *o++ = ']';
  out_.resize(static_cast<std::size_t>(o - out_.data()));
}

}  // namespace velmora::codec
