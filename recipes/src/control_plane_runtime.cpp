// Runtime threads and the blocking pool with its Asio executor.
#include "control_plane_runtime.hpp"

#include <pthread.h>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "fatal/panic.hpp"

namespace velmora::control_plane {

namespace asio = boost::asio;

namespace {

/// How long an idle pool thread waits for work before it ends.
constexpr auto kPoolKeepAlive = std::chrono::seconds(10);

thread_local const RuntimeCore* current_core = nullptr;

void name_thread(const std::string& name) {
  // The kernel keeps 15 bytes of a thread's name and refuses longer ones.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

/// A move-only nullary job (Asio hands the pool move-only function objects).
class Job {
 public:
  template <class F>
  explicit Job(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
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

}  // namespace

class RuntimeCore : public std::enable_shared_from_this<RuntimeCore> {
 public:
  /// The executor of the blocking pool. `execute` queues the job and starts a thread when every pool
  /// thread is busy; it never runs the job on the calling thread.
  class PoolExecutor {
   public:
    explicit PoolExecutor(RuntimeCore* core) noexcept : core_(core) {}

    asio::execution_context& query(asio::execution::context_t) const noexcept { return core_->pool_context_; }
    static constexpr asio::execution::blocking_t::never_t query(asio::execution::blocking_t) noexcept {
      return {};
    }
    PoolExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

    template <class F>
    void execute(F&& f) const {
      core_->submit(Job(std::forward<F>(f)));
    }

    friend bool operator==(const PoolExecutor& a, const PoolExecutor& b) noexcept {
      return a.core_ == b.core_;
    }
    friend bool operator!=(const PoolExecutor& a, const PoolExecutor& b) noexcept {
      return a.core_ != b.core_;
    }

   private:
    RuntimeCore* core_;
  };

  explicit RuntimeCore(Runtime::Options options) : options_(std::move(options)) {
    work_.emplace(io_.get_executor());
  }

  // Members are destroyed in reverse order: queued jobs (which may hold work on `io_`) before `io_`.
  Runtime::Options options_;
  asio::io_context io_;
  asio::execution_context pool_context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;

  mutable std::mutex mutex_;  // guards everything below
  bool closed_ = false;
  bool started_ = false;
  std::vector<std::thread> workers_;
  unsigned workers_started_ = 0;
  std::deque<Job> jobs_;
  std::condition_variable jobs_ready_;
  unsigned pool_threads_ = 0;
  unsigned pool_idle_ = 0;

  boost::system::result<asio::any_io_executor, std::string> start_workers() {
    std::lock_guard lock(mutex_);
    if (!started_) {
      std::string failure;
      for (unsigned i = 0; i < options_.worker_threads; ++i) {
        try {
          workers_.emplace_back([core = shared_from_this()] { core->run_worker(); });
        } catch (const std::system_error& e) {
          failure = e.what();
          break;
        }
      }
      workers_started_ = static_cast<unsigned>(workers_.size());
      // With some threads the runtime works; with none, the next task tries again.
      if (workers_.empty()) {
        return {boost::system::in_place_error, "unable to start the runtime's threads: " + failure};
      }
      started_ = true;
    }
    return asio::any_io_executor(io_.get_executor());
  }

  void run_worker() {
    name_thread(options_.thread_name);
    current_core = this;
    try {
      io_.run();
    } catch (const std::exception& e) {
      velmora::panic(std::string("a task of the control plane's runtime threw: ") + e.what());
    }
    current_core = nullptr;
  }

  void submit(Job job) {
    bool start_thread = false;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      if (!closed_ && jobs_.size() > pool_idle_ && pool_threads_ < options_.blocking_threads) {
        ++pool_threads_;
        start_thread = true;
      }
    }
    if (start_thread) {
      try {
        std::thread([core = shared_from_this()] { core->run_pool(); }).detach();
      } catch (const std::system_error& e) {
        std::lock_guard lock(mutex_);
        // Another pool thread takes the job; without any, the job could never run.
        if (--pool_threads_ == 0)
          velmora::panic(std::string("unable to start a blocking thread of the control plane: ") + e.what());
      }
    }
    jobs_ready_.notify_one();
  }

  void run_pool() {
    name_thread(options_.thread_name);
    std::unique_lock lock(mutex_);
    for (;;) {
      ++pool_idle_;
      bool ready = jobs_ready_.wait_for(lock, kPoolKeepAlive, [this] { return closed_ || !jobs_.empty(); });
      --pool_idle_;
      // Once closed, queued jobs stay queued: they are dropped with the runtime, never run.
      if (closed_ || !ready) {
        --pool_threads_;
        return;
      }
      {
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
      }
      lock.lock();
    }
  }

  /// Stops everything and gives the worker threads to join or detach.
  std::vector<std::thread> close() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      threads.swap(workers_);
    }
    jobs_ready_.notify_all();
    work_.reset();
    io_.stop();
    return threads;
  }
};

static_assert(asio::execution::is_executor<RuntimeCore::PoolExecutor>::value);

std::shared_ptr<Runtime> Runtime::create(Options options) {
  return std::shared_ptr<Runtime>(new Runtime(std::make_shared<RuntimeCore>(std::move(options))));
}

Runtime::~Runtime() {
  const bool own_thread = on_worker_thread();
  for (std::thread& t : core_->close()) {
    if (own_thread)
      t.detach();  // the threads hold the core; the last one to end releases it
    else
      t.join();
  }
}

boost::system::result<asio::any_io_executor, std::string> Runtime::executor() {
  return core_->start_workers();
}

asio::any_io_executor Runtime::blocking_pool() const {
  return asio::any_io_executor(RuntimeCore::PoolExecutor(core_.get()));
}

bool Runtime::on_worker_thread() const { return current_core == core_.get(); }

unsigned Runtime::worker_threads_started() const {
  std::lock_guard lock(core_->mutex_);
  return core_->workers_started_;
}

unsigned Runtime::blocking_threads_alive() const {
  std::lock_guard lock(core_->mutex_);
  return core_->pool_threads_;
}

}  // namespace velmora::control_plane
