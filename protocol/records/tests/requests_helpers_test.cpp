// Protocol helpers: the batch-size setting, text joins, thread splits, schema pieces, cut texts.
#include "requests_test_support.hpp"

#include "protocol/protocol_helpers.hpp"

#include <cstdlib>

namespace velmora::protocol {
namespace {

using namespace testing;

// The variable is read again on every call. Only digits, with at most one leading '+', that fit in
// 32 bits are accepted; leading zeros are fine and "0" gives 0. Empty, space, '-', overflow or
// trailing junk all fall back to 4096.
TEST(ProtocolHelpers, InferenceBatchSettingIsReadOnEveryCall) {
  struct Row {
    const char* value;  // nullptr: unset
    std::uint32_t expected;
  };
  const Row rows[] = {
      {nullptr, 4096},      {"", 4096},    {" 8192", 4096}, {"-1", 4096},
      {"4294967296", 4096}, {"+", 4096},   {"-", 4096},     {"12a", 4096},
      {"+8192", 8192},      {"0", 0},      {"8192", 8192},  {"4294967295", 4294967295u},
      {"00017", 17},        {"++1", 4096},
  };
  for (const Row& row : rows) {
    if (row.value) {
      // The last argument 1 overwrites the value left by the previous row.
      setenv("DEFAULT_MAX_TOKENS_IN_INF_BATCH", row.value, 1);
    } else {
      unsetenv("DEFAULT_MAX_TOKENS_IN_INF_BATCH");
    }
    EXPECT_EQ(default_max_tokens_in_inf_batch(), row.expected) << (row.value ? row.value : "(unset)");
  }
  // Clearing the variable afterwards keeps later tests in the process on the default.
  unsetenv("DEFAULT_MAX_TOKENS_IN_INF_BATCH");
}

// Only Text cases are concatenated, in order, and Reasoning and FunctionCall are skipped; a local
// variant type shows the helper works with any fragment variant that has these case names.
TEST(ProtocolHelpers, ConcatTextFragments) {
  struct Call {
    std::string name;
    bool operator==(const Call&) const = default;
  };
  using Fragment =
      std::variant<Case<"Text", std::string>, Case<"Reasoning", std::string>, Case<"FunctionCall", Call>>;
  std::vector<Fragment> fragments = {Case<"Reasoning", std::string>{"r"}, Case<"Text", std::string>{"b"},
                                     Case<"FunctionCall", Call>{{"f"}}, Case<"Text", std::string>{"c"}};
  EXPECT_EQ(concat_text_fragments(fragments), "bc");
  // A list with no Text case gives an empty string, not an error.
  EXPECT_EQ(concat_text_fragments(std::vector<Fragment>{Case<"Reasoning", std::string>{"r"}}), "");
}

TEST(ProtocolHelpers, SerializedThreadParts) {
  ImagePatch patch({1, 2, 3});
  SerializedThread thread{{1, 2}, {0.0f, 1.0f}, {{4, patch}}, {{{0, 2}}}};
  // The thread is moved in, and the resulting patch must share its bytes with the original
  // ImagePatch rather than hold a copy.
  SerializedThreadParts parts = serialized_thread_parts(std::move(thread));
  EXPECT_EQ(parts.tokens, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(parts.weights, (std::vector<float>{0.0f, 1.0f}));
  ASSERT_EQ(parts.image_patches.size(), 1u);
  EXPECT_TRUE(parts.image_patches[0].second.shares_bytes_with(patch));
}

TEST(ProtocolHelpers, SpawnFailureText) { EXPECT_EQ(format_spawn_failed("no GPU"), "Spawn failed: no GPU"); }

// The same writer helper as in the generation tests, used to compare generated schema objects as
// compact text.
std::string compact(const codec::JsonValue& v) {
  std::string out;
  codec::JsonWriter w(out);
  codec::write_json_value(w, v);
  return std::move(w.text());
}

// The result is a oneOf of three single-key objects; only the FunctionCall branch takes the given
// schema, inserted unchanged.
TEST(ProtocolHelpers, GenerateResponseFragmentSchema) {
  codec::JsonObject ref;
  ref.insert("$ref", "#/$defs/FunctionCallData");
  EXPECT_EQ(
      compact(generate_response_fragment_schema(ref)),
      R"({"oneOf":[)"
      R"({"type":"object","properties":{"Text":{"type":"string"}},"required":["Text"],"additionalProperties":false},)"
      R"({"type":"object","properties":{"Reasoning":{"type":"string"}},"required":["Reasoning"],"additionalProperties":false},)"
      R"({"type":"object","properties":{"FunctionCall":{"$ref":"#/$defs/FunctionCallData"}},"required":["FunctionCall"],)"
      R"("additionalProperties":false}]})");
}

// The title is added only when none is present; an existing title is kept as it is.
TEST(ProtocolHelpers, ReplyResultTitle) {
  codec::JsonObject root;
  root.insert("oneOf", codec::JsonValue::Array{});
  title_reply_result_schema(root);
  EXPECT_EQ(compact(root), R"({"oneOf":[],"title":"Result_of_Response_or_string"})");
  codec::JsonObject titled;
  titled.insert("title", "Mine");
  title_reply_result_schema(titled);
  EXPECT_EQ(compact(titled), R"({"title":"Mine"})");
}

// Texts up to the limit are unchanged; longer ones are cut at the limit and the total is appended.
TEST(ProtocolHelpers, CutTexts) {
  EXPECT_EQ(truncate_for_debug(std::string(100, 'a'), 100), std::string(100, 'a'));
  EXPECT_EQ(truncate_for_debug(std::string(101, 'a'), 100), std::string(100, 'a') + "... (101 chars)");
  // Byte 100 inside a three-byte character: the cut moves before it.
  std::string straddle = std::string(99, 'a') + "\xE2\x82\xAC";
  // 99 bytes plus a three-byte character make 102 bytes; byte 100 falls inside the character, so
  // the cut moves back to 99. truncate_for_debug reports bytes (102), debug_str_truncated reports
  // characters (100).
  EXPECT_EQ(truncate_for_debug(straddle, 100), std::string(99, 'a') + "... (102 chars)");
  EXPECT_EQ(debug_str_truncated(straddle, 100), std::string(99, 'a') + "... (100 chars)");
  // A limit of zero leaves only the suffix.
  EXPECT_EQ(truncate_for_debug("abcd", 0), "... (4 chars)");
  EXPECT_EQ(debug_u32_list(std::vector<std::uint32_t>{}), "[]");
  EXPECT_EQ(debug_f32_list(std::vector<float>{0.25f, 1.0f}), "[0.250, 1.000]");
  EXPECT_EQ(debug_f32_list(std::vector<float>{0.1f}), "[0.100]");
}

TEST(ProtocolHelpers, BodySizeHintLeavesTheWriterRoomForTrainingAndChatRequests) {
  // Token ids of every varint length, so that the hint's per-value sizes are all exercised.
  const std::vector<std::uint32_t> ids{0,       127,     128,       16383,     16384,
                                       2097151, 2097152, 268435455, 268435456, 4294967295u};
  std::vector<std::uint32_t> many;
  for (int i = 0; i < 300; ++i) many.insert(many.end(), ids.begin(), ids.end());
  // The patch key is the largest u32 and the patch holds 300 bytes, so both the key's varint and
  // the byte run are at their largest.
  const std::vector<ImagePatchEntry> patches{{4294967295u, ImagePatch(std::vector<std::uint8_t>(300, 7))}};
  LossArgs args{{"a", loss_arg::Floats{{std::vector<float>(1000, 0.5f)}}},
                {"completion_lens", loss_arg::Ints{{{4294967295u, 0}}}},
                {"b", loss_arg::Float{1.0f}},
                {"c", loss_arg::Int{4294967295u}}};
  // The mask has 3000 positions but keeps a single value at position 7.
  const FloatList sparse({0.5f}, std::make_shared<const PositionMask>(
                                     PositionMask::of(3000, [](std::size_t i) { return i == 7; })));
  std::vector<Turn> turns;
  // User and assistant turns alternate, with assistant texts growing to 299 characters.
  for (int i = 0; i < 300; ++i)
    turns.push_back(i % 2 ? assistant_turn(std::string(i, 'a')) : user_turn("question " + std::to_string(i)));
  const Request chat = model_request(
      Case<"ChatRequest", RecipeChatRequest>{{"m", ThreadTurns(turns), GenerateParameters{}, false, std::nullopt}});
  struct Row {
    Request request;
    std::size_t over;  // how far the hint may exceed the body
  };
  const Row rows[] = {
      {Request{request::TrainRequest{{"m",
                                      many,
                                      patches,
                                      std::vector<float>(2999, 1.0f),
                                      "tessarin.loss/x",
                                      std::nullopt,
                                      args,
                                      {0, 1500, 3000}}}},
       256},
      {Request{request::TrainRequest{{"m", many, {}, {1.0f}, "q", 7, {}, {0, 3000}}}}, 64},
      // A list over a mask is sized by its positions, not by the few values it keeps.
      {Request{request::TrainRequest{{"m", {}, {}, {}, "q", 7, {{"a", loss_arg::Floats{{sparse}}}}, {0, 0}}}},
       128},
      {Request{request::TrainRequest{{"", {}, {}, {}, "", std::nullopt, {}, {0, 0}}}}, 64},
      {Request{request::TrainTangents{{"m", many, 3, patches, std::vector<float>(10, 1.0f), many}}}, 128},
      {Request{request::TrainTangents{{"m", {}, std::nullopt, {}, {}, many}}}, 64},
      // A chat is sized by its turns' texts, with room for its parameters.
      {chat, 512},
      {model_request(Case<"ChatRequest", RecipeChatRequest>{{"m", {}, GenerateParameters{}, false, std::nullopt}}),
       512},
  };
  for (const Row& row : rows) {
    const std::size_t hint = compact_body_size_hint(row.request);
    std::vector<std::uint8_t> body;
    // reserve gives at least hint bytes of capacity; if the written body needs more, the vector
    // reallocates and data() changes.
    body.reserve(hint);
    const std::uint8_t* buffer = body.data();
    ASSERT_TRUE(write_request_binary(row.request, body));
    // An unchanged buffer pointer shows that the hint was large enough for the whole body.
    EXPECT_EQ(body.data(), buffer) << "the body moved while it was written: " << hint << " < " << body.size();
    // The hint may overshoot by at most the row's allowance, so a hint that is far too generous
    // also fails.
    EXPECT_LE(hint, body.size() + row.over);
  }
  // GetLogs gets a hint of 0, and reserving 0 changes nothing.
  EXPECT_EQ(compact_body_size_hint(Request{request::GetLogs{{"m"}}}), 0u);
}

}  // namespace
}  // namespace velmora::protocol
