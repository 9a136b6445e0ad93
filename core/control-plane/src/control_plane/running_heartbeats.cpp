// Ending the running heartbeats at process exit.
#include "control_plane/running_heartbeats.hpp"

#include <boost/asio/post.hpp>

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace velmora::control_plane {
namespace {

namespace asio = boost::asio;

// How long process exit waits for running heartbeats to end once cancelled: a request under way notices
// its cancellation within about a second.
constexpr auto kExitGrace = std::chrono::seconds(5);

class RunningHeartbeats {
 public:
  static RunningHeartbeats& instance() {
    static auto* const running = new RunningHeartbeats();  // never destroyed: exit handlers use it
    return *running;
  }

  void add(std::shared_ptr<HeartbeatExit> exit) {
    std::lock_guard lock(mutex_);
    running_.push_back(std::move(exit));
  }

  void stop_all_of(const codec::Uuid& job) {
    std::lock_guard lock(mutex_);
    for (const auto& exit : running_) {
      if (exit->job == job) exit->stop();
    }
  }

  void remove(const HeartbeatExit* exit) {
    {
      std::lock_guard lock(mutex_);
      std::erase_if(running_, [&](const auto& e) { return e.get() == exit; });
    }
    ended_.notify_all();
  }

 private:
  RunningHeartbeats() : pid_(::getpid()) {
    // OpenSSL tears its state down in an exit handler of its own, registered when it is first set up.
    // Setting it up before registering this handler makes this one run first (exit handlers run in the
    // reverse order of their registration).
    OPENSSL_init_crypto(0, nullptr);
    std::atexit([] { instance().end_all(); });
  }

  void end_all() {
    std::unique_lock lock(mutex_);
    if (::getpid() != pid_) return;  // a forked child: these tasks are its parent's
    for (const auto& exit : running_) {
      asio::post(exit->strand, [exit] { exit->signal.emit(asio::cancellation_type::terminal); });
    }
    ended_.wait_for(lock, kExitGrace, [this] { return running_.empty(); });
  }

  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<std::shared_ptr<HeartbeatExit>> running_;
  const pid_t pid_;
};

}  // namespace

HeartbeatRegistration::~HeartbeatRegistration() {
  if (exit_) RunningHeartbeats::instance().remove(exit_.get());
}

HeartbeatRegistration register_heartbeat(std::shared_ptr<HeartbeatExit> exit) {
  RunningHeartbeats::instance().add(exit);
  return HeartbeatRegistration(std::move(exit));
}

void stop_heartbeats_of(const codec::Uuid& job) { RunningHeartbeats::instance().stop_all_of(job); }

}  // namespace velmora::control_plane
