// Waiting for a polled operation on a plain thread: the thread sleeps until the operation's waker
// is called, then polls again.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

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

}  // namespace velmora::runtime
