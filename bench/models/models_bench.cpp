// A 1,000-turn conversation into the body of the chat request that `generate` sends (the request built
// from the thread and the model's state, then its compact binary form), with memcpy of the body's size
// as the ceiling.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "models/model_requests.hpp"
#include "models/model_results.hpp"

namespace {

using namespace velmora;

protocol::StringThread conversation(std::size_t turns) {
  protocol::StringThread thread;
  const std::string text(120, 'x');  // a sentence or two per turn
  for (std::size_t i = 0; i < turns; ++i)
    thread.turns.emplace_back(i % 2 ? protocol::assistant_turn(text) : protocol::user_turn(text),
                              protocol::per_token_weight(i % 2 ? 1.0f : 0.0f));
  return thread;
}

InferenceModelState chat_model() {
  auto handle = new_model_handle("bench-model", new_model_builder("org/model", nullptr, 131072, 2048));
  return spawned_model_state(handle->settings.inf_info.create_params, false, handle);
}

void BM_ChatRequestBody(benchmark::State& state) {
  const protocol::StringThread thread = conversation(static_cast<std::size_t>(state.range(0)));
  const InferenceModelState model = chat_model();
  std::vector<std::uint8_t> body;
  for (auto _ : state) {
    body.clear();
    auto call = chat_request(model, thread);
    auto written = protocol::write_request_binary(call.request, body);
    benchmark::DoNotOptimize(written);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ChatRequestBody)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_ChatRequestOnly(benchmark::State& state) {
  const protocol::StringThread thread = conversation(static_cast<std::size_t>(state.range(0)));
  const InferenceModelState model = chat_model();
  for (auto _ : state) {
    auto call = chat_request(model, thread);
    benchmark::DoNotOptimize(call);
  }
}
BENCHMARK(BM_ChatRequestOnly)->Arg(1000)->Unit(benchmark::kMicrosecond);

// What else one `generate` of the conversation costs on the native side: the copy of the thread the
// call takes, the request's structural text (made only when an unexpected reply names it), and the
// answered thread made from the reply.
void BM_ThreadCopyAtTheCall(benchmark::State& state) {
  const protocol::StringThread thread = conversation(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    protocol::StringThread copy = thread;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_ThreadCopyAtTheCall)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_ChatRequestStructuralText(benchmark::State& state) {
  const InferenceModelState model = chat_model();
  auto call = chat_request(model, conversation(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    std::string text = protocol::request_debug_text(call.request);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ChatRequestStructuralText)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_GeneratedThread(benchmark::State& state) {
  const protocol::StringThread thread = conversation(static_cast<std::size_t>(state.range(0)));
  const InferenceModelState model = chat_model();
  protocol::GenerateResponse reply;
  reply.fragments.push_back(protocol::GenerateResponseFragment{protocol::Case<"Text", std::string>{"42"}});
  for (auto _ : state) {
    auto made = generated_thread(thread, reply, model.create_params, false);
    benchmark::DoNotOptimize(made);
  }
}
BENCHMARK(BM_GeneratedThread)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_MemcpyOfTheBody(benchmark::State& state) {
  const InferenceModelState model = chat_model();
  std::vector<std::uint8_t> body;
  auto written = protocol::write_request_binary(
      chat_request(model, conversation(static_cast<std::size_t>(state.range(0)))).request, body);
  benchmark::DoNotOptimize(written);
  std::vector<std::uint8_t> copy(body.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), body.data(), body.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_MemcpyOfTheBody)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
