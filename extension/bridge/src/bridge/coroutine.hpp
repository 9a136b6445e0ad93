// `Coroutine`: the awaitable that every asynchronous method returns.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "bridge/py.hpp"
#include "runtime/wake.hpp"

namespace velmora::py {

/// The shared wake-up cell of one coroutine: empty, woken early, or armed with the
/// event loop and the future the driving task waits on.
///
/// Waking never waits for the interpreter lock: an armed waker hands the Python
/// side of the wake-up (the loop's thread-safe callback) to the wake thread, so a
/// runtime thread that delivers replies keeps delivering while some Python thread
/// holds the lock and blocks on that runtime. Wake-ups that arrive together reach
/// each event loop together: one thread-safe callback per loop and batch.
///
/// It is the wake target that the runtime's primitives take (`runtime::Waker`).
class LoopChannel;
class Waker : public runtime::WakeTarget, public std::enable_shared_from_this<Waker> {
 public:
  ~Waker() override;

  /// Wakes the coroutine; callable from any thread, with or without the lock.
  void wake() noexcept override;

 private:
  friend class CoroutineDriver;
  friend class WakeBatch;
  friend class ChannelAccess;
  enum class State { empty, early, armed };

  std::mutex mutex_;
  State state_ = State::empty;
  PyObject* loop_ = nullptr;              // owned while armed
  PyObject* future_ = nullptr;            // owned while armed
  std::shared_ptr<LoopChannel> channel_;  // the armed loop's wake channel, when it has one
};

/// A handle that an operation keeps and calls when it can make progress.
using WakeHandle = std::shared_ptr<Waker>;

/// The outcome of polling an operation once.
struct Poll {
  enum class State { pending, ready, failed } state = State::pending;
  Ref value;  // the result object when ready; when failed the exception is set

  static Poll pending() { return {}; }
  static Poll ready(Ref value) { return {State::ready, std::move(value)}; }
  /// Failure with the pending Python exception (for example from a module error).
  static Poll failed() { return {State::failed, {}}; }
};

/// A native asynchronous operation owned by a coroutine object. It owns copies of
/// its arguments and its receiver's guard; dropping it abandons the work and is
/// done with the interpreter lock held.
class Operation {
 public:
  virtual ~Operation() = default;
  /// Polls once on the stepping thread with the interpreter lock held. When it
  /// gives `pending`, it has arranged for `waker->wake()` to be called later.
  virtual Poll poll(const WakeHandle& waker) = 0;
  /// After a pending poll: whether the operation can wait for its progress on the stepping thread
  /// itself (a reply read from its session's socket), briefly, instead of being woken.
  virtual bool can_wait_here() const { return false; }
  /// Waits so until `deadline`, or until the descriptor `interrupt` becomes readable; called without
  /// the interpreter lock. True when a poll now makes progress.
  virtual bool wait_here(std::chrono::steady_clock::time_point deadline, int interrupt) { return false; }
};

/// Makes a `Coroutine` object. `name` is the method's interned name (borrowed, kept
/// for the process), `prefix` the declaring class or null.
PyObject* new_coroutine(PyObject* name, const char* prefix, std::unique_ptr<Operation> operation) noexcept;

/// The interned name of a method, made once per process per call site:
/// `static PyObject* name = intern("generate");`.
PyObject* intern(const char* name) noexcept;

/// Runs `task` on the wake thread with the interpreter lock held. Used for wake-ups
/// and for releasing Python references from threads that must not wait for the lock.
/// Once the interpreter has begun to exit, tasks are dropped without running.
void run_with_lock_later(std::function<void()> task);

}  // namespace velmora::py
