// The compact JSON writer: no whitespace, minimal string escapes, shortest float texts.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace velmora::codec {

/// Appends compact JSON to a caller-owned text. A nested writer that cannot encode its value
/// (an image the encoder refuses) calls `fail`; the first failure is kept and the caller drops
/// the text. The writer works in the text's own storage, sized ahead in steps and filled through
/// a pointer (a piece costs a capacity check and a copy, not a call into the string), so the text
/// holds exactly what was written once the writer is gone or after `text()`. Capacity is reused as
/// it stands and grows geometrically.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out), pos_(out.data() + out.size()), end_(pos_) {}
  ~JsonWriter() {
    if (pos_ != end_) commit();
  }
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  /// The text written so far, cut to its length; writing may go on afterwards.
  std::string& text() {
    commit();
    return out_;
  }

  [[gnu::always_inline]] void raw(char c) {
    room(1);
    *pos_++ = c;
  }
  [[gnu::always_inline]] void raw(std::string_view s) { put(s.data(), s.size()); }
  void null() { put("null", 4); }
  void boolean(bool v) { v ? put("true", 4) : put("false", 5); }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  /// Shortest text of the float's own width; null when not finite.
  void f32(float v);
  void f64(double v);
  /// A JSON string: only the quotation mark, the backslash and U+0000..U+001F are escaped.
  void string(std::string_view s);
  /// The string's text without the quotation marks.
  void string_body(std::string_view s);

  void u32_list(std::span<const std::uint32_t> values);
  void u64_list(std::span<const std::uint64_t> values);
  void f32_list(std::span<const float> values);
  void u8_list(std::span<const std::uint8_t> values);

  /// Object entries: `first` is the object state (true until the first entry is written).
  void key(bool& first, std::string_view name) {
    if (!first) raw(',');
    first = false;
    string(name);
    raw(':');
  }
  void element(bool& first) {
    if (!first) raw(',');
    first = false;
  }

  void fail(std::string message) {
    if (!failed_) {
      failed_ = true;
      failure_ = std::move(message);
    }
  }
  bool failed() const { return failed_; }
  const std::string& failure() const { return failure_; }

 private:
  /// At least `n` writable bytes at the write position, which it returns (growing the text moves it).
  [[gnu::always_inline]] char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - pos_) < n) grow(n);
    return pos_;
  }
  [[gnu::always_inline]] void put(const char* s, std::size_t n) {
    std::memcpy(room(n), s, n);
    pos_ += n;
  }
  void grow(std::size_t n);
  template <class T, class Put>
  void list(std::span<const T> values, std::size_t widest, Put put);
  void commit() {
    out_.resize(static_cast<std::size_t>(pos_ - out_.data()));
    end_ = pos_;
  }

  std::string& out_;
  char* pos_;  // next byte to write, inside out_'s storage
  char* end_;  // end of the bytes out_ holds (written or sized ahead)
  bool failed_ = false;
  std::string failure_;
};

/// `"name"` as a constant text, for names known when compiling that need no escape (field and case
/// names). `Prefix` and `Suffix` are written around it (`{"name":`, `,"name":`).
template <std::size_t N>
struct QuotedName {
  std::array<char, N> chars{};
  std::size_t size = 0;
  constexpr std::string_view view() const { return {chars.data(), size}; }
};

template <std::size_t N>
constexpr QuotedName<N> quoted_name(std::string_view prefix, std::string_view name, std::string_view suffix) {
  QuotedName<N> out;
  auto put = [&](char c) { out.chars[out.size++] = c; };
  for (char c : prefix) put(c);
  put('"');
  for (char c : name) {
    // Such names are identifiers; one that needed an escape stops compilation here.
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) throw "name needs escaping";
    put(c);
  }
  put('"');
  for (char c : suffix) put(c);
  return out;
}

}  // namespace velmora::codec
