// The exit function and the count of threads inside the host, behind the guards of bridge/lock.hpp.
#include "bridge/lock.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "bridge/py.hpp"

namespace velmora::py {
namespace {

/// How long the exit waits for threads still inside the host before it lets finalization begin.
constexpr auto kExitGrace = std::chrono::seconds(5);

struct ExitState {
  std::mutex mutex;
  std::condition_variable idle;
  std::atomic<bool> closing{false};  // the exit function ran (set under the mutex, read without it too)
  bool exiting_thread_known = false;
  pthread_t exiting_thread{};  // the thread that ran it, which finalizes the interpreter
  int inside = 0;              // threads that took the lock back through a guard and are still in it
};

void renew_after_fork() noexcept;

/// The process's exit state, never freed: runtime threads may still reach it while the process ends.
ExitState*& exit_state() noexcept {
  static ExitState* state = [] {
    pthread_atfork(nullptr, nullptr, renew_after_fork);
    return new ExitState();
  }();
  return state;
}

/// A forked child starts with a state of its own: the parent's other threads are not in the child, and the
/// parent's state may have been locked by one of them. Whether the exit had begun is kept.
void renew_after_fork() noexcept {
  ExitState*& state = exit_state();
  auto* fresh = new ExitState();
  fresh->closing = state->closing.load();
  fresh->exiting_thread_known = state->exiting_thread_known;
  fresh->exiting_thread = state->exiting_thread;
  state = fresh;  // the parent's is left as it is
}

enum class Entry { refused, counted, uncounted };

/// Whether the calling thread may take the lock back. The exiting thread always may (uncounted); the
/// others may until the exit begins, and are counted until they `leave`. `exempt`: the caller knows
/// itself to be the exiting thread.
Entry enter(bool exempt) noexcept {
  ExitState& state = *exit_state();
  std::lock_guard lock(state.mutex);
  if (exempt || (state.exiting_thread_known && pthread_equal(state.exiting_thread, pthread_self())))
    return Entry::uncounted;
  if (state.closing || _Py_IsFinalizing()) return Entry::refused;
  ++state.inside;
  return Entry::counted;
}

void leave() noexcept {
  ExitState& state = *exit_state();
  std::lock_guard lock(state.mutex);
  // A child forked inside a guard leaves one that its own state never counted.
  if (state.inside > 0 && --state.inside == 0) state.idle.notify_all();
}

/// Where a thread that must not take the lock back any more ends: it waits for the process to end.
[[noreturn]] void park_for_good() noexcept {
  for (;;) ::pause();
}

/// The exit function (the host runs it with the lock held, before finalization): from now on no other
/// thread takes the lock back through a guard; threads still inside one get the lock, a bounded while, to
/// leave it.
PyObject* begin_exit(PyObject*, PyObject*) noexcept {
  ExitState& state = *exit_state();
  std::unique_lock lock(state.mutex);
  state.closing = true;
  state.exiting_thread = pthread_self();
  state.exiting_thread_known = true;
  if (state.inside > 0) {
    PyThreadState* saved = PyEval_SaveThread();
    state.idle.wait_for(lock, kExitGrace, [&state] { return state.inside == 0; });
    lock.unlock();  // before the lock is taken back: a thread holding it may be on its way to `leave`
    PyEval_RestoreThread(saved);
  }
  Py_RETURN_NONE;
}

PyMethodDef begin_exit_def = {"_velmora_begin_exit", begin_exit, METH_NOARGS, nullptr};

}  // namespace

void watch_host_exit() noexcept {
  static bool watching = false;  // set under the interpreter lock
  if (watching || _Py_IsFinalizing()) return;
  watching = true;
  // The caller may be in the middle of raising (a release during a deallocation): its exception waits.
  PyObject* pending = PyErr_GetRaisedException();
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  Ref hook = Ref::steal(PyCFunction_New(&begin_exit_def, nullptr));
  Ref done =
      atexit && hook ? Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get())) : Ref();
  if (!done) PyErr_WriteUnraisable(nullptr);
  PyErr_SetRaisedException(pending);
}

bool host_exiting() noexcept {
  // Asked by every wake-up: no lock taken.
  return exit_state()->closing.load(std::memory_order_acquire) || _Py_IsFinalizing();
}

Unlocked::Unlocked() noexcept {
  if (!PyGILState_Check()) return;
  // Once finalization has begun only the finalizing thread can hold the lock.
  exempt_ = _Py_IsFinalizing();
  if (!exempt_) watch_host_exit();
  state_ = PyEval_SaveThread();
}

void Unlocked::relock() noexcept {
  if (!state_) return;
  switch (enter(exempt_)) {
    case Entry::refused:
      park_for_good();
    case Entry::counted:
      counted_ = true;
      break;
    case Entry::uncounted:
      break;
  }
  PyEval_RestoreThread(std::exchange(state_, nullptr));
}

Unlocked::~Unlocked() {
  relock();
  if (counted_) leave();
}

LockedUnlessExiting::LockedUnlessExiting() noexcept {
  switch (enter(false)) {
    case Entry::refused:
      return;
    case Entry::counted:
      counted_ = true;
      break;
    case Entry::uncounted:
      break;
  }
  gil_ = PyGILState_Ensure();
  taken_ = true;
}

LockedUnlessExiting::~LockedUnlessExiting() {
  if (taken_) PyGILState_Release(gil_);
  if (counted_) leave();
}

}  // namespace velmora::py
