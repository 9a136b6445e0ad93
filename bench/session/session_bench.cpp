// Worker session benchmarks against the minimal peer: the round trip of one awaited small request
// compared with a raw Boost.Beast client doing the same exchange, and the throughput of many
// requests in flight at once.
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

protocol::Request small_request() {
  return protocol::Request{protocol::model_request(protocol::FrontRequestWithTag{
      protocol::Case<"Tokenize", protocol::TokenizeRequest>{protocol::TokenizeRequest{"m", "hi"}}})};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

/// Nanoseconds per awaited request through the worker client.
double velmora_round_trip(protocol::KestrionClient& client, int n) {
  auto waker = std::make_shared<runtime::ThreadWaker>();
  runtime::Waker w = waker;
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    protocol::TypedReply<protocol::reply::IntArray> reply(client, small_request());
    for (;;) {
      auto r = reply.poll(w);
      if (r) break;
      waker->sleep();
    }
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
}

/// Requests per second with `in_flight` requests outstanding at all times.
double throughput(protocol::KestrionClient& client, int total, int in_flight) {
  auto waker = std::make_shared<runtime::ThreadWaker>();
  runtime::Waker w = waker;
  using Reply = protocol::TypedReply<protocol::reply::IntArray>;
  std::vector<std::unique_ptr<Reply>> pending;
  int sent = 0, done = 0;
  auto start = Clock::now();
  while (sent < total && static_cast<int>(pending.size()) < in_flight) {
    pending.push_back(std::make_unique<Reply>(client, small_request()));
    ++sent;
  }
  while (done < total) {
    bool progressed = false;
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
    if (!progressed) waker->sleep();
  }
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
  if (!connected || !*connected) {
    std::fprintf(stderr, "connect failed\n");
    return 1;
  }
  protocol::KestrionClient client = std::move(connected->value());

  if (part != "throughput") {
    const int n = 20000;
    velmora_round_trip(client, 2000);  // warm-up
    const std::vector<bench::Bytes> raw_body = {
        vurek::encode_request_body(small_request(), vurek::WireFormat::CompactBinary).value().bytes};
    bench::raw_round_trip(peer.port(), raw_body, 2000);
    std::vector<double> ours, raw;
    for (int round = 0; round < 5; ++round) {
      ours.push_back(velmora_round_trip(client, n));
      raw.push_back(bench::raw_round_trip(peer.port(), raw_body, n));
    }
    double a = median(ours), b = median(raw);
    std::printf("round trip: worker client %.1f us, raw Beast client %.1f us, ratio %.2fx\n", a / 1000,
                b / 1000, a / b);
  }
  if (part != "round-trip") {
    std::vector<double> rates;
    for (int round = 0; round < 3; ++round) rates.push_back(throughput(client, 200000, 1000));
    std::printf("throughput: %.0f requests/s with 1000 in flight\n", median(rates));
  }
  protocol::block_on_client_close(*rt, client);
  return 0;
}
