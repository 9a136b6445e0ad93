// Structured log events and spans: the small, cheap API every component logs through.
//
//   VLOG_INFO("velmora_client::model", "model spawned", field("model_tag", tag), field("gpus", 4));
//
// The field expressions are evaluated only when the event passes the installed filter; before
// `init_telemetry` every event is discarded at the cost of one relaxed atomic load.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::telemetry {

/// Severity of an event or span; a smaller value is more severe.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

/// A field value shown through its display text, without quotes (`path=/etc/x.pem`).
struct Display {
  std::string text;
  bool operator==(const Display&) const = default;
};

/// A field value. Text is shown quoted and escaped; `Display` as is; numbers and booleans as such.
using FieldValue = std::variant<std::string, Display, std::int64_t, std::uint64_t, double, float, bool>;

/// One named field of an event or span.
struct Field {
  std::string_view name;
  FieldValue value;
};

inline Display display(std::string text) { return Display{std::move(text)}; }

/// Makes a field from any text, number, boolean or `Display` value.
template <class T>
Field field(std::string_view name, T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, bool>) {
    return Field{name, FieldValue(static_cast<bool>(value))};
  } else if constexpr (std::is_same_v<V, float>) {
    return Field{name, FieldValue(static_cast<float>(value))};
  } else if constexpr (std::is_floating_point_v<V>) {
    return Field{name, FieldValue(static_cast<double>(value))};
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    return Field{name, FieldValue(static_cast<std::int64_t>(value))};
  } else if constexpr (std::is_integral_v<V>) {
    return Field{name, FieldValue(static_cast<std::uint64_t>(value))};
  } else if constexpr (std::is_same_v<V, Display> || std::is_same_v<V, FieldValue>) {
    return Field{name, FieldValue(std::forward<T>(value))};
  } else {
    return Field{name, FieldValue(std::string(std::string_view(value)))};
  }
}

class Span;
struct Context;

namespace detail {
/// Most verbose level that any installed filter directive can let through; 0 before set-up.
extern std::atomic<int> g_max_level;
bool enabled_slow(Level level, std::string_view target) noexcept;
}  // namespace detail

/// Whether an event of this level and target would be written. Cheap when the level is filtered out.
inline bool enabled(Level level, std::string_view target) noexcept {
  if (static_cast<int>(level) > detail::g_max_level.load(std::memory_order_relaxed)) return false;
  return detail::enabled_slow(level, target);
}

/// Writes one event through the installed subscriber (without checking `enabled` again).
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);

template <class... F>
void emit_event(Level level, std::string_view target, std::string_view message, F&&... fields) {
  const std::array<Field, sizeof...(F)> list{std::forward<F>(fields)...};
  emit(level, target, message, std::span<const Field>(list.data(), list.size()));
}

/// Shared state of a span; fields may be recorded after it was opened.
struct SpanData;

/// A named period of work with fields. Events written while it is entered on a thread show it.
/// Copies share one span. A span may carry a trace context that outgoing requests propagate.
class Span {
 public:
  Span() = default;
  Span(std::string_view name, Level level, std::string_view target, std::initializer_list<Field> fields = {});
  /// A handle on an existing span's shared data.
  explicit Span(std::shared_ptr<SpanData> data) : data_(std::move(data)) {}

  /// Records (or adds) a field; it shows in later events' lines.
  void record(std::string_view name, FieldValue value) const;
  /// Attaches a trace context (remote parent, baggage) to this span.
  void set_context(const Context& context) const;
  /// The context of this span, if any was attached or inherited from the span it was opened in.
  std::optional<Context> context() const;
  /// The current value of a field, for inspection.
  std::optional<FieldValue> field_value(std::string_view name) const;
  bool is_none() const { return !data_; }

  /// Enters the span on the calling thread until the guard is destroyed.
  class Entered {
   public:
    explicit Entered(std::shared_ptr<SpanData> data);
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    ~Entered();

   private:
    std::shared_ptr<SpanData> data_;
  };
  [[nodiscard]] Entered enter() const { return Entered(data_); }

  const std::shared_ptr<SpanData>& data() const { return data_; }

 private:
  std::shared_ptr<SpanData> data_;
};

/// The innermost span entered on this thread, or a none span.
Span current_span();

}  // namespace velmora::telemetry

#define VLOG_EVENT(level, target, message, ...)                                                 \
  do {                                                                                          \
    if (::velmora::telemetry::enabled((level), (target)))                                       \
      ::velmora::telemetry::emit_event((level), (target), (message)__VA_OPT__(, ) __VA_ARGS__); \
  } while (0)
#define VLOG_ERROR(target, message, ...) \
  VLOG_EVENT(::velmora::telemetry::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_WARN(target, message, ...) \
  VLOG_EVENT(::velmora::telemetry::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_INFO(target, message, ...) \
  VLOG_EVENT(::velmora::telemetry::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_DEBUG(target, message, ...) \
  VLOG_EVENT(::velmora::telemetry::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_TRACE(target, message, ...) \
  VLOG_EVENT(::velmora::telemetry::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
