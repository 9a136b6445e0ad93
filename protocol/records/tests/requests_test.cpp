// Worker requests in both encodings: golden messages, data-message bodies, the spawn constructor.
#include "requests_test_support.hpp"

#include "protocol/protocol_helpers.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>

namespace velmora::protocol {
namespace {

using namespace testing;

// Builds the same chat record under one of two wrappers: with `general` true it goes inside a
// ThreadWithTools case of a general request, otherwise it is the ChatRequest case of a model
// request. This lets the later test compare the two encodings byte for byte after their differing
// prefixes.
Request chat(bool general, RecipeChatRequest r) {
  if (general) return general_request(Case<"ThreadWithTools", ThreadWithToolsRequest>{{std::move(r)}});
  return model_request(Case<"ChatRequest", RecipeChatRequest>{std::move(r)});
}

// Each row pins one request to its exact JSON text and its exact compact bytes. The rows cover
// variants with no payload, single strings, two strings, nulls, negative and zero indices, and
// both cases of TokensOrString.
TEST(RequestsWire, EnumerationShapes) {
  struct Row {
    Request request;
    std::string json;
    std::vector<std::uint8_t> binary;
  };
  const std::vector<Row> rows = {
      {request::Signals{Case<"Exit">{}}, R"({"Signals":"Exit"})", bytes({4, 0})},
      {request::Signals{Case<"DeallocAll">{}}, R"({"Signals":"DeallocAll"})", bytes({4, 2})},
      {general_request(Case<"SpawnedModels", SpawnedModelsRequest>{}),
       R"({"FrontRequest":{"GeneralReq":{"SpawnedModels":{}}}})", bytes({16, 1, 0})},
      {request::GetLogs{{"m"}}, R"({"GetLogs":{"model_tag":"m"}})", bytes({18, 1, 0x6D})},
      {model_request(Case<"Tokenize", TokenizeRequest>{{"m", ""}}),
       R"({"FrontRequest":{"ModelReq":{"Tokenize":{"model_tag":"m","data":""}}}})",
       bytes({16, 0, 0, 1, 'm', 0})},
      {model_request(Case<"GetModelInfoRequest", GetModelInfoRequest>{{"m"}}),
       R"({"FrontRequest":{"ModelReq":{"GetModelInfoRequest":{"model_tag":"m"}}}})",
       bytes({16, 0, 9, 1, 'm'})},
      {request::DeallocModel{{"m"}}, R"({"DeallocModel":{"model_tag":"m"}})", bytes({13, 1, 'm'})},
      {request::Load{{"p", "m"}}, R"({"Load":{"load_path":"p","model_tag":"m"}})",
       bytes({1, 1, 'p', 1, 'm'})},
      {request::CloneInf{{"a", "a_clone_1", std::nullopt, -2}},
       R"({"CloneInf":{"source_model_tag":"a","target_model_tag":"a_clone_1","src_adapter_idx":null,"dst_adapter_idx":-2}})",
       bytes({14, 1, 'a', 9, 'a', '_', 'c', 'l', 'o', 'n', 'e', '_', '1', 0, 1, 3})},
      {request::AdapterLoad{{"p", "b", 0}},
       R"({"AdapterLoad":{"load_path":"p","backbone_model_tag":"b","adapter_idx":0}})",
       bytes({8, 1, 'p', 1, 'b', 0})},
      {request::EmbeddingRequest{
           {"m", TokensOrString{Case<"Tokens", std::vector<std::uint32_t>>{}}, std::nullopt}},
       R"({"EmbeddingRequest":{"model_tag":"m","tokens_or_str":{"Tokens":[]},"adapter_idx":null}})",
       bytes({15, 1, 'm', 0, 0, 0})},
      {request::EmbeddingRequest{{"m", TokensOrString{Case<"String", std::string>{"ab"}}, 5}},
       R"({"EmbeddingRequest":{"model_tag":"m","tokens_or_str":{"String":"ab"},"adapter_idx":5}})",
       bytes({15, 1, 'm', 1, 2, 'a', 'b', 1, 10})},
  };
  // Each row is checked in both encodings, so a row can fail in one encoding and pass in the
  // other.
  for (const Row& row : rows) {
    EXPECT_EQ(json(row.request), row.json);
    // The JSON text is attached to a byte mismatch because a byte vector alone does not show which
    // row failed.
    EXPECT_EQ(binary(row.request), row.binary) << row.json;
  }
}

// Covers three records whose fields are numbers, optionals and nested maps. The whole message is
// pinned where that is practical, and only a slice where it is not.
TEST(RequestsWire, OptimStepSaveAndTrainRequest) {
  // The step value 300 is large enough that its compact form needs more than one byte. This
  // exercises multi-byte integers inside a record.
  Request optim = request::OptimStep{{1.0f, 0.0f, 0.5f, 300, "m", -1}};
  EXPECT_EQ(
      json(optim),
      R"({"OptimStep":{"lr":1.0,"wd":0.0,"max_grad_norm":0.5,"step":300,"model_tag":"m","adapter_idx":-1}})");
  // Compared as a whole vector, so any change in field order or width shows up here.
  EXPECT_EQ(binary(optim), bytes({2, 0, 0, 0x80, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0x3F, 0xAC, 0x02, 1, 'm', 1, 1}));

  // The last three fields are a project string and two absent optionals. Those are the only bytes
  // the binary check below pins.
  Request save = request::Save{{"model_name://x", "m", true, std::nullopt, "p", std::nullopt, std::nullopt}};
  EXPECT_EQ(json(save), R"({"Save":{"save_path":"model_name://x","model_tag":"m","inference_only":true,)"
                        R"("model_key":null,"project":"p","draft_target":null,"num_draft_steps":null}})");
  // Only the tail is checked, so the earlier strings and the flag can change width without
  // touching this test.
  auto save_bytes = binary(save);
  // Guards the `end() - 3` below, which would reach before `begin()` on an encoding shorter than
  // three bytes.
  ASSERT_GE(save_bytes.size(), 3u);
  EXPECT_EQ(std::vector<std::uint8_t>(save_bytes.end() - 3, save_bytes.end()), bytes({'p', 0, 0}));

  // The loss targets include an infinity. JSON writes that as null, as the expected text shows,
  // while the compact form is compared byte for byte.
  TrainRequest train{"m",
                     {1, 2, 3},
                     {},
                     {0.0f, 1.0f, std::numeric_limits<float>::infinity()},
                     "tessarin.loss/cross_entropy_loss",
                     std::nullopt,
                     {},
                     {0, 3}};
  // This and the next check encode the same record, so the JSON and binary expectations describe
  // one value.
  EXPECT_EQ(
      json(Request{request::TrainRequest{train}}),
      R"({"TrainRequest":{"model_tag":"m","tokens":[1,2,3],"image_patches":[],"loss_target":[0.0,1.0,null],)"
      R"("loss_qualifier":"tessarin.loss/cross_entropy_loss","adapter_idx":null,"loss_args":{},"cum_lens":[0,3]}})");
  // Expected bytes are built in three pieces: fixed head bytes, the qualifier's characters
  // appended verbatim, and the tail after it.
  std::vector<std::uint8_t> expected =
      bytes({11, 1, 'm', 3, 1, 2, 3, 0, 3, 0, 0, 0, 0, 0, 0, 0x80, 0x3F, 0, 0, 0x80, 0x7F, 32});
  std::string q = "tessarin.loss/cross_entropy_loss";
  expected.insert(expected.end(), q.begin(), q.end());
  expected = concat(expected, bytes({0, 0, 2, 0, 3}));
  EXPECT_EQ(binary(Request{request::TrainRequest{train}}), expected);

  // One argument so that the map's order does not matter.
  train.loss_args = collect_loss_args({{"clip_range", loss_arg::Float{0.25f}}});
  // A substring search is used because the rest of the text is already pinned above. The trailing
  // comma also checks that loss_args is still followed by another field.
  auto text = json(Request{request::TrainRequest{train}});
  EXPECT_NE(text.find(R"("loss_args":{"clip_range":{"Float":0.25}},)"), std::string::npos) << text;
}

// Each loss argument variant with its exact JSON and bytes. A NaN float becomes JSON null, and the
// largest 32-bit unsigned value survives as an Int.
TEST(RequestsWire, LossArguments) {
  struct Row {
    LossArg arg;
    const char* json;
    std::vector<std::uint8_t> binary;
  };
  const std::vector<Row> rows = {
      {loss_arg::Floats{{{0.5f, 1.0f}}}, R"({"Floats":{"data":[0.5,1.0]}})",
       bytes({0, 2, 0, 0, 0, 0x3F, 0, 0, 0x80, 0x3F})},
      {loss_arg::Floats{{}}, R"({"Floats":{"data":[]}})", bytes({0, 0})},
      {loss_arg::Ints{{{3, 4}}}, R"({"Ints":{"data":[3,4]}})", bytes({1, 2, 3, 4})},
      {loss_arg::Float{std::numeric_limits<float>::quiet_NaN()}, R"({"Float":null})",
       bytes({2, 0, 0, 0xC0, 0x7F})},
      {loss_arg::Float{0.5f}, R"({"Float":0.5})", bytes({2, 0, 0, 0, 0x3F})},
      {loss_arg::Int{4294967295u}, R"({"Int":4294967295})", bytes({3, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(json(row.arg), row.json);
    EXPECT_EQ(binary(row.arg), row.binary) << row.json;
  }
  // Compared as maps: the written order is the hash map's.
  LossArgs args =
      collect_loss_args({{"a", loss_arg::Int{1}}, {"b", loss_arg::Float{2.0f}}, {"a", loss_arg::Int{3}}});
  // Two of the three entries share the key "a", so only two keys remain.
  EXPECT_EQ(args.size(), 2u);
  // The later entry for the duplicated key is the one kept: Int 3, not Int 1.
  EXPECT_EQ(args.at("a"), LossArg(loss_arg::Int{3}));
}

/// The list that `values` laid over `pattern` stand for ('x' takes the next value, anything else 0.0),
/// without its first `dropped` elements; and the same list kept over a mask.
struct MaskedCase {
  // One character per position. Each 'x' consumes the next element of `values`, so `values` must
  // have exactly as many elements as there are 'x' characters.
  std::string pattern;
  std::vector<float> values;
  // The number of leading elements removed from both forms. It must not exceed the pattern length,
  // or `erase` in `full` goes out of range.
  std::size_t dropped = 0;

  // Expands the pattern into a plain vector and then removes the dropped prefix. For example,
  // ".x.x" with {-0.0, inf} gives {0, -0.0, 0, inf}. "x.x" with {1, 2} and dropped 1 gives {0, 2}.
  std::vector<float> full() const {
    std::vector<float> out;
    std::size_t next = 0;
    // `at` throws if the pattern has more 'x' than there are values, so a malformed case fails
    // loudly instead of reading past the end.
    for (char c : pattern) out.push_back(c == 'x' ? values.at(next++) : 0.0f);
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(dropped));
    return out;
  }
  // Builds the same list in masked form: a position mask set where the pattern has 'x', and only
  // the set values stored. It then drops the same prefix through the list's own `drop_first`.
  FloatList masked() const {
    // The mask is held by shared pointer to const, so the FloatList takes ownership without a copy
    // the test could later modify.
    auto mask = std::make_shared<const PositionMask>(
        PositionMask::of(pattern.size(), [&](std::size_t i) { return pattern[i] == 'x'; }));
    FloatList list(values, std::move(mask));
    // Drops one at a time, so a drop of 64 or 65 walks across a mask word boundary one element at
    // a time.
    for (std::size_t i = 0; i < dropped; ++i) list.drop_first();
    return list;
  }
};

/// `n` positions with 'x' at `set`.
std::string pattern(std::size_t n, std::initializer_list<std::size_t> set) {
  // Starts all positions as '.', so only the listed indices become 'x'. For example, n 5 with {1,
  // 3} gives ".x.x.". Every index in `set` must be below `n`, since `out[i]` is unchecked.
  std::string out(n, '.');
  for (std::size_t i : set) out[i] = 'x';
  return out;
}

// Consecutive floats starting at `first`. For example, (1, 3) gives {1, 2, 3}, and (-50, 100)
// gives -50 through 49.
std::vector<float> count_from(float first, std::size_t n) {
  std::vector<float> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(first + static_cast<float>(i));
  return out;
}

/// The bit patterns of floats, which a NaN or a negative zero keep where `==` would not tell.
std::vector<std::uint32_t> bits(const std::vector<float>& values) {
  // `bit_cast` keeps the exact 32 bits, so two NaNs compare equal here and 0.0 and -0.0 do not.
  std::vector<std::uint32_t> out;
  for (float v : values) out.push_back(std::bit_cast<std::uint32_t>(v));
  return out;
}

// A list stored over a mask must encode, print and read back exactly as the plain vector it stands
// for, in every form.
TEST(RequestsWire, ListsOverAMaskAreWrittenAsTheFullList) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // 200 positions alternating set and clear, filled with 100 values from -50 to 49.
  std::string alternate;
  for (int i = 0; i < 100; ++i) alternate += "x.";
  // Runs that start, end and cross at the 64-position words of the mask.
  const std::string edges = pattern(130, {0, 63, 64, 65, 127, 128, 129});
  // Cases run from empty and all-clear patterns, through single special floats, to full, sparse
  // and boundary-crossing masks. Each is also repeated with leading elements dropped, including
  // drops that land exactly on and just past a 64-position word.
  const MaskedCase cases[] = {
      {"", {}},
      {"...", {}},
      {"x", {kNaN}},
      {".x.x", {-0.0f, kInf}},  // a value of -0.0 keeps its sign where an empty position is +0.0
      {std::string(130, 'x'), count_from(1, 130)},
      {edges, count_from(1, 7)},
      {alternate, count_from(-50, 100)},
      {pattern(200, {0, 199}), {1, 2}},  // whole words clear
      {"x.x", {1, 2}, 1},
      {".xx", {1, 2}, 1},
      {edges, count_from(1, 7), 64},
      {edges, count_from(1, 7), 65},
      {pattern(200, {0, 199}), {1, 2}, 1},
      {"x", {3}, 1},
  };
  // The trace line names the pattern and drop count, because a failing case is otherwise only
  // identified by its index in the loop.
  for (const MaskedCase& c : cases) {
    SCOPED_TRACE(c.pattern + " dropped " + std::to_string(c.dropped));
    const std::vector<float> full = c.full();
    const FloatList list = c.masked();
    // Dropping must shrink the masked list by exactly as much as erasing shrinks the plain vector.
    EXPECT_EQ(list.size(), full.size());
    const LossArg masked{loss_arg::Floats{{list}}};
    const LossArg plain{loss_arg::Floats{{full}}};
    // Each form is wrapped in a Floats loss argument, so the comparison covers the surrounding tag
    // as well as the list.
    EXPECT_EQ(binary(masked), binary(plain));
    EXPECT_EQ(json(masked), json(plain));
    EXPECT_EQ(codec::debug_form(masked), codec::debug_form(plain));
    EXPECT_EQ(codec::debug_form(list), codec::debug_form(full));
    // Read back as the list itself, every bit kept.
    auto read = codec::from_compact<LossArg>(binary(masked));
    ASSERT_TRUE(read.has_value());
    const std::vector<float> back = std::get<loss_arg::Floats>(*read).value.data.to_vector();
    ASSERT_EQ(back.size(), full.size());
    // Compared as bits so that the NaN case and the -0.0 case are checked exactly, which `==` on
    // floats would not do.
    EXPECT_EQ(bits(back), bits(full));
  }
  // Equal by their elements, whatever their form.
  const FloatList two = MaskedCase{"x..x", {1, 2}}.masked();
  EXPECT_EQ(two, FloatList({1, 0, 0, 2}));
  EXPECT_NE(two, FloatList({1, 0, 2, 0}));
  // Dropping one element turns the list into {0, 0, 2}, which must differ from the undropped list.
  EXPECT_NE((MaskedCase{"x..x", {1, 2}, 1}.masked()), two);
}

// A Forward request with every optional part filled is pinned whole. The same request with those
// parts emptied is then pinned again.
TEST(RequestsWire, ForwardWholeMessage) {
  Forward f{"m",
            {1, 2},
            {{7, ImagePatch({1, 2, 3})}},
            post_processor::Logprobs{},
            std::nullopt,
            {{TokenRange{3, 7}, ConstrainedDecoding{"s", "json"}}}};
  Request r = request::Forward{f};
  EXPECT_EQ(json(r), R"({"Forward":{"model_tag":"m","tokens":[1,2],"image_patches":[[7,[1,2,3]]],)"
                     R"("post_processor":"Logprobs","adapter_idx":null,)"
                     R"("constrained_segments":[[{"start":3,"end":7},{"schema":"s","format":"json"}]]}})");
  EXPECT_EQ(binary(r),
            bytes({0, 1, 'm', 2, 1, 2, 1, 7, 3, 1, 2, 3, 1, 0, 1, 3, 7, 1, 's', 4, 'j', 's', 'o', 'n'}));
  // Clearing both lists and switching the post processor shows how each empty or alternative part
  // changes the bytes.
  f.constrained_segments.clear();
  f.image_patches.clear();
  f.post_processor = post_processor::Score{};
  EXPECT_EQ(binary(Request{request::Forward{f}}), bytes({0, 1, 'm', 2, 1, 2, 0, 2, 0, 0}));
  // JSON keeps an empty constrained_segments array rather than omitting the field.
  EXPECT_NE(json(Request{request::Forward{f}}).find(R"("constrained_segments":[]}})"), std::string::npos);
}

// The same chat record under its two wrappers, a plain string generation, reward and serialisation
// requests, and a token generation.
TEST(RequestsWire, GenerationAndSerialisationRequests) {
  // ChatRequest and ThreadWithTools: equal payload bytes after their prefixes.
  RecipeChatRequest c{"m", {user_turn("hi")}, GenerateParameters{}, false, std::nullopt};
  // Both encodings come from one record `c` through the `chat` helper, so only the wrapper
  // differs.
  auto model_bytes = binary(chat(false, c));
  auto general_bytes = binary(chat(true, c));
  ASSERT_GE(model_bytes.size(), 3u);
  // The first three bytes differ between the model and general wrappers. Everything after them
  // must match.
  EXPECT_EQ(std::vector<std::uint8_t>(model_bytes.begin(), model_bytes.begin() + 3), bytes({16, 0, 6}));
  EXPECT_EQ(std::vector<std::uint8_t>(general_bytes.begin(), general_bytes.begin() + 3), bytes({16, 1, 1}));
  EXPECT_EQ(std::vector<std::uint8_t>(model_bytes.begin() + 3, model_bytes.end()),
            std::vector<std::uint8_t>(general_bytes.begin() + 3, general_bytes.end()));
  // Without tools: stream byte then 0; with an empty list: 1, 0.
  EXPECT_EQ(std::vector<std::uint8_t>(model_bytes.end() - 2, model_bytes.end()), bytes({0, 0}));
  // The JSON of a default GenerateParameters, shared by the ThreadWithTools and StringCreate
  // expectations below.
  const std::string params =
      R"({"stop_sequences":[],"max_num_tokens":null,"min_num_tokens":0,"temperature":1.0,"top_p":1.0,)"
      R"("max_ttft_ms":300000,"tool_uris":[],"constrained_decoding":null})";
  EXPECT_EQ(json(chat(true, c)),
            R"({"FrontRequest":{"GeneralReq":{"ThreadWithTools":{"model_tag":"m","turns":)"
            R"([{"role":"user","content":[{"Text":"hi"}]}],"create_params":)" +
                params + R"(,"stream":false,"tools":null}}}})");
  // `emplace` gives an empty tool list. That is a present value, which encodes differently from an
  // absent one.
  c.tools.emplace();
  auto with_tools = binary(chat(false, c));
  // With an empty list present, the tail becomes the stream flag, a present marker and a zero
  // count, as the earlier comment describes.
  EXPECT_EQ(std::vector<std::uint8_t>(with_tools.end() - 3, with_tools.end()), bytes({0, 1, 0}));
  EXPECT_NE(json(chat(false, c)).find(R"("stream":false,"tools":[]}}}})"), std::string::npos);

  // Only the head of the binary form is checked. It shows the prompt is written before the model
  // tag, matching the order in the JSON text.
  Request generate = request::StringCreate{{"hi", "m", GenerateParameters{}, false, std::nullopt}};
  auto g = binary(generate);
  EXPECT_EQ(std::vector<std::uint8_t>(g.begin(), g.begin() + 4), bytes({9, 2, 0x68, 0x69}));
  EXPECT_EQ(json(generate), R"({"StringCreate":{"prompt":"hi","model_tag":"m","create_params":)" + params +
                                R"(,"streaming":false,"adapter_idx":null}})");

  // The reward list holds a NaN, which JSON writes as null.
  Request rewards = model_request(Case<"CharToTokenRewards", CharToTokenRewardsRequest>{
      {"m", "ab", {0.5f, std::numeric_limits<float>::quiet_NaN()}}});
  EXPECT_EQ(
      json(rewards),
      R"({"FrontRequest":{"ModelReq":{"CharToTokenRewards":{"model_tag":"m","text":"ab","char_rewards":[0.5,null]}}}})");

  // A turn with an empty content list and a per-token weight. The binary form is pinned in full.
  Request serialize = model_request(Case<"SerializeStringThread", SerializeStringThreadRequest>{
      {"m", {{Turn{"u", {}}, per_token_weight(1.0f)}}}});
  EXPECT_EQ(json(serialize),
            R"({"FrontRequest":{"ModelReq":{"SerializeStringThread":{"model_tag":"m","turns":)"
            R"([[{"role":"u","content":[]},{"flavor":"PerToken","mult":1.0}]]}}}})");
  EXPECT_EQ(binary(serialize), bytes({16, 0, 4, 1, 'm', 1, 1, 'u', 0, 1, 0, 0, 0x80, 0x3F}));

  Request serialize_tokens = model_request(Case<"SerializeTokenizedThread", SerializeTokenizedThreadRequest>{
      {"m", {{assistant_tokenized_turn({5}), per_token_weight(0.0f)}}}});
  EXPECT_EQ(
      json(serialize_tokens),
      R"({"FrontRequest":{"ModelReq":{"SerializeTokenizedThread":{"model_tag":"m","tokenized_turns":)"
      R"([[{"role":"assistant","content":[5],"image_patches":[],"fragment_ranges":[]},{"flavor":"PerToken","mult":0.0}]]}}}})");

  // Only the first five and last three bytes are pinned. The generation parameters in the middle
  // are covered by the JSON checks above.
  Request token_create = request::TokenCreate{{"m", {1}, GenerateParameters{}, std::nullopt, {}, false}};
  auto tc = binary(token_create);
  EXPECT_EQ(std::vector<std::uint8_t>(tc.begin(), tc.begin() + 5), bytes({10, 1, 'm', 1, 1}));
  EXPECT_EQ(std::vector<std::uint8_t>(tc.end() - 3, tc.end()), bytes({0, 0, 0}));
}

// A default-constructed Image cannot be written, so both encoders must fail on it instead of
// producing a partial message.
TEST(RequestsWire, ImageFailureStopsTheMessage) {
  Request r = model_request(
      Case<"TokenizeThread", TokenizeThreadRequest>{{"m", {Turn{"u", {fragment::Image{Image()}}}}}});
  // The JSON writer fills this buffer and returns an expected-style result. The error case is
  // checked through `has_value` and `error()`.
  std::string text;
  auto j = write_request_json(r, text);
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(j.error().message, "Failed writing image to buffer");
  std::vector<std::uint8_t> out;
  // The binary body writer must fail in the same way, reporting an encode failure.
  auto b = write_body_with_seq_binary(kPlainRequestKind, 1, r, out);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().kind, codec::CompactErrorKind::EncodeFailed);

  // A one-pixel image that can be written. Only the head of its encoding is checked: the tag, the
  // model tag and the start of the image.
  Request embed = request::EmbedImageRequest{{"m", Image::from_pixels(1, 1, PixelLayout::Rgb8, {255, 0, 0})}};
  auto e = binary(embed);
  ASSERT_GE(e.size(), 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(e.begin(), e.begin() + 5), bytes({17, 1, 'm', 23, 'q'}));
}

// Request bodies wrapped with a sequence number for both message kinds. JSON keys the wrapper by
// kind name, and binary leads with a kind byte and then the sequence number.
TEST(RequestsWire, DataMessageBodies) {
  Request logs = request::GetLogs{{"m"}};
  std::string text;
  // Sequence 41 appears as a plain number inside the wrapper, next to the unchanged request body.
  ASSERT_TRUE(write_body_with_seq_json(kPlainRequestKindName, 41, logs, text).has_value());
  EXPECT_EQ(text, R"({"Request":{"seq":41,"body":{"GetLogs":{"model_tag":"m"}}}})");
  // Cleared so the second write starts from an empty buffer.
  text.clear();
  ASSERT_TRUE(write_body_with_seq_json(kStreamRequestKindName, 0, logs, text).has_value());
  EXPECT_EQ(text, R"({"StreamRequest":{"seq":0,"body":{"GetLogs":{"model_tag":"m"}}}})");

  std::vector<std::uint8_t> out;
  // A sequence of 300 makes the sequence number take more than one byte. Sequence 1 below takes
  // one byte.
  ASSERT_TRUE(write_body_with_seq_binary(kPlainRequestKind, 300, logs, out).has_value());
  EXPECT_EQ(out, bytes({0, 0xAC, 0x02, 18, 1, 'm'}));
  out.clear();
  ASSERT_TRUE(write_body_with_seq_binary(kStreamRequestKind, 1, logs, out).has_value());
  EXPECT_EQ(out, bytes({1, 1, 18, 1, 'm'}));
}

// Sets or removes the environment variable for its lifetime. The spawn limits read that variable,
// so each case can fix what the variable holds.
struct EnvGuard {
  explicit EnvGuard(const char* value) {
    if (value) {
      setenv("DEFAULT_MAX_TOKENS_IN_INF_BATCH", value, 1);
    } else {
      unsetenv("DEFAULT_MAX_TOKENS_IN_INF_BATCH");
    }
  }
  // The destructor always unsets the variable rather than restoring any earlier value, so the next
  // guard starts from an unset variable.
  ~EnvGuard() { unsetenv("DEFAULT_MAX_TOKENS_IN_INF_BATCH"); }
};

// Fixes every spawn argument except the cache length, maximum sequence length and the two optional
// limits. Whether a training limit is given is also passed as the flag the tests read back as
// is_trainable.
Spawn spawn(std::uint32_t kv, std::uint32_t max_seqlen, std::optional<std::uint32_t> inf,
            std::optional<std::uint32_t> train) {
  return new_spawn("m", std::nullopt, "model_registry://x", 1, 2, 3, "", false, kv, max_seqlen, 0, inf, train,
                   train.has_value(), std::nullopt, "sk-secret", std::nullopt, std::nullopt);
}

// With the variable unset, cache length 2048 and sequence length 8192, the expected values are:
// inference sequence length 2048 and inference batch 2048, while training keeps 8192 for both.
TEST(NewSpawn, Limits) {
  EnvGuard env(nullptr);
  // The values below the one checked here come from this one spawn.
  Spawn s = spawn(2048, 8192, std::nullopt, std::nullopt);
  EXPECT_EQ(s.max_seqlen_inf, 2048u);
  EXPECT_EQ(s.max_tokens_in_inf_batch, 2048u);
  EXPECT_EQ(s.max_seqlen_train, 8192u);
  EXPECT_EQ(s.max_tokens_in_train_batch, 8192u);
  EXPECT_EQ(s.tp, 1u);
  EXPECT_FALSE(s.is_trainable);
  EXPECT_FALSE(s.spawn_lora.has_value());
  EXPECT_EQ(s.vocab_size, 0u);

  // With a cache length of 131072, the expected inference batch is 4096 unless an explicit limit
  // such as 100 is passed.
  EXPECT_EQ(spawn(131072, 8192, std::nullopt, std::nullopt).max_tokens_in_inf_batch, 4096u);
  EXPECT_EQ(spawn(131072, 8192, 100, std::nullopt).max_tokens_in_inf_batch, 100u);
  // A training limit of 4096 sets both the training sequence length and the training batch to
  // 4096, and makes the spawn trainable.
  Spawn train = spawn(131072, 8192, std::nullopt, 4096);
  EXPECT_EQ(train.max_seqlen_train, 4096u);
  EXPECT_EQ(train.max_tokens_in_train_batch, 4096u);
  EXPECT_TRUE(train.is_trainable);
  // A training limit of 16384 leaves the training sequence length at 8192, but the training batch
  // takes the full 16384.
  Spawn bigger = spawn(131072, 8192, std::nullopt, 16384);
  EXPECT_EQ(bigger.max_seqlen_train, 8192u);
  EXPECT_EQ(bigger.max_tokens_in_train_batch, 16384u);

  {
    // Each inner block ends its guard before the next one starts, so the two settings never
    // overlap.
    EnvGuard zero("0");
    EXPECT_EQ(spawn(131072, 8192, std::nullopt, std::nullopt).max_tokens_in_inf_batch, 0u);
  }
  {
    // A leading plus sign is accepted, and the variable's 8192 replaces the 4096 expected without
    // it.
    EnvGuard plus("+8192");
    EXPECT_EQ(spawn(131072, 8192, std::nullopt, std::nullopt).max_tokens_in_inf_batch, 8192u);
  }
}

// Pins a spawn's full JSON and binary forms, including a nested speculative decoding config. It
// also shows the same record is reused under a general request case.
TEST(NewSpawn, WireForm) {
  EnvGuard env(nullptr);
  Spawn s = spawn(16, 8, std::nullopt, std::nullopt);
  // Fills only the draft path and step count, leaving the other three fields absent.
  s.spec_dec = SpeculativeDecodingConfig{"draft", 4, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(
      json(Request{request::Spawn{s}}),
      R"({"Spawn":{"model_tag":"m","model_config":null,"model_path":"model_registry://x","tp":1,"pp":2,"dp":3,)"
      R"("tokenizer":"","tokenizer_pretrained":false,"kv_cache_len":16,"max_seqlen_train":8,"max_seqlen_inf":8,)"
      R"("num_adapters":0,"max_tokens_in_inf_batch":16,"max_tokens_in_train_batch":8,"is_bidirectional":false,)"
      R"("is_trainable":false,"spawn_lora":null,"override_with_scalar_head":false,"api_key":"sk-secret",)"
      R"("ranks":null,"vocab_size":0,"extra_params":null,"spec_dec":{"draft_model_path":"draft",)"
      R"("num_draft_steps":4,"draft_model_tag":null,"target_model_tag":null,"concurrent_models_buffers":null},)"
      R"("endpoint":null,"eagle3_draft":false}})");
  // Built in three pieces: head bytes, the model path's characters appended verbatim, and the
  // remaining fields.
  std::vector<std::uint8_t> expected = bytes({5, 1, 'm', 0, 1, 18});
  std::string path = "model_registry://x";
  expected.insert(expected.end(), path.begin(), path.end());
  expected = concat(expected, bytes({1, 1, 2, 3,   0,   0,   16,  8,   8,   0,   16,  8,   0, 0, 0,
                                     0, 1, 9, 's', 'k', '-', 's', 'e', 'c', 'r', 'e', 't', 0, 0, 0,
                                     1, 1, 5, 'd', 'r', 'a', 'f', 't', 4,   0,   0,   0,   0, 0}));
  EXPECT_EQ(binary(Request{request::Spawn{s}}), expected);
  // The same record under CheckExternalModelConnectivity.
  auto check = binary(Request{general_request(Case<"CheckExternalModelConnectivity", Spawn>{s})});
  // The general form carries three prefix bytes and the direct Spawn form carries one. After
  // those, the record bytes must be identical.
  EXPECT_EQ(std::vector<std::uint8_t>(check.begin() + 3, check.end()),
            std::vector<std::uint8_t>(expected.begin() + 1, expected.end()));
}

// Every variant, with generated contents, reads back equal in both encodings.
TEST(RequestsRoundTrip, GeneratedRequestsOfEveryVariant) {
  // A fixed seed keeps the generated contents the same on every run, so a failure can be
  // reproduced.
  std::mt19937 rng(5);
  // Strings of up to four copies of one letter. About a third of them gain a fixed escaped suffix,
  // so both plain and non-plain text pass through the codecs.
  auto text = [&] {
    return std::string(rng() % 5, static_cast<char>('a' + rng() % 26)) + (rng() % 3 ? "" : "\xC3\xA9\t");
  };
  auto ids = [&] {
    std::vector<std::uint32_t> v(rng() % 14);
    for (auto& x : v) x = static_cast<std::uint32_t>(rng());
    return v;
  };
  // Whole numbers from -2000 to 2000 divided by 16 give exact multiples of 1/16 between -125 and
  // 125. For example, a draw of 0 gives -125.0. No rounding can break the round trip.
  auto floats = [&] {
    std::vector<float> v(rng() % 6);
    for (auto& x : v) x = static_cast<float>(static_cast<int>(rng() % 4001) - 2000) / 16.0f;
    return v;
  };
  // Half the time absent. Otherwise two 32-bit draws are joined into one 64-bit value, so large,
  // negative and positive indices all occur.
  auto opt_i64 = [&]() -> std::optional<std::int64_t> {
    if (rng() % 2) return std::nullopt;
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(rng()) << 32) | rng());
  };
  auto opt_text = [&]() -> std::optional<std::string> {
    return rng() % 2 ? std::optional<std::string>(text()) : std::nullopt;
  };
  // Up to two entries, each pairing a random index with a patch of zero to three bytes.
  auto patches = [&] {
    std::vector<ImagePatchEntry> v(rng() % 3);
    for (auto& [n, p] : v) {
      n = static_cast<std::uint32_t>(rng());
      p = ImagePatch(std::vector<std::uint8_t>(rng() % 4, 9));
    }
    return v;
  };
  // Sets one stop sequence, an optional token limit, a temperature from 0.0 to 9.9 in tenths, and
  // sometimes constrained decoding. Other fields stay at their defaults.
  auto params = [&] {
    GenerateParameters p;
    p.stop_sequences = {text()};
    if (rng() % 2) p.max_num_tokens = static_cast<std::uint32_t>(rng());
    p.temperature = static_cast<float>(rng() % 100) / 10.0f;
    if (rng() % 2) p.constrained_decoding = ConstrainedDecoding{text(), "json"};
    return p;
  };
  // Always starts with a text fragment. Each of the image and tool-response fragments is added
  // with a one-in-three chance.
  auto turn = [&] {
    Turn t{text(), {fragment::Text{text()}}};
    if (rng() % 3 == 0)
      t.content.push_back(
          fragment::Image{test_image(2, 1, PixelLayout::Rgba8, static_cast<std::uint8_t>(rng()))});
    if (rng() % 3 == 0) t.content.push_back(fragment::ToolResponse{{opt_text(), text()}});
    return t;
  };
  // Every tokenized turn gets the same single fragment range, with random role, ids and patches.
  auto tokenized = [&] { return TokenizedTurn{text(), ids(), patches(), {{1, 2}}}; };
  // Half the time absent. Otherwise two tools: one with an object schema of two typed properties
  // and one required name, and one with an empty second string and no schema.
  auto tools = [&]() -> std::optional<std::vector<Tool>> {
    if (rng() % 2) return std::nullopt;
    Schema s;
    s.type = SchemaType::Object;
    s.properties.emplace();
    (*s.properties)["q"].type = SchemaType::String;
    (*s.properties)["n"].type = SchemaType::Integer;
    s.required = std::vector<std::string>{"q"};
    return std::vector<Tool>{{text(), text(), s}, {text(), "", std::nullopt}};
  };
  // Sixty rounds. Each round builds fresh contents for every request variant and round-trips each
  // of them.
  for (int i = 0; i < 60; ++i) {
    RecipeChatRequest chat_request{text(), {turn(), turn()}, params(), rng() % 2 == 0, tools()};
    // Limits derived from random cache and sequence lengths, with extra ranks and a speculative
    // decoding config, exercise the spawn's optional fields.
    Spawn s = spawn(static_cast<std::uint32_t>(rng()), static_cast<std::uint32_t>(rng()), std::nullopt,
                    std::nullopt);
    s.ranks = ids();
    s.spec_dec =
        SpeculativeDecodingConfig{opt_text(), 3, opt_text(), opt_text(), std::vector<std::string>{text()}};
    // One loss argument of each variant, under distinct keys, so no entry replaces another.
    LossArgs args = collect_loss_args({{"target_value", loss_arg::Floats{{floats()}}},
                                       {"completion_lens", loss_arg::Ints{{ids()}}},
                                       {"beta", loss_arg::Float{0.125f}},
                                       {"k", loss_arg::Int{static_cast<std::uint32_t>(rng())}}});
    // One request per variant, including every model and general sub-case, with shared records
    // such as `chat_request` and `s` reused across wrappers.
    const std::vector<Request> requests = {
        request::Forward{{text(),
                          ids(),
                          patches(),
                          post_processor::Logits{},
                          opt_i64(),
                          {{TokenRange{1, 4}, ConstrainedDecoding{"{}", "json"}}}}},
        request::Load{{text(), text()}},
        request::OptimStep{{0.001f, 0.01f, 1.0f, rng(), text(), opt_i64()}},
        request::Save{{text(), text(), rng() % 2 == 0, opt_text(), text(), opt_text(), 7}},
        request::Signals{Case<"SimulateWorkerError">{}},
        request::Spawn{s},
        request::AdapterSpawn{{text(), text(), opt_text(), opt_i64()}},
        request::AdapterSave{{text(), text(), true, -5, opt_text()}},
        request::AdapterLoad{{text(), text(), 3}},
        request::StringCreate{{text(), text(), params(), true, opt_i64()}},
        request::TokenCreate{{text(), ids(), params(), opt_i64(), patches(), true}},
        request::TrainRequest{
            {text(), ids(), patches(), floats(), "tessarin.loss/ppo_loss", opt_i64(), args, {0, 3}}},
        request::TrainTangents{{text(), ids(), opt_i64(), patches(), floats(), ids()}},
        request::DeallocModel{{text()}},
        request::CloneInf{{text(), text(), opt_i64(), opt_i64()}},
        request::EmbeddingRequest{{text(), TokensOrString{Case<"String", std::string>{text()}}, opt_i64()}},
        model_request(Case<"Tokenize", TokenizeRequest>{{text(), text()}}),
        model_request(Case<"Detokenize", DetokenizeRequest>{{text(), ids()}}),
        model_request(Case<"TokenizeThread", TokenizeThreadRequest>{{text(), {turn()}}}),
        model_request(Case<"GetStats", GetStatsRequest>{{text()}}),
        model_request(Case<"SerializeStringThread", SerializeStringThreadRequest>{
            {text(), {{turn(), per_token_weight(0.5f)}}}}),
        model_request(Case<"SerializeTokenizedThread", SerializeTokenizedThreadRequest>{
            {text(), {{tokenized(), TurnWeight{weight_flavor::LastToken{}, 2.0f}}}}}),
        model_request(Case<"ChatRequest", RecipeChatRequest>{chat_request}),
        model_request(Case<"TokenizedChatRequest", RecipeTokenizedChatRequest>{
            {text(), {tokenized()}, params(), false}}),
        model_request(Case<"CharToTokenRewards", CharToTokenRewardsRequest>{{text(), text(), floats()}}),
        model_request(Case<"GetModelInfoRequest", GetModelInfoRequest>{{text()}}),
        general_request(Case<"SpawnedModels", SpawnedModelsRequest>{}),
        general_request(Case<"ThreadWithTools", ThreadWithToolsRequest>{{chat_request}}),
        general_request(Case<"CheckExternalModelConnectivity", Spawn>{s}),
        request::EmbedImageRequest{
            {text(), test_image(3, 3, PixelLayout::Rgb8, static_cast<std::uint8_t>(rng()))}},
        request::GetLogs{{text()}},
    };
    // Each request must read back equal from JSON and from the compact bytes, as
    // `expect_round_trip` checks.
    for (const Request& r : requests) expect_round_trip(r);
  }
}

}  // namespace
}  // namespace velmora::protocol
