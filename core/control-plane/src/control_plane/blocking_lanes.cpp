// The lanes' accounting and their executor.
#include "control_plane/blocking_lanes.hpp"

#include <boost/asio/execution.hpp>

#include <algorithm>

namespace velmora::control_plane {
namespace {

namespace asio = boost::asio;

/// One operation's pool as an Asio executor: `execute` hands the job to the lanes and never runs it on the
/// calling thread.
class LaneExecutor {
 public:
  // The raw context pointer is the lanes' own `context_`, and `lanes_` keeps those lanes alive, so
  // the pointer stays valid for as long as any copy of this executor exists.
  LaneExecutor(std::shared_ptr<BlockingLanes> lanes, std::shared_ptr<BlockingLanes::Operation> op,
               asio::execution_context* context) noexcept
      : lanes_(std::move(lanes)), op_(std::move(op)), context_(context) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept { return *context_; }
  // `execute` only queues the job or hands it to a pool thread, so the executor reports that it
  // never blocks.
  static constexpr asio::execution::blocking_t::never_t query(asio::execution::blocking_t) noexcept {
    return {};
  }
  LaneExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <class F>
  void execute(F&& f) const {
    // The callable is wrapped as a `BlockingJob` and goes through `submit`, so its lane decides
    // whether it starts now or waits.
    lanes_->submit(op_, runtime::BlockingJob(std::forward<F>(f)));
  }

  // Equality looks only at the operation: two executors for the same operation send their work to
  // the same place.
  friend bool operator==(const LaneExecutor& a, const LaneExecutor& b) noexcept { return a.op_ == b.op_; }
  friend bool operator!=(const LaneExecutor& a, const LaneExecutor& b) noexcept { return a.op_ != b.op_; }

 private:
  std::shared_ptr<BlockingLanes> lanes_;
  std::shared_ptr<BlockingLanes::Operation> op_;
  asio::execution_context* context_;
};

static_assert(asio::execution::is_executor<LaneExecutor>::value);

}  // namespace

platform::BlockingPool BlockingLanes::pool(std::shared_ptr<Operation> op) {
  // `shared_from_this` requires the lanes to be owned by a `shared_ptr`.
  return asio::any_io_executor(LaneExecutor(shared_from_this(), std::move(op), &context_));
}

// A heartbeat job is counted in its own `running` but in neither lane, so it never takes room from
// queries.
void BlockingLanes::count_start(Operation& op) {
  ++op.running;
  if (op.heartbeat) return;
  ++(op.abandoned ? abandoned_running_ : live_running_);
}

// Each queue is drained in arrival order while its lane has room. For example, with 62 live jobs
// running and 5 queued, 2 start.
void BlockingLanes::take_startable(std::vector<Entry>& out) {
  while (!live_queue_.empty() && live_running_ < kLiveJobs) {
    count_start(*live_queue_.front().first);
    out.push_back(std::move(live_queue_.front()));
    live_queue_.pop_front();
  }
  while (!abandoned_queue_.empty() && abandoned_running_ < kAbandonedJobs) {
    count_start(*abandoned_queue_.front().first);
    out.push_back(std::move(abandoned_queue_.front()));
    abandoned_queue_.pop_front();
  }
}

void BlockingLanes::submit(const std::shared_ptr<Operation>& op, runtime::BlockingJob job) {
  std::vector<Entry> ready;
  {
    std::lock_guard lock(mutex_);
    // A heartbeat always has room.
    const bool room = op->heartbeat || (op->abandoned ? abandoned_running_ < kAbandonedJobs
                                                      : live_running_ < kLiveJobs);
    if (room) {
      count_start(*op);
      ready.emplace_back(op, std::move(job));
    } else {
      (op->abandoned ? abandoned_queue_ : live_queue_).emplace_back(op, std::move(job));
    }
  }
  // Jobs are spawned only after the lock is released, so `spawn_blocking` is never called while
  // holding `mutex_`.
  start(std::move(ready));
}

void BlockingLanes::abandon(Operation& op) {
  std::vector<Entry> ready;
  {
    std::lock_guard lock(mutex_);
    // A second call is ignored, and so is a call for a heartbeat.
    if (op.heartbeat || op.abandoned) return;
    op.abandoned = true;
    // What it runs now no longer takes room from awaited queries.
    live_running_ -= op.running;
    abandoned_running_ += op.running;
    // The operation's queued jobs move to the abandoned queue, and the other jobs keep their
    // order.
    std::vector<Entry> kept;
    for (auto& entry : live_queue_) {
      if (entry.first.get() == &op) {
        abandoned_queue_.push_back(std::move(entry));
      } else {
        kept.push_back(std::move(entry));
      }
    }
    live_queue_.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
    // The room freed in the live lane lets queued live jobs start.
    take_startable(ready);
  }
  start(std::move(ready));
}

void BlockingLanes::finished(Operation& op) {
  std::vector<Entry> ready;
  {
    std::lock_guard lock(mutex_);
    --op.running;
    // The count is taken off whichever lane the operation is in now, which matches `abandon`
    // having moved its earlier starts.
    if (!op.heartbeat) --(op.abandoned ? abandoned_running_ : live_running_);
    take_startable(ready);
  }
  start(std::move(ready));
}

void BlockingLanes::start(std::vector<Entry> jobs) {
  for (auto& [op, job] : jobs) {
    // The captured `shared_from_this` keeps the lanes alive until every job they started has been
    // counted as finished.
    core_->spawn_blocking([lanes = shared_from_this(), op = std::move(op), job = std::move(job)]() mutable {
      {
        runtime::BlockingJob done = std::move(job);
        done();
      }  // the job goes before its end is counted: what it holds may start more work
      lanes->finished(*op);
    });
  }
}

std::pair<unsigned, unsigned> BlockingLanes::running() const {
  std::lock_guard lock(mutex_);
  return {live_running_, abandoned_running_};
}

}  // namespace velmora::control_plane
