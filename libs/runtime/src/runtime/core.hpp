// The machinery of a runtime: its io_context and the named threads that run it, the blocking pool, and the
// coroutines parked until a primitive wakes them.
#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/result.hpp>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "runtime/options.hpp"

namespace velmora::runtime {

namespace asio = boost::asio;

/// A wait parked on a core: what it holds (a coroutine's completion, say) is released by the core when
/// the runtime shuts down before the wait is unparked.
class ParkedWait {
 public:
  virtual ~ParkedWait() = default;
  /// Destroys what the wait holds; called outside the core's lock.
  virtual void release() noexcept = 0;
};

/// What the runtime's threads, its parked coroutines and its blocking pool share.
class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(RuntimeOptions options);

  asio::io_context& io() { return io_; }
  /// The executor of the runtime's tasks (see `task_executor` for a runtime whose workers start late).
  asio::any_io_executor executor() { return io_.get_executor(); }
  /// The blocking pool as an executor: what it runs goes to `spawn_blocking`, never to the caller.
  asio::any_io_executor blocking_executor();
  const std::string& thread_name() const { return options_.thread_name; }

  /// True on one of this runtime's worker threads.
  bool on_worker_thread() const;

  /// Hands a completion to the io_context, or destroys it when the runtime has gone.
  void post(asio::any_completion_handler<void()> handler);

  boost::system::result<void, std::string> start_workers();
  void spawn_blocking(BlockingJob job);
  /// The number of worker threads started so far, and of blocking-pool threads alive now.
  unsigned workers_started() const;
  unsigned blocking_threads_alive() const;

  /// Keeps `wait` until it is unparked or the runtime shuts down, which releases it; false when the
  /// runtime has gone (the caller then drops what waits).
  bool park(std::shared_ptr<ParkedWait> wait);
  void unpark(ParkedWait* wait);

  /// The end of the runtime that owns this core: stops the io_context, then joins the worker threads and
  /// shuts down, or, called on one of them (`from_own_thread`), leaves both to the last thread to end.
  void stop(bool from_own_thread);

 private:
  /// An io_context whose queued handlers can be destroyed before the object itself goes.
  class IoContext : public asio::io_context {
   public:
    using asio::io_context::io_context;
    /// Shuts the services down: every handler still queued or waiting on a timer or socket is destroyed.
    void abandon() { shutdown(); }
  };

  /// Releases parked coroutines, jobs not yet started and, once no blocking job runs any more (one may
  /// still hand its result to the io_context), everything still queued on the io_context.
  void shutdown();
  /// True once for the caller that is to abandon the io_context (see `shutdown`); under `mutex_`.
  bool claim_abandon();
  void run_worker();
  void blocking_loop();

  RuntimeOptions options_;
  IoContext io_;
  asio::execution_context pool_context_;  // what the pool's executor names as its context
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::atomic<unsigned> threads_left_{0};
  std::atomic<bool> detached_{false};

  mutable std::mutex mutex_;  // guards everything below
  bool shut_ = false;         // no new task, job or parking
  bool released_ = false;     // what `shutdown` releases has gone
  bool abandoned_ = false;
  std::vector<std::thread> threads_;
  unsigned workers_started_ = 0;
  std::unordered_map<ParkedWait*, std::shared_ptr<ParkedWait>> parked_;
  std::deque<BlockingJob> blocking_jobs_;
  std::condition_variable blocking_ready_;
  unsigned blocking_threads_ = 0;  // alive
  unsigned blocking_idle_ = 0;
  unsigned blocking_running_ = 0;  // jobs under way
};

}  // namespace velmora::runtime
