// Waiting for a polled operation on a plain thread: the thread sleeps until the operation's waker
// is called, then polls again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/wake.hpp"

namespace velmora::runtime {

/// A waker that wakes one sleeping thread.
class ThreadWaker final : public WakeTarget {
 public:
  void wake() noexcept override {
    std::lock_guard lock(mutex_);
    woken_ = true;
    cv_.notify_one();
  }
  void sleep() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return woken_; });
    woken_ = false;
  }
  /// Sleeps until woken or until `deadline`; false when the deadline came first.
  bool sleep_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_until(lock, deadline, [&] { return woken_; })) return false;
    woken_ = false;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
};

/// Polls `poll(waker)` until it gives a value (an std::optional), sleeping between polls. Nothing here
/// touches the interpreter lock: a caller that holds it keeps it for the whole wait.
template <class Poll>
auto block_until(Poll poll) -> typename std::invoke_result_t<Poll&, const Waker&>::value_type {
  auto thread_waker = std::make_shared<ThreadWaker>();
  Waker waker = thread_waker;
  for (;;) {
    auto result = poll(waker);
    if (result) return std::move(*result);
    thread_waker->sleep();
  }
}

/// As `block_until`, but gives up at `deadline`: nothing when the value was not in by then.
template <class Poll>
auto block_until(Poll poll, std::chrono::steady_clock::time_point deadline)
    -> std::optional<typename std::invoke_result_t<Poll&, const Waker&>::value_type> {
  auto thread_waker = std::make_shared<ThreadWaker>();
  Waker waker = thread_waker;
  for (;;) {
    auto result = poll(waker);
    if (result) return std::move(*result);
    if (!thread_waker->sleep_until(deadline)) {
      // One last look: the value may have come with the deadline.
      result = poll(waker);
      if (result) return std::move(*result);
      return std::nullopt;
    }
  }
}

}  // namespace velmora::runtime
