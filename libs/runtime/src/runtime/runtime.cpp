// Runtime threads, the blocking pool, and parking of coroutines until a primitive wakes them.
#include <pthread.h>

#include "runtime/asio.hpp"

namespace velmora::runtime {
namespace {

thread_local const Core* current_core = nullptr;

void name_thread(const std::string& name) {
  // The kernel keeps 15 bytes of a thread's name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

void Core::post(asio::any_completion_handler<void()> handler) {
  {
    std::lock_guard lock(mutex_);
    if (!shut_) {
      // Runs through the io_context, then on the handler's own executor (a strand, say).
      asio::post(io_->get_executor(), std::move(handler));
      return;
    }
  }
  // The runtime has gone: the parked coroutine is released here, outside the lock.
}

bool Core::park(std::shared_ptr<AsyncWake> wake) {
  std::lock_guard lock(mutex_);
  if (shut_) return false;
  AsyncWake* key = wake.get();
  parked_.insert_or_assign(key, std::move(wake));
  return true;
}

void Core::unpark(AsyncWake* wake) {
  std::shared_ptr<AsyncWake> released;
  std::lock_guard lock(mutex_);
  auto it = parked_.find(wake);
  if (it != parked_.end()) {
    released = std::move(it->second);
    parked_.erase(it);
  }
}

void Core::shutdown() {
  std::unordered_map<AsyncWake*, std::shared_ptr<AsyncWake>> parked;
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lock(mutex_);
    if (shut_) return;
    shut_ = true;
    parked.swap(parked_);
    jobs.swap(blocking_jobs_);
  }
  blocking_ready_.notify_all();
  jobs.clear();
  for (const auto& [key, wake] : parked) {
    asio::any_completion_handler<void()> handler;
    {
      std::lock_guard lock(wake->mutex_);
      handler.swap(wake->handler_);
    }
    // Destroying the handler destroys the coroutine frames waiting on it.
  }
  parked.clear();
  work_.reset();
  io_.reset();
}

void Core::blocking_loop() {
  name_thread(thread_name_);
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ++blocking_idle_;
      blocking_ready_.wait(lock, [&] { return shut_ || !blocking_jobs_.empty(); });
      --blocking_idle_;
      if (shut_) return;
      job = std::move(blocking_jobs_.front());
      blocking_jobs_.pop_front();
    }
    job();
  }
}

std::shared_ptr<Runtime> Runtime::start(Options options) {
  auto core = std::make_shared<Core>(options.thread_name);
  core->work_.emplace(core->io_->get_executor());
  core->blocking_max_ = options.blocking_threads;
  core->threads_left_ = options.worker_threads;
  for (unsigned i = 0; i < options.worker_threads; ++i) {
    core->threads_.emplace_back([core] {
      name_thread(core->thread_name_);
      current_core = core.get();
      core->io_->run();
      current_core = nullptr;
      if (core->threads_left_.fetch_sub(1) == 1 && core->detached_.load()) core->shutdown();
    });
  }
  return std::shared_ptr<Runtime>(new Runtime(std::move(core)));
}

Runtime::~Runtime() {
  bool own_thread = on_runtime_thread();
  if (own_thread) core_->detached_.store(true);
  core_->work_.reset();
  core_->io_->stop();
  if (own_thread) {
    for (auto& t : core_->threads_) t.detach();
    return;  // the last thread to leave releases the rest
  }
  for (auto& t : core_->threads_) t.join();
  core_->shutdown();
}

bool Runtime::on_runtime_thread() const { return current_core == core_.get(); }

bool Core::on_worker_thread() const { return current_core == this; }

void Runtime::spawn_blocking(std::function<void()> job) {
  bool start_thread = false;
  {
    std::lock_guard lock(core_->mutex_);
    if (core_->shut_) return;
    core_->blocking_jobs_.push_back(std::move(job));
    if (core_->blocking_idle_ < core_->blocking_jobs_.size() &&
        core_->blocking_started_ < core_->blocking_max_) {
      ++core_->blocking_started_;
      start_thread = true;
    }
  }
  if (start_thread) std::thread([core = core_] { core->blocking_loop(); }).detach();
  core_->blocking_ready_.notify_one();
}

}  // namespace velmora::runtime
