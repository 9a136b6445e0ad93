// The fake platform (tests/peers/fake_platform.py) run as a child process for the client tests, and a
// small runtime to drive the client's operations.
#pragma once

#include "codec/json_value.hpp"
#include "http_client/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform::testing {

/// One fake platform process; it stops when this object goes (or when the test process ends).
class FakePlatform {
 public:
  FakePlatform();
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  int port() const { return port_; }
  int other_port() const { return other_port_; }
  /// "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "") const;
  std::string other_url(std::string_view path = "") const;
  /// The base URL a client is built with: the endpoint's "/api/".
  std::string api_base() const { return url("/api/"); }

  /// Queues replies (a JSON array text) for a route key, as the fake's script takes them.
  void script(std::string_view key, std::string_view replies_json);
  /// The requests received since the last reset, oldest first; with a key, only those of that key.
  std::vector<codec::JsonValue> requests(std::string_view key = "") const;
  void configure(std::string_view settings_json);
  void reset();

 private:
  void stop();
  codec::JsonValue control(std::string method, std::string_view path, std::string body) const;

  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  int other_port_ = 0;
  http_client::HttpClient control_;
};

/// The process-wide fake, started on first use and cleared for each caller.
FakePlatform& fake_platform();

/// A member of a recorded request, as text ("" when absent).
std::string text_of(const codec::JsonValue& request, std::string_view member);
/// A header of a recorded request (lower-case name), or nothing.
std::optional<std::string> header_of(const codec::JsonValue& request, std::string_view name);

/// Runs an operation to completion on an io_context driven by the calling thread (so that events logged
/// by the operation reach the calling thread's subscriber); blocking work goes to `pool`.
template <class T>
T run(boost::asio::awaitable<T> operation) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(operation), boost::asio::use_future);
  io.run();
  return done.get();
}

}  // namespace velmora::platform::testing
