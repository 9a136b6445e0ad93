// The session soak: many requests from many concurrent waiters while the fake worker cuts the
// connection at random points; every request must get exactly its own reply, once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora::protocol::testing {

struct SoakResult {
  std::size_t replies = 0;        // requests answered with their own reply
  std::size_t failures = 0;       // requests that failed or got another request's reply
  std::size_t duplicate_ids = 0;  // request ids seen twice
  std::size_t cuts = 0;           // connections the worker cut
  std::string cut_points;         // how many at each kind of point
  std::size_t connections = 0;
  bool applied_once = false;         // the worker applied every sequence number once, in order
  std::size_t transport_faults = 0;  // log lines of broken transport invariants
  std::size_t read_here = 0;         // replies a waiter read from the socket itself
  double seconds = 0;
  std::string problem;  // the first thing that went wrong
};

/// How the waiters wait: woken by the session's read task, or reading the socket themselves whenever the
/// session lets them (`TypedReply::wait_here`), as an event loop's coroutine does; `held`: woken, and the
/// requests sent in one pass over the waiters leave together when the pass ends (their signals held
/// back), as those of one turn of an event loop do.
enum class SoakWait { woken, here, held };

SoakResult run_soak(std::size_t requests, std::size_t concurrency, std::size_t cuts, std::uint64_t seed,
                    SoakWait wait = SoakWait::woken);

}  // namespace velmora::protocol::testing
