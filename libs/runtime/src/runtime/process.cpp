// The process id that objects compare with the one they were made in.
#include "runtime/process.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace velmora::runtime {
namespace {

std::atomic<int> process_id{0};

void renew_after_fork() noexcept { process_id.store(::getpid(), std::memory_order_relaxed); }

}  // namespace

int current_process() noexcept {
  // Asked on every call of a session's or a client's method: the id is kept here rather than asked of the
  // kernel each time.
  static const bool watching = [] {
    process_id.store(::getpid(), std::memory_order_relaxed);
    return pthread_atfork(nullptr, nullptr, renew_after_fork) == 0;
  }();
  (void)watching;
  return process_id.load(std::memory_order_relaxed);
}

}  // namespace velmora::runtime
