// Test support for sessions: the fake worker as a child process, captured log lines, and bounded
// waits on polled operations.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/json_value.hpp"
#include "runtime/wake.hpp"
#include "worker_client/client.hpp"

namespace velmora::protocol::testing {

/// tests/peers/fake_worker.py, started with a JSON configuration; stopped when destroyed (and by
/// itself when its standard input closes).
class FakeWorker {
 public:
  explicit FakeWorker(const std::string& config_json = "{}");
  ~FakeWorker();
  FakeWorker(const FakeWorker&) = delete;
  FakeWorker& operator=(const FakeWorker&) = delete;

  int port() const { return port_; }
  std::string address(const std::string& scheme = "ws") const;
  /// Sends one command and reads its answer (bounded).
  codec::JsonValue command(const std::string& json);
  codec::JsonValue state() { return command(R"({"cmd":"state"})"); }
  /// Waits (bounded by the worker) until it has seen the given numbers.
  codec::JsonValue wait(const std::string& conditions);

 private:
  std::string read_line(std::chrono::seconds limit);
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int port_ = 0;
  std::string pending_;
};

codec::JsonValue parse_json(const std::string& text);
const codec::JsonValue& at(const codec::JsonValue& v, std::string_view key);
const codec::JsonValue& at(const codec::JsonValue& v, std::size_t index);
std::uint64_t as_u64(const codec::JsonValue& v);
std::string as_text(const codec::JsonValue& v);

/// Every log line written while the process runs (the capture is installed once).
class LogCapture {
 public:
  static LogCapture& instance();
  std::vector<std::string> lines();
  void clear();
  /// Lines that contain `part`.
  std::vector<std::string> matching(std::string_view part);

 private:
  LogCapture();
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

/// A waker that a test thread can wait on.
class TestWaker : public runtime::WakeTarget {
 public:
  void wake() noexcept override;
  /// Waits until woken (or `limit`); clears the flag.
  bool wait(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
};

/// Polls `poll(waker)` until it gives a value; fails the test after `limit`.
template <class Poll>
auto poll_until(Poll poll, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto waker = std::make_shared<TestWaker>();
  runtime::Waker w = waker;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto r = poll(w);
    if (r) return r;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return r;
    waker->wait(left);
  }
}

/// Connects on `runtime` (bounded wait).
std::optional<ConnectResult> connect(runtime::Runtime& runtime, ConnectParams params,
                                     std::chrono::milliseconds limit = std::chrono::seconds(20));

/// Connect parameters with shortened protocol waits (heartbeat every second).
ConnectParams fast_params(const FakeWorker& worker, std::uint64_t gpus = 2);

/// The same for a session that sends nothing of its own for a minute: no ping brings the read task to the
/// socket or writes what waits in the writer, and a worker that stops reading keeps the connection.
ConnectParams without_heartbeat(const FakeWorker& worker);

/// A runtime as a session's own.
std::shared_ptr<runtime::Runtime> start_runtime();

/// An open session (its close bounded by 3 s); throws when the connect fails or does not finish, the log
/// written out in the latter case.
KestrionClient open(runtime::Runtime& rt, ConnectParams params);

/// A `Tokenize` request of the model "m".
Request tokenize(std::string text);

/// The reply of `reply`, waited for at most `limit`; throws when none comes.
template <class Expected>
typename TypedReply<Expected>::Outcome await_typed(TypedReply<Expected>& reply,
                                                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto r = poll_until([&](const runtime::Waker& w) { return reply.poll(w); }, limit);
  if (!r) throw std::runtime_error("no reply in time");
  return std::move(*r);
}

/// The tokens the worker answers a `Tokenize` of `text` with; throws on an error.
std::vector<std::uint32_t> tokens(KestrionClient& client, std::string text);

/// "Kind:seq" of each data message the worker received, in order.
std::vector<std::string> data_kinds(const codec::JsonValue& state);

}  // namespace velmora::protocol::testing
