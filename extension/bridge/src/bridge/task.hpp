// Operations written as C++ coroutines: a function that gives `py::Async` and uses `co_await` is the
// operation its Python coroutine object polls.
//
// How to write one
// ----------------
//   py::Async tokenize(py::Shared<InferenceModelClass> self, std::string data) noexcept {
//     auto reply = co_await some_wait(...);    // a `py::Wait`: polled until it has its value
//     if (!reply) co_return raise_something();  // a null object: failed, with the exception set
//     co_return py::build(*reply);              // the coroutine object's result
//   }
//
// Inside an awaited expression, make no temporary through a conditional operator (`c ? a : b` giving
// a std::string, say): GCC 12 destroys such a temporary twice. Make the value before the `co_await`.
//
// The body starts when the coroutine object is first stepped, never at the call: the call only binds
// the arguments and the receiver, which the coroutine's frame keeps. Every step of the body runs on
// the stepping thread with the interpreter lock held. Dropping the coroutine object destroys the frame
// at its current `co_await`, which releases what the body holds (reply slots, the receiver, Python
// references), under the lock.
#pragma once

#include <coroutine>
#include <memory>

#include "bridge/coroutine.hpp"
#include "bridge/method.hpp"
#include "fatal/panic.hpp"

namespace velmora::py {

/// Something a body waits for. `poll` is asked with the current poll's waker until it gives true (its
/// value is in); when it gives false it has arranged for the waker to be called on progress.
class Wait {
 public:
  virtual bool poll(const WakeHandle& waker) = 0;
  /// A wait that can be waited for on the stepping thread itself (see `Operation::wait_here`).
  virtual bool can_wait_here() const { return false; }
  virtual bool wait_here(std::chrono::steady_clock::time_point deadline, int interrupt) { return false; }

 protected:
  ~Wait() = default;
};

class TaskPromise;

/// The operation of a coroutine body: each poll first asks the wait the body is parked on, and
/// resumes the body only once that wait has its value.
class TaskOperation final : public Operation {
 public:
  explicit TaskOperation(std::coroutine_handle<TaskPromise> body) noexcept : body_(body) {}
  ~TaskOperation() override { body_.destroy(); }
  TaskOperation(const TaskOperation&) = delete;
  TaskOperation& operator=(const TaskOperation&) = delete;

  Poll poll(const WakeHandle& waker) override;
  bool can_wait_here() const override;
  bool wait_here(std::chrono::steady_clock::time_point deadline, int interrupt) override;

 private:
  std::coroutine_handle<TaskPromise> body_;
};

class TaskPromise {
 public:
  Async get_return_object() noexcept {
    return std::make_unique<TaskOperation>(std::coroutine_handle<TaskPromise>::from_promise(*this));
  }
  std::suspend_always initial_suspend() noexcept { return {}; }
  std::suspend_always final_suspend() noexcept { return {}; }
  void return_value(Ref result) noexcept { result_ = std::move(result); }
  void unhandled_exception() noexcept { velmora::panic("an operation's body threw"); }

  /// Asks `wait` at once; true when the body must park on it.
  bool park_on(Wait& wait) {
    if (wait.poll(*waker_)) return false;
    parked_ = &wait;
    return true;
  }

 private:
  friend class TaskOperation;
  const WakeHandle* waker_ = nullptr;  // the waker of the poll that is resuming the body
  Wait* parked_ = nullptr;
  Ref result_;
};

inline Poll TaskOperation::poll(const WakeHandle& waker) {
  TaskPromise& promise = body_.promise();
  if (promise.parked_ && !promise.parked_->poll(waker)) return Poll::pending();
  promise.parked_ = nullptr;
  promise.waker_ = &waker;
  body_.resume();
  promise.waker_ = nullptr;
  if (!body_.done()) return Poll::pending();
  if (!promise.result_) return Poll::failed();
  return Poll::ready(std::move(promise.result_));
}

inline bool TaskOperation::can_wait_here() const {
  const Wait* parked = body_.promise().parked_;
  return parked && parked->can_wait_here();
}

inline bool TaskOperation::wait_here(std::chrono::steady_clock::time_point deadline, int interrupt) {
  Wait* parked = body_.promise().parked_;
  return parked && parked->wait_here(deadline, interrupt);
}

/// Base of a wait that a body can `co_await`; the derived class gives `await_resume()` (its value).
class Awaitable : public Wait {
 public:
  bool await_ready() noexcept { return false; }
  bool await_suspend(std::coroutine_handle<TaskPromise> body) { return body.promise().park_on(*this); }
};

}  // namespace velmora::py

/// A function giving `py::Async` whose body uses `co_await` or `co_return` is a coroutine body.
template <class... Args>
struct std::coroutine_traits<velmora::py::Async, Args...> {
  using promise_type = velmora::py::TaskPromise;
};
