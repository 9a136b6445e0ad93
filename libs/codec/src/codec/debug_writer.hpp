// Diagnostic text forms: the layout helpers, text quoting and the abbreviations.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::codec {

struct Duration;
struct Uuid;

/// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

/// Where a UTF-8 check failed: the length of the valid prefix and, when known, the length of
/// the bad sequence (absent when the text ends inside a character).
struct Utf8Failure {
  std::size_t valid_up_to = 0;
  std::optional<std::uint8_t> error_len;
  bool operator==(const Utf8Failure&) const = default;
};
std::optional<Utf8Failure> check_utf8(std::string_view text);

/// Appends the text in double quotes with \\ \" \t \r \n \0 escapes and \u{hex} for other
/// characters that do not print.
void append_debug_quoted(std::string& out, std::string_view text);

/// "[1, 2, 3]"; with more than ten elements "[1, 2, 3, 4, 5, ..., 16, 17, 18, 19, 20] (len=20)".
std::string abbreviated_u32_list(std::span<const std::uint32_t> values, bool show_length = true);
/// The same rule, each element with three decimals (three_decimal_text).
std::string abbreviated_f32_list(std::span<const float> values, bool show_length = true);

/// How the cut-off suffix of a long text counts the whole text's length.
enum class LengthUnit { Chars, Bytes };
/// The text itself when its UTF-8 form has at most `limit` bytes; otherwise its longest prefix
/// of at most `limit` bytes ending on a character boundary, then "... (N chars)".
std::string abbreviated_text(std::string_view text, std::size_t limit = 100,
                             LengthUnit unit = LengthUnit::Chars);

/// Duration as 1.5s, 250ms, 12.3µs, 7ns (0ns for zero).
std::string debug_duration_text(const Duration& d);

/// Builds a diagnostic form into a caller-owned text.
class DebugWriter {
 public:
  explicit DebugWriter(std::string& out) : out_(out) {}
  std::string& out() { return out_; }

  void raw(std::string_view s) { out_.append(s); }
  void raw(char c) { out_.push_back(c); }
  void text(std::string_view s) { append_debug_quoted(out_, s); }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f32(float v);
  void f64(double v);
  void boolean(bool v) { out_.append(v ? "true" : "false"); }

  /// Name { a: 1, b: 2 } — or the bare name for a record without fields.
  void begin_record(std::string_view name, bool has_fields) {
    out_.append(name);
    if (has_fields) out_.append(" { ");
  }
  void field(bool& first, std::string_view name) {
    if (!first) out_.append(", ");
    first = false;
    out_.append(name);
    out_.append(": ");
  }
  void end_record(bool has_fields) {
    if (has_fields) out_.append(" }");
  }
  /// Lists, tuples and maps: elements separated by ", ".
  void separator(bool& first) {
    if (!first) out_.append(", ");
    first = false;
  }

 private:
  std::string& out_;
};

}  // namespace velmora::codec
