// A minimal worker peer for benchmarks: accepts sessions on 127.0.0.1, sends the protocol text and a
// session id, and answers every request at once with an empty IntArray and an acknowledgement.
#pragma once

#include <memory>
#include <string>

namespace velmora::bench {

class BenchPeer {
 public:
  explicit BenchPeer(std::string protocol_text);
  ~BenchPeer();
  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::bench
