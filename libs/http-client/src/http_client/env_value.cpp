// Value grammar, layering and merging of environment settings.
#include "http_client/env_value.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "telemetry/environment.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace velmora::http_client {

namespace {

// Used by the parser to skip ASCII white space between tokens and around a whole value; white
// space inside a bare run is kept.
bool is_ws(char c) { return text::kAsciiWhitespace.find(c) != std::string_view::npos; }

std::string_view trim_ws(std::string_view s) { return text::trim(s, text::kAsciiWhitespace); }

std::string_view trim_unicode_ws(std::string_view s) {
  // Names are trimmed of every ASCII white space byte; other Unicode spaces are rare in names.
  return text::trim(s, text::kWhitespace);
}

/// Length of the UTF-8 character starting at s[0] (the input is valid UTF-8).
std::size_t utf8_len(unsigned char c) {
  // The lead byte's high bits give the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, and
  // every other byte counts as 4.
  if (c < 0x80) return 1;
  if ((c >> 5) == 0x6) return 2;
  if ((c >> 4) == 0xE) return 3;
  return 4;
}

// Accepts an optional sign, digits, an optional '.', more digits and an optional exponent, and the
// whole text must match. At least one mantissa digit is needed, and an exponent needs at least one
// digit: "1." and ".5" pass, while "." and "1e" fail.
bool is_decimal_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') ++i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

/// The value of a decimal float text that lies outside the range of a double: +-infinity or +-0.
double saturated(std::string_view text) {
  // The sign is taken first and then stripped, so the result is only +-infinity or +-0.
  bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  auto e = text.find_first_of("eE");
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view exp_text = text.substr(e + 1);
    bool exp_negative = !exp_text.empty() && exp_text.front() == '-';
    if (!exp_text.empty() && (exp_text.front() == '-' || exp_text.front() == '+')) exp_text.remove_prefix(1);
    // The exponent is clamped at 10^9 on each step, so exponent * 10 + digit stays far inside long
    // long however many digits there are.
    for (char c : exp_text) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000LL);
    if (exp_negative) exponent = -exponent;
    text = text.substr(0, e);
  }
  // Position of the first significant digit relative to the decimal point.
  auto dot = text.find('.');
  std::string_view int_part = text.substr(0, dot);
  std::string_view frac_part = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  long long magnitude = 0;
  auto first_int = int_part.find_first_not_of('0');
  if (first_int != std::string_view::npos) {
    // With a nonzero integer digit, the magnitude is the count of integer digits from the first
    // nonzero one. For "00123.4" it is 3.
    magnitude = static_cast<long long>(int_part.size() - first_int);
  } else {
    auto first_frac = frac_part.find_first_not_of('0');
    // With an all-zero integer part, the magnitude is minus the count of leading fractional zeros,
    // so "0.0001" gives -3. A text with no nonzero digit gets -10^9, which always lands on zero.
    magnitude = first_frac == std::string_view::npos ? -1'000'000'000LL : -static_cast<long long>(first_frac);
  }
  // Only out-of-range texts reach this point, so the sign of the decimal order tells overflow from
  // underflow. For "1e400", 1 + 400 > 0 gives infinity. For "0.0001e-400", -3 - 400 gives 0.
  double d = magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -d : d;
}

// Turns a trimmed bare run into a float, an unsigned, a signed or a text, tried in that order.
EnvValue scalar_from_run(std::string_view run) {
  // Only runs with a '.' become floats, so "1e5" is not a float; it fails the integer parses as
  // well and stays the text "1e5".
  if (run.find('.') != std::string_view::npos && is_decimal_float(run)) {
    std::string_view digits = run;
    // std::from_chars rejects a leading '+', so it is dropped before parsing.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    double d = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
    // Out-of-range results saturate: overflow to infinity, underflow to zero.
    if (ec == std::errc::result_out_of_range) d = saturated(digits);
    // If the float parse stops early, control falls through to the integer attempts. Those fail on
    // the '.', and the run becomes text.
    if (p == digits.data() + digits.size()) return EnvValue(d);
  }
  {
    std::string_view digits = run;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint64_t u = 0;
    // Non-negative integers become uint64 first, so "30" is unsigned and "-30" is signed. A value
    // above the uint64 range, such as "18446744073709551616", fits neither type and stays text.
    if (!digits.empty() && digits.front() != '-') {
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
      if (ec == std::errc() && p == digits.data() + digits.size()) return EnvValue(u);
    }
    std::int64_t i = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
    // Removing '+' from "+-5" leaves "-5", which int64 would accept; the last condition keeps
    // "+-5" as text instead.
    if (!digits.empty() && ec == std::errc() && p == digits.data() + digits.size() &&
        !(run.size() > 1 && run[0] == '+' && run[1] == '-')) {
      return EnvValue(i);
    }
  }
  return EnvValue(std::string(run));
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // Succeeds only if one value spans the whole text, apart from ASCII white space around it.
  std::optional<EnvValue> parse_complete() {
    skip_ws();
    auto value = parse_value();
    if (!value) return std::nullopt;
    skip_ws();
    if (pos_ != s_.size()) return std::nullopt;
    return value;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  void skip_ws() {
    while (!at_end() && is_ws(peek())) ++pos_;
  }
  bool starts_with(std::string_view word) const { return s_.substr(pos_, word.size()) == word; }

  std::optional<EnvValue> parse_value() {
    if (at_end()) return std::nullopt;
    // Only the prefix is checked. At top level "trueish" reads as true, then fails in
    // parse_complete and becomes plain text; inside a list, the leftover "ish" fails the separator
    // check.
    if (starts_with("true")) {
      pos_ += 4;
      return EnvValue(true);
    }
    if (starts_with("false")) {
      pos_ += 5;
      return EnvValue(false);
    }
    char c = peek();
    if (c == '{') return parse_table();
    if (c == '[') return parse_list();
    if (c == '"') return parse_quoted();
    if (c == '\'') return parse_char();
    return parse_bare();
  }

  // A bare run ends only at a structural character, so spaces and quotes inside it stay. For
  // example "a b" is the text "a b", and in "[1, 2]" the item " 2" is trimmed to 2.
  std::optional<EnvValue> parse_bare() {
    std::size_t start = pos_;
    while (!at_end()) {
      char c = peek();
      if (c == ',' || c == '[' || c == ']' || c == '{' || c == '}') break;
      ++pos_;
    }
    std::string_view run = trim_ws(s_.substr(start, pos_ - start));
    // An empty run fails, which rejects "[1,,2]", a trailing comma in "[1,]", and a missing table
    // value.
    if (run.empty()) return std::nullopt;
    return scalar_from_run(run);
  }

  std::optional<EnvValue> parse_char() {
    ++pos_;  // opening quote
    if (at_end()) return std::nullopt;
    std::size_t len = utf8_len(static_cast<unsigned char>(peek()));
    // Exactly one UTF-8 character must be followed by the closing quote, so "'ab'" fails. The >=
    // test also makes sure the quote index is inside the text.
    if (pos_ + len >= s_.size() || s_[pos_ + len] != '\'') return std::nullopt;
    EnvChar ch{std::string(s_.substr(pos_, len))};
    pos_ += len + 1;
    return EnvValue(std::move(ch));
  }

  // Needs all `count` hex digits, and advances past them only on success.
  std::optional<std::uint32_t> hex_digits(std::size_t count) {
    if (pos_ + count > s_.size()) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      int d = text::hex_digit_value(s_[pos_ + i]);
      if (d < 0) return std::nullopt;
      value = value * 16 + static_cast<std::uint32_t>(d);
    }
    pos_ += count;
    return value;
  }

  std::optional<EnvValue> parse_quoted() {
    ++pos_;
    std::string out;
    while (!at_end()) {
      char c = peek();
      ++pos_;
      if (c == '"') return EnvValue(std::move(out));
      // Bytes other than a backslash are copied unchanged, so raw UTF-8 passes through.
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_end()) return std::nullopt;
      char e = peek();
      ++pos_;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u':
        case 'U': {
          auto cp = hex_digits(e == 'u' ? 4 : 8);
          if (!cp || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return std::nullopt;
          text::append_utf8(out, static_cast<char32_t>(*cp));
          break;
        }
        default:
          // An unknown escape such as \x makes the value unparsable, so the caller falls back to
          // the raw text.
          return std::nullopt;
      }
    }
    return std::nullopt;  // no closing quote
  }

  // Items are separated by commas, with optional white space. "[]" is an empty list, and any other
  // token after an item fails.
  std::optional<EnvValue> parse_list() {
    ++pos_;
    EnvList list;
    skip_ws();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return EnvValue(std::move(list));
    }
    for (;;) {
      skip_ws();
      auto item = parse_value();
      if (!item) return std::nullopt;
      list.push_back(std::move(*item));
      skip_ws();
      if (at_end()) return std::nullopt;
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return EnvValue(std::move(list));
      }
      return std::nullopt;
    }
  }

  std::optional<EnvValue> parse_table() {
    ++pos_;
    EnvTable table;
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return EnvValue(std::move(table));
    }
    for (;;) {
      skip_ws();
      std::size_t start = pos_;
      while (!at_end()) {
        char c = peek();
        // Keys are bare ASCII letters, digits, '_' and '-'; a quoted key fails.
        bool key_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-';
        if (!key_char) break;
        ++pos_;
      }
      if (pos_ == start) return std::nullopt;
      std::string key(s_.substr(start, pos_ - start));
      skip_ws();
      if (at_end() || peek() != '=') return std::nullopt;
      ++pos_;
      skip_ws();
      auto value = parse_value();
      if (!value) return std::nullopt;
      // A repeated key keeps its last value.
      table[std::move(key)] = std::move(*value);
      skip_ws();
      if (at_end()) return std::nullopt;
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return EnvValue(std::move(table));
      }
      return std::nullopt;
    }
  }
};

}  // namespace

EnvValue parse_env_value(std::string_view text) {
  Parser parser(text);
  // The fallback is the original text, untrimmed.
  if (auto value = parser.parse_complete()) return std::move(*value);
  return EnvValue(std::string(text));
}

void merge_env_value(EnvValue& base, EnvValue incoming) {
  auto* base_table = std::get_if<EnvTable>(&base.v);
  auto* incoming_table = std::get_if<EnvTable>(&incoming.v);
  // Merging goes deep only when both sides are tables. After A__B=1 and A__C=2 the tree is {a: {b:
  // 1, c: 2}}. A table replaces a scalar and a scalar replaces a table: A=5 followed by A__B=1
  // gives {a: {b: 1}}.
  if (base_table && incoming_table) {
    for (auto& [key, value] : *incoming_table) {
      auto it = base_table->find(key);
      if (it == base_table->end())
        base_table->emplace(key, std::move(value));
      else
        merge_env_value(it->second, std::move(value));
    }
    return;
  }
  base = std::move(incoming);
}

EnvTable env_layer(const std::vector<std::pair<std::string, std::string>>& vars, std::string_view prefix) {
  EnvValue root = EnvTable{};
  for (const auto& [raw_name, raw_value] : vars) {
    std::string name_text = telemetry::utf8_lossy(raw_name);
    std::string_view name = trim_unicode_ws(name_text);
    if (!text::istarts_with(name, prefix)) continue;
    std::string rest;
    // Each "__" becomes '.', scanning left to right, so "A___B" becomes "A._B". A literal '.' in a
    // name also separates levels.
    std::string_view tail = name.substr(prefix.size());
    for (std::size_t i = 0; i < tail.size();) {
      if (tail.substr(i, 2) == "__") {
        rest += '.';
        i += 2;
      } else {
        rest += tail[i++];
      }
    }
    std::string_view key_path = trim_unicode_ws(rest);
    std::vector<std::string> segments;
    bool empty_segment = false;
    std::size_t start = 0;
    while (true) {
      std::size_t dot = key_path.find('.', start);
      std::string_view segment =
          key_path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      // An empty segment skips the whole variable. This covers a name equal to the prefix, a
      // leading or trailing "__", and "____".
      if (segment.empty()) {
        empty_segment = true;
        break;
      }
      segments.push_back(text::ascii_lowercase(segment));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    if (empty_segment) continue;

    EnvValue nested = parse_env_value(telemetry::utf8_lossy(raw_value));
    // The value is wrapped from the innermost segment outward. For
    // TESSARIN_HTTP_CLIENT__TIMEOUT_SECS=30 with prefix "TESSARIN_", the segments are
    // [http_client, timeout_secs] and the result is {http_client: {timeout_secs: 30}}.
    for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
      EnvTable level;
      level.emplace(*it, std::move(nested));
      nested = EnvValue(std::move(level));
    }
    merge_env_value(root, std::move(nested));
  }
  // The root starts as a table, and each merged value is a table because it has at least one
  // segment, so the root stays a table.
  return std::get<EnvTable>(std::move(root.v));
}

std::string describe_env_value(const EnvValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          std::string out = "string \"";
          for (char c : v) {
            // Only quotes and backslashes are escaped, so the text can be read back inside its
            // quotes.
            if (c == '"' || c == '\\') out += '\\';
            out += c;
          }
          return out + "\"";
        } else if constexpr (std::is_same_v<V, EnvChar>) {
          return "char '" + v.utf8 + "'";
        } else if constexpr (std::is_same_v<V, bool>) {
          return std::string("boolean `") + (v ? "true" : "false") + "`";
        } else if constexpr (std::is_same_v<V, std::uint64_t>) {
          return fmt::format("unsigned int `{}`", v);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          return fmt::format("signed int `{}`", v);
        } else if constexpr (std::is_same_v<V, double>) {
          return fmt::format("float `{}`", v);
        } else if constexpr (std::is_same_v<V, EnvList>) {
          // Lists and tables are described by kind only, without their contents.
          return "sequence";
        } else {
          return "map";
        }
      },
      value.v);
}

}  // namespace velmora::http_client
