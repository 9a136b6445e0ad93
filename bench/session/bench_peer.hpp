// A minimal worker peer for benchmarks: accepts sessions on 127.0.0.1, sends the protocol text and a
// session id, and answers every request at once with a reply and an acknowledgement, written together:
// an empty IntArray, or the reply scripted for the request's kind. It keeps the last body received of
// each kind, so that a raw client can send the very same bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velmora::bench {

using Bytes = std::vector<std::uint8_t>;

/// The kind of a request body: its variant index, and for the front requests (index 16) the group
/// and the inner index too ("16.0.6" is a chat request); "5" is a spawn.
std::string request_key(const Bytes& body);

/// What the peer answers to one kind of request: the compact forms of worker results (an Ok response
/// or an error text). A plain request gets the first; a streaming one gets them all as items, then
/// the end of the stream.
struct ScriptedReply {
  std::vector<Bytes> results;
};

class BenchPeer {
 public:
  /// `on_thread` runs first on the peer's thread (a benchmark that counts its heap leaves the peer's out).
  explicit BenchPeer(std::string protocol_text, std::map<std::string, ScriptedReply> replies = {},
                     std::function<void()> on_thread = {});
  ~BenchPeer();
  int port() const;
  /// The last body received of each kind.
  std::map<std::string, Bytes> last_bodies() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The raw Boost.Beast client that benchmarks compare with (`session_raw_client`), in a process of its
/// own, with a session open on the peer at `port`.
class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  /// Keeps `body` in the client under `key`.
  void keep(const std::string& key, const Bytes& body);
  /// Nanoseconds per round, over `rounds` rounds that each send the bodies of `keys` in turn, one
  /// request at a time.
  struct Latency {
    double median = 0, p99 = 0, mean = 0;
  };
  Latency round_trips(long rounds, const std::vector<std::string>& keys);
  /// Requests per second over `total` requests, `in_flight` of them outstanding at all times.
  double throughput(long total, long in_flight, const std::string& key);

 private:
  std::string ask(const std::string& command);
  int pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
};

}  // namespace velmora::bench
