// Handing blocking work's result back to the caller: the caller's io_context, which often lives on the
// caller's stack, must not run out of work while a pool thread is still inside the post that wakes it.
#include "platform_api_client/blocking.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::platform::testing {
namespace {

namespace asio = boost::asio;
namespace execution = asio::execution;
using namespace std::chrono_literals;

/// The caller's side: its io_context and what the executor below saw of the hand-overs made to it.
struct Caller {
  asio::io_context io{1};
  std::thread::id thread = std::this_thread::get_id();
  std::atomic<int> work{0};  // copies of the caller's executor that keep it running

  std::mutex mutex;
  std::condition_variable ran_cv;
  unsigned ran = 0;                    // hand-overs from other threads that ran to their end
  std::vector<int> work_left_by_post;  // `work`, once each of those had run, seen from its posting thread
};

/// The caller's executor, counting the copies that hold work. A post from another thread waits, still
/// inside `execute`, until what it posted has run on the caller's thread and been destroyed, then notes
/// whether anything still kept the caller running: if nothing did, the caller could have returned and
/// destroyed its io_context while the posting thread was still in it.
template <bool Tracked>
class CallerExecutor {
 public:
  explicit CallerExecutor(Caller* caller) noexcept : caller_(caller) { hold(); }
  CallerExecutor(const CallerExecutor& other) noexcept : caller_(other.caller_) { hold(); }
  CallerExecutor& operator=(const CallerExecutor&) = delete;
  ~CallerExecutor() {
    if (Tracked) caller_->work.fetch_sub(1);
  }

  asio::execution_context& query(execution::context_t) const noexcept { return caller_->io; }
  static constexpr execution::blocking_t::never_t query(execution::blocking_t) noexcept { return {}; }
  CallerExecutor require(execution::blocking_t::never_t) const noexcept { return *this; }
  CallerExecutor<true> require(execution::outstanding_work_t::tracked_t) const noexcept {
    return CallerExecutor<true>(caller_);
  }
  CallerExecutor<false> require(execution::outstanding_work_t::untracked_t) const noexcept {
    return CallerExecutor<false>(caller_);
  }

  template <class F>
  void execute(F&& f) const {
    auto io = asio::require(caller_->io.get_executor(), execution::blocking.never);
    if (std::this_thread::get_id() == caller_->thread) {
      io.execute(std::forward<F>(f));
      return;
    }
    Caller* caller = caller_;
    std::unique_lock lock(caller->mutex);
    const unsigned before = caller->ran;
    lock.unlock();
    io.execute([caller, f = std::forward<F>(f)]() mutable {
      {
        auto run = std::move(f);
        run();
      }
      std::lock_guard lock(caller->mutex);
      ++caller->ran;
      caller->ran_cv.notify_all();
    });
    lock.lock();
    if (caller->ran_cv.wait_for(lock, 30s, [&] { return caller->ran > before; }))
      caller->work_left_by_post.push_back(caller->work.load());
  }

  friend bool operator==(const CallerExecutor& a, const CallerExecutor& b) noexcept {
    return a.caller_ == b.caller_;
  }
  friend bool operator!=(const CallerExecutor& a, const CallerExecutor& b) noexcept { return !(a == b); }

 private:
  template <bool>
  friend class CallerExecutor;

  void hold() noexcept {
    if (Tracked) {
      caller_->work.fetch_add(1);
      caller_->io.get_executor().on_work_started();
    }
  }
  // The io_context's own count goes with the counted copy, after `work` has dropped.
  struct Release {
    Caller* caller;
    ~Release() {
      if (Tracked) caller->io.get_executor().on_work_finished();
    }
  };

  Caller* caller_;
  Release release_{caller_};
};

static_assert(execution::is_executor<CallerExecutor<false>>::value);

TEST(BlockingHandOver, TheCallerKeepsWorkUntilThePoolThreadHasLeftItsPost) {
  asio::thread_pool pool(1);
  Caller caller;
  std::string result;
  asio::co_spawn(
      asio::any_io_executor(CallerExecutor<false>(&caller)),
      run_blocking<std::string>(pool.get_executor(), [](const CancelFlag&) { return std::string("done"); }),
      [&](std::exception_ptr e, std::string value) {
        if (!e) result = std::move(value);
      });
  caller.io.run();
  pool.join();

  EXPECT_EQ(result, "done");
  // The result was handed over from the pool's thread and ended the task on the caller's thread; the
  // pool's thread, still inside its post, must then be the one holder left of the caller's work.
  EXPECT_EQ(caller.work_left_by_post, (std::vector<int>{1}));
}

}  // namespace
}  // namespace velmora::platform::testing
