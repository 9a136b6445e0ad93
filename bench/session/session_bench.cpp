// Worker session benchmarks against the minimal peer: the round trip of one awaited small request and
// the throughput of many requests in flight at once, each compared with the raw Boost.Beast client
// process doing the same exchange in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "bench_peer.hpp"
#include "runtime/blocking.hpp"
#include "transport/wire.hpp"
#include "worker_client/client.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

// Both clients send this same Tokenize request for model "m" with text "hi"; the raw client gets
// it as the compact binary body kept at setup.
protocol::Request small_request() {
  return protocol::Request{protocol::model_request(protocol::FrontRequestWithTag{
      protocol::Case<"Tokenize", protocol::TokenizeRequest>{protocol::TokenizeRequest{"m", "hi"}}})};
}

// Takes its argument by value so sorting leaves the caller's vector alone; an even count picks the
// upper middle, so four values give index 2.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

/// Nanoseconds of each of `n` awaited requests through the worker client, sorted.
std::vector<double> velmora_round_trips(protocol::KestrionClient& client, int n) {
  // One waker serves every poll, and the thread sleeps on it between polls rather than spinning.
  auto waker = std::make_shared<runtime::ThreadWaker>();
  runtime::Waker w = waker;
  std::vector<double> ns;
  ns.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    // The clock starts before the reply object is built, so each sample covers the reply's
    // construction through to its answer.
    auto start = Clock::now();
    protocol::TypedReply<protocol::reply::IntArray> reply(client, small_request());
    for (;;) {
      auto r = reply.poll(w);
      if (r) break;
      waker->sleep();
    }
    ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
  }
  std::sort(ns.begin(), ns.end());
  return ns;
}

// The index is q times the size, clamped to the last element: with 20000 samples, 0.99 gives index
// 19800 and 0.5 gives 10000.
double at_fraction(const std::vector<double>& sorted, double q) {
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
}

double load() {
  double avg[1] = {0};
  // getloadavg gives the number of samples it filled; -1 is printed when the one-minute average is
  // not available.
  return getloadavg(avg, 1) == 1 ? avg[0] : -1;
}

/// Requests per second with `in_flight` requests outstanding at all times.
double throughput(protocol::KestrionClient& client, int total, int in_flight) {
  auto waker = std::make_shared<runtime::ThreadWaker>();
  runtime::Waker w = waker;
  using Reply = protocol::TypedReply<protocol::reply::IntArray>;
  std::vector<std::unique_ptr<Reply>> pending;
  int sent = 0, done = 0;
  auto start = Clock::now();
  // Fills the window up front, to in_flight requests or to all of total if that is smaller.
  while (sent < total && static_cast<int>(pending.size()) < in_flight) {
    pending.push_back(std::make_unique<Reply>(client, small_request()));
    ++sent;
  }
  while (done < total) {
    bool progressed = false;
    // A finished slot is either refilled and passed, or replaced by the last entry and checked
    // again at the same index, so no pending reply is skipped.
    for (std::size_t i = 0; i < pending.size();) {
      if (pending[i]->poll(w)) {
        ++done;
        progressed = true;
        if (sent < total) {
          pending[i] = std::make_unique<Reply>(client, small_request());
          ++sent;
          ++i;
        } else {
          pending[i] = std::move(pending.back());
          pending.pop_back();
        }
      } else {
        ++i;
      }
    }
    // The thread sleeps only after a whole pass finished nothing.
    if (!progressed) waker->sleep();
  }
  // For example, 200000 requests in 2 s give 100000 requests per second.
  return total / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::ifstream f(VELMORA_GOLDEN_DIR "/protocol_text.json");
  std::stringstream text;
  text << f.rdbuf();
  velmora::bench::BenchPeer peer(text.str());

  // session_bench [worker threads [round-trip|throughput]]: one part alone is what a profiler wants.
  unsigned threads = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 3;
  std::string part = argc > 2 ? argv[2] : "";
  auto rt = runtime::Runtime::start({.thread_name = "velmora-client", .worker_threads = threads});
  protocol::ConnectParams params;
  params.addr = "ws://127.0.0.1:" + std::to_string(peer.port());
  params.num_gpus = 1;
  auto slot = protocol::start_connect(*rt, params);
  auto waker = std::make_shared<runtime::ThreadWaker>();
  std::optional<protocol::ConnectResult> connected;
  while (slot.poll(waker, connected) == runtime::PollState::pending) waker->sleep();
  // An empty result and a result holding an error both end the run.
  if (!connected || !*connected) {
    std::fprintf(stderr, "connect failed\n");
    return 1;
  }
  protocol::KestrionClient client = std::move(connected->value());

  bench::RawClient raw(peer.port());
  // The raw client keeps the compact binary encoding of the same request, so both clients send
  // identical bytes.
  raw.keep("small", vurek::encode_request_body(small_request(), vurek::WireFormat::CompactBinary).value().bytes);
  if (part != "throughput") {
    const int n = 20000;
    // The first 2000 round trips on each client are untimed.
    velmora_round_trips(client, 2000);  // warm-up
    raw.round_trips(2000, {"small"});
    std::vector<double> ours_median, ours_p99, raw_median, raw_p99;
    // The rounds alternate between the two clients, so a change in machine load reaches both. Each
    // figure is the median over the five rounds.
    for (int round = 0; round < 5; ++round) {
      auto ours = velmora_round_trips(client, n);
      ours_median.push_back(at_fraction(ours, 0.5));
      ours_p99.push_back(at_fraction(ours, 0.99));
      auto theirs = raw.round_trips(n, {"small"});
      raw_median.push_back(theirs.median);
      raw_p99.push_back(theirs.p99);
    }
    // A ratio above 1 means the worker client is slower than the raw one.
    double a = median(ours_median), b = median(raw_median), c = median(ours_p99), d = median(raw_p99);
    std::printf(
        "round trip: worker client %.1f us (p99 %.1f), raw Beast client %.1f us (p99 %.1f), ratio %.2fx "
        "(p99 %.2fx); load %.2f\n",
        a / 1000, c / 1000, b / 1000, d / 1000, a / b, c / d, load());
  }
  if (part != "round-trip") {
    std::vector<double> rates, raw_rates;
    for (int round = 0; round < 3; ++round) {
      // Each client runs three rounds of 200000 requests with 1000 outstanding, and the median
      // rate of each is compared.
      rates.push_back(throughput(client, 200000, 1000));
      raw_rates.push_back(raw.throughput(200000, 1000, "small"));
    }
    std::printf("throughput with 1000 in flight: worker client %.0f requests/s, raw Beast client %.0f, "
                "ratio %.2fx; load %.2f\n",
                median(rates), median(raw_rates), median(rates) / median(raw_rates), load());
  }
  // The worker client's session is closed through the runtime before main returns.
  protocol::block_on_client_close(*rt, client);
  return 0;
}
