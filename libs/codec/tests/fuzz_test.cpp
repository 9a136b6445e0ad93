// Randomised corpus runner for the JSON reader and the compact decoder: mutates seed inputs and
// checks that every input ends in a value or an error, and that accepted values survive a
// write-read round trip. VELMORA_CODEC_FUZZ_ITERATIONS sets the rounds (short by default).
#include <gtest/gtest.h>

#include "codec_testing/fuzz_mutate.hpp"
#include "codec_testing/test_support.hpp"
#include "records.hpp"

#include <cstdlib>
#include <random>

namespace velmora::codec::testing {
namespace {

std::size_t iterations() {
  if (const char* env = std::getenv("VELMORA_CODEC_FUZZ_ITERATIONS")) return std::strtoull(env, nullptr, 10);
  return 20000;
}

template <class T>
void json_round(std::string_view text) {
  auto r = from_json<T>(text);
  if (!r) {
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_GE(r.error().line, 1u);
    return;
  }
  std::string again = to_json(*r).value();
  auto back = from_json<T>(again);
  // A float beyond the 32-bit range reads as an infinity, which is written as null and so
  // cannot be read back as a float: the one accepted break of the round trip.
  if (!back && back.error().message == "invalid type: null, expected f32") return;
  ASSERT_TRUE(back) << again << " -> " << back.error().text();
  EXPECT_EQ(to_json(*back).value(), again);
}

template <class T>
void compact_round(std::span<const std::uint8_t> data) {
  auto r = from_compact<T>(data);
  if (!r) return;
  auto again = to_compact(*r).value();
  auto back = from_compact<T>(again);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(to_compact(*back).value(), again);
}

TEST(Fuzz, JsonReader) {
  const std::string seeds[] = {
      R"({"fragments":[{"Text":"hi"},{"FunctionCall":{"call_id":"a","name":"b","arguments":"{}"}}],"raw_completion":"x","finish_reason":"stop","usage":{"completion_tokens":1,"prompt_tokens":2,"usage_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"},"uuid":null,"timings":{"ttft_from_creation":[1,2],"tbt":{"secs":0,"nanos":5}}})",
      R"([[1,2,3],[0.5,1e-7,-2],[[7,[1,2,3]]],[[{"start":0,"end":1}],[[1,2]]]])",
      R"({"resp":{"Ok":{"CommandCompleted":["m",3]}},"req_id":4})",
      R"({"a":[true,false,null,"s\n\u00e9",{"x":-2.5e-7}],"b":{}})",
  };
  std::mt19937_64 rng(12345);
  const std::size_t n = iterations();
  for (std::size_t i = 0; i < n; ++i) {
    std::string input = mutate(seeds[i % std::size(seeds)], rng);
    switch (i % 4) {
      case 0:
        json_round<GenerateResponse>(input);
        break;
      case 1:
        json_round<SerializedThread>(input);
        break;
      case 2:
        json_round<ResponseWithId>(input);
        break;
      case 3:
        json_round<JsonValue>(input);
        break;
    }
    if (HasFailure()) {
      ADD_FAILURE() << "input: " << input;
      return;
    }
  }
}

TEST(Fuzz, CompactDecoder) {
  GenerateResponse g;
  g.fragments.push_back(Case<"Text", std::string>{"hello"});
  g.fragments.push_back(Case<"FunctionCall", FunctionCallData>{{"id", "f", "{}"}});
  g.finish_reason = Case<"length">{};
  g.usage = Usage{3, 4, parse_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8")};
  g.timings = Timings{std::nullopt, {1, 2}, Duration{0, 5}, std::nullopt, 0.25f};
  SerializedThread t{{1, 300, 70000}, {0.5f, -1.0f}, {{7, {1, 2, 3}}}, {{{0, 1}}}};
  Mixed m;
  m.loss_args["a"] = Case<"Ints", std::vector<std::uint32_t>>{{1, 2}};
  m.free = from_json<JsonValue>(R"({"k":[1,"x"]})").value();
  const std::vector<std::uint8_t> seeds[] = {to_compact(g).value(), to_compact(t).value(),
                                             to_compact(m).value()};
  std::mt19937_64 rng(6789);
  const std::size_t n = iterations();
  for (std::size_t i = 0; i < n; ++i) {
    auto input = mutate(seeds[i % std::size(seeds)], rng);
    switch (i % 3) {
      case 0:
        compact_round<GenerateResponse>(input);
        break;
      case 1:
        compact_round<SerializedThread>(input);
        break;
      case 2:
        compact_round<Mixed>(input);
        break;
    }
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace velmora::codec::testing
