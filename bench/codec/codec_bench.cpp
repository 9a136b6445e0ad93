// Compact binary and JSON throughput on a training-request-like body (128k tokens, 128k weights)
// and a 50-turn chat-like request, with memcpy of the same size as the ceiling.
#include <benchmark/benchmark.h>

#include "codec/codec.hpp"

#include <cstring>
#include <random>

namespace bench {

using namespace velmora::codec;

using TurnWeightEnum = std::variant<Case<"LastToken">, Case<"PerToken">, Case<"Normalized">>;
// The Boost.Describe macro below exposes these members by name and in declared order, so its
// member list has to be kept in step with the struct whenever a field is added, removed or
// reordered.
struct TurnWeight {
  TurnWeightEnum flavor;
  float mult = 0;
};
BOOST_DESCRIBE_STRUCT(TurnWeight, (), (flavor, mult))

struct FunctionCall {
  std::string call_id, name, arguments;
};
BOOST_DESCRIBE_STRUCT(FunctionCall, (), (call_id, name, arguments))

using Fragment = std::variant<Case<"Text", std::string>, Case<"Reasoning", std::string>,
                              Case<"FunctionCall", FunctionCall>>;

struct Turn {
  std::string role;
  std::vector<Fragment> content;
};
BOOST_DESCRIBE_STRUCT(Turn, (), (role, content))

using LossArg = std::variant<Case<"Floats", std::vector<float>>, Case<"Ints", std::vector<std::uint32_t>>,
                             Case<"Float", float>, Case<"Int", std::int64_t>>;

/// Shaped like the loss request: tokens, per-token targets, arguments, cumulative lengths.
struct TrainRequest {
  std::string model_tag;
  std::vector<std::uint32_t> tokens;
  // make_train leaves this empty, so the training body carries only an empty sequence here.
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> image_patches;
  std::vector<float> loss_target;
  std::string loss_qualifier;
  // Left unset by make_train, so the optional is empty in the encoded body.
  std::optional<std::uint32_t> adapter_idx;
  // std::map keeps its keys sorted, so the order in which the entries are walked does not depend
  // on insertion order.
  std::map<std::string, LossArg> loss_args;
  // make_train fills this with 0, 65536 and 131072, the boundaries that split the 131072 tokens
  // into two sequences of 65536.
  std::vector<std::uint32_t> cum_lens;
};
BOOST_DESCRIBE_STRUCT(TrainRequest, (),
                      (model_tag, tokens, image_patches, loss_target, loss_qualifier, adapter_idx, loss_args,
                       cum_lens))

/// Shaped like the chat request: turns with weights and sampling parameters.
struct GenerateParameters {
  std::vector<std::string> stop_sequences;
  std::uint32_t max_num_tokens = 0;
  std::optional<std::uint32_t> min_num_tokens;
  float temperature = 0;
  float top_p = 0;
  std::optional<std::uint64_t> max_ttft_ms;
};
BOOST_DESCRIBE_STRUCT(GenerateParameters, (),
                      (stop_sequences, max_num_tokens, min_num_tokens, temperature, top_p, max_ttft_ms))

struct ChatRequest {
  std::string model_tag;
  std::vector<std::pair<Turn, TurnWeight>> turns;
  GenerateParameters params;
  // make_chat never sets it, so the optional stays empty.
  std::optional<Uuid> uuid;
};
BOOST_DESCRIBE_STRUCT(ChatRequest, (), (model_tag, turns, params, uuid))

TrainRequest make_train() {
  // A fixed seed makes every run build identical tokens and weights, so encoded sizes and
  // throughput numbers are comparable between runs.
  std::mt19937 rng(7);
  TrainRequest t;
  t.model_tag = "model-7b-train";
  // 128 * 1024 = 131072 entries each in tokens and loss_target.
  t.tokens.resize(128 * 1024);
  t.loss_target.resize(128 * 1024);
  // Each id lies in [0, 149999].
  for (auto& tok : t.tokens) tok = rng() % 150000;
  std::uniform_real_distribution<float> w(0.0f, 1.0f);
  for (auto& x : t.loss_target) x = w(rng);
  t.loss_qualifier = "ppo";
  t.loss_args["clip"] = Case<"Float", float>{0.2f};
  t.cum_lens = {0, 65536, 131072};
  return t;
}

// Each turn's text repeats `words`, which is 73 bytes, 8 + i % 5 times: turn 0 gets 8 copies (584
// bytes) and turn 4 gets 12 (876 bytes).
ChatRequest make_chat() {
  ChatRequest c;
  c.model_tag = "model-70b-inference";
  // The escaped quotes must be escaped again in JSON, and the non-ASCII bytes exercise the text
  // path beyond plain ASCII.
  std::string words = "The quick brown fox jumps over the lazy dog, \"quoted\" and unicode caf\xC3\xA9. ";
  for (int i = 0; i < 50; ++i) {
    Turn t;
    // Even turns are "user" and odd turns are "assistant".
    t.role = i % 2 ? "assistant" : "user";
    std::string text;
    for (int k = 0; k < 8 + i % 5; ++k) text += words;
    t.content.push_back(Case<"Text", std::string>{text});
    // True for turns 9, 19, 29, 39 and 49, so five of the 50 turns carry a second, function-call
    // fragment.
    if (i % 10 == 9)
      t.content.push_back(Case<"FunctionCall", FunctionCall>{{"call_1", "search", R"({"q":"fox"})"}});
    // The multiplier is 1.0 for assistant turns and 0.0 for user turns.
    c.turns.push_back({std::move(t), TurnWeight{Case<"PerToken">{}, i % 2 ? 1.0f : 0.0f}});
  }
  // Aggregate order follows GenerateParameters: one stop sequence, 512 max tokens, no minimum,
  // temperature 0.7, top_p 0.95, max_ttft_ms 30000.
  c.params = {{"</s>"}, 512, std::nullopt, 0.7f, 0.95f, 30000};
  return c;
}

template <class T>
void encode_compact(benchmark::State& state, const T& value) {
  // Declared outside the loop so that clear() keeps its capacity; after the first iteration
  // appends need no reallocation, and the loop measures encoding rather than buffer growth.
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    out.clear();
    (void)append_compact(value, out);
    benchmark::DoNotOptimize(out.data());
  }
  // After the loop, out holds the last iteration's encoding, which is the same size every time
  // because value is const, so iterations × size gives the total bytes produced.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
  state.counters["bytes"] = static_cast<double>(out.size());
}

template <class T>
void decode_compact(benchmark::State& state, const T& value) {
  // Encoding happens once, outside the timed loop, so only from_compact is measured.
  auto bytes = to_compact(value).value();
  for (auto _ : state) {
    auto r = from_compact<T>(bytes);
    benchmark::DoNotOptimize(r);
  }
  // Throughput is counted in encoded input bytes consumed, not in the size of the decoded object.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

template <class T>
void write_json_text(benchmark::State& state, const T& value) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    (void)append_json(value, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
  state.counters["bytes"] = static_cast<double>(out.size());
}

template <class T>
void read_json_text(benchmark::State& state, const T& value) {
  // The JSON text is produced once, before timing starts, so the loop measures parsing alone.
  std::string text = to_json(value).value();
  for (auto _ : state) {
    auto r = from_json<T>(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void memcpy_ceiling(benchmark::State& state) {
  // Both buffers have the size given by the Arg registered below.
  std::vector<char> src(static_cast<std::size_t>(state.range(0)), 'x'), dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    // ClobberMemory makes the copy count as a real write to memory, so it cannot be dropped as
    // dead.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}

const TrainRequest& train() {
  // A function-local static is built once, on first call, and shared by every benchmark using it;
  // the call is evaluated as a wrapper's argument, before the timing loop starts, so construction
  // is not measured.
  static const TrainRequest t = make_train();
  return t;
}
const ChatRequest& chat() {
  static const ChatRequest c = make_chat();
  return c;
}

void BM_TrainCompactEncode(benchmark::State& s) { encode_compact(s, train()); }
void BM_TrainCompactDecode(benchmark::State& s) { decode_compact(s, train()); }
void BM_TrainJsonWrite(benchmark::State& s) { write_json_text(s, train()); }
void BM_TrainJsonRead(benchmark::State& s) { read_json_text(s, train()); }
void BM_ChatCompactEncode(benchmark::State& s) { encode_compact(s, chat()); }
void BM_ChatCompactDecode(benchmark::State& s) { decode_compact(s, chat()); }
void BM_ChatJsonWrite(benchmark::State& s) { write_json_text(s, chat()); }
void BM_ChatJsonRead(benchmark::State& s) { read_json_text(s, chat()); }

// 64 KiB, 1 MiB and 4 MiB copies bracket the encoded sizes the codec benchmarks report.
BENCHMARK(memcpy_ceiling)->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20);
BENCHMARK(BM_TrainCompactEncode);
BENCHMARK(BM_TrainCompactDecode);
BENCHMARK(BM_TrainJsonWrite);
BENCHMARK(BM_TrainJsonRead);
BENCHMARK(BM_ChatCompactEncode);
BENCHMARK(BM_ChatCompactDecode);
BENCHMARK(BM_ChatJsonWrite);
BENCHMARK(BM_ChatJsonRead);

}  // namespace bench

BENCHMARK_MAIN();
