// Randomised runner for the readers of platform replies: mutates real replies and checks that every input
// ends in a record or in an error with its position, and that records without the grader union survive
// a write-read round trip. VELMORA_PLATFORM_FUZZ_ITERATIONS sets the rounds (short by default).
#include "platform_api_client/records.hpp"

#include "codec/codec.hpp"
#include "codec_testing/fuzz_mutate.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

namespace velmora::platform::testing {
namespace {

std::size_t iterations() {
  if (const char* env = std::getenv("VELMORA_PLATFORM_FUZZ_ITERATIONS"))
    return std::strtoull(env, nullptr, 10);
  return 20000;
}

// Reads `text` as a T and checks that the two outcomes stay apart. A failure must carry a
// non-empty message and a line of 1 or more. A success must give a non-empty debug form. With
// `round_trip`, the record is written back, read again and must compare equal to the first read.
// The written text goes into the failure message so a mismatch can be replayed.
template <class T>
void read_one(std::string_view text, bool round_trip) {
  auto r = codec::from_json<T>(text);
  if (!r) {
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_GE(r.error().line, 1u);
    return;
  }
  EXPECT_FALSE(codec::debug_form(*r).empty());
  if (!round_trip) return;
  std::string again = codec::to_json(*r).value();
  auto back = codec::from_json<T>(again);
  ASSERT_TRUE(back) << again << " -> " << back.error().text();
  EXPECT_EQ(*back, *r) << again;
}

// Seed replies, one per kind of reader. The position of each seed matters: the switch in the test
// picks the record type by seed index. Seeds 0 to 2 are grader replies in object, positional and
// braced-UUID forms, and seed 7 is an error-only envelope.
const char* const kSeeds[] = {
    R"({"data":{"grader":{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","key":"judge","name":"Judge","graderType":"JUDGE",
       "graderConfig":{"model":{"key":"m","velmoraUrl":"vel://m"},"__typename":"JudgeConfigOutput","criteria":"c",
       "userTemplate":"u {{x}}","systemTemplate":"s","examples":[{"input":[{"role":"user","content":"hi\n"}],
       "output":"o","pass":true,"reasoning":null}]}}}})",
    R"({"data":{"grader":{"id":"67e5504410b1426f9247bb680e5fe0c8","name":"P","graderType":"PREBUILT","graderConfig":
       ["PrebuiltConfigOutput",["k","u"],{"key":"FAITHFULNESS"}]}},"errors":[{"message":"late","path":["grader",0]}]})",
    R"({"data":{"grader":{"id":"{67E55044-10B1-426F-9247-BB680E5FE0C8}","key":null,"name":"R","graderType":"REMOTE",
       "graderConfig":{"url":"https://g","version":"2","description":"d","__typename":"RemoteConfigOutput","x":[{}]}}}})",
    R"({"data":{"model":{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","key":"llama","velmoraUrl":"vel://llama",
       "computeConfig":{"tp":2,"maxSeqLen":8192,"kvCacheLen":-1},"externalProviderData":{"provider":"openai",
       "extraParams":"{\"temperature\":0.5}"}}},"extensions":{"cost":{"total":1.5e-3,"items":[1,2,null,true]}}})",
    R"({"data":{"dataset":{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","key":"ds","name":"D\u00e9","kind":"PROMPT",
       "downloadUrl":"/api/datasets/ds/download"}}})",
    R"({"data":{"customRecipe":{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","key":null,"name":"r","jsonSchema":
       {"type":"object","properties":{"n":{"type":"integer","minimum":0}}},"downloadUrl":null}}})",
    R"({"data":{"artifact":["67e55044-10b1-426f-9247-bb680e5fe0c8","urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
       "CHECKPOINT",{"step":10,"names":["a","b"]},"/files/a"]}})",
    R"({"data":null,"errors":[{"message":"not \"allowed\"","locations":[{"line":3,"column":5}],"path":["a",1,"b"],
       "extensions":{"code":"FORBIDDEN"}}]})",
    R"({"data":{"updateJobProgress":{"success":true,"message":"ok"}}})",
    R"({"session_id":"7f1c2a","expires_in":3600})",
};

// A fixed generator seed gives the same sequence of mutated inputs on every run with the same
// round count, so a failing round can be reproduced.
TEST(Fuzz, PlatformReplies) {
  std::mt19937_64 rng(424242);
  const std::size_t n = iterations();
  for (std::size_t i = 0; i < n; ++i) {
    // Rounds cycle through the seeds in order. With ten seeds, round 13 mutates seed 3, the model
    // reply.
    const std::size_t seed = i % std::size(kSeeds);
    std::string input = codec::testing::mutate(std::string(kSeeds[seed]), rng);
    // Grader replies are only read, never round-tripped, because the grader union is left out of
    // the write-read check. Seed 7's error envelope is tried against two record types. The default
    // branch covers seed 9, the upload reply, which has no envelope.
    switch (seed) {
      case 0:
      case 1:
      case 2:
        read_one<GetGraderResponse>(input, false);
        break;
      case 3:
        read_one<GetModelConfigResponse>(input, true);
        break;
      case 4:
        read_one<GetDatasetResponse>(input, true);
        break;
      case 5:
        read_one<GetRecipeResponse>(input, true);
        break;
      case 6:
        read_one<GetArtifactResponse>(input, true);
        break;
      case 7:
        read_one<GetArtifactResponse>(input, true);
        read_one<GetGraderResponse>(input, false);
        break;
      case 8:
        read_one<UpdateJobProgressResponse>(input, true);
        break;
      default:
        read_one<InitChunkedUploadResponse>(input, true);
        break;
    }
    // Stops at the first failing round and prints the mutated input, so one bad input does not
    // bury the log under thousands of repeats.
    if (HasFailure()) {
      ADD_FAILURE() << "input: " << input;
      return;
    }
  }
}

}  // namespace
}  // namespace velmora::platform::testing
