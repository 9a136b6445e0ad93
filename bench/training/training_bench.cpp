// One training request of a 128k-token thread: from the worker's serialisation (and the caller's
// per-token lists) to the compact body the session sends. Time against memcpy of the body, and the
// heap's peak during the build beyond the inputs themselves, against the body's size.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "training/training_requests.hpp"
#include "transport/wire.hpp"

// ---- heap accounting: every allocation of the process, by usable size ------------------

namespace {
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void* counted(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  const std::int64_t live = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                            static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void uncounted(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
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

constexpr std::size_t kTokens = 128 * 1024;

InferenceModelState bench_model() {
  auto handle = new_model_handle("bench-model", new_model_builder("org/model", nullptr, 131072, 2048));
  return spawned_model_state(handle->settings.inf_info.create_params, false, handle);
}

/// A prompt of `n / 2` unweighted tokens and a completion of `n / 2` weighted ones (or, `alternating`,
/// every other token weighted: the most runs a mask can have); ids spread over a 150k vocabulary, as a
/// real tokenizer's are.
protocol::SerializedThread serialisation(std::size_t n, bool alternating = false) {
  protocol::SerializedThread s;
  std::uint32_t id = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    id = (id * 1103515245u + 12345u) % 150000u;
    s.tokens.push_back(id);
    s.weights.push_back((alternating ? i % 2 == 1 : i >= n / 2) ? 1.0f : 0.0f);
  }
  s.fragment_ranges = {{{0, static_cast<std::uint32_t>(n)}}};
  return s;
}

std::vector<float> per_weighted_token(std::size_t n, float value) { return std::vector<float>(n / 2, value); }

/// The loss whose request is built, with its serialisations.
struct Input {
  TrainingLoss loss;
  std::vector<protocol::SerializedThread> serialised;
};

enum class Kind { language_modelling, ppo, ranking, ppo_alternating };

Input input(Kind kind) {
  Input in;
  switch (kind) {
    case Kind::language_modelling:
      in.loss = LanguageModellingLoss{};
      in.serialised.push_back(serialisation(kTokens));
      break;
    case Kind::ppo:
      in.loss = PpoLoss{{}, per_weighted_token(kTokens, -0.5f), per_weighted_token(kTokens, 0.25f), 0.2f};
      in.serialised.push_back(serialisation(kTokens));
      break;
    case Kind::ranking:
      in.loss = RankingLoss{};
      in.serialised.push_back(serialisation(kTokens / 2));
      in.serialised.push_back(serialisation(kTokens / 2));
      break;
    case Kind::ppo_alternating:
      in.loss = PpoLoss{{}, per_weighted_token(kTokens, -0.5f), per_weighted_token(kTokens, 0.25f), 0.2f};
      in.serialised.push_back(serialisation(kTokens, true));
      break;
  }
  return in;
}

vurek::EncodedBody build(const InferenceModelState& model, Input in) {
  auto train = loss_request(model, std::move(in.loss), std::move(in.serialised));
  if (!train) std::abort();
  auto body =
      vurek::encode_request_body(protocol::Request{protocol::request::TrainRequest{std::move(*train)}},
                                 vurek::WireFormat::CompactBinary);
  if (!body) std::abort();
  return std::move(*body);
}

void BM_TrainingRequestBody(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  const InferenceModelState model = bench_model();
  std::size_t body_size = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Input in = input(kind);
    state.ResumeTiming();
    vurek::EncodedBody body = build(model, std::move(in));
    body_size = body.bytes.size();
    benchmark::DoNotOptimize(body.bytes.data());
  }
  // One more build measured for its heap: the peak beyond what the inputs hold.
  Input in = input(kind);
  const std::int64_t before = g_live.load();
  g_peak.store(before);
  auto train = loss_request(model, std::move(in.loss), std::move(in.serialised));
  state.counters["request_peak_extra"] = static_cast<double>(g_peak.load() - before);
  auto body =
      vurek::encode_request_body(protocol::Request{protocol::request::TrainRequest{std::move(*train)}},
                                 vurek::WireFormat::CompactBinary);
  const double extra = static_cast<double>(g_peak.load() - before);
  state.counters["body_bytes"] = static_cast<double>(body_size);
  state.counters["peak_extra_bytes"] = extra;
  state.counters["peak_over_body"] = extra / static_cast<double>(body_size);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body_size));
}
BENCHMARK(BM_TrainingRequestBody)
    ->ArgName("loss")
    ->Arg(static_cast<int>(Kind::language_modelling))
    ->Arg(static_cast<int>(Kind::ppo))
    ->Arg(static_cast<int>(Kind::ranking))
    ->Arg(static_cast<int>(Kind::ppo_alternating))
    ->Unit(benchmark::kMicrosecond);

/// The peer: copying a body of the same size once.
void BM_MemcpyOfTheBody(benchmark::State& state) {
  const std::vector<std::uint8_t> body = build(bench_model(), input(static_cast<Kind>(state.range(0)))).bytes;
  std::vector<std::uint8_t> copy(body.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), body.data(), body.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_MemcpyOfTheBody)->ArgName("loss")->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
