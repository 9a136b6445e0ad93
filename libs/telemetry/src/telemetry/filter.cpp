// Filter directive parsing and matching.
#include "telemetry/filter.hpp"

#include <algorithm>

#include "telemetry/detail/span_data.hpp"
#include "telemetry/subscriber.hpp"
#include "text/ascii.hpp"

namespace velmora::telemetry {

namespace {

constexpr std::string_view kLevelError =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", "
    "\"trace\", or a "
    "number 0-5";

// Case-insensitive names map to their index, so "off" is 0 and "TRACE" is 5. A single digit from 0
// to 5 is also accepted, while "6" or "05" gives nothing.
std::optional<int> parse_level(std::string_view text) {
  static constexpr std::string_view names[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (int i = 0; i < 6; ++i) {
    if (text::iequals(text, names[i])) return i;
  }
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return text[0] - '0';
  return std::nullopt;
}

// A target may not contain spaces, ASCII control bytes or any of the directive's syntax
// characters.
bool valid_target(std::string_view target) {
  for (char c : target) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || c == '=' || c == '[' || c == ']' || c == '{' || c == '}' || c == '"' || c == ',')
      return false;
  }
  return true;
}

// Unlike a target, a span or field name may not be empty but may contain whitespace.
bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c == '=' || c == '[' || c == ']' || c == '{' || c == '}' || c == ',' || c == '"') return false;
  }
  return true;
}

/// Specificity order: longer target first, then span selectors, then more field selectors.
bool more_specific(const Directive& a, const Directive& b) {
  // A present target scores its length plus one and an absent target scores 0, so any target
  // outranks none.
  std::size_t ta = a.target ? a.target->size() + 1 : 0;
  std::size_t tb = b.target ? b.target->size() + 1 : 0;
  if (ta != tb) return ta > tb;
  if (a.span.has_value() != b.span.has_value()) return a.span.has_value();
  // Equal directives compare false both ways, so the stable sort keeps them in input order.
  return a.span_fields.size() > b.span_fields.size();
}

bool span_matches(const Directive& d, const SpanData& span) {
  if (d.span && *d.span != span.name) return false;
  // The span's fields can change through Span::record on other threads, so they are read under the
  // span's lock.
  std::lock_guard lock(span.mutex);
  for (const auto& [name, wanted] : d.span_fields) {
    auto it =
        std::find_if(span.fields.begin(), span.fields.end(), [&](const auto& f) { return f.first == name; });
    if (it == span.fields.end()) return false;
    if (wanted) {
      // Text fields are formatted in quoted form, so a field user with value bob formats as "bob"
      // and matches a wanted value of either bob or "bob".
      std::string text = format_field_value(it->second);
      // A text field matches its value with or without the quotes the formatter adds.
      if (text != *wanted && !(text.size() >= 2 && text.front() == '"' &&
                               std::string_view(text).substr(1, text.size() - 2) == *wanted)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

std::optional<Directive> Directive::parse(std::string_view text, std::string* reason) {
  auto fail = [&](std::string_view why) -> std::optional<Directive> {
    if (reason) *reason = std::string(why);
    return std::nullopt;
  };
  Directive d;
  // A text that is only a level, such as "debug" (4), gives a directive with no selector that
  // applies to every target.
  if (auto level = parse_level(text)) {
    d.level = *level;
    return d;
  }
  std::string_view selector = text;
  std::size_t bracket = text.find('[');
  // The last '=' is the level separator only if it lies outside brackets. "a[s{f=1}]" has its '='
  // before the last ']', so it gets no level. "a[s{f=1}]=warn" gives the selector "a[s{f=1}]" with
  // level 2.
  std::size_t eq = text.rfind('=');
  if (eq != std::string_view::npos && (bracket == std::string_view::npos || eq > text.rfind(']') ||
                                       text.rfind(']') == std::string_view::npos)) {
    selector = text.substr(0, eq);
    auto level = parse_level(text.substr(eq + 1));
    if (!level) return fail(kLevelError);
    d.level = *level;
  } else {
    d.level = 5;  // a bare target lets everything of it through
  }
  std::string_view target = selector;
  // A '[' found only in the level part after '=' is not part of the selector.
  if (bracket != std::string_view::npos && bracket < selector.size()) {
    target = selector.substr(0, bracket);
    std::string_view rest = selector.substr(bracket + 1);
    if (rest.empty() || rest.back() != ']') return fail("invalid filter directive: expected a closing `]`");
    rest.remove_suffix(1);
    std::size_t brace = rest.find('{');
    // With no '{', substr(0, npos) takes the whole rest as the span name.
    std::string_view span_name = rest.substr(0, brace);
    if (!span_name.empty()) {
      if (!valid_name(span_name)) return fail("invalid filter directive");
      d.span = std::string(span_name);
    }
    if (brace != std::string_view::npos) {
      std::string_view fields = rest.substr(brace + 1);
      if (fields.empty() || fields.back() != '}')
        return fail("invalid filter directive: expected a closing `}`");
      fields.remove_suffix(1);
      std::string_view name = fields;
      std::optional<std::string> value;
      // Only one field selector is parsed, split at its first '=', so "{f=a=b}" wants field f to
      // equal "a=b".
      if (auto feq = fields.find('='); feq != std::string_view::npos) {
        name = fields.substr(0, feq);
        value = std::string(fields.substr(feq + 1));
      }
      if (!valid_name(name)) return fail("invalid field filter: invalid field name");
      d.span_fields.emplace_back(std::string(name), std::move(value));
    }
  }
  // An empty target, as in "[span]=info", leaves the directive without a target.
  if (!target.empty()) {
    if (!valid_target(target)) return fail("invalid filter directive");
    d.target = std::string(target);
  }
  // A directive must select by something: a bare "=info" or "[]" is rejected.
  if (!d.target && !d.span && d.span_fields.empty()) return fail("invalid filter directive");
  return d;
}

// Sorting by specificity lets enabled stop at the first matching directive. max_level_ and
// uses_spans_ are taken over all directives.
Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {
  std::stable_sort(directives_.begin(), directives_.end(), more_specific);
  for (const auto& d : directives_) {
    max_level_ = std::max(max_level_, d.level);
    if (d.span || !d.span_fields.empty()) uses_spans_ = true;
  }
}

Filter Filter::parse_lenient(std::string_view text, std::vector<std::string>* ignored) {
  std::vector<Directive> directives;
  for (std::string_view piece : text::split_list(text, ',', text::kWhitespace)) {
    std::string reason;
    if (auto d = Directive::parse(piece, &reason)) {
      directives.push_back(std::move(*d));
    } else if (ignored) {
      ignored->push_back("ignoring `" + std::string(piece) + "`: " + reason + "\n");
    }
  }
  // When nothing parsed, for example "" or "bogus=x", the filter falls back to a single WARN
  // directive with no selector.
  if (directives.empty()) {
    Directive fallback;
    fallback.level = static_cast<int>(Level::Warn);
    directives.push_back(std::move(fallback));
  }
  return Filter(std::move(directives));
}

bool Filter::enabled(Level level, std::string_view target,
                     std::span<const std::shared_ptr<SpanData>> spans) const {
  int wanted = static_cast<int>(level);
  // A cheap early reject: no directive lets anything more verbose than max_level_ through.
  if (wanted > max_level_) return false;
  for (const auto& d : directives_) {
    // Targets match by byte prefix, so a directive for "net" also covers "network".
    if (d.target && target.substr(0, d.target->size()) != *d.target) continue;
    if (d.span || !d.span_fields.empty()) {
      bool inside =
          std::any_of(spans.begin(), spans.end(), [&](const auto& s) { return span_matches(d, *s); });
      if (!inside) continue;
    }
    // The first matching directive decides even when it rejects, and less specific directives are
    // not consulted. With no match the event is dropped.
    return wanted <= d.level;
  }
  return false;
}

}  // namespace velmora::telemetry
