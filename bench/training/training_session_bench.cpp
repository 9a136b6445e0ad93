// One training request of a 128k-token thread on a real session, from the worker's serialisation in the
// caller's hands to the loss request answered: the request built from the serialisation, encoded, framed
// and written by the session's write task, against the benchmark peer. Time against a raw Boost.Beast
// client sending the same body; the heap's peak over the whole road beyond what was live when the
// serialisation arrived (the thread itself and the caller's lists), against the body's size.
//
//   training_session_bench [ROUNDS]
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <vector>

#include "bench_peer.hpp"
#include "codec/compact.hpp"
#include "runtime/blocking.hpp"
#include "training/training_requests.hpp"
#include "worker_client/client.hpp"

// ---- heap accounting: every allocation of the process but the peer's ----------------------

namespace {
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};
thread_local bool t_uncounted = false;

// Each block carries the amount it added to the count, so that a block freed on another thread than
// the one that made it is accounted right.
constexpr std::size_t kHeader = 16;

void* counted(std::size_t size) {
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (!block) throw std::bad_alloc();
  const std::int64_t amount = t_uncounted ? 0 : static_cast<std::int64_t>(size);
  std::memcpy(block, &amount, sizeof amount);
  if (amount) {
    const std::int64_t live = g_live.fetch_add(amount) + amount;
    std::int64_t peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
  }
  return block + kHeader;
}

void uncounted(void* p) noexcept {
  if (!p) return;
  auto* block = static_cast<unsigned char*>(p) - kHeader;
  std::int64_t amount = 0;
  std::memcpy(&amount, block, sizeof amount);
  g_live.fetch_sub(amount);
  std::free(block);
}
}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;
using bench::Bytes;

constexpr std::size_t kTokens = 128 * 1024;

/// Waits for a reply the way a coroutine body does, parked on a waker between polls.
template <class Expected>
typename protocol::TypedReply<Expected>::Outcome await_reply(protocol::TypedReply<Expected>& reply) {
  auto waker = std::make_shared<runtime::ThreadWaker>();
  runtime::Waker w = waker;
  for (;;) {
    if (auto r = reply.poll(w)) return std::move(*r);
    waker->sleep();
  }
}

/// A prompt of `n / 2` unweighted tokens and a completion of `n / 2` weighted ones; ids spread over a
/// 150k vocabulary, as a real tokenizer's are.
protocol::SerializedThread serialisation(std::size_t n) {
  protocol::SerializedThread s;
  std::uint32_t id = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    id = (id * 1103515245u + 12345u) % 150000u;
    s.tokens.push_back(id);
    s.weights.push_back(i < n / 2 ? 0.0f : 1.0f);
  }
  s.fragment_ranges = {{{0, static_cast<std::uint32_t>(n)}}};
  return s;
}

/// The peer's answer to a serialise request: `s` as a worker result.
Bytes serialisation_reply(protocol::SerializedThread s) {
  protocol::ResponseResult result{
      protocol::Case<"Ok", protocol::Response>{protocol::reply::SerializedThread{std::move(s)}}};
  return codec::to_compact(result).value();
}

enum class Kind { language_modelling, ppo, ranking };
constexpr const char* kNames[] = {"language modelling", "PPO", "ranking 2 x 64k"};

TrainingLoss loss_of(Kind kind) {
  const std::vector<float> half(kTokens / 2, -0.5f);
  switch (kind) {
    case Kind::language_modelling:
      return LanguageModellingLoss{};
    case Kind::ppo:
      return PpoLoss{{}, half, std::vector<float>(kTokens / 2, 0.25f), 0.2f};
    case Kind::ranking:
      break;
  }
  return RankingLoss{};
}

struct Round {
  double ns = 0;                // serialisation in hand to loss request answered
  std::int64_t peak_extra = 0;  // heap peak over that road beyond what was live at its start
};

/// One call of a loss method as its body runs it: the serialisations asked for and awaited, then the
/// measured road.
Round one_call(const protocol::KestrionClient& client, const InferenceModelState& model, Kind kind) {
  TrainingLoss loss = loss_of(kind);
  std::vector<protocol::SerializedThread> serialised;
  for (auto& call : serialise_calls(model, loss)) {
    protocol::TypedReply<protocol::reply::SerializedThread> reply(client, std::move(call.request));
    auto thread = await_reply(reply);
    if (!thread) std::abort();
    serialised.push_back(std::move(*thread));
  }
  Round round;
  const std::int64_t before = g_live.load();
  g_peak.store(before);
  const auto start = Clock::now();
  {
    auto request = loss_request(model, std::move(loss), std::move(serialised));
    if (!request) std::abort();
    protocol::TypedReply<protocol::reply::Result> reply(client, train_call(std::move(*request)).request);
    auto answer = await_reply(reply);
    if (!answer) std::abort();
  }
  round.ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  round.peak_extra = g_peak.load() - before;
  return round;
}

template <class T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  std::ifstream f(VELMORA_GOLDEN_DIR "/protocol_text.json");
  std::stringstream text;
  text << f.rdbuf();
  // Both serialise requests (string and tokenized threads) get a 128k-token thread; ranking's two
  // threads get 64k tokens each; loss requests get a plain success.
  const Bytes full = serialisation_reply(serialisation(kTokens));
  const Bytes half = serialisation_reply(serialisation(kTokens / 2));
  std::map<std::string, bench::ScriptedReply> replies = {
      {"16.0.4", {{full}}}, {"16.0.5", {{full}}}, {"11", {{Bytes{0, 5, 0}}}}};
  bench::BenchPeer peer(text.str(), replies, [] { t_uncounted = true; });
  bench::BenchPeer pair_peer(text.str(), {{"16.0.4", {{half}}}, {"11", {{Bytes{0, 5, 0}}}}},
                             [] { t_uncounted = true; });

  auto rt = runtime::Runtime::start({.thread_name = "velmora-client", .worker_threads = 3});
  auto connect = [&](int port) {
    protocol::ConnectParams params;
    params.addr = "ws://127.0.0.1:" + std::to_string(port);
    params.num_gpus = 1;
    auto slot = protocol::start_connect(*rt, params);
    auto waker = std::make_shared<runtime::ThreadWaker>();
    std::optional<protocol::ConnectResult> connected;
    while (slot.poll(waker, connected) == runtime::PollState::pending) waker->sleep();
    if (!connected || !*connected) {
      std::fprintf(stderr, "connect failed\n");
      std::exit(1);
    }
    return std::move(connected->value());
  };
  protocol::KestrionClient client = connect(peer.port());
  protocol::KestrionClient pair_client = connect(pair_peer.port());
  // The raw clients compare with the same requests on connections of their own, from their own processes.
  bench::RawClient raw_client(peer.port()), pair_raw_client(pair_peer.port());
  auto handle = new_model_handle("bench-model", new_model_builder("org/model", nullptr, 131072, 2048));
  const InferenceModelState model =
      spawned_model_state(handle->settings.inf_info.create_params, false, handle);

  std::printf("%-20s %9s %9s %12s %7s %10s %9s %9s %10s\n", "loss", "body kB", "ours us", "raw Beast us",
              "ratio", "memcpy us", "peak kB", "peak/body", "first call");
  for (Kind kind : {Kind::language_modelling, Kind::ppo, Kind::ranking}) {
    const bool pair = kind == Kind::ranking;
    const protocol::KestrionClient& on = pair ? pair_client : client;
    bench::BenchPeer& at = pair ? pair_peer : peer;
    bench::RawClient& raw_at = pair ? pair_raw_client : raw_client;
    // The first call on a session also grows what the session keeps for later ones.
    const Round first = one_call(on, model, kind);
    const Bytes body = at.last_bodies().at("11");
    raw_at.keep("loss", body);
    std::vector<double> ours, raw;
    std::vector<std::int64_t> peaks;
    for (int i = 0; i < rounds; ++i) {
      Round round = one_call(on, model, kind);
      ours.push_back(round.ns);
      peaks.push_back(round.peak_extra);
      raw.push_back(raw_at.round_trips(20, {"loss"}).mean);
    }
    std::vector<std::uint8_t> copy(body.size());
    const auto copy_start = Clock::now();
    for (int i = 0; i < 100; ++i) {
      std::memcpy(copy.data(), body.data(), body.size());
      asm volatile("" : : "r"(copy.data()) : "memory");
    }
    const double copy_ns = std::chrono::duration<double, std::nano>(Clock::now() - copy_start).count() / 100;
    const double a = median(ours), b = median(raw);
    const double peak = static_cast<double>(median(peaks));
    const double size = static_cast<double>(body.size());
    std::printf("%-20s %9.1f %9.1f %12.1f %6.2fx %10.1f %9.1f %8.2fx %9.2fx\n",
                kNames[static_cast<int>(kind)], size / 1000, a / 1000, b / 1000, a / b, copy_ns / 1000,
                peak / 1000, peak / size, static_cast<double>(first.peak_extra) / size);
  }
  protocol::block_on_client_close(*rt, client);
  protocol::block_on_client_close(*rt, pair_client);
  return 0;
}
