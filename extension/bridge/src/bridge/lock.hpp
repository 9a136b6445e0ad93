// Giving up the interpreter lock and taking it back, safely also while the interpreter exits.
//
// CPython 3.12 ends every thread but the exiting one that takes the lock once finalization has begun,
// by unwinding it (pthread_exit); an unwind through one of this module's noexcept frames aborts the
// process. So every place that takes the lock back from a released or non-Python state goes through
// the two guards below, which never take it once the exit has begun:
// - `Unlocked` (a thread that held the lock and gave it up for a wait) parks the thread for good instead;
// - `LockedUnlessExiting` (a thread that never held it: a runtime thread handing a result to Python)
//   does not take it, and the caller leaves the host alone.
// The exit begins, for them, with an exit function of the host (registered on first use, see
// `watch_host_exit`), which runs before finalization: it marks the exit and waits, a bounded while and
// without the lock, for threads that took the lock back through a guard and are still inside it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velmora::py {

/// Registers, once per process, the exit function that begins the exit for the guards below. Needs the
/// interpreter lock; `Unlocked` and the first suspension of a coroutine call it, and nothing can want the
/// lock back before one of them has run.
void watch_host_exit() noexcept;

/// True once the interpreter has begun to exit: the exit function ran, or finalization began.
bool host_exiting() noexcept;

/// Gives up the interpreter lock for its lifetime when the calling thread holds it, and takes it back at
/// its end or at `relock()`. When the interpreter has begun to exit meanwhile, and the calling thread is
/// not the one that exits it, taking the lock back parks the thread for good: it never returns to
/// Python, and the process ends with it parked (it is a daemon thread then; the others were joined).
/// From `relock()` to its end, the thread counts as inside the host for the exit function.
class Unlocked {
 public:
  Unlocked() noexcept;
  ~Unlocked();
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

  /// Takes the lock back now (parking as above); the guard's end then only stops counting the thread.
  void relock() noexcept;

 private:
  PyThreadState* state_ = nullptr;  // the saved state while the lock is given up
  bool exempt_ = false;             // gave the lock up while finalizing: the exiting thread itself
  bool counted_ = false;
};

/// Takes the interpreter lock for its lifetime on a thread that does not hold it, unless the
/// interpreter has begun to exit: then it takes nothing and tests false, and the caller must touch
/// nothing of the host (Python references it holds are left to the process's end).
class LockedUnlessExiting {
 public:
  LockedUnlessExiting() noexcept;
  ~LockedUnlessExiting();
  LockedUnlessExiting(const LockedUnlessExiting&) = delete;
  LockedUnlessExiting& operator=(const LockedUnlessExiting&) = delete;

  explicit operator bool() const noexcept { return taken_; }

 private:
  PyGILState_STATE gil_{};
  bool taken_ = false;
  bool counted_ = false;
};

}  // namespace velmora::py
