// Log filter directives: which events, by level, target and enclosing span, are written.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telemetry/log.hpp"

namespace velmora::telemetry {

/// One directive: `level`, `target=level`, `target`, or with a span selector
/// `target[span{field=value}]=level`.
struct Directive {
  std::optional<std::string> target;  // prefix of the event target
  std::optional<std::string> span;    // name of an enclosing span
  std::vector<std::pair<std::string, std::optional<std::string>>> span_fields;
  int level = 0;  // 0 (off) … 5 (trace): the most verbose level let through

  /// Parses one piece of a filter text; on failure `reason` receives why.
  static std::optional<Directive> parse(std::string_view text, std::string* reason);
};

/// A parsed filter: the most specific matching directive decides for an event.
class Filter {
 public:
  Filter() = default;
  explicit Filter(std::vector<Directive> directives);

  /// Splits at commas, drops empty pieces, parses each piece; invalid pieces are skipped and give one
  /// line "ignoring `piece`: reason" each in `ignored`. Without any directive the filter lets WARN and
  /// ERROR through.
  static Filter parse_lenient(std::string_view text, std::vector<std::string>* ignored);

  /// Whether an event of `level` and `target`, inside `spans` (outermost first), passes.
  bool enabled(Level level, std::string_view target, std::span<const std::shared_ptr<SpanData>> spans) const;
  /// The most verbose level any directive lets through (0 when everything is off).
  int max_level() const { return max_level_; }
  bool uses_spans() const { return uses_spans_; }
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // most specific first
  int max_level_ = 0;
  bool uses_spans_ = false;
};

}  // namespace velmora::telemetry
