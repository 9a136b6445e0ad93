// The blocking work of the operations that run as tasks (the configuration queries and the heartbeat), in
// lanes over the task runtime's blocking pool. Each HTTP attempt holds a pool thread for as long as the
// request takes, up to the total time-out; an operation whose awaiting coroutine was cancelled still runs
// to its end. Without lanes, abandoned queries against a slow platform could hold every thread, and the
// heartbeat and every later query would wait behind them:
// - the heartbeat lane: its work starts at once, whatever else runs;
// - the query lane: at most `kLiveJobs` jobs of awaited queries run at once, later ones wait their turn;
// - the abandoned lane: a query whose awaiter has gone leaves the query lane with the jobs it runs, and
//   new jobs of abandoned queries start only while fewer than `kAbandonedJobs` of theirs run.
#pragma once

#include "platform_api_client/runtime.hpp"
#include "runtime/core.hpp"

#include <boost/asio/execution_context.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace velmora::control_plane {

class BlockingLanes : public std::enable_shared_from_this<BlockingLanes> {
 public:
  /// The most jobs of awaited queries that run at once.
  static constexpr unsigned kLiveJobs = 64;
  /// The most jobs of abandoned queries that are started while others of theirs run.
  static constexpr unsigned kAbandonedJobs = 16;

  /// One operation's place in the lanes.
  struct Operation {
    bool heartbeat = false;
    bool abandoned = false;
    unsigned running = 0;  // its jobs under way
  };

  /// Over the blocking pool of `core`, which must allow every job that the lanes start.
  explicit BlockingLanes(std::shared_ptr<runtime::Core> core) : core_(std::move(core)) {}

  /// A new query of the query lane, or a heartbeat of the heartbeat lane.
  static std::shared_ptr<Operation> query() { return std::make_shared<Operation>(); }
  static std::shared_ptr<Operation> heartbeat() {
    auto op = std::make_shared<Operation>();
    op->heartbeat = true;
    return op;
  }

  /// The pool that `op`'s blocking work goes to.
  platform::BlockingPool pool(std::shared_ptr<Operation> op);

  /// `op`'s awaiter has gone: its jobs leave the query lane for the abandoned one.
  void abandon(Operation& op);

  /// Runs `job` of `op` when its lane allows.
  void submit(const std::shared_ptr<Operation>& op, runtime::BlockingJob job);

  /// The jobs running now in the query and abandoned lanes.
  std::pair<unsigned, unsigned> running() const;

 private:
  using Entry = std::pair<std::shared_ptr<Operation>, runtime::BlockingJob>;

  /// Counts `op`'s new job as running in its lane.
  void count_start(Operation& op);
  /// Takes the queued jobs that their lanes now allow (under the lock).
  void take_startable(std::vector<Entry>& out);
  void start(std::vector<Entry> jobs);
  void finished(Operation& op);

  std::shared_ptr<runtime::Core> core_;
  boost::asio::execution_context context_;  // what the lanes' executors name as their context
  mutable std::mutex mutex_;
  unsigned live_running_ = 0;
  unsigned abandoned_running_ = 0;
  std::deque<Entry> live_queue_;
  std::deque<Entry> abandoned_queue_;
};

}  // namespace velmora::control_plane
