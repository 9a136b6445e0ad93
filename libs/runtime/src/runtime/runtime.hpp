// An asynchronous runtime: one io_context served by named worker threads, and a pool of threads for
// blocking work that grows on demand. This header needs no Asio: the runtime's machinery is its `Core`
// (runtime/core.hpp), and runtime/asio.hpp has the coroutine side.
#pragma once

#include <boost/system/result.hpp>

#include <memory>
#include <string>

#include "runtime/options.hpp"

namespace velmora::runtime {

/// The io_context, threads, pool and parked coroutines that a runtime owns (runtime/core.hpp).
class Core;

class Runtime {
 public:
  using Options = RuntimeOptions;

  /// Makes the runtime and starts its worker threads, unless `lazy_workers`. Nothing else starts: the
  /// blocking pool's threads come with its first jobs.
  static std::shared_ptr<Runtime> start(Options options);

  /// Stops the io_context, drops every task still on it and joins the worker threads. Called on one of
  /// the runtime's own threads (the last reference dropped inside a task), it never joins: the threads
  /// end by themselves and the last one releases what is left. Threads of the blocking pool are never
  /// joined: one may sit in a name lookup or an HTTP transfer; a job under way finishes, then its thread
  /// ends, and jobs not yet started are dropped unrun.
  /// In a forked child it touches nothing and leaves the runtime as it is.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// Starts the worker threads unless they run already. Fails only when not one could be started ("unable
  /// to start the runtime's threads: …"); the next call then tries again.
  boost::system::result<void, std::string> start_workers();

  /// True on a worker thread of this runtime.
  bool on_runtime_thread() const;
  /// True in a process forked from the one that started the runtime: its threads are not in this
  /// process, and its locks may be held by them for good. Nothing of such a runtime may be used here.
  bool inherited() const noexcept;
  /// Runs `job` on the blocking pool, starting a thread when every one is busy and the bound allows.
  void spawn_blocking(BlockingJob job);

  /// The number of worker threads started so far, and of blocking-pool threads alive now.
  unsigned worker_threads_started() const;
  unsigned blocking_threads_alive() const;

  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  explicit Runtime(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
  int process_;  // the process that started it
};

}  // namespace velmora::runtime
