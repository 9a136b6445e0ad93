// The compact JSON writer: no whitespace, minimal string escapes, shortest float texts.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmora::codec {

/// Appends compact JSON to a caller-owned text. A nested writer that cannot encode its value
/// (an image the encoder refuses) calls `fail`; the first failure is kept and the caller drops
/// the text. The text is complete after every call: callers may read it while the writer lives.
/// Everything is appended (never resized ahead and filled), so the text's capacity is reused as
/// it stands and grows geometrically.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  std::string& out() { return out_; }

  void raw(char c) { out_.push_back(c); }
  void raw(std::string_view s) { out_.append(s.data(), s.size()); }
  void null() { out_.append("null", 4); }
  void boolean(bool v) { v ? out_.append("true", 4) : out_.append("false", 5); }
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
    if (!first) out_.push_back(',');
    first = false;
    string(name);
    out_.push_back(':');
  }
  void element(bool& first) {
    if (!first) out_.push_back(',');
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
  std::string& out_;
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
