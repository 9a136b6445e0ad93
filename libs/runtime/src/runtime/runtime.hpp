// An asynchronous runtime: one io_context served by named worker threads, and a pool of threads for
// blocking work that grows on demand. This header needs no Asio; runtime/asio.hpp has the coroutine side.
#pragma once

#include <boost/system/result.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace velmora::runtime {

class Core;

/// A job for the blocking pool: any callable run once, move-only ones included (Asio hands its
/// executors move-only function objects).
class BlockingJob {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, BlockingJob>>>
  BlockingJob(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
  BlockingJob(BlockingJob&&) noexcept = default;
  BlockingJob& operator=(BlockingJob&&) noexcept = default;

  void operator()() { impl_->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    template <class G>
    explicit Impl(G&& g) : f(std::forward<G>(g)) {}
    void run() override { std::move(f)(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

class Runtime {
 public:
  struct Options {
    std::string thread_name;        // every thread of the runtime carries it (the first 15 bytes of it)
    unsigned worker_threads = 3;    // threads running the io_context
    unsigned blocking_threads = 4;  // most threads of the blocking pool, started while every one is busy
    /// How long an idle thread of the blocking pool waits for a job before it ends.
    std::chrono::milliseconds blocking_keep_alive = std::chrono::seconds(10);
    /// The worker threads start when the first task needs them (`start_workers`) instead of with the
    /// runtime: a runtime that only lends out its blocking pool never has any.
    bool lazy_workers = false;
    /// Whether a handler may block its worker thread (waiting for the interpreter lock, say). When not,
    /// work that a handler starts stays on its thread and idle threads are not woken for it (io_context
    /// concurrency hint 1): no hand-over between threads. When it may, queued work wakes an idle thread,
    /// so that nothing waits behind a blocked one.
    bool handlers_may_block = false;
  };

  /// Makes the runtime and starts its worker threads, unless `lazy_workers`. Nothing else starts: the
  /// blocking pool's threads come with its first jobs.
  static std::shared_ptr<Runtime> start(Options options);

  /// Stops the io_context, drops every task still on it and joins the worker threads. Called on one of
  /// the runtime's own threads (the last reference dropped inside a task), it never joins: the threads
  /// end by themselves and the last one releases what is left. Threads of the blocking pool are never
  /// joined: one may sit in a name lookup or an HTTP transfer; a job under way finishes, then its thread
  /// ends, and jobs not yet started are dropped unrun.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// Starts the worker threads unless they run already. Fails only when not one could be started ("unable
  /// to start the runtime's threads: …"); the next call then tries again.
  boost::system::result<void, std::string> start_workers();

  /// True on a worker thread of this runtime.
  bool on_runtime_thread() const;
  /// Runs `job` on the blocking pool, starting a thread when every one is busy and the bound allows.
  void spawn_blocking(BlockingJob job);

  /// The number of worker threads started so far, and of blocking-pool threads alive now.
  unsigned worker_threads_started() const;
  unsigned blocking_threads_alive() const;

  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  explicit Runtime(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace velmora::runtime
