// The control-plane client's asynchronous runtimes: an io_context served by named worker threads that
// start when the first task needs them, and a pool of named threads for blocking work (HTTP transfers,
// file reads and writes) that grows when every thread of it is busy.
//
// Tasks are spawned on `executor()`. A blocking call does not use the worker threads at all: the calling
// thread drives its operation on an io_context of its own, with its blocking work on the runtime's pool
// (`block_on` in control_plane.cpp), so a call waits for no worker thread that a task might hold.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/result.hpp>

#include <memory>
#include <string>

namespace velmora::control_plane {

class RuntimeCore;

class Runtime {
 public:
  struct Options {
    std::string thread_name;         // every thread of the runtime carries it (the first 15 bytes of it)
    unsigned worker_threads = 2;     // threads running the io_context
    unsigned blocking_threads = 64;  // most threads of the blocking pool
  };

  /// Makes the runtime; no thread starts yet.
  static std::shared_ptr<Runtime> create(Options options);

  /// Stops the io_context, and with it every task still on it, and joins the worker threads. On one of
  /// its own worker threads (the last share released by a task) it joins nothing: the threads end by
  /// themselves. A blocking job still running finishes on its pool thread; its result is dropped.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// The executor tasks run on; starts the worker threads the first time. Fails only when no worker
  /// thread can be started.
  boost::system::result<boost::asio::any_io_executor, std::string> executor();
  /// The executor of the blocking pool; its threads start as jobs arrive.
  boost::asio::any_io_executor blocking_pool() const;

  /// True on a worker thread of this runtime.
  bool on_worker_thread() const;
  /// The number of worker threads started so far, and of pool threads alive now.
  unsigned worker_threads_started() const;
  unsigned blocking_threads_alive() const;

 private:
  explicit Runtime(std::shared_ptr<RuntimeCore> core) : core_(std::move(core)) {}
  std::shared_ptr<RuntimeCore> core_;
};

}  // namespace velmora::control_plane
