// Shared state of a span, seen by the formatter and the filter.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "telemetry/log.hpp"
#include "telemetry/propagation.hpp"

namespace velmora::telemetry {

struct SpanData {
  std::string name;
  std::string target;
  Level level = Level::Info;
  bool shown = false;  // the filter let the span through when it was opened

  mutable std::mutex mutex;
  std::vector<std::pair<std::string, FieldValue>> fields;
  std::optional<Context> context;
};

/// The spans entered on the calling thread, outermost first.
std::vector<std::shared_ptr<SpanData>>& thread_span_stack();

}  // namespace velmora::telemetry
