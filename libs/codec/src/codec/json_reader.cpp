// The strict JSON reader's tokeniser and value-kind readers.
#include "codec/json_reader.hpp"

#include "codec/debug_writer.hpp"
#include "codec/float_text.hpp"
#include "codec/json_scan.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace velmora::codec {
namespace js = json_syntax;

namespace {

// Takes int so that the negative end-of-input marker from peek_non_ws is never taken for a digit.
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Length of the run of bytes the string scanners take as they stand. The run ends at the end of
// input, at a quote, at a backslash, or at a byte that the callers then reject as a control
// character.
inline std::size_t plain_run(const char* p, const char* end) {
  return detail::json_plain_run(reinterpret_cast<const unsigned char*>(p),
                                reinterpret_cast<const unsigned char*>(end));
}

// Every power of ten up to 1e22 is an exact double. finish_float's fast path relies on this.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace

// The error text has the form `message at line L column C`.
std::string JsonError::text() const { return fmt::format("{} at line {} column {}", message, line, column); }

// Produces "integer `5`", "integer `-3`" or "floating point `1e20`". Floats go through the reader
// float dialect, so -0.0 reads as "floating point `-0.0`".
std::string describe_number(const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::Kind::U64:
      return fmt::format("integer `{}`", n.u);
    case JsonNumber::Kind::I64:
      return fmt::format("integer `{}`", n.i);
    case JsonNumber::Kind::F64:
      break;
  }
  return fmt::format("floating point `{}`", reader_float_text(n.f));
}

// Lists names for expectation texts: no names gives `none`, two give "`a` or `b`", and three or
// more give "one of `a`, `b`, `c`".
std::string one_of(const std::string_view* names, std::size_t count, std::string_view none) {
  switch (count) {
    case 0:
      return std::string(none);
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default:
      break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

// ---------------------------------------------------------------- errors

bool JsonReader::set_error(std::string_view message, const char* at) {
  // Only the first failure is recorded. A later failure, such as one raised while
  // fail_invalid_type reads the offending value, returns false and leaves the first message and
  // position as they were.
  if (has_error_) return false;
  has_error_ = true;
  error_.message.assign(message);
  // Line and column come from a scan of the input from its start to `at`. column is the number of
  // bytes before `at` on its line, so the first byte of a line has column 0.
  std::size_t line = 1;
  std::size_t column = 0;
  for (const char* p = begin_; p < at; ++p) {
    if (*p == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  error_.line = line;
  error_.column = column;
  return false;
}

// Points one byte past pos_, so the column names the byte being looked at counting from 1. A bad
// first byte of the input reports column 1.
bool JsonReader::fail_peek(std::string_view message) {
  return set_error(message, pos_ < end_ ? pos_ + 1 : end_);
}

bool JsonReader::fail_here(std::string_view message) { return set_error(message, pos_); }

bool JsonReader::fail_invalid_length(std::size_t k, std::string_view expected) {
  return fail_here(fmt::format("invalid length {}, expected {}", k, expected));
}

// Reads the offending value so the message can name it. Expecting "u64" and meeting `true` gives
// "invalid type: boolean `true`, expected u64". If that read fails, its own error stands.
bool JsonReader::fail_invalid_type(std::string_view expected) {
  std::string what;
  // At the end of input c is 0, which falls to the default case and the expected-value error.
  int c = pos_ < end_ ? static_cast<unsigned char>(*pos_) : 0;
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      what = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      what = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      what = "boolean `false`";
      break;
    // parse_number(false, …) expects the minus sign to be consumed already and backs up over it to
    // find the number's start.
    case '-': {
      eat();
      JsonNumber n;
      if (!parse_number(false, n)) return false;
      what = describe_number(n);
      break;
    }
    case '"': {
      eat();
      std::string s;
      if (!parse_string_into(s)) return false;
      what = "string ";
      append_debug_quoted(what, s);
      break;
    }
    // Lists and maps are not consumed. The error position stays at their opening bracket.
    case '[':
      what = "sequence";
      break;
    case '{':
      what = "map";
      break;
    default:
      if (is_digit(c)) {
        JsonNumber n;
        if (!parse_number(true, n)) return false;
        what = describe_number(n);
        break;
      }
      return fail_peek(js::kExpectedValue);
  }
  // Scalars were consumed above, so the reported position is the end of the value.
  return fail_here(fmt::format("invalid type: {}, expected {}", what, expected));
}

// ---------------------------------------------------------------- structure

int JsonReader::next_element(bool& first) {
  // Returns 1 when an element follows, 0 at a closing bracket (not consumed) and -1 after
  // recording an error. The caller starts with first = true, reads one element per 1, and closes
  // with end_seq.
  int c = peek_non_ws();
  if (c == ']') return 0;
  // A comma only counts after an element. In "[,1]" the comma is treated as the first element's
  // start and fails when that element is read.
  if (c == ',' && !first) {
    eat();
    c = peek_non_ws();
  } else if (c >= 0) {
    // Two elements with no comma between them, as in "[1 2]", fail here at the second element.
    if (!first) return fail_peek(js::kExpectedListCommaOrEnd), -1;
    first = false;
  } else {
    return fail_peek(js::kEofList), -1;
  }
  // A comma followed by a closing bracket is reported as a trailing comma: "[1,]".
  if (c == ']') return fail_peek(js::kTrailingComma), -1;
  if (c < 0) return fail_peek(js::kEofValue), -1;
  return 1;
}

bool JsonReader::end_seq() {
  int c = peek_non_ws();
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    eat();
    c = peek_non_ws();
    // A comma here means the list has more elements than the caller reads. "[1,2,3]" read as a
    // pair fails with trailing characters at the "3".
    return fail_peek(c == ']' ? js::kTrailingComma : js::kTrailingCharacters);
  }
  if (c < 0) return fail_peek(js::kEofList);
  return fail_peek(js::kTrailingCharacters);
}

// Works like next_element for objects. On 1 the key's text is in scratch_, and the caller must
// then call object_colon before reading the value.
int JsonReader::next_key(bool& first) {
  int c = peek_non_ws();
  if (c == '}') return 0;
  if (c == ',' && !first) {
    eat();
    c = peek_non_ws();
  } else if (c >= 0) {
    if (!first) return fail_peek(js::kExpectedObjectCommaOrEnd), -1;
    first = false;
  } else {
    return fail_peek(js::kEofObject), -1;
  }
  // scratch_ is shared with read_identifier and with the escaped case of read_string_view, so each
  // key replaces whatever text they left there.
  if (c == '"') {
    eat();
    scratch_.clear();
    return parse_string_into(scratch_) ? 1 : -1;
  }
  if (c == '}') return fail_peek(js::kTrailingComma), -1;
  if (c < 0) return fail_peek(js::kEofValue), -1;
  // A non-string key, as in "{1:2}", fails at that key.
  return fail_peek(js::kKeyMustBeString), -1;
}

bool JsonReader::object_colon() {
  int c = peek_non_ws();
  if (c == ':') {
    eat();
    return true;
  }
  if (c < 0) return fail_peek(js::kEofObject);
  return fail_peek(js::kExpectedColon);
}

bool JsonReader::end_map() {
  int c = peek_non_ws();
  if (c == '}') {
    eat();
    return true;
  }
  if (c == ',') return fail_peek(js::kTrailingComma);
  if (c < 0) return fail_peek(js::kEofObject);
  return fail_peek(js::kTrailingCharacters);
}

// ---------------------------------------------------------------- tokeniser

bool JsonReader::parse_ident(std::string_view rest) {
  // Checks the rest of a keyword after its first letter has been eaten. A byte after the keyword
  // is left for the caller, so "nullx" fails later as trailing characters.
  for (char expected : rest) {
    if (pos_ >= end_) return fail_here(js::kEofValue);
    char c = *pos_++;
    if (c != expected) return fail_here(js::kExpectedIdent);
  }
  return true;
}

// Returns 1 when a null was consumed, 0 when the next value is not null (only whitespace is
// consumed), and -1 on a broken keyword such as "nul".
int JsonReader::take_null() {
  if (peek_non_ws() != 'n') return 0;
  eat();
  return parse_ident("ull") ? 1 : -1;
}

bool JsonReader::parse_number(bool positive, JsonNumber& out) {
  // Expects pos_ at the first digit. For a negative number the '-' was already eaten, so start
  // backs up to include it for from_chars.
  const char* start = positive ? pos_ : pos_ - 1;
  if (pos_ >= end_) return fail_here(js::kEofValue);
  char first = *pos_++;
  std::uint64_t significand = 0;
  int digits = 0;  // significant digits gathered in `significand`
  bool exact = true;
  bool integral_overflow = false;
  // A leading zero may not be followed by another digit: "01" fails.
  if (first == '0') {
    if (pos_ < end_ && is_digit(*pos_)) return fail_peek(js::kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    digits = 1;
    while (pos_ < end_ && is_digit(*pos_)) {
      std::uint64_t d = static_cast<std::uint64_t>(*pos_ - '0');
      // 18446744073709551615 still fits, but one more unit does not. After the overflow, later
      // integer digits are only skipped, the value is taken as a float, and exact = false hands it
      // to from_chars.
      if (!integral_overflow &&
          (significand > UINT64_MAX / 10 || (significand == UINT64_MAX / 10 && d > UINT64_MAX % 10))) {
        integral_overflow = true;
        exact = false;
      }
      if (!integral_overflow) {
        significand = significand * 10 + d;
        ++digits;
      }
      ++pos_;
    }
  } else {
    return fail_here(js::kInvalidNumber);
  }
  int exponent = 0;
  // An integer too large for 64 bits is read as a float, not rejected.
  bool is_float = integral_overflow;
  if (pos_ < end_ && *pos_ == '.') {
    is_float = true;
    ++pos_;
    bool any = false;
    while (pos_ < end_ && is_digit(*pos_)) {
      any = true;
      std::uint64_t d = static_cast<std::uint64_t>(*pos_ - '0');
      // Fraction digits join the significand while they fit, each one lowering the exponent:
      // "1.25" gives 125 and -2.
      if (exact && significand <= (UINT64_MAX - 9) / 10) {
        significand = significand * 10 + d;
        --exponent;
      } else {
        exact = false;
      }
      ++pos_;
    }
    // A point must be followed by a digit: "1.x" is an invalid number, and "1." at the end of
    // input is an EOF error.
    if (!any) return fail_peek(pos_ < end_ ? js::kInvalidNumber : js::kEofValue);
  }
  if (pos_ < end_ && (*pos_ == 'e' || *pos_ == 'E')) {
    is_float = true;
    ++pos_;
    bool negative_exp = false;
    if (pos_ < end_ && (*pos_ == '+' || *pos_ == '-')) {
      negative_exp = *pos_ == '-';
      ++pos_;
    }
    if (pos_ >= end_) return fail_here(js::kEofValue);
    char c = *pos_++;
    if (!is_digit(c)) return fail_here(js::kInvalidNumber);
    int e = c - '0';
    while (pos_ < end_ && is_digit(*pos_)) {
      // Exponent digits stop accumulating near one million, so a huge exponent cannot overflow
      // int. Such a value is out of range or zero either way.
      if (e < 1'000'000) e = e * 10 + (*pos_ - '0');
      ++pos_;
    }
    exponent += negative_exp ? -e : e;
  }
  // Negative integers become I64 down to -2^63, which 0 - significand wraps to exactly. "-0" and
  // magnitudes above 2^63 become F64, so the sign of zero and the value are kept.
  if (!is_float) {
    if (positive) {
      out.kind = JsonNumber::Kind::U64;
      out.u = significand;
    } else if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
      out.kind = JsonNumber::Kind::F64;
      out.f = -static_cast<double>(significand);
    } else {
      out.kind = JsonNumber::Kind::I64;
      out.i = static_cast<std::int64_t>(0 - significand);
    }
    return true;
  }
  (void)digits;
  // digits goes unused by finish_float.
  return finish_float(start, positive, significand, digits, exponent, exact, out);
}

bool JsonReader::finish_float(const char* start, bool positive, std::uint64_t significand, int, int exponent,
                              bool exact, JsonNumber& out) {
  out.kind = JsonNumber::Kind::F64;
  // Exact fast path: both the significand and the power of ten are exact doubles.
  if (exact && significand <= (std::uint64_t{1} << 53) && exponent >= -22 && exponent <= 22) {
    // With both operands exact, a single division or multiplication is correctly rounded: "1.25"
    // becomes 125 / 100.
    double v = static_cast<double>(significand);
    v = exponent < 0 ? v / kPow10[-exponent] : v * kPow10[exponent];
    out.f = positive ? v : -v;
    return true;
  }
  // A zero significand outside the fast range, as in "0e30", is zero without reading the text.
  if (exact && significand == 0) {
    out.f = positive ? 0.0 : -0.0;
    return true;
  }
  double v = 0;
  // Rereads the number's own text, sign included, which parse_number has already checked against
  // the JSON grammar.
  auto res = std::from_chars(start, pos_, v);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: decide by the decimal magnitude of the text.
    const char* p = start;
    if (*p == '-') ++p;
    // lead counts integer digits after leading zeros. frac_zeros counts zeros directly after the
    // point, which only matter when the integer part is zero.
    long lead = 0;
    long frac_zeros = 0;
    bool nonzero_int = false;
    while (p < pos_ && is_digit(*p)) {
      if (*p != '0' || nonzero_int) {
        nonzero_int = true;
        ++lead;
      }
      ++p;
    }
    if (p < pos_ && *p == '.') {
      ++p;
      while (p < pos_ && *p == '0') {
        ++frac_zeros;
        ++p;
      }
    }
    long e = 0;
    const char* q = p;
    while (q < pos_ && *q != 'e' && *q != 'E') ++q;
    if (q < pos_) {
      ++q;
      bool neg = false;
      if (*q == '+' || *q == '-') neg = *q++ == '-';
      while (q < pos_) {
        if (e < 10'000'000) e = e * 10 + (*q - '0');
        ++q;
      }
      if (neg) e = -e;
    }
    // "1e400" gives 1 + 400 > 0, which is an out-of-range error. "0.001e-400" gives -400 - 2 < 0,
    // which becomes a zero of the number's sign.
    long magnitude = nonzero_int ? lead + e : e - frac_zeros;
    if (magnitude > 0) return fail_here(js::kNumberOutOfRange);
    out.f = positive ? 0.0 : -0.0;
    return true;
  }
  // An infinite result is also refused, so a finite double is the only F64 this reader produces.
  if (res.ec != std::errc() || std::isinf(v)) return fail_here(js::kNumberOutOfRange);
  out.f = v;
  return true;
}

// Called with pos_ just past the backslash. Appends the decoded character's UTF-8 bytes to out.
bool JsonReader::parse_escape(std::string& out) {
  if (pos_ >= end_) return fail_here(js::kEofString);
  char c = *pos_++;
  switch (c) {
    case '"':
      out.push_back('"');
      return true;
    case '\\':
      out.push_back('\\');
      return true;
    case '/':
      out.push_back('/');
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'u':
      break;
    default:
      return fail_here(js::kInvalidEscape);
  }
  // On fewer than four bytes pos_ moves to the end, so the EOF error points at the end of input.
  auto hex4 = [&](std::uint32_t& v) {
    if (end_ - pos_ < 4) {
      pos_ = end_;
      return fail_here(js::kEofString);
    }
    int a = text::hex_digit_value(pos_[0]), b = text::hex_digit_value(pos_[1]),
        d = text::hex_digit_value(pos_[2]), e = text::hex_digit_value(pos_[3]);
    pos_ += 4;
    if (a < 0 || b < 0 || d < 0 || e < 0) return fail_here(js::kInvalidEscape);
    // Four hex digits, the most significant first: "00e9" gives 0xE9.
    v = static_cast<std::uint32_t>((a << 12) | (b << 8) | (d << 4) | e);
    return true;
  };
  std::uint32_t n = 0;
  if (!hex4(n)) return false;
  // A low surrogate without a high one before it is refused.
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_here(js::kLoneSurrogate);
  // Anything outside the surrogate range is a character of its own.
  if (n < 0xD800 || n > 0xDBFF) {
    text::append_utf8(out, n);
    return true;
  }
  if (pos_ >= end_) return fail_here(js::kEofString);
  if (*pos_ != '\\') {
    ++pos_;
    return fail_here(js::kEndOfHexEscape);
  }
  ++pos_;
  if (pos_ >= end_) return fail_here(js::kEofString);
  if (*pos_ != 'u') {
    ++pos_;
    return fail_here(js::kEndOfHexEscape);
  }
  ++pos_;
  std::uint32_t n2 = 0;
  if (!hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(js::kLoneSurrogate);
  text::append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

bool JsonReader::parse_string_into(std::string& out) {
  // out is appended to, not cleared. first_byte keeps the UTF-8 check to the newly read text.
  const std::size_t first_byte = out.size();
  for (;;) {
    const char* run = pos_;
    pos_ += plain_run(pos_, end_);
    out.append(run, pos_);
    // A string that is not closed before the end of input fails here.
    if (pos_ >= end_) return fail_here(js::kEofString);
    char c = *pos_++;
    if (c == '"') break;
    if (c == '\\') {
      if (!parse_escape(out)) return false;
      continue;
    }
    return fail_here(js::kControlCharacter);
  }
  // Escapes only ever add valid UTF-8, so a text known to be UTF-8 needs no check.
  if (source_ == TextSource::outside && !is_valid_utf8(std::string_view(out).substr(first_byte)))
    return fail_here(js::kInvalidUnicode);
  return true;
}

bool JsonReader::ignore_string() {
  for (;;) {
    pos_ += plain_run(pos_, end_);
    if (pos_ >= end_) return fail_here(js::kEofString);
    char c = *pos_;
    if (c == '"') {
      ++pos_;
      return true;
    }
    // The plain run stopped on a byte that is neither a quote nor a backslash.
    if (c != '\\') return fail_here(js::kControlCharacter);
    ++pos_;
    if (pos_ >= end_) return fail_here(js::kEofString);
    char e = *pos_++;
    switch (e) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u': {
        if (end_ - pos_ < 4) {
          pos_ = end_;
          return fail_here(js::kEofString);
        }
        bool ok = text::hex_digit_value(pos_[0]) >= 0 && text::hex_digit_value(pos_[1]) >= 0 &&
                  text::hex_digit_value(pos_[2]) >= 0 && text::hex_digit_value(pos_[3]) >= 0;
        pos_ += 4;
        if (!ok) return fail_here(js::kInvalidEscape);
        break;
      }
      default:
        return fail_here(js::kInvalidEscape);
    }
  }
}

// Accepts the same grammar as parse_number without building a value. Like parse_number, it expects
// any minus sign to be eaten already.
bool JsonReader::ignore_number() {
  char c = pos_ < end_ ? *pos_ : '\0';
  if (pos_ < end_) ++pos_;
  if (c == '0') {
    if (pos_ < end_ && is_digit(*pos_)) return fail_peek(js::kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    while (pos_ < end_ && is_digit(*pos_)) ++pos_;
  } else {
    return fail_here(js::kInvalidNumber);
  }
  if (pos_ < end_ && *pos_ == '.') {
    ++pos_;
    bool any = false;
    while (pos_ < end_ && is_digit(*pos_)) {
      ++pos_;
      any = true;
    }
    if (!any) return fail_peek(js::kInvalidNumber);
  }
  if (pos_ < end_ && (*pos_ == 'e' || *pos_ == 'E')) {
    ++pos_;
    if (pos_ < end_ && (*pos_ == '+' || *pos_ == '-')) ++pos_;
    char d = pos_ < end_ ? *pos_ : '\0';
    if (pos_ < end_) ++pos_;
    if (!is_digit(d)) return fail_here(js::kInvalidNumber);
    while (pos_ < end_ && is_digit(*pos_)) ++pos_;
  }
  return true;
}

// Skips one value of any depth without recursion: open containers are kept in `stack`, so nesting
// is limited only by memory.
bool JsonReader::skip_value() {
  // Outer open containers, innermost last, each stored as its opening bracket.
  std::vector<char> stack;
  // The innermost open container whose next element is about to be read, or 0 before the first
  // value.
  char enclosing = 0;
  for (;;) {
    int c = peek_non_ws();
    if (c < 0) return fail_peek(js::kEofValue);
    char frame = 0;
    switch (c) {
      case 'n':
        eat();
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        eat();
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        eat();
        if (!parse_ident("alse")) return false;
        break;
      case '-':
        eat();
        if (!ignore_number()) return false;
        break;
      case '"':
        eat();
        if (!ignore_string()) return false;
        break;
      case '[':
      case '{':
        // Opening a container inside another pushes the outer one. The outermost container is
        // never pushed, so an empty stack at a close means the whole value is done.
        if (enclosing) stack.push_back(enclosing);
        enclosing = 0;
        eat();
        frame = static_cast<char>(c);
        break;
      default:
        if (is_digit(c)) {
          if (!ignore_number()) return false;
          break;
        }
        return fail_peek(js::kExpectedValue);
    }
    bool accept_comma;
    // The container was just opened: no comma is accepted yet, but an immediate close bracket ends
    // an empty container.
    if (frame) {
      accept_comma = false;
    } else if (enclosing) {
      // A scalar finished inside `enclosing`: a comma or that container's close bracket must
      // follow.
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (!stack.empty()) {
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    } else {
      // A top-level scalar is the whole value.
      return true;
    }
    for (;;) {
      int d = peek_non_ws();
      // A comma ends this element; the loop then reads the next one.
      if (d == ',' && accept_comma) {
        eat();
        break;
      }
      // The close bracket must match the container: "[1}" fails as a missing comma or end.
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        eat();
        // The outermost container has closed.
        if (stack.empty()) return true;
        frame = stack.back();
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      // After an element any other byte is an error. Just after an opening bracket it starts the
      // first element, as below.
      if (d >= 0) {
        if (accept_comma) {
          return fail_peek(frame == '[' ? js::kExpectedListCommaOrEnd : js::kExpectedObjectCommaOrEnd);
        }
        // Any other byte right after an opening bracket begins the container's first element.
        break;
      }
      return fail_peek(frame == '[' ? js::kEofList : js::kEofObject);
    }
    // Each object member starts with a string key and a colon before its value.
    if (frame == '{') {
      int d = peek_non_ws();
      if (d == '"') {
        eat();
      } else if (d >= 0) {
        return fail_peek(js::kKeyMustBeString);
      } else {
        return fail_peek(js::kEofObject);
      }
      if (!ignore_string()) return false;
      d = peek_non_ws();
      if (d == ':') {
        eat();
      } else if (d >= 0) {
        return fail_peek(js::kExpectedColon);
      } else {
        return fail_peek(js::kEofObject);
      }
    }
    // The new element is read inside this container on the next pass.
    enclosing = frame;
  }
}

// ---------------------------------------------------------------- value kinds

bool JsonReader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view word) {
  // Accepts only a U64 no greater than max.
  int c = peek_non_ws();
  if (c < 0) return fail_peek(js::kEofValue);
  JsonNumber n;
  if (c == '-') {
    eat();
    if (!parse_number(false, n)) return false;
  } else if (is_digit(c)) {
    if (!parse_number(true, n)) return false;
  } else {
    return fail_invalid_type(word);
  }
  // Negative and too-large integers fail as an invalid value, and floats as an invalid type. With
  // max UINT32_MAX and word "u32", 5000000000 gives "invalid value: integer `5000000000`, expected
  // u32", and "-0" gives "invalid type: floating point `-0.0`, expected u32".
  if (n.kind == JsonNumber::Kind::U64 && n.u <= max) {
    out = n.u;
    return true;
  }
  return fail_here(fmt::format("invalid {}: {}, expected {}",
                               n.kind == JsonNumber::Kind::F64 ? "type" : "value", describe_number(n), word));
}

bool JsonReader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view word) {
  int c = peek_non_ws();
  if (c < 0) return fail_peek(js::kEofValue);
  JsonNumber n;
  if (c == '-') {
    eat();
    if (!parse_number(false, n)) return false;
  } else if (is_digit(c)) {
    if (!parse_number(true, n)) return false;
  } else {
    return fail_invalid_type(word);
  }
  // Non-negative integers arrive as U64 and are checked against max. Negative ones arrive as I64
  // and are checked against min.
  if (n.kind == JsonNumber::Kind::U64 && n.u <= static_cast<std::uint64_t>(max)) {
    out = static_cast<std::int64_t>(n.u);
    return true;
  }
  if (n.kind == JsonNumber::Kind::I64 && n.i >= min) {
    out = n.i;
    return true;
  }
  return fail_here(fmt::format("invalid {}: {}, expected {}",
                               n.kind == JsonNumber::Kind::F64 ? "type" : "value", describe_number(n), word));
}

bool JsonReader::read_float_number(std::string_view word, JsonNumber& n) {
  int c = peek_non_ws();
  if (c < 0) return fail_peek(js::kEofValue);
  if (c == '-') {
    eat();
    return parse_number(false, n);
  }
  if (is_digit(c)) return parse_number(true, n);
  return fail_invalid_type(word);
}

bool JsonReader::read_f64(double& out) {
  JsonNumber n;
  if (!read_float_number("f64", n)) return false;
  switch (n.kind) {
    case JsonNumber::Kind::U64:
      // Any kind of number is accepted. Integers above 2^53 round to the nearest double.
      out = static_cast<double>(n.u);
      break;
    case JsonNumber::Kind::I64:
      out = static_cast<double>(n.i);
      break;
    case JsonNumber::Kind::F64:
      out = n.f;
      break;
  }
  return true;
}

bool JsonReader::read_f32(float& out) {
  JsonNumber n;
  if (!read_float_number("f32", n)) return false;
  switch (n.kind) {
    // Integers round straight to the nearest float; decimals go through a 64-bit float first.
    case JsonNumber::Kind::U64:
      out = static_cast<float>(n.u);
      break;
    case JsonNumber::Kind::I64:
      out = static_cast<float>(n.i);
      break;
    case JsonNumber::Kind::F64:
      out = static_cast<float>(n.f);
      break;
  }
  return true;
}

bool JsonReader::read_bool(bool& out) {
  int c = peek_non_ws();
  if (c < 0) return fail_peek(js::kEofValue);
  if (c == 't') {
    eat();
    // out is set before the rest of the keyword is checked, so a failed read such as "tru" leaves
    // it changed.
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    eat();
    out = false;
    return parse_ident("alse");
  }
  return fail_invalid_type("a boolean");
}

bool JsonReader::read_string(std::string& out) {
  int c = peek_non_ws();
  if (c < 0) return fail_peek(js::kEofValue);
  if (c != '"') return fail_invalid_type("a string");
  eat();
  // read_string replaces out's contents, unlike parse_string_into, which appends.
  out.clear();
  return parse_string_into(out);
}

bool JsonReader::read_string_view(std::string_view& out) {
  int c = peek_non_ws();
  if (c < 0) return fail_peek(js::kEofValue);
  if (c != '"') return fail_invalid_type("a string");
  eat();
  // A string without escapes is its bytes in the text: no copy. Otherwise as `read_string`, failures
  // included.
  const char* run = pos_;
  // Without escapes the whole string is one plain run ending on its closing quote.
  const char* stop = run + plain_run(run, end_);
  // The returned view points into the input text, so it stays valid only as long as that text
  // does.
  if (stop < end_ && *stop == '"') {
    pos_ = stop + 1;
    std::string_view text(run, static_cast<std::size_t>(stop - run));
    if (source_ == TextSource::outside && !is_valid_utf8(text)) return fail_here(js::kInvalidUnicode);
    out = text;
    return true;
  }
  // With escapes the text is decoded into scratch_ and out views it, so the next key or identifier
  // read replaces it.
  scratch_.clear();
  if (!parse_string_into(scratch_)) return false;
  out = scratch_;
  return true;
}

// The text is left in scratch_ for the caller, with `expected` as the expectation text when the
// value is not a string.
bool JsonReader::read_identifier(std::string_view expected) {
  int c = peek_non_ws();
  if (c < 0) return fail_peek(js::kEofValue);
  if (c != '"') return fail_invalid_type(expected);
  eat();
  scratch_.clear();
  return parse_string_into(scratch_);
}

bool JsonReader::read_unit() {
  int c = peek_non_ws();
  if (c < 0) return fail_peek(js::kEofValue);
  // Only null is accepted as the unit value.
  if (c != 'n') return fail_invalid_type("unit");
  eat();
  return parse_ident("ull");
}

bool JsonReader::read_pair_record(std::uint64_t& a, std::uint64_t amax, std::string_view aword,
                                  std::uint64_t& b, std::uint64_t bmax, std::string_view bword,
                                  std::string_view name, std::string_view first_name,
                                  std::string_view second_name, bool duration) {
  // A duration's carry is checked inside the record, before its closing bracket.
  auto check = [&] {
    // normalize_duration runs here only for its check, and its false return is reported as
    // overflow. read_duration calls it again to produce the result.
    Duration unused;
    // The check runs before the closing bracket is read, so the error points inside the record.
    if (duration && !normalize_duration(a, b, unused)) return fail_here("overflow deserializing Duration");
    return true;
  };
  int c = peek_non_ws();
  if (c < 0) return fail_peek(js::kEofValue);
  // The sequence form takes exactly two elements. More are refused by end_seq as trailing
  // characters.
  if (c == '[') {
    // Once enter succeeds, leave runs on every path, failed or not, before the closing bracket is
    // checked.
    if (!enter()) return false;
    eat();
    bool ok = [&] {
      bool first = true;
      int r = next_element(first);
      if (r < 0) return false;
      // "[]" gives "invalid length 0" and "[5]" gives "invalid length 1", each naming the record,
      // for example "expected struct Duration".
      if (r == 0) return fail_invalid_length(0, name);
      if (!read_unsigned(a, amax, aword)) return false;
      r = next_element(first);
      if (r < 0) return false;
      if (r == 0) return fail_invalid_length(1, name);
      return read_unsigned(b, bmax, bword) && check();
    }();
    // leave runs before end_seq, so the closing bracket is read outside the nesting depth that
    // enter added.
    leave();
    return ok && end_seq();
  }
  // The map form takes both named fields once each, in either order. An unknown name or a
  // duplicate fails at once.
  if (c == '{') {
    if (!enter()) return false;
    eat();
    bool ok = [&] {
      bool first = true;
      bool seen_a = false, seen_b = false;
      for (;;) {
        int r = next_key(first);
        if (r < 0) return false;
        if (r == 0) break;
        // key() is compared while the key text is still current: object_colon and read_unsigned do
        // not replace it.
        if (key() == first_name) {
          if (seen_a) return fail_here(fmt::format("duplicate field `{}`", first_name));
          seen_a = true;
          if (!object_colon() || !read_unsigned(a, amax, aword)) return false;
        } else if (key() == second_name) {
          if (seen_b) return fail_here(fmt::format("duplicate field `{}`", second_name));
          seen_b = true;
          if (!object_colon() || !read_unsigned(b, bmax, bword)) return false;
        } else {
          return fail_here(
              fmt::format("unknown field `{}`, expected `{}` or `{}`", key(), first_name, second_name));
        }
      }
      // A missing field is reported after the closing brace has been reached, but before it is
      // consumed.
      if (!seen_a) return fail_here(fmt::format("missing field `{}`", first_name));
      if (!seen_b) return fail_here(fmt::format("missing field `{}`", second_name));
      return check();
    }();
    leave();
    return ok && end_map();
  }
  return fail_invalid_type(name);
}

bool JsonReader::read_duration(Duration& out) {
  std::uint64_t secs = 0, nanos = 0;
  if (!read_pair_record(secs, UINT64_MAX, "u64", nanos, UINT32_MAX, "u32", "struct Duration", "secs", "nanos",
                        true)) {
    return false;
  }
  // normalize_duration's result is not checked here because check() already accepted this pair of
  // values.
  normalize_duration(secs, nanos, out);
  return true;
}

bool JsonReader::read_token_range(TokenRange& out) {
  std::uint64_t start = 0, end = 0;
  if (!read_pair_record(start, UINT32_MAX, "u32", end, UINT32_MAX, "u32", "struct Range", "start", "end",
                        false)) {
    return false;
  }
  // Both values were limited to UINT32_MAX by read_unsigned, so the narrowing keeps them
  // unchanged.
  out.start = static_cast<std::uint32_t>(start);
  out.end = static_cast<std::uint32_t>(end);
  return true;
}

bool JsonReader::read_uuid(Uuid& out) {
  if (!read_identifier("a formatted UUID string")) return false;
  std::string why;
  // parse_uuid reads the text read_identifier left in scratch_, and fills `why` when it fails.
  if (auto uuid = parse_uuid(scratch_, &why)) {
    out = *uuid;
    return true;
  }
  return fail_here("UUID parsing failed: " + why);
}

}  // namespace velmora::codec
