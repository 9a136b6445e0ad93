// A model's reply as a `ModelConfigResponse` record: the id's text and the serving sizes' range.
#include <gtest/gtest.h>

#include "control_plane/control_plane_records.hpp"

namespace velmora {
namespace {

// Parses a UUID text the test knows to be well formed; the dereference assumes the parse
// succeeded.
codec::Uuid id_of(std::string_view text) { return *codec::parse_uuid(text); }

TEST(ModelConfigResponse, FieldsFromTheReply) {
  // ComputeSizes takes tp, max sequence length and KV cache length, while the record holds tp, KV
  // cache length and max sequence length, so 8192 and 65536 trade places below; the upper-case id
  // comes back lower-cased.
  auto record = model_config_response("asked", id_of("0F8FAD5B-D9CB-469F-A165-70867728950E"), "llama",
                                      "http://w", ComputeSizes{8, 8192, 65536}, "{}");
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, (ModelConfigResponseRecord{"0f8fad5b-d9cb-469f-a165-70867728950e", "llama", "http://w",
                                                8u, 65536u, 8192u, "{}"}));

  // With no sizes and no extra text, every optional field of the record stays empty, and a
  // default-built id still gives a hyphenated id text.
  auto without = model_config_response("asked", codec::Uuid{}, "k", "u", std::nullopt, std::nullopt);
  ASSERT_TRUE(without);
  EXPECT_EQ(*without, (ModelConfigResponseRecord{"00000000-0000-0000-0000-000000000000", "k", "u",
                                                 std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(ModelConfigResponse, SizesOutsideTheirFieldAreRefusedNotCut) {
  struct Case {
    ComputeSizes sizes;
    const char* refusal;  // null: accepted
  };
  // Both ends of the unsigned 32-bit range (0 and 4294967295) are accepted unchanged, while
  // 4294967296 or any negative value is refused rather than wrapped. When several sizes are out of
  // range, the one named is the first in the reply's order: tp, maxSeqLen, kvCacheLen.
  const Case cases[] = {
      {{0, 0, 0}, nullptr},
      {{4294967295, 4294967295, 4294967295}, nullptr},
      {{4294967296, 1, 1}, "computeConfig.tp 4294967296"},
      {{-1, 1, 1}, "computeConfig.tp -1"},
      {{1, -2147483648, 1}, "computeConfig.maxSeqLen -2147483648"},
      {{1, 1, 8589934592}, "computeConfig.kvCacheLen 8589934592"},
      {{1, INT64_MIN, INT64_MAX}, "computeConfig.maxSeqLen -9223372036854775808"},  // the reply's order
  };
  for (const auto& c : cases) {
    // The model name contains a quote to show that it is copied into the refusal text exactly as
    // given.
    auto record = model_config_response("m'1", codec::Uuid{}, "k", "u", c.sizes, std::nullopt);
    if (!c.refusal) {
      ASSERT_TRUE(record) << record.error();
      // Accepted sizes must come through unchanged, compared after the same narrowing to uint32_t.
      EXPECT_EQ(record->tp, static_cast<uint32_t>(c.sizes.tp));
      EXPECT_EQ(record->max_seq_len, static_cast<uint32_t>(c.sizes.max_seq_len));
      EXPECT_EQ(record->kv_cache_len, static_cast<uint32_t>(c.sizes.kv_cache_len));
      continue;
    }
    // A refusal names the model, the reply's field path and the rejected value, in that order.
    ASSERT_FALSE(record) << c.refusal;
    EXPECT_EQ(record.error(), std::string("Invalid model config for 'm'1': ") + c.refusal +
                                  " does not fit in an unsigned 32-bit integer");
  }
}

}  // namespace
}  // namespace velmora
