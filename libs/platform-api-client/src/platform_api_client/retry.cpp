// The retry schedule and its warning.
#include "platform_api_client/retry.hpp"

#include "codec/debug_writer.hpp"
#include "codec/values.hpp"
#include "telemetry/log.hpp"

#include <limits>

namespace velmora::platform {

// Example with min_delay 1s, max_delay 4s and max_times 4: the calls return 1s, 2s, 4s and 4s,
// then nothing. With min_delay 10s and max_delay 4s, the first wait is 10s and each later one 4s,
// because a wait at or above the cap is not doubled but cut down to it. A max_times of 0 grants no
// retry at all.
std::optional<std::chrono::nanoseconds> RetrySchedule::next() {
  if (granted_ >= config_.max_times) return std::nullopt;
  ++granted_;
  std::chrono::nanoseconds wait = config_.min_delay;
  if (last_) {
    wait = *last_;
    if (wait < config_.max_delay) {
      // Doubling saturates rather than wrapping.
      constexpr auto kMax = std::numeric_limits<std::chrono::nanoseconds::rep>::max();
      wait = std::chrono::nanoseconds(wait.count() > kMax / 2 ? kMax : wait.count() * 2);
    }
    // Only the first wait escapes the cap.
    if (wait > config_.max_delay) wait = config_.max_delay;
  }
  last_ = wait;
  return wait;
}

void log_retry(const PlatformClientError& error, std::chrono::nanoseconds wait) {
  // The wait is split into whole seconds and leftover nanoseconds for codec::Duration; for
  // example, 1'250'000'000 ns becomes 1 s and 250'000'000 ns.
  VLOG_WARN(kLogTarget, "Transient HTTP error, retrying",
            telemetry::field("error_kind", error_kind_text(error)),
            telemetry::field("retry_in", telemetry::display(codec::debug_duration_text(codec::Duration{
                                             static_cast<std::uint64_t>(wait.count() / 1'000'000'000),
                                             static_cast<std::uint32_t>(wait.count() % 1'000'000'000)}))));
}

}  // namespace velmora::platform
