// The log subscriber: a filter and a text formatter writing one line per event.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "telemetry/filter.hpp"
#include "telemetry/log.hpp"

namespace velmora::telemetry {

using LineWriter = std::function<void(std::string_view line)>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

/// Filters events and writes each as one text line.
class Subscriber {
 public:
  Subscriber(Filter filter, bool ansi, LineWriter writer, Clock clock = {});

  bool enabled(Level level, std::string_view target, std::span<const std::shared_ptr<SpanData>> spans) const;
  /// Formats and writes one event (the caller has checked `enabled`).
  void event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
             std::span<const std::shared_ptr<SpanData>> spans) const;
  /// The line of one event, line end included.
  std::string format(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                     std::string_view message, std::span<const Field> fields,
                     std::span<const std::shared_ptr<SpanData>> spans) const;

  const Filter& filter() const { return filter_; }
  bool ansi() const { return ansi_; }

 private:
  Filter filter_;
  bool ansi_;
  LineWriter writer_;
  Clock clock_;
};

/// Writes a line to standard output, whole, under the process-wide output lock; failures are ignored.
void write_stdout_line(std::string_view line);
/// Writes a line to standard error, ignoring failures.
void write_stderr_line(std::string_view line);

/// Installs the process-wide default subscriber; false when one is installed already. Never removed.
bool install_global_subscriber(std::shared_ptr<const Subscriber> subscriber);

/// Makes `subscriber` the calling thread's subscriber while it lives, in place of the process-wide one.
/// Tests use it to capture the events of one thread.
class ScopedSubscriber {
 public:
  explicit ScopedSubscriber(std::shared_ptr<const Subscriber> subscriber);
  ScopedSubscriber(const ScopedSubscriber&) = delete;
  ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;
  ~ScopedSubscriber();

 private:
  std::shared_ptr<const Subscriber> previous_;
};

/// Text of a field value as the formatter writes it (text quoted and escaped).
std::string format_field_value(const FieldValue& value);

}  // namespace velmora::telemetry
