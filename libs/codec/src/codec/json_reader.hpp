// The strict JSON reader: tokeniser, value-kind readers and the error position rule.
#pragma once

#include "codec/values.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::codec {

/// A reading failure: the message and where reading stopped (line from 1, column in bytes from
/// 1; column 0 when the error sits before the first byte of a line).
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  /// The message followed by " at line L column C".
  std::string text() const;
  bool operator==(const JsonError&) const = default;
};

/// Syntax error texts of the tokeniser.
namespace json_syntax {
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
}  // namespace json_syntax

/// A number as the tokeniser produced it: unsigned, negative, or a 64-bit float (fractions,
/// exponents, "-0" and integers too long for 64 bits).
struct JsonNumber {
  enum class Kind : std::uint8_t { U64, I64, F64 } kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  bool operator==(const JsonNumber&) const = default;
};

/// Where a text comes from: bytes from outside are checked to be UTF-8 where strings are read; a
/// text that is UTF-8 already (a host str) is not checked again.
enum class TextSource : std::uint8_t { outside, valid_utf8 };

/// Cursor over one complete text. Every reader starts at the current position (whitespace
/// allowed), reads one value and stops after it; on failure it returns false and the error is
/// kept in the reader (the first error wins).
///
/// Position rule, decided here once: an error found while looking at a byte not yet taken
/// points at that byte (`fail_peek`: "trailing characters", "expected value", "EOF while
/// parsing ..."); every other error points at the last byte taken when it is found
/// (`fail_here`). Value errors (wrong type, out of range, unknown variant, duplicate or missing
/// field, wrong length) are of the second kind: they are found before the closing bracket or
/// the next token is looked at, so they point at the value's last byte. The closer that ends
/// a record is only looked at when a missing field or a wrong length is found, and is not taken
/// then: those errors point at the last byte before it. Whitespace skipped while looking for a
/// token counts as taken.
class JsonReader {
 public:
  static constexpr int kDepthBudget = 128;

  explicit JsonReader(std::string_view text, TextSource source = TextSource::outside)
      : begin_(text.data()), pos_(text.data()), end_(text.data() + text.size()), source_(source) {}

  // --- cursor ---
  /// Skips whitespace; returns the next byte, or -1 at the end of the text.
  int peek_non_ws() {
    while (pos_ < end_) {
      char c = *pos_;
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++pos_;
      } else {
        return static_cast<unsigned char>(c);
      }
    }
    return -1;
  }
  void eat() { ++pos_; }
  bool at_end() const { return pos_ >= end_; }
  std::size_t offset() const { return static_cast<std::size_t>(pos_ - begin_); }
  /// Moves the cursor back (or on) to an offset taken earlier, so that a value skipped once can be read
  /// where it stands; the nesting budget stays as it is.
  void seek(std::size_t offset) { pos_ = begin_ + offset; }

  // --- errors ---
  bool failed() const { return has_error_; }
  const JsonError& error() const { return error_; }
  bool fail_peek(std::string_view message);
  bool fail_here(std::string_view message);
  /// "invalid type: <description of the value ahead>, expected <word>"; parses the value ahead
  /// to describe it.
  bool fail_invalid_type(std::string_view expected);
  /// Any JSON number for a float field of the given width word ("f32", "f64").
  bool read_float_number(std::string_view word, JsonNumber& n);
  bool fail_invalid_length(std::size_t k, std::string_view expected);

  // --- nesting ---
  /// Takes one level before the bracket ahead is eaten.
  bool enter() {
    if (--depth_ == 0) return fail_peek(json_syntax::kRecursionLimit);
    return true;
  }
  void leave() { ++depth_; }

  // --- structure ---
  /// After '[' was eaten: 1 when an element follows (cursor before it), 0 at ']' (not eaten).
  int next_element(bool& first);
  /// After the elements: expects ']' and eats it.
  bool end_seq();
  /// After '{' was eaten: 1 when a key was read into `key()`, 0 at '}' (not eaten).
  int next_key(bool& first);
  bool object_colon();
  bool end_map();
  std::string_view key() const { return scratch_; }

  // --- value kinds ---
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view word);
  bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view word);
  bool read_f32(float& out);
  bool read_f64(double& out);
  bool read_bool(bool& out);
  bool read_string(std::string& out);
  /// A string read into the reader's own room: valid until the next read.
  bool read_string_view(std::string_view& out);
  /// A string whose text is kept in `key()` (identifiers).
  bool read_identifier(std::string_view expected);
  bool read_unit();
  bool read_duration(Duration& out);
  bool read_uuid(Uuid& out);
  bool read_token_range(TokenRange& out);
  /// Checks and skips one value with a bracket stack of its own (no depth budget).
  bool skip_value();
  /// `null` ahead (eaten, returns 1), anything else (returns 0), error (-1).
  int take_null();

  // --- tokeniser pieces used by the value reader ---
  bool parse_number(bool positive, JsonNumber& out);
  bool parse_ident(std::string_view rest);
  bool parse_string_into(std::string& out);

 private:
  bool set_error(std::string_view message, const char* at);
  bool finish_float(const char* start, bool positive, std::uint64_t significand, int digits, int exponent,
                    bool exact, JsonNumber& out);
  bool parse_escape(std::string& out);
  bool ignore_string();
  bool ignore_number();
  bool read_pair_record(std::uint64_t& a, std::uint64_t amax, std::string_view aword, std::uint64_t& b,
                        std::uint64_t bmax, std::string_view bword, std::string_view name,
                        std::string_view first, std::string_view second, bool duration);

  const char* begin_;
  const char* pos_;
  const char* end_;
  TextSource source_;
  int depth_ = kDepthBudget;
  bool has_error_ = false;
  JsonError error_;
  std::string scratch_;
};

/// Describes a number as the reader's errors show it: "integer `5`", "floating point `1.5`".
std::string describe_number(const JsonNumber& n);

/// "`a`", "`a` or `b`", "one of `a`, `b`, `c`", or "there are no ..." for an empty list.
std::string one_of(const std::string_view* names, std::size_t count, std::string_view none);

}  // namespace velmora::codec
