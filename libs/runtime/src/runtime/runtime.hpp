// A session's asynchronous runtime: one io_context served by named worker threads, and a small pool
// of threads for blocking work. This header needs no Asio; runtime/asio.hpp has the coroutine side.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace velmora::runtime {

class Core;

class Runtime {
 public:
  struct Options {
    std::string thread_name;        // every thread of the runtime carries it (at most 15 bytes shown)
    unsigned worker_threads = 3;    // threads running the io_context
    unsigned blocking_threads = 4;  // most threads of the blocking pool, started on demand
  };

  /// Starts the threads; they run until the runtime goes.
  static std::shared_ptr<Runtime> start(Options options);

  /// Stops the io_context and joins its threads. Called on one of the runtime's own threads (the
  /// last reference dropped inside a task), it never joins: the threads end by themselves and the
  /// last one releases what is left. Threads of the blocking pool are never joined: one may sit in
  /// a name lookup; they end when their job returns.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// True on a worker thread of this runtime.
  bool on_runtime_thread() const;
  /// Runs `job` on the blocking pool. Jobs still queued when the runtime goes are dropped unrun.
  void spawn_blocking(std::function<void()> job);

  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  explicit Runtime(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace velmora::runtime
