// Unbounded multi-producer channel with one receiver: sending never waits.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/wake.hpp"

namespace velmora::runtime {

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  Waker waiter;
};
}  // namespace detail

template <class T>
class Receiver;

/// A sending end. Copies count as further senders; the channel ends for the receiver when the last
/// sender goes.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  /// Queues `value`; when the receiver is gone the value comes back untouched.
  [[nodiscard]] std::optional<T> send(T value) const {
    Waker waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return std::optional<T>(std::move(value));
      state_->queue.push_back(std::move(value));
      waiter = std::move(state_->waiter);
    }
    if (waiter) waiter->wake();
    return std::nullopt;
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  /// Takes back everything queued, into `out`, when every value satisfies `pred`; otherwise takes nothing
  /// and gives false. (A sender that can do the receiver's work for such values does it itself.)
  template <class Pred>
  bool take_all_if(Pred pred, std::vector<T>& out) const {
    std::lock_guard lock(state_->mutex);
    for (const T& value : state_->queue)
      if (!pred(value)) return false;
    for (T& value : state_->queue) out.push_back(std::move(value));
    state_->queue.clear();
    return true;
  }

  explicit operator bool() const { return state_ != nullptr; }

  /// Gives up this sending end now.
  void reset() {
    if (!state_) return;
    Waker waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) waiter = std::move(state_->waiter);
    }
    state_.reset();
    if (waiter) waiter->wake();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

/// The receiving end; polled by one party at a time.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~Receiver() { close(); }

  /// Takes the next value; `pending` registers `waker` for the next send or the end of the senders.
  PollState poll_recv(const Waker& waker, std::optional<T>& out) {
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty()) {
      out.emplace(std::move(state_->queue.front()));
      state_->queue.pop_front();
      return PollState::ready;
    }
    if (state_->senders == 0) return PollState::closed;
    state_->waiter = waker;
    return PollState::pending;
  }

  /// Moves everything queued into `out` (at most `max` values); `pending` registers `waker` when
  /// nothing was queued.
  PollState poll_drain(const Waker& waker, std::vector<T>& out, std::size_t max) {
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty()) {
      std::size_t n = std::min(max, state_->queue.size());
      for (std::size_t i = 0; i < n; ++i) {
        out.push_back(std::move(state_->queue.front()));
        state_->queue.pop_front();
      }
      return PollState::ready;
    }
    if (state_->senders == 0) return PollState::closed;
    state_->waiter = waker;
    return PollState::pending;
  }

  /// `ready` when a value waits (nothing is taken); `pending` registers `waker` as `poll_drain` does.
  PollState poll_ready(const Waker& waker) {
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty()) return PollState::ready;
    if (state_->senders == 0) return PollState::closed;
    state_->waiter = waker;
    return PollState::pending;
  }

  /// How many values wait.
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  /// Forgets a registered waker (the waiting party stops waiting).
  void unregister() {
    if (!state_) return;
    Waker old;
    std::lock_guard lock(state_->mutex);
    old = std::move(state_->waiter);
  }

  /// Refuses further sends and releases whatever is queued (outside the lock).
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    Waker old;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
      old = std::move(state_->waiter);
    }
    state_.reset();
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace velmora::runtime
