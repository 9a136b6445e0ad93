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
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "fatal/panic.hpp"
#include "runtime/runtime.hpp"
#include "runtime/wake.hpp"

namespace velmora::runtime {

namespace asio = boost::asio;

class AsyncWake;

/// What the runtime's threads, its parked coroutines and its blocking pool share.
class Core : public std::enable_shared_from_this<Core> {
 public:
  // A hint of one keeps work that a handler starts on its own thread (no hand-over, no wake-up of
  // another thread); the scheduler still locks, so several threads may run it.
  explicit Core(std::string thread_name) : thread_name_(std::move(thread_name)) { io_.emplace(1); }

  asio::io_context& io() { return *io_; }
  asio::any_io_executor executor() { return io_->get_executor(); }
  const std::string& thread_name() const { return thread_name_; }

  /// True on one of this runtime's worker threads.
  bool on_worker_thread() const;

  /// Hands a completion to the io_context, or destroys it when the runtime has gone.
  void post(asio::any_completion_handler<void()> handler);

 private:
  friend class Runtime;
  friend class AsyncWake;

  /// False when the runtime has gone (the caller then drops the coroutine).
  bool park(std::shared_ptr<AsyncWake> wake);
  void unpark(AsyncWake* wake);
  /// Releases parked coroutines and the io_context with everything still queued on it.
  void shutdown();
  void blocking_loop();

  std::string thread_name_;
  std::optional<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::atomic<unsigned> threads_left_{0};
  std::atomic<bool> detached_{false};

  std::mutex mutex_;  // guards everything below
  bool shut_ = false;
  std::unordered_map<AsyncWake*, std::shared_ptr<AsyncWake>> parked_;
  std::deque<std::function<void()>> blocking_jobs_;
  std::condition_variable blocking_ready_;
  unsigned blocking_idle_ = 0;
  unsigned blocking_started_ = 0;
  unsigned blocking_max_ = 0;
};

/// The wake target of one Asio coroutine: `co_await wake->wait()` parks the coroutine until some
/// primitive it polled calls `wake()`. A wake that comes before the wait is kept.
class AsyncWake final : public WakeTarget, public std::enable_shared_from_this<AsyncWake> {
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
  friend class Core;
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
