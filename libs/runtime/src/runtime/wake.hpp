// The one thing every waiting side gives a primitive: something to wake when it can make progress; and
// the holding back of wake-up signals while more wake-ups are at hand.
#pragma once

#include <memory>
#include <utility>
#include <vector>

namespace velmora::runtime {

/// A waiting party: an Asio coroutine parked on the runtime, or a Python-driven operation.
/// `wake` is called from any thread, never with a primitive's lock held, and must not block.
class WakeTarget {
 public:
  virtual ~WakeTarget() = default;
  virtual void wake() noexcept = 0;
};

using Waker = std::shared_ptr<WakeTarget>;

/// The outcome of polling a primitive once.
enum class PollState { pending, ready, closed };

/// The costly half of a wake-up: rousing the thread that sleeps until something is woken (an event
/// loop's descriptor write, say). Raised from any thread; must not block.
class Signal {
 public:
  virtual ~Signal() = default;
  virtual void raise() noexcept = 0;
};

/// Signals held back by one party that delivers wake-ups in bursts (the read task, for the replies that
/// one socket read brought): the woken side gets one signal for the burst instead of one per wake-up.
/// Used by one thread at a time; the holder raises them before it waits for anything.
class HeldSignals {
 public:
  HeldSignals() = default;
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;
  ~HeldSignals() { raise_all(); }

  /// Keeps `signal` (once) until `raise_all`.
  void add(std::shared_ptr<Signal> signal);
  /// Raises and forgets every signal held.
  void raise_all() noexcept;
  bool empty() const noexcept { return held_.empty(); }
  /// Hands over every signal held, to be raised by the caller.
  std::vector<std::shared_ptr<Signal>> take() noexcept { return std::exchange(held_, {}); }

 private:
  std::vector<std::shared_ptr<Signal>> held_;
};

/// While it lives, wake targets woken on this thread leave their signals to `held` (see `hold_signal`).
class HoldSignals {
 public:
  explicit HoldSignals(HeldSignals& held) noexcept;
  ~HoldSignals();
  HoldSignals(const HoldSignals&) = delete;
  HoldSignals& operator=(const HoldSignals&) = delete;

 private:
  HeldSignals* previous_;
};

/// Called by a wake target instead of raising its signal at once: true when a `HoldSignals` scope is
/// open on this thread and has taken the signal, false when the caller must raise it now.
bool hold_signal(const std::shared_ptr<Signal>& signal);

/// Whether a `HoldSignals` scope is open on this thread: a signal given to `hold_signal` now is raised
/// later, before this thread waits for anything.
bool holding_signals() noexcept;

}  // namespace velmora::runtime
