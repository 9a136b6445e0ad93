#include <gtest/gtest.h>
#include <pthread.h>

#include <future>

#include "runtime/asio.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"

namespace velmora::runtime {
namespace {

std::shared_ptr<Runtime> start_runtime() { return Runtime::start({.thread_name = "velmora-client"}); }

struct PromiseWaker : WakeTarget {
  std::promise<void> p;
  void wake() noexcept override { p.set_value(); }
};

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(Runtime, RunsCoroutinesOnNamedThreadsAndBlocksOnThem) {
  auto rt = start_runtime();
  auto core = rt->core();
  auto name = block_on(*core, []() -> asio::awaitable<std::string> { co_return thread_name(); }());
  EXPECT_EQ(name, "velmora-client");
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
      if (!item) co_return sum;
      sum += *item;
    }
  };
  spawn_into(core->executor(), receive(core, std::move(rx)), std::move(done_tx));
  for (int i = 1; i <= 100; ++i) ASSERT_FALSE(tx.send(i));
  tx.reset();
  auto waker = std::make_shared<PromiseWaker>();
  auto ready = waker->p.get_future();
  std::optional<int> sum;
  if (done_rx.poll(waker, sum) == PollState::pending) {
    ASSERT_EQ(ready.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(done_rx.poll(waker, sum), PollState::ready);
  }
  EXPECT_EQ(*sum, 5050);
}

TEST(Runtime, GoingAwayReleasesParkedCoroutinesAndClosesTheirSlots) {
  auto rt = start_runtime();
  auto [tx, rx] = channel<int>();
  auto [done_tx, done_rx] = oneshot<int>();
  auto flag = std::make_shared<int>(0);
  std::weak_ptr<int> watched = flag;
  auto forever = [](std::shared_ptr<Core> core, Receiver<int> rx,
                    std::shared_ptr<int> held) -> asio::awaitable<int> {
    auto wake = AsyncWake::make(core);
    co_return co_await await_poll(wake, [&](const Waker& w) -> std::optional<int> {
      std::optional<int> out;
      return rx.poll_recv(w, out) == PollState::ready ? out : std::nullopt;
    });
  };
  spawn_into(rt->core()->executor(), forever(rt->core(), std::move(rx), std::move(flag)), std::move(done_tx));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  rt.reset();
  EXPECT_TRUE(watched.expired());  // the coroutine frame went with the runtime
  struct Nop : WakeTarget {
    void wake() noexcept override {}
  };
  std::optional<int> out;
  EXPECT_EQ(done_rx.poll(std::make_shared<Nop>(), out), PollState::closed);
  EXPECT_TRUE(tx.send(1));  // the receiver went too
}

TEST(Runtime, TheLastReferenceDroppedOnItsOwnThreadDoesNotJoinIt) {
  auto rt = start_runtime();
  auto core = rt->core();
  std::promise<bool> on_own;
  auto done = on_own.get_future();
  asio::post(core->io(), [rt = std::move(rt), &on_own]() mutable {
    bool own = rt->on_runtime_thread();
    rt.reset();  // must return instead of joining this very thread
    on_own.set_value(own);
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

TEST(Runtime, BlockingJobsResumeTheCoroutine) {
  auto rt = start_runtime();
  auto value = block_on(*rt->core(), [](Runtime& rt) -> asio::awaitable<std::string> {
    std::string name = co_await run_blocking(rt, [] { return thread_name() + "/blocking"; });
    co_return name;
  }(*rt));
  EXPECT_EQ(value, "velmora-client/blocking");
}

}  // namespace
}  // namespace velmora::runtime
