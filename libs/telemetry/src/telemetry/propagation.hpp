// W3C trace-context and baggage propagation into and out of request headers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::telemetry {

class Environment;

/// The identity of a span as carried by the "traceparent" and "tracestate" headers.
struct SpanContext {
  std::array<std::uint8_t, 16> trace_id{};
  std::array<std::uint8_t, 8> span_id{};
  std::uint8_t trace_flags = 0;
  std::string trace_state;  // the "tracestate" list as text, empty when none
  bool remote = false;

  /// Both identifiers are non-zero.
  bool is_valid() const;
  bool operator==(const SpanContext&) const = default;
};

/// One baggage member: key, value and its properties text (after ";"), unencoded.
struct BaggageEntry {
  std::string key;
  std::string value;
  std::string metadata;
  bool operator==(const BaggageEntry&) const = default;
};

/// What a propagator reads and writes: the current span context and the baggage.
struct Context {
  std::optional<SpanContext> span;
  std::vector<BaggageEntry> baggage;
  bool operator==(const Context&) const = default;
};

using HeaderSetter = std::function<void(std::string_view name, std::string_view value)>;
using HeaderGetter = std::function<std::optional<std::string>(std::string_view name)>;

/// Writes a context into text headers and reads it back.
class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  virtual void inject(const Context& context, const HeaderSetter& set) const = 0;
  /// Reads what this propagator knows from the headers over `context`.
  virtual Context extract(const HeaderGetter& get, Context context) const = 0;
  /// The header names this propagator writes.
  virtual std::vector<std::string> fields() const = 0;
};

/// "traceparent" and "tracestate" (W3C Trace Context).
class TraceContextPropagator final : public TextMapPropagator {
 public:
  void inject(const Context& context, const HeaderSetter& set) const override;
  Context extract(const HeaderGetter& get, Context context) const override;
  std::vector<std::string> fields() const override { return {"traceparent", "tracestate"}; }
};

/// "baggage" (W3C Baggage).
class BaggagePropagator final : public TextMapPropagator {
 public:
  void inject(const Context& context, const HeaderSetter& set) const override;
  Context extract(const HeaderGetter& get, Context context) const override;
  std::vector<std::string> fields() const override { return {"baggage"}; }
};

/// Runs its members in order; may be empty, and then writes nothing.
class CompositePropagator final : public TextMapPropagator {
 public:
  explicit CompositePropagator(std::vector<std::shared_ptr<const TextMapPropagator>> members)
      : members_(std::move(members)) {}
  void inject(const Context& context, const HeaderSetter& set) const override;
  Context extract(const HeaderGetter& get, Context context) const override;
  std::vector<std::string> fields() const override;
  const std::vector<std::shared_ptr<const TextMapPropagator>>& members() const { return members_; }

 private:
  std::vector<std::shared_ptr<const TextMapPropagator>> members_;
};

/// The composite selected by an `OTEL_PROPAGATORS` value (unset: "tracecontext"): Trace Context
/// when the text contains "tracecontext", then Baggage when it contains "baggage" (case-sensitive).
std::shared_ptr<const CompositePropagator> propagator_from_selection(
    std::optional<std::string_view> selection);

/// The process-wide propagator; an empty composite until `init_propagators` runs.
std::shared_ptr<const TextMapPropagator> global_text_map_propagator();
void set_global_text_map_propagator(std::shared_ptr<const TextMapPropagator> propagator);

/// Reads `OTEL_PROPAGATORS` and installs the selected composite as the process-wide propagator,
/// replacing the previous one.
void init_propagators(const Environment& env);
void init_propagators();

/// The trace context of the innermost entered span that carries one; empty when none does.
Context current_context();

}  // namespace velmora::telemetry
