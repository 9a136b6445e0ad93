// What a runtime is made with: its options, and the jobs its blocking pool runs. No Asio here.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace velmora::runtime {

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

struct RuntimeOptions {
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

}  // namespace velmora::runtime
