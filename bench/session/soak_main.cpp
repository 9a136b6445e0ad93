// The full session soak: 10,000 requests from 100 concurrent waiters while the fake worker cuts the
// connection 20 times at random points. Prints the reliability figures.
//   session_soak [requests [cuts [seed [waiters [here]]]]]  (one waiter: every request finds the session
//   quiet; `here`: waiters read the socket themselves whenever the session lets them; `held`: the requests
//   of one pass over the waiters are written together at its end)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "session_testing/soak.hpp"

int main(int argc, char** argv) {
  std::size_t requests = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
  std::size_t cuts = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20;
  std::uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  std::size_t waiters = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 100;
  using velmora::protocol::testing::SoakWait;
  const std::string mode = argc > 5 ? argv[5] : "";
  const SoakWait wait = mode == "here" ? SoakWait::here : mode == "held" ? SoakWait::held : SoakWait::woken;
  auto r = velmora::protocol::testing::run_soak(requests, waiters, cuts, seed, wait);
  std::printf(
      "requests %zu: answered with their own reply %zu, failed %zu, duplicate ids %zu; connections %zu, cuts "
      "%zu; "
      "each sequence number applied once: %s; transport faults logged %zu; read by a waiter itself %zu; %.1f s\n",
      requests, r.replies, r.failures, r.duplicate_ids, r.connections, r.cuts, r.applied_once ? "yes" : "no",
      r.transport_faults, r.read_here, r.seconds);
  std::printf("cut points: %s\n", r.cut_points.c_str());
  if (!r.problem.empty()) std::printf("first problem: %s\n", r.problem.c_str());
  bool ok = r.problem.empty() && r.replies == requests && r.applied_once && r.duplicate_ids == 0;
  return ok ? 0 : 1;
}
