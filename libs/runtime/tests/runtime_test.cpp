// The runtime: named threads started at once or on first use, the blocking pool (growing while busy, idle
// threads ending, usable as an executor), blocking on tasks, teardown from any thread, and a forked child
// that inherits a runtime without its threads.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "runtime/asio.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"

namespace velmora::runtime {
namespace {

using namespace std::chrono_literals;

// The thread name "velmora-client" is 14 characters, so it fits the 15-character thread-name limit
// and reads back unchanged.
std::shared_ptr<Runtime> start_runtime() { return Runtime::start({.thread_name = "velmora-client"}); }

/// A runtime whose worker threads start with its first task, as the control plane's.
std::shared_ptr<Runtime> lazy_runtime(std::string name, unsigned workers, unsigned pool) {
  return Runtime::start({.thread_name = std::move(name),
                         .worker_threads = workers,
                         .blocking_threads = pool,
                         .lazy_workers = true,
                         .handlers_may_block = true});
}

// Lets the test thread wait on a wake with a timeout through a future. std::promise accepts one
// value, so each instance serves only one wake.
struct PromiseWaker : WakeTarget {
  std::promise<void> p;
  void wake() noexcept override { p.set_value(); }
};

// The 16-byte buffer matches the Linux thread-name limit of 15 characters plus the terminator, so
// a longer name reads back cut to its first 15 characters.
std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(Runtime, RunsCoroutinesOnNamedThreadsAndBlocksOnThem) {
  auto rt = start_runtime();
  auto core = rt->core();
  // block_on keeps the calling thread waiting until the coroutine finishes on a runtime thread,
  // then returns the coroutine's value.
  auto name = block_on(*core, []() -> asio::awaitable<std::string> { co_return thread_name(); }());
  EXPECT_EQ(name, "velmora-client");
  // The test thread blocked in block_on above is still not counted as a runtime thread.
  EXPECT_FALSE(rt->on_runtime_thread());
}

TEST(Runtime, ACoroutineParksUntilAChannelDelivers) {
  auto rt = start_runtime();
  auto core = rt->core();
  auto [tx, rx] = channel<int>();
  auto [done_tx, done_rx] = oneshot<int>();
  auto receive = [](std::shared_ptr<Core> core, Receiver<int> rx) -> asio::awaitable<int> {
    auto wake = AsyncWake::make(core);
    int sum = 0;
    for (;;) {
      // The closure encodes three outcomes. The outer nullopt means no item yet, so the coroutine
      // stays parked. An empty inner optional means the channel is closed and drained. A filled
      // inner optional carries the next item.
      auto item = co_await await_poll(wake, [&](const Waker& w) -> std::optional<std::optional<int>> {
        std::optional<int> out;
        switch (rx.poll_recv(w, out)) {
          case PollState::ready:
            return std::optional<int>(out);
          case PollState::closed:
            return std::optional<int>();
          default:
            return std::nullopt;
        }
      });
      // Only the closed-channel case reaches here, so the coroutine hands back the sum of
      // everything it received.
      if (!item) co_return sum;
      sum += *item;
    }
  };
  // The coroutine's return value is delivered through done_tx, which the test polls below.
  spawn_into(core->executor(), receive(core, std::move(rx)), std::move(done_tx));
  // send returns false when the item is accepted. It returns true once the receiver is gone, as
  // the teardown test checks.
  for (int i = 1; i <= 100; ++i) ASSERT_FALSE(tx.send(i));
  // Dropping the last sender closes the channel, which is the only way the receive loop ends.
  tx.reset();
  auto waker = std::make_shared<PromiseWaker>();
  auto ready = waker->p.get_future();
  std::optional<int> sum;
  // If the result is not there yet, the waker is registered. The test then waits up to 10 s for it
  // to fire and polls once more, now expecting ready.
  if (done_rx.poll(waker, sum) == PollState::pending) {
    ASSERT_EQ(ready.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(done_rx.poll(waker, sum), PollState::ready);
  }
  // The sum 1 + 2 + … + 100 is 100 × 101 / 2 = 5050.
  EXPECT_EQ(*sum, 5050);
}

TEST(Runtime, GoingAwayReleasesParkedCoroutinesAndClosesTheirSlots) {
  auto rt = start_runtime();
  auto [tx, rx] = channel<int>();
  auto [done_tx, done_rx] = oneshot<int>();
  // The shared int is moved into the coroutine frame. watched expires only when that frame is
  // destroyed.
  auto flag = std::make_shared<int>(0);
  std::weak_ptr<int> watched = flag;
  auto forever = [](std::shared_ptr<Core> core, Receiver<int> rx,
                    std::shared_ptr<int> held) -> asio::awaitable<int> {
    auto wake = AsyncWake::make(core);
    // Nothing is ever sent, so the closure keeps returning nullopt and the coroutine stays parked
    // until the runtime goes.
    co_return co_await await_poll(wake, [&](const Waker& w) -> std::optional<int> {
      std::optional<int> out;
      return rx.poll_recv(w, out) == PollState::ready ? out : std::nullopt;
    });
  };
  spawn_into(rt->core()->executor(), forever(rt->core(), std::move(rx), std::move(flag)), std::move(done_tx));
  // Gives the coroutine time to start and park on the receiver before the runtime is released.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // This drops the last runtime reference, so the parked coroutine's frame is destroyed without
  // being resumed.
  rt.reset();
  EXPECT_TRUE(watched.expired());  // the coroutine frame went with the runtime
  struct Nop : WakeTarget {
    void wake() noexcept override {}
  };
  std::optional<int> out;
  // The coroutine never produced a value, so its result slot reports closed rather than pending.
  EXPECT_EQ(done_rx.poll(std::make_shared<Nop>(), out), PollState::closed);
  EXPECT_TRUE(tx.send(1));  // the receiver went too
}

TEST(Runtime, TheLastReferenceDroppedOnItsOwnThreadDoesNotJoinIt) {
  auto rt = start_runtime();
  auto core = rt->core();
  std::promise<bool> on_own;
  auto done = on_own.get_future();
  // The task takes the only runtime reference, so rt.reset() inside it runs the release on the
  // runtime's own thread.
  asio::post(core->io(), [rt = std::move(rt), &on_own]() mutable {
    bool own = rt->on_runtime_thread();
    rt.reset();  // must return instead of joining this very thread
    on_own.set_value(own);
  });
  // If the release tried to join its own thread, the task would never reach set_value and this
  // wait would time out.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

TEST(Runtime, AForkedChildLeavesTheParentsRuntimeAlone) {
  auto rt = start_runtime();
  EXPECT_FALSE(rt->inherited());
  // The child holds a copy of the runtime object but only the thread that called fork.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The runtime's threads are not in the child: its release must neither join nor stop them.
    const bool inherited = rt->inherited();
    // The child exits with 0 only when it saw the runtime as inherited. If the release hangs
    // instead, the parent's deadline below kills the child.
    rt.reset();
    ::_exit(inherited ? 0 : 2);
  }
  // status stays -1 for as long as the child has not been reaped.
  int status = -1;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // waitpid with WNOHANG returns 0 while the child runs, so this polls every 1 ms for up to 10 s.
  while (::waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  // A status still at -1 means the deadline passed. The child is killed and reaped so none is left
  // behind, and the expectation below then fails.
  if (status == -1) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  // The parent's runtime must still run work after the child released its copy.
  auto core = rt->core();
  EXPECT_EQ(block_on(*core, []() -> asio::awaitable<int> { co_return 42; }()), 42);
}

TEST(Runtime, BlockingJobsResumeTheCoroutine) {
  auto rt = start_runtime();
  auto value = block_on(*rt->core(), [](Runtime& rt) -> asio::awaitable<std::string> {
    // The job runs on a blocking-pool thread, which carries the runtime's name, so the coroutine
    // resumes with "velmora-client/blocking".
    std::string name = co_await run_blocking(rt, [] { return thread_name() + "/blocking"; });
    co_return name;
  }(*rt));
  EXPECT_EQ(value, "velmora-client/blocking");
}

/// Blocks the jobs that wait on it until opened.
class Gate {
 public:
  // Each caller counts itself as waiting and notifies, so wait_for_waiting sees the new count,
  // then blocks until the gate opens. waiting_ is never decreased.
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  // Returns false if fewer than n jobs have reached wait within 10 s.
  bool wait_for_waiting(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }
  // Opening is permanent: later calls to wait return at once.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(Runtime, WorkerThreadsStartOnFirstUseUnderTheirName) {
  auto runtime = lazy_runtime("controle-plane-client", 2, 4);
  // A lazy runtime starts no thread of either kind until it is used.
  EXPECT_EQ(runtime->worker_threads_started(), 0u);
  EXPECT_EQ(runtime->blocking_threads_alive(), 0u);
  // The first call to task_executor starts the worker threads.
  auto executor = task_executor(*runtime);
  ASSERT_TRUE(executor);
  EXPECT_EQ(runtime->worker_threads_started(), 2u);
  // A second call reuses the running workers, so the count stays at 2.
  ASSERT_TRUE(task_executor(*runtime));
  EXPECT_EQ(runtime->worker_threads_started(), 2u);

  std::promise<std::pair<std::string, bool>> seen;
  asio::post(*executor, [&] { seen.set_value({thread_name(), runtime->on_runtime_thread()}); });
  // "controle-plane-client" has 21 characters, and the thread name keeps only the first 15, giving
  // "controle-plane-".
  EXPECT_EQ(seen.get_future().get(), std::make_pair(std::string("controle-plane-"), true));
  EXPECT_FALSE(runtime->on_runtime_thread());
}

TEST(Runtime, BlockingPoolGrowsWhileBusyUpToItsBound) {
  auto runtime = lazy_runtime("pool-test", 2, 3);
  auto pool = runtime->core()->blocking_executor();
  Gate gate;
  std::mutex mutex;
  std::set<std::string> names;
  std::atomic<int> done{0};
  // Each of the five jobs records its thread name and then blocks at the gate, so every job in
  // progress holds a pool thread.
  for (int i = 0; i < 5; ++i) {
    asio::post(pool, [&] {
      {
        std::lock_guard lock(mutex);
        names.insert(thread_name());
      }
      gate.wait();
      ++done;
    });
  }
  ASSERT_TRUE(gate.wait_for_waiting(3));
  // Three jobs block at the gate, and the bound of 3 keeps the fourth and fifth queued.
  EXPECT_EQ(runtime->blocking_threads_alive(), 3u);  // the other two jobs wait for a free thread
  EXPECT_EQ(runtime->worker_threads_started(), 0u);  // blocking work needs no worker thread
  gate.open();
  while (done < 5) std::this_thread::sleep_for(1ms);
  // The set collapses duplicates, so this checks that every pool thread used carried exactly the
  // runtime's name.
  EXPECT_EQ(names, std::set<std::string>{"pool-test"});
}

TEST(Runtime, ReleasedByItsOwnTaskWithoutJoiningItself) {
  auto runtime = lazy_runtime("own-release", 2, 2);
  auto executor = task_executor(*runtime);
  ASSERT_TRUE(executor);
  auto core = runtime->core();  // the io_context outlives the post below (not the runtime)
  std::promise<void> released;
  // The task holds the last share: the runtime goes on its own worker thread.
  asio::post(*executor, [runtime = std::move(runtime), &released]() mutable {
    // This drops the last reference on a worker thread, so the release must not join that thread.
    runtime.reset();
    released.set_value();
  });
  EXPECT_EQ(released.get_future().wait_for(10s), std::future_status::ready);
}

TEST(Runtime, ReleaseDropsWorkNotYetRun) {
  auto runtime = lazy_runtime("drop-test", 1, 1);
  auto executor = task_executor(*runtime);
  ASSERT_TRUE(executor);
  Gate gate;
  auto ran = std::make_shared<std::atomic<bool>>(false);
  // The only worker is held inside this task, so the next task stays queued.
  asio::post(*executor, [&] { gate.wait(); });
  asio::post(*executor, [ran] { *ran = true; });
  // This makes sure the worker is inside the first task before the release starts.
  ASSERT_TRUE(gate.wait_for_waiting(1));
  // The release below starts while the worker is still blocked. This thread opens the gate 50 ms
  // later so the worker can finish the first task.
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    gate.open();
  });
  runtime.reset();  // stops the io_context: the second task never runs
  opener.join();
  // The queued task was discarded when the io_context stopped, so the flag never flips.
  EXPECT_FALSE(*ran);
}

TEST(Runtime, IdlePoolThreadsEndAndNewJobsStartOthers) {
  auto runtime = Runtime::start({.thread_name = "idle-test", .blocking_keep_alive = 20ms});
  for (int round = 0; round < 2; ++round) {
    std::promise<std::string> ran;
    // Each round's job finishes quickly, after which the pool thread idles for the 20 ms
    // keep-alive and ends.
    runtime->spawn_blocking([&] { ran.set_value(thread_name()); });
    EXPECT_EQ(ran.get_future().get(), "idle-test");
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Waits up to 10 s for the idle pool thread to end. The second round shows that a new job
    // starts a fresh thread after the count reached 0.
    while (runtime->blocking_threads_alive() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(runtime->blocking_threads_alive(), 0u);
  }
}

TEST(Runtime, ABlockingJobFinishingAfterTheRuntimeWentHandsItsResultToNobody) {
  auto runtime = lazy_runtime("late-job", 1, 1);
  auto executor = task_executor(*runtime);
  ASSERT_TRUE(executor);
  Gate gate;
  // The int moves from the job into the posted handler. watched expires only when that handler is
  // destroyed, whether it ran or not.
  auto result = std::make_shared<int>(0);
  std::weak_ptr<int> watched = result;
  std::atomic<bool> delivered{false};
  // As an operation's blocking work does: it holds work on the io_context and posts its result there.
  asio::post(
      runtime->core()->blocking_executor(),
      [&gate, &delivered, home = asio::make_work_guard(*executor), result = std::move(result)]() mutable {
        // The job stays here until after the runtime has been released below.
        gate.wait();
        // The result is posted to the io_context through the work guard's executor. That
        // io_context was stopped by the release, so the handler is queued but never run.
        asio::post(home.get_executor(), [&delivered, result = std::move(result)] { delivered = true; });
      });
  ASSERT_TRUE(gate.wait_for_waiting(1));
  runtime.reset();  // workers joined while the job still runs
  // The job resumes only after the release and then posts its result to the stopped io_context.
  gate.open();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!watched.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(watched.expired());  // the result was released with the io_context's queue, never run
  // The handler was destroyed unrun, so the flag stays false.
  EXPECT_FALSE(delivered);
}

}  // namespace
}  // namespace velmora::runtime
