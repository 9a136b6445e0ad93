// Notifications between tasks: a permit-keeping notifier, a latch, and the cancellation token.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/wake.hpp"

namespace velmora::runtime {

/// Wakes one waiter; a notification given while nobody waits is kept as one permit for the next wait.
class Notify {
 public:
  void notify_one() {
    Waker waiter;
    {
      std::lock_guard lock(mutex_);
      permit_ = true;
      waiter = std::move(waiter_);
    }
    if (waiter) waiter->wake();
  }

  /// `ready` consumes the permit; `pending` registers `waker` (one waiter at a time).
  PollState poll(const Waker& waker) {
    std::lock_guard lock(mutex_);
    if (permit_) {
      permit_ = false;
      return PollState::ready;
    }
    waiter_ = waker;
    return PollState::pending;
  }

  void unregister() {
    Waker old;
    std::lock_guard lock(mutex_);
    old = std::move(waiter_);
  }

  /// Forgets `waker` if it is the one waiting (a later waiter stays).
  void unregister(const WakeTarget* waker) {
    Waker old;
    std::lock_guard lock(mutex_);
    if (waiter_.get() == waker) old = std::move(waiter_);
  }

 private:
  std::mutex mutex_;
  bool permit_ = false;
  Waker waiter_;
};

/// Set once, stays set; every waiter is woken, every later wait completes at once.
class Latch {
 public:
  void set() {
    std::vector<Waker> waiters;
    {
      std::lock_guard lock(mutex_);
      if (set_.load(std::memory_order_relaxed)) return;
      set_.store(true, std::memory_order_release);
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) w->wake();
  }

  bool is_set() const { return set_.load(std::memory_order_acquire); }

  /// `ready` once set; otherwise registers `waker` (a waker registered twice is kept once).
  PollState poll(const Waker& waker) {
    if (is_set()) return PollState::ready;
    std::lock_guard lock(mutex_);
    if (set_.load(std::memory_order_relaxed)) return PollState::ready;
    if (std::find(waiters_.begin(), waiters_.end(), waker) == waiters_.end()) waiters_.push_back(waker);
    return PollState::pending;
  }

  /// Forgets `waker` (its party stops waiting).
  void unregister(const WakeTarget* waker) {
    Waker old;
    std::lock_guard lock(mutex_);
    auto it =
        std::find_if(waiters_.begin(), waiters_.end(), [&](const Waker& w) { return w.get() == waker; });
    if (it != waiters_.end()) {
      old = std::move(*it);
      waiters_.erase(it);
    }
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> set_{false};
  std::vector<Waker> waiters_;
};

/// A shared cancellation flag: copies refer to the same token.
class CancellationToken {
 public:
  CancellationToken() : latch_(std::make_shared<Latch>()) {}

  void cancel() const { latch_->set(); }
  bool is_cancelled() const { return latch_->is_set(); }
  PollState poll(const Waker& waker) const { return latch_->poll(waker); }
  void unregister(const WakeTarget* waker) const { latch_->unregister(waker); }

 private:
  std::shared_ptr<Latch> latch_;
};

/// Cancels its token when it goes (or when `cancel_now` is called).
class CancelOnDrop {
 public:
  CancelOnDrop() = default;
  explicit CancelOnDrop(CancellationToken token) : token_(std::move(token)), armed_(true) {}
  CancelOnDrop(CancelOnDrop&& other) noexcept
      : token_(std::move(other.token_)), armed_(std::exchange(other.armed_, false)) {}
  CancelOnDrop& operator=(CancelOnDrop&& other) noexcept {
    cancel_now();
    token_ = std::move(other.token_);
    armed_ = std::exchange(other.armed_, false);
    return *this;
  }
  ~CancelOnDrop() { cancel_now(); }

  void cancel_now() {
    if (armed_) {
      armed_ = false;
      token_.cancel();
    }
  }

 private:
  CancellationToken token_;
  bool armed_ = false;
};

}  // namespace velmora::runtime
