// A runtime: the handle that starts its core and, when it goes, stops it.
#include "runtime/runtime.hpp"

#include "fatal/panic.hpp"
#include "runtime/core.hpp"
#include "runtime/process.hpp"

namespace velmora::runtime {

std::shared_ptr<Runtime> Runtime::start(Options options) {
  // Read before `options` is moved into the core.
  const bool lazy = options.lazy_workers;
  // Plain `new`, since the constructor is private to `Runtime`.
  std::shared_ptr<Runtime> runtime(new Runtime(std::make_shared<Core>(std::move(options))));
  if (!lazy) {
    // A runtime that must start its workers at once panics with the error when none could be
    // started.
    if (auto started = runtime->start_workers(); !started) velmora::panic(started.error());
  }
  return runtime;
}

Runtime::Runtime(std::shared_ptr<Core> core) : core_(std::move(core)), process_(current_process()) {}

Runtime::~Runtime() {
  if (inherited()) {
    // The core's share moves into a heap `shared_ptr` that nothing frees, so the core is never
    // stopped or destroyed in the forked child.
    new std::shared_ptr<Core>(std::move(core_));  // left for the child's end, untouched
    return;
  }
  // On one of the runtime's own worker threads `stop` does not join, since a thread cannot join
  // itself.
  core_->stop(on_runtime_thread());
}

bool Runtime::inherited() const noexcept { return process_ != current_process(); }

boost::system::result<void, std::string> Runtime::start_workers() { return core_->start_workers(); }

bool Runtime::on_runtime_thread() const { return core_->on_worker_thread(); }

void Runtime::spawn_blocking(BlockingJob job) { core_->spawn_blocking(std::move(job)); }

unsigned Runtime::worker_threads_started() const { return core_->workers_started(); }

unsigned Runtime::blocking_threads_alive() const { return core_->blocking_threads_alive(); }

}  // namespace velmora::runtime
