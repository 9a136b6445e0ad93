/*
 * Drives each primitive by hand with a waker that only counts its wake calls, checking the poll
 * outcome (pending, ready or closed) and the wake count after each step. Channels, one-shot slots,
 * the deadline wait `block_until`, `Notify` and the cancellation token are covered. One waker is
 * often reused across steps, so its counts add up.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "runtime/blocking.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/signal.hpp"

namespace velmora::runtime {
namespace {

// The count is atomic so that a wake from another thread can be counted too.
struct CountingWaker : WakeTarget {
  std::atomic<int> wakes{0};
  void wake() noexcept override { ++wakes; }
};

TEST(Channel, DeliversInOrderAndWakesAParkedReceiver) {
  auto [tx, rx] = channel<std::string>();
  auto waker = std::make_shared<CountingWaker>();
  std::optional<std::string> out;
  EXPECT_EQ(rx.poll_recv(waker, out), PollState::pending);
  // An empty result means the value was taken; only a refused value comes back.
  EXPECT_FALSE(tx.send("a"));
  EXPECT_FALSE(tx.send("b"));
  EXPECT_EQ(waker->wakes, 1);  // the second send found nobody registered
  EXPECT_EQ(rx.poll_recv(waker, out), PollState::ready);
  EXPECT_EQ(*out, "a");
  std::vector<std::string> batch;
  // The bound of 16 is above what is queued, so the drain takes just the remaining "b".
  EXPECT_EQ(rx.poll_drain(waker, batch, 16), PollState::ready);
  EXPECT_EQ(batch, std::vector<std::string>{"b"});
}

TEST(Channel, EndsWhenTheLastSenderGoes) {
  auto [tx, rx] = channel<int>();
  auto waker = std::make_shared<CountingWaker>();
  std::optional<int> out;
  {
    // The copy keeps the channel open after `tx.reset`, so the second poll is pending rather than
    // closed.
    Sender<int> copy = tx;
    EXPECT_FALSE(copy.send(7));
    tx.reset();
    EXPECT_EQ(rx.poll_recv(waker, out), PollState::ready);
    EXPECT_EQ(rx.poll_recv(waker, out), PollState::pending);
  }
  // The one wake comes from the copy leaving at the end of the scope: it was the last sender, and
  // the waker was registered by the pending poll just before.
  EXPECT_EQ(waker->wakes, 1);
  // Closed only once the queue is empty and every sender has gone.
  EXPECT_EQ(rx.poll_recv(waker, out), PollState::closed);
}

TEST(Channel, PollReadyLooksWithoutTaking) {
  auto [tx, rx] = channel<int>();
  auto waker = std::make_shared<CountingWaker>();
  EXPECT_EQ(rx.poll_ready(waker), PollState::pending);
  EXPECT_FALSE(tx.send(1));
  EXPECT_EQ(waker->wakes, 1);  // registered by the look
  EXPECT_EQ(rx.poll_ready(waker), PollState::ready);
  // The value is still queued after `poll_ready`: the look took nothing.
  EXPECT_EQ(rx.size(), 1u);
  std::vector<int> batch;
  EXPECT_EQ(rx.poll_drain(waker, batch, 16), PollState::ready);
  EXPECT_EQ(batch, std::vector<int>{1});
  tx.reset();
  EXPECT_EQ(rx.poll_ready(waker), PollState::closed);
}

TEST(Channel, ASendToAGoneReceiverGivesTheValueBack) {
  auto [tx, rx] = channel<std::string>();
  EXPECT_FALSE(tx.send("queued"));
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  // The receiver is closed, so the value is refused and handed back.
  auto back = tx.send("late");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "late");
}

TEST(OneShot, DeliversOnceOrClosesWhenTheSenderGoes) {
  auto waker = std::make_shared<CountingWaker>();
  {
    auto [tx, rx] = oneshot<int>();
    std::optional<int> out;
    EXPECT_EQ(rx.poll(waker, out), PollState::pending);
    EXPECT_FALSE(tx.send(5));
    EXPECT_EQ(waker->wakes, 1);
    EXPECT_EQ(rx.poll(waker, out), PollState::ready);
    EXPECT_EQ(*out, 5);
  }
  {
    auto [tx, rx] = oneshot<int>();
    std::optional<int> out;
    EXPECT_EQ(rx.poll(waker, out), PollState::pending);
    tx.reset();
    // The count is 2 because the same waker served the first block; resetting the sender woke it.
    EXPECT_EQ(waker->wakes, 2);
    EXPECT_EQ(rx.poll(waker, out), PollState::closed);
  }
  {
    auto [tx, rx] = oneshot<int>();
    rx.reset();
    EXPECT_TRUE(tx.is_closed());
    // After the receiver's reset the value comes straight back from `send`.
    EXPECT_EQ(tx.send(9), std::optional<int>(9));
  }
}

TEST(BlockUntil, GivesTheValueOrNothingAtTheDeadline) {
  using namespace std::chrono_literals;
  // Turns the slot's poll into the shape `block_until` takes: nothing while pending, else the
  // slot's optional, which is empty when the slot closed.
  auto poll_slot = [](SlotReceiver<int>& rx) {
    return [&rx](const Waker& waker) -> std::optional<std::optional<int>> {
      std::optional<int> out;
      if (rx.poll(waker, out) == PollState::pending) return std::nullopt;
      return out;
    };
  };
  {
    auto [tx, rx] = oneshot<int>();
    // The sleep makes `block_until` really wait and be woken from this thread.
    std::thread sender([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(20ms);
      (void)tx.send(3);
    });
    auto got = block_until(poll_slot(rx), std::chrono::steady_clock::now() + 10s);
    sender.join();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, 3);
  }
  {
    auto [tx, rx] = oneshot<int>();
    const auto started = std::chrono::steady_clock::now();
    // `tx` stays alive to the end of the block, so the slot never settles and the deadline gives
    // an empty result.
    EXPECT_FALSE(block_until(poll_slot(rx), started + 100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
  }
}

TEST(Notify, KeepsOnePermitForTheNextWait) {
  Notify notify;
  auto waker = std::make_shared<CountingWaker>();
  notify.notify_one();
  notify.notify_one();
  EXPECT_EQ(notify.poll(waker), PollState::ready);
  EXPECT_EQ(notify.poll(waker), PollState::pending);  // two notifications made one permit
  notify.notify_one();
  // One wake, since the pending poll just before had registered this waker.
  EXPECT_EQ(waker->wakes, 1);
  EXPECT_EQ(notify.poll(waker), PollState::ready);
  // A party that stops waiting forgets its own registration only: a later waiter stays.
  auto later = std::make_shared<CountingWaker>();
  EXPECT_EQ(notify.poll(waker), PollState::pending);
  EXPECT_EQ(notify.poll(later), PollState::pending);
  // `later` replaced `waker` as the one waiter, so this call leaves `later` registered; only
  // `later` is then woken.
  notify.unregister(waker.get());
  notify.notify_one();
  EXPECT_EQ(later->wakes, 1);
  EXPECT_EQ(waker->wakes, 1);
}

TEST(CancellationToken, WakesEveryWaiterOnceAndStaysCancelled) {
  CancellationToken token;
  CancellationToken copy = token;
  auto a = std::make_shared<CountingWaker>();
  auto b = std::make_shared<CountingWaker>();
  EXPECT_EQ(token.poll(a), PollState::pending);
  // Registering the same waker twice keeps it once, so it is woken just once below.
  EXPECT_EQ(token.poll(a), PollState::pending);
  EXPECT_EQ(copy.poll(b), PollState::pending);
  {
    // Dropping the guard cancels through the copy, which shares the token's latch.
    CancelOnDrop guard(copy);
  }
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(a->wakes, 1);
  EXPECT_EQ(b->wakes, 1);
  EXPECT_EQ(token.poll(a), PollState::ready);
}

}  // namespace
}  // namespace velmora::runtime
