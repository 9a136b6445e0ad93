// The retry policy: which waits come between the attempts of one request, and the warning each retry logs.
#pragma once

#include "platform_api_client/error.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::platform {

/// The log target of the platform client's own events.
inline constexpr std::string_view kLogTarget = "velmora_platform_api_client";

/// Retry settings: the first wait, the cap of the doubling, and how many retries follow the first attempt.
struct RetryConfig {
  std::chrono::nanoseconds min_delay{};
  std::chrono::nanoseconds max_delay{};
  std::uint32_t max_times = 0;
  bool operator==(const RetryConfig&) const = default;
};

/// The waits of one call: `min_delay` first (never capped), then each wait doubled up to `max_delay`,
/// until `max_times` retries were granted. Made fresh for every call; no jitter.
class RetrySchedule {
 public:
  explicit RetrySchedule(const RetryConfig& config) : config_(config) {}
  /// The wait before the next attempt, or nothing when no retry is left.
  std::optional<std::chrono::nanoseconds> next();

 private:
  RetryConfig config_;
  std::uint32_t granted_ = 0;
  std::optional<std::chrono::nanoseconds> last_;
};

/// WARN "Transient HTTP error, retrying" with `error_kind` and `retry_in` (1s, 250ms, …).
void log_retry(const PlatformClientError& error, std::chrono::nanoseconds wait);

}  // namespace velmora::platform
