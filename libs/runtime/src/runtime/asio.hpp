// The Asio side of the runtime: its executor, parking a coroutine until a primitive wakes it, running
// tasks and blocking jobs, and blocking a plain thread on a task. Include only in the few files that
// hold coroutines.
#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/result.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "fatal/panic.hpp"
#include "runtime/core.hpp"
#include "runtime/runtime.hpp"
#include "runtime/wake.hpp"

namespace velmora::runtime {

namespace asio = boost::asio;

/// The wake target of one Asio coroutine: `co_await wake->wait()` parks the coroutine until some
/// primitive it polled calls `wake()`. A wake that comes before the wait is kept.
class AsyncWake final : public WakeTarget, public ParkedWait, public std::enable_shared_from_this<AsyncWake> {
 public:
  explicit AsyncWake(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  static std::shared_ptr<AsyncWake> make(const std::shared_ptr<Core>& core) {
    return std::make_shared<AsyncWake>(core);
  }

  void wake() noexcept override {
    asio::any_completion_handler<void()> handler;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) {
        woken_ = true;
        return;
      }
      handler.swap(handler_);  // (its move assignment recurses in Boost 1.81)
    }
    core_->unpark(this);
    core_->post(std::move(handler));
  }

  /// The runtime shut down while the coroutine was parked: destroying the handler destroys the coroutine
  /// frames waiting on it.
  void release() noexcept override {
    asio::any_completion_handler<void()> handler;
    std::lock_guard lock(mutex_);
    handler.swap(handler_);
  }

  /// Forgets a wake that came before this point.
  void reset() {
    std::lock_guard lock(mutex_);
    woken_ = false;
  }

  auto wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [self = shared_from_this()](auto plain_handler) {
          asio::any_completion_handler<void()> handler(std::move(plain_handler));
          std::unique_lock lock(self->mutex_);
          if (self->woken_) {
            self->woken_ = false;
            lock.unlock();
            self->core_->post(std::move(handler));
            return;
          }
          self->handler_.swap(handler);
          if (!self->core_->park(self)) {
            // The runtime has gone: the coroutine is released here, outside the locks.
            asio::any_completion_handler<void()> dropped;
            dropped.swap(self->handler_);
            lock.unlock();
          }
        },
        asio::use_awaitable);
  }

 private:
  std::shared_ptr<Core> core_;
  std::mutex mutex_;
  bool woken_ = false;
  asio::any_completion_handler<void()> handler_;
};

/// Polls `poll(waker)` until it gives a value, parking the coroutine between polls.
/// `poll` returns std::optional<R>.
template <class Poll>
auto await_poll(const std::shared_ptr<AsyncWake>& wake, Poll poll)
    -> asio::awaitable<typename std::invoke_result_t<Poll&, const Waker&>::value_type> {
  Waker waker = wake;
  for (;;) {
    wake->reset();
    auto result = poll(waker);
    if (result) co_return std::move(*result);
    co_await wake->wait();
  }
}

/// Wakes `wake` at `deadline` unless cancelled first; cancel by destroying or cancelling the timer.
inline void wake_at(asio::steady_timer& timer, std::chrono::steady_clock::time_point deadline,
                    const std::shared_ptr<AsyncWake>& wake) {
  timer.expires_at(deadline);
  timer.async_wait([wake](const boost::system::error_code& ec) {
    if (!ec) wake->wake();
  });
}

/// Starts `task` on the runtime; the returned slot receives its value, or closes when the task was
/// dropped unfinished (the runtime went) or failed with an exception.
template <class T, class Slot>
void spawn_into(asio::any_io_executor executor, asio::awaitable<T> task, Slot sender) {
  asio::co_spawn(executor, std::move(task),
                 [sender = std::make_shared<Slot>(std::move(sender))](std::exception_ptr e, T value) mutable {
                   if (!e) (void)sender->send(std::move(value));
                 });
}

/// The executor of the runtime's tasks, starting its worker threads if they do not run yet; fails only
/// when none can be started.
inline boost::system::result<asio::any_io_executor, std::string> task_executor(Runtime& runtime) {
  auto started = runtime.start_workers();
  if (!started) return started.error();
  return runtime.core()->executor();
}

/// Runs `task` on the runtime and blocks the calling thread (never the interpreter lock: callers
/// keep or release it as their contract says) until it ends. A worker thread of the same runtime must
/// not block on it: work it has started waits for it (fatal).
template <class T>
T block_on(Core& core, asio::awaitable<T> task) {
  if (core.on_worker_thread())
    velmora::panic("can call blocking only when running on the multi-threaded runtime");
  struct Wait {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<T> value;
    bool finished = false;
  };
  if (auto started = core.start_workers(); !started) velmora::panic(started.error());
  auto wait = std::make_shared<Wait>();
  // Whether the task completes or is dropped with the runtime, the waiter is released when the
  // completion handler goes.
  std::shared_ptr<void> finisher(nullptr, [wait](void*) {
    std::lock_guard lock(wait->mutex);
    wait->finished = true;
    wait->done.notify_all();
  });
  asio::co_spawn(core.executor(), std::move(task), [wait, finisher](std::exception_ptr e, T value) {
    std::lock_guard lock(wait->mutex);
    if (!e) wait->value.emplace(std::move(value));
  });
  finisher.reset();
  std::unique_lock lock(wait->mutex);
  wait->done.wait(lock, [&] { return wait->finished; });
  if (!wait->value) velmora::panic("unrecoverable join error");
  return std::move(*wait->value);
}

/// Runs `task` to completion on the calling thread, on an io_context of the thread's own that serves its
/// timers and resumptions; the task's blocking work goes to whatever pool it names. Unlike `block_on`,
/// the wait needs no worker thread (a task might hold them all) and works on any thread. Nothing here
/// touches the interpreter lock. The io_context goes as soon as it runs out of work: whatever hands it a
/// completion from another thread holds work on it until that hand-over has returned, as Asio's own
/// operations do.
template <class T>
T run_here(asio::awaitable<T> task) {
  asio::io_context io(1);
  std::optional<T> result;
  std::exception_ptr thrown;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e)
      thrown = e;
    else
      result.emplace(std::move(value));
  });
  io.run();
  if (!result) {
    std::string what = "no result";
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      what = e.what();
    }
    velmora::panic("a task driven by the calling thread ended without its result: " + what);
  }
  return std::move(*result);
}

namespace detail {
/// Starts `job` on the blocking pool; the awaiting coroutine resumes once it has stored its result.
template <class F, class R>
auto async_blocking(Runtime& runtime, F job, std::shared_ptr<std::optional<R>> result) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&runtime, result, job = std::move(job)](auto handler) mutable {
        auto core = runtime.core();
        auto shared = std::make_shared<asio::any_completion_handler<void()>>(std::move(handler));
        runtime.spawn_blocking([core, result, shared, job = std::move(job)]() mutable {
          result->emplace(job());
          core->post(std::move(*shared));
        });
      },
      asio::use_awaitable);
}
}  // namespace detail

/// Runs `job` on the blocking pool and resumes the coroutine with its result.
template <class F>
auto run_blocking(Runtime& runtime, F job) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto result = std::make_shared<std::optional<R>>();
  co_await detail::async_blocking<F, R>(runtime, std::move(job), result);
  R value = std::move(**result);
  co_return value;
}

}  // namespace velmora::runtime
