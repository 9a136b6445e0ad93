// The heartbeats running in this process. A heartbeat outlives the client object that started it: the
// completion of its job, by any client, stops it, and process exit, which may find one in the middle of a
// request, ends them first.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include <functional>
#include <memory>

#include "codec/values.hpp"

namespace velmora::control_plane {

/// How one heartbeat task is reached from outside its client: the job it beats for, what stops it (at its
/// next wait), the strand it runs on and the signal that cancels it at once (emitted on that strand).
struct HeartbeatExit {
  HeartbeatExit(codec::Uuid job, std::function<void()> stop,
                boost::asio::strand<boost::asio::any_io_executor> strand)
      : job(job), stop(std::move(stop)), strand(std::move(strand)) {}
  codec::Uuid job;
  std::function<void()> stop;
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::cancellation_signal signal;
};

/// A heartbeat's entry among the running ones; the task keeps it for as long as it runs and drops it as
/// the very last thing it releases.
class HeartbeatRegistration {
 public:
  HeartbeatRegistration() = default;
  HeartbeatRegistration(HeartbeatRegistration&& other) noexcept : exit_(std::move(other.exit_)) {}
  HeartbeatRegistration& operator=(HeartbeatRegistration&&) = delete;
  ~HeartbeatRegistration();

 private:
  friend HeartbeatRegistration register_heartbeat(std::shared_ptr<HeartbeatExit> exit);

/// Stops every running heartbeat of `job` (its job has completed).
void stop_heartbeats_of(const codec::Uuid& job);
  explicit HeartbeatRegistration(std::shared_ptr<HeartbeatExit> exit) : exit_(std::move(exit)) {}
  std::shared_ptr<HeartbeatExit> exit_;
};

/// Adds a heartbeat to the running ones. When the process exits (the exit handlers of the C library, after
/// the interpreter has finalized), every running heartbeat is cancelled, its request under way stopped,
/// and its end awaited for a few seconds: no heartbeat is then left inside the HTTP stack while the
/// process's libraries (OpenSSL among them) tear down. A forked child leaves its parent's heartbeats alone.
HeartbeatRegistration register_heartbeat(std::shared_ptr<HeartbeatExit> exit);

/// Stops every running heartbeat of `job` (its job has completed).
void stop_heartbeats_of(const codec::Uuid& job);

}  // namespace velmora::control_plane
