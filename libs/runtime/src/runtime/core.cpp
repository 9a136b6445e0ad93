// The runtime's machinery: its threads, the blocking pool with its executor, and parking of coroutines
// until a primitive wakes them.
#include "runtime/core.hpp"

#include <pthread.h>

#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <system_error>

#include "fatal/panic.hpp"

namespace velmora::runtime {
namespace {

thread_local const Core* current_core = nullptr;

void name_thread(const std::string& name) {
  // The kernel keeps 15 bytes of a thread's name and refuses longer ones.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

/// The blocking pool as an Asio executor. `execute` queues the job and never runs it on the calling
/// thread. It holds no share of the runtime: whoever uses it holds the runtime, or runs on the pool.
class PoolExecutor {
 public:
  explicit PoolExecutor(Core* core, asio::execution_context* context) noexcept
      : core_(core), context_(context) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept { return *context_; }
  static constexpr asio::execution::blocking_t::never_t query(asio::execution::blocking_t) noexcept {
    return {};
  }
  PoolExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <class F>
  void execute(F&& f) const {
    core_->spawn_blocking(BlockingJob(std::forward<F>(f)));
  }

  friend bool operator==(const PoolExecutor& a, const PoolExecutor& b) noexcept { return a.core_ == b.core_; }
  friend bool operator!=(const PoolExecutor& a, const PoolExecutor& b) noexcept { return a.core_ != b.core_; }

 private:
  Core* core_;
  asio::execution_context* context_;
};

static_assert(asio::execution::is_executor<PoolExecutor>::value);

}  // namespace

Core::Core(RuntimeOptions options)
    // Concurrency hint 1 keeps work that a handler starts on its own thread (no hand-over, no wake-up of
    // another thread); the scheduler still locks, so several threads may run it.
    : options_(std::move(options)),
      io_(options_.handlers_may_block ? BOOST_ASIO_CONCURRENCY_HINT_DEFAULT : 1) {
  work_.emplace(io_.get_executor());
}

asio::any_io_executor Core::blocking_executor() {
  return asio::any_io_executor(PoolExecutor(this, &pool_context_));
}

void Core::post(asio::any_completion_handler<void()> handler) {
  {
    std::lock_guard lock(mutex_);
    if (!shut_) {
      // Runs through the io_context, then on the handler's own executor (a strand, say).
      asio::post(io_.get_executor(), std::move(handler));
      return;
    }
  }
  // The runtime has gone: the parked coroutine is released here, outside the lock.
}

bool Core::park(std::shared_ptr<ParkedWait> wait) {
  std::lock_guard lock(mutex_);
  if (shut_) return false;
  ParkedWait* key = wait.get();
  parked_.insert_or_assign(key, std::move(wait));
  return true;
}

void Core::unpark(ParkedWait* wait) {
  std::shared_ptr<ParkedWait> released;
  std::lock_guard lock(mutex_);
  auto it = parked_.find(wait);
  if (it != parked_.end()) {
    released = std::move(it->second);
    parked_.erase(it);
  }
}

bool Core::claim_abandon() {
  if (!released_ || abandoned_ || blocking_running_ != 0) return false;
  abandoned_ = true;
  return true;
}

void Core::shutdown() {
  std::unordered_map<ParkedWait*, std::shared_ptr<ParkedWait>> parked;
  std::deque<BlockingJob> jobs;
  {
    std::lock_guard lock(mutex_);
    if (shut_) return;
    shut_ = true;
    parked.swap(parked_);
    jobs.swap(blocking_jobs_);
  }
  blocking_ready_.notify_all();
  jobs.clear();
  for (const auto& [key, wait] : parked) wait->release();
  parked.clear();
  work_.reset();
  // A blocking job under way may still hand its result to the io_context; the last one to finish
  // abandons it instead (Asio allows no post while its services shut down).
  bool abandon = false;
  {
    std::lock_guard lock(mutex_);
    released_ = true;
    abandon = claim_abandon();
  }
  if (abandon) io_.abandon();
}

void Core::run_worker() {
  name_thread(options_.thread_name);
  current_core = this;
  try {
    io_.run();
  } catch (const std::exception& e) {
    velmora::panic(std::string("a task of the runtime threw: ") + e.what());
  }
  current_core = nullptr;
  if (threads_left_.fetch_sub(1) == 1 && detached_.load()) shutdown();
}

boost::system::result<void, std::string> Core::start_workers() {
  std::lock_guard lock(mutex_);
  if (workers_started_ > 0) return {};
  std::string failure;
  for (unsigned i = 0; i < options_.worker_threads; ++i) {
    threads_left_.fetch_add(1);
    try {
      threads_.emplace_back([core = shared_from_this()] { core->run_worker(); });
    } catch (const std::system_error& e) {
      threads_left_.fetch_sub(1);
      failure = e.what();
      break;
    }
  }
  // With some threads the runtime works; with none, the next task tries again.
  workers_started_ = static_cast<unsigned>(threads_.size());
  if (workers_started_ == 0) return "unable to start the runtime's threads: " + failure;
  return {};
}

void Core::spawn_blocking(BlockingJob job) {
  bool start_thread = false;
  {
    std::unique_lock lock(mutex_);
    if (shut_) {
      lock.unlock();
      return;  // dropped unrun, outside the lock
    }
    blocking_jobs_.push_back(std::move(job));
    if (blocking_idle_ < blocking_jobs_.size() && blocking_threads_ < options_.blocking_threads) {
      ++blocking_threads_;
      start_thread = true;
    }
  }
  if (start_thread) {
    try {
      std::thread([core = shared_from_this()] { core->blocking_loop(); }).detach();
    } catch (const std::system_error& e) {
      std::lock_guard lock(mutex_);
      // Another pool thread takes the job; without any, the job could never run.
      if (--blocking_threads_ == 0)
        velmora::panic(std::string("unable to start a blocking thread of the runtime: ") + e.what());
    }
  }
  blocking_ready_.notify_one();
}

void Core::blocking_loop() {
  name_thread(options_.thread_name);
  std::unique_lock lock(mutex_);
  for (;;) {
    ++blocking_idle_;
    bool ready = blocking_ready_.wait_for(lock, options_.blocking_keep_alive,
                                          [&] { return shut_ || !blocking_jobs_.empty(); });
    --blocking_idle_;
    if (shut_ || !ready) {
      --blocking_threads_;
      return;
    }
    {
      BlockingJob job = std::move(blocking_jobs_.front());
      blocking_jobs_.pop_front();
      ++blocking_running_;
      lock.unlock();
      job();
    }  // the job goes before its end is counted: it may hold work on the io_context
    lock.lock();
    --blocking_running_;
    if (claim_abandon()) {
      lock.unlock();
      io_.abandon();
      lock.lock();
    }
  }
}

void Core::stop(bool from_own_thread) {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  if (from_own_thread) detached_.store(true);
  work_.reset();
  io_.stop();
  if (from_own_thread) {
    for (auto& t : threads) t.detach();
    return;  // the last thread to leave releases the rest
  }
  for (auto& t : threads) t.join();
  shutdown();
}

bool Core::on_worker_thread() const { return current_core == this; }

unsigned Core::workers_started() const {
  std::lock_guard lock(mutex_);
  return workers_started_;
}

unsigned Core::blocking_threads_alive() const {
  std::lock_guard lock(mutex_);
  return blocking_threads_;
}

}  // namespace velmora::runtime
