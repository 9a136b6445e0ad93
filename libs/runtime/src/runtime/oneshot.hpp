// One-shot slot: one value from one sender to one receiver; a sender that goes without sending closes it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/wake.hpp"

namespace velmora::runtime {

namespace detail {
template <class T>
struct SlotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  Waker waiter;
};
}  // namespace detail

template <class T>
class SlotSender {
 public:
  SlotSender() = default;
  explicit SlotSender(std::shared_ptr<detail::SlotState<T>> state) : state_(std::move(state)) {}
  SlotSender(SlotSender&&) noexcept = default;
  SlotSender& operator=(SlotSender&& other) noexcept {
    reset();
    state_ = std::move(other.state_);
    return *this;
  }
  ~SlotSender() { reset(); }

  /// Fills the slot; when the receiver is gone the value comes back.
  [[nodiscard]] std::optional<T> send(T value) {
    Waker waiter;
    bool refused = false;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
      if (!state_->receiver_alive) {
        refused = true;
      } else {
        state_->value.emplace(std::move(value));
        waiter = std::move(state_->waiter);
      }
    }
    // Released outside the lock: this may be the last share of the slot, mutex included.
    state_.reset();
    if (refused) return std::optional<T>(std::move(value));
    if (waiter) waiter->wake();
    return std::nullopt;
  }

  /// True when nobody waits for the value any more.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  explicit operator bool() const { return state_ != nullptr; }

  /// Gives up the slot without a value: the receiver sees it closed.
  void reset() {
    if (!state_) return;
    Waker waiter;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
      waiter = std::move(state_->waiter);
    }
    state_.reset();
    if (waiter) waiter->wake();
  }

 private:
  std::shared_ptr<detail::SlotState<T>> state_;
};

template <class T>
class SlotReceiver {
 public:
  SlotReceiver() = default;
  explicit SlotReceiver(std::shared_ptr<detail::SlotState<T>> state) : state_(std::move(state)) {}
  SlotReceiver(SlotReceiver&&) noexcept = default;
  SlotReceiver& operator=(SlotReceiver&& other) noexcept {
    reset();
    state_ = std::move(other.state_);
    return *this;
  }
  ~SlotReceiver() { reset(); }

  /// `ready` moves the value into `out`; `closed` when the sender went without a value; `pending`
  /// registers `waker`.
  PollState poll(const Waker& waker, std::optional<T>& out) {
    std::lock_guard lock(state_->mutex);
    if (state_->value) {
      out.emplace(std::move(*state_->value));
      state_->value.reset();
      return PollState::ready;
    }
    if (!state_->sender_alive) return PollState::closed;
    state_->waiter = waker;
    return PollState::pending;
  }

  /// A poll would not be pending: the value is in, or the sender went without one.
  bool settled() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value() || !state_->sender_alive;
  }

  /// Stops waiting: a later value is refused and comes back to its sender.
  void reset() {
    if (!state_) return;
    std::optional<T> dropped;
    Waker old;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->value);
      old = std::move(state_->waiter);
    }
    state_.reset();
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::SlotState<T>> state_;
};

template <class T>
std::pair<SlotSender<T>, SlotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::SlotState<T>>();
  return {SlotSender<T>(state), SlotReceiver<T>(state)};
}

}  // namespace velmora::runtime
