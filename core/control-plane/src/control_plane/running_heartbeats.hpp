// The heartbeats running in this process. A heartbeat outlives the client object that started it, so the
// process's exit may find one in the middle of a request; process exit ends them first.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include <memory>

namespace velmora::control_plane {

/// How process exit reaches one heartbeat task: the strand the task runs on and the signal that cancels
/// it (emitted on that strand).
struct HeartbeatExit {
  explicit HeartbeatExit(boost::asio::strand<boost::asio::any_io_executor> strand)
      : strand(std::move(strand)) {}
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
  explicit HeartbeatRegistration(std::shared_ptr<HeartbeatExit> exit) : exit_(std::move(exit)) {}
  std::shared_ptr<HeartbeatExit> exit_;
};

/// Adds a heartbeat to the running ones. When the process exits (the exit handlers of the C library, after
/// the interpreter has finalized), every running heartbeat is cancelled, its request under way stopped,
/// and its end awaited for a few seconds: no heartbeat is then left inside the HTTP stack while the
/// process's libraries (OpenSSL among them) tear down. A forked child leaves its parent's heartbeats alone.
HeartbeatRegistration register_heartbeat(std::shared_ptr<HeartbeatExit> exit);

}  // namespace velmora::control_plane
