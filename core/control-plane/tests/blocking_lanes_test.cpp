// The lanes of the task runtime's blocking work: awaited queries bounded, heartbeats never waiting, and
// abandoned queries never keeping later ones waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "control_plane/blocking_lanes.hpp"
#include "runtime/runtime.hpp"

namespace velmora::control_plane {
namespace {

using namespace std::chrono_literals;
using Lanes = BlockingLanes;

/// Jobs that wait until released, counting how many started and ended.
struct Held {
  std::mutex mutex;
  std::condition_variable changed;
  unsigned started = 0;
  unsigned ended = 0;
  bool released = false;

  runtime::BlockingJob job() {
    return [this] {
      std::unique_lock lock(mutex);
      ++started;
      changed.notify_all();
      changed.wait(lock, [this] { return released; });
      ++ended;
      changed.notify_all();
    };
  }
  /// Waits (at most 10 s) until `count` jobs have started, then a little more to see that no other does.
  unsigned started_after(unsigned count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 10s, [&] { return started >= count; });
    lock.unlock();
    std::this_thread::sleep_for(100ms);
    lock.lock();
    return started;
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  bool all_ended(unsigned count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return ended == count; });
  }
};

/// Once every job has ended, nothing is counted as running (a job is counted out just after it ends).
void settle(const Lanes& lanes) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (lanes.running() != std::pair<unsigned, unsigned>{0, 0} &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(lanes.running(), (std::pair<unsigned, unsigned>{0, 0}));
}

TEST(BlockingLanes, AbandonedQueriesAndHeartbeatsNeverWaitBehindOthers) {
  auto runtime = runtime::Runtime::start({.thread_name = "lanes-test", .blocking_threads = 1024});
  auto lanes = std::make_shared<Lanes>(runtime->core());
  Held held;
  std::vector<std::shared_ptr<Lanes::Operation>> queries;
  for (int i = 0; i < Lanes::kLiveJobs + 6; ++i) {
    queries.push_back(Lanes::query());
    lanes->submit(queries.back(), held.job());
  }
  EXPECT_EQ(held.started_after(Lanes::kLiveJobs), Lanes::kLiveJobs);  // the last 6 wait their turn

  lanes->submit(Lanes::heartbeat(), held.job());
  EXPECT_EQ(held.started_after(Lanes::kLiveJobs + 1), Lanes::kLiveJobs + 1);

  // All abandoned: what they run leaves the query lane (the 6 waiting ones got their turn as the first ones
  // left it), and a later query starts at once.
  for (const auto& query : queries) lanes->abandon(*query);
  EXPECT_EQ(held.started_after(Lanes::kLiveJobs + 7), Lanes::kLiveJobs + 7);
  EXPECT_EQ(lanes->running(), (std::pair<unsigned, unsigned>{0, Lanes::kLiveJobs + 6}));
  lanes->submit(Lanes::query(), held.job());
  EXPECT_EQ(held.started_after(Lanes::kLiveJobs + 8), Lanes::kLiveJobs + 8);

  held.release();
  EXPECT_TRUE(held.all_ended(Lanes::kLiveJobs + 8));
  settle(*lanes);
}

TEST(BlockingLanes, AbandonedQueriesStartAFewJobsAtATime) {
  auto runtime = runtime::Runtime::start({.thread_name = "lanes-test", .blocking_threads = 1024});
  auto lanes = std::make_shared<Lanes>(runtime->core());
  Held held;
  auto abandoned = Lanes::query();
  lanes->abandon(*abandoned);
  for (int i = 0; i < 20; ++i) lanes->submit(abandoned, held.job());
  EXPECT_EQ(held.started_after(Lanes::kAbandonedJobs), Lanes::kAbandonedJobs);
  // Awaited queries are not held up by them.
  for (int i = 0; i < 3; ++i) lanes->submit(Lanes::query(), held.job());
  EXPECT_EQ(held.started_after(Lanes::kAbandonedJobs + 3), Lanes::kAbandonedJobs + 3);
  held.release();
  EXPECT_TRUE(held.all_ended(23));  // the 4 that waited ran too
  settle(*lanes);
}

}  // namespace
}  // namespace velmora::control_plane
