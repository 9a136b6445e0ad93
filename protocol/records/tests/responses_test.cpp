// Worker replies: golden bytes worked out from the encoding rules, the JSON forms the workers send,
// every reader error text, and the diagnostic forms shown in fatal reports.
#include "protocol/responses.hpp"

#include "codec/compact.hpp"
#include "codec/json_reader.hpp"
#include "responses_test_support.hpp"

namespace velmora::protocol::testing {
namespace {

using Ok = Case<"Ok", Response>;
using Err = Case<"Err", std::string>;
using Stop = Case<"stop">;
using Length = Case<"length">;
using Text = Case<"Text", std::string>;

// Wraps a Response in the Ok outcome, which is the shape most rows below need.
ResponseResult ok(Response r) { return ResponseResult{Ok{std::move(r)}}; }

// kUuidBytes and kUuidText are the same UUID as raw bytes and as hyphenated text. The tests
// compare compact output with the bytes and JSON output with the text.
const std::vector<std::uint8_t> kUuidBytes =
    bytes({0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f, 0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8});
constexpr std::string_view kUuidText = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Copies the 16 bytes into a Uuid so that expected values can be built from the same constant.
codec::Uuid test_uuid() {
  codec::Uuid u;
  std::copy(kUuidBytes.begin(), kUuidBytes.end(), u.bytes.begin());
  return u;
}

// ------------------------------------------------------------------ compact binary

TEST(ResponseBinary, GoldenReplies) {
  // what names the row in the scoped trace, wire holds the exact compact bytes, and value is what
  // those bytes must decode to.
  struct Row {
    const char* what;
    std::vector<std::uint8_t> wire;
    ResponseResult value;
  };
  // Only ttft_from_creation, tbt and the acceptance rate are set; the two other optional timings
  // stay empty.
  Timings token_timings;
  token_timings.ttft_from_creation = {3, 0};
  token_timings.tbt = codec::Duration{0, 500};
  token_timings.spec_dec_acceptance_rate = 0.5f;
  TokenCreateResponse token_create{
      {5}, "", token_timings, FinishReason{Length{}}, Usage{7, 300, std::nullopt}, std::nullopt};
  // Each Ok row starts with outcome index 0 followed by the Response case index, counting from
  // 0x00 for IntArray up to 0x12 for Turns. The Err row starts with outcome index 1.
  const Row rows[] = {
      {"IntArray", bytes({0x00, 0x00, 0x02, 0x01, 0x02}), ok(reply::IntArray{{1, 2}})},
      {"FloatArray", bytes({0x00, 0x01, 0x01, 0x00, 0x00, 0x80, 0x3F}), ok(reply::FloatArray{{1.0f}})},
      {"Progress", bytes({0x00, 0x02, 0x05, 0x0A, 0x00}), ok(reply::Progress{{5, 10, Unit{}}})},
      {"CreateResponse without timings",
       bytes({0x00, 0x03, 0x01, 0x00, 0x02, 'h', 'i', 0x02, 'h', 'i', 0x00, 0x00, 0x00, 0x00}),
       ok(reply::CreateResponse{
           {{GenerateResponseFragment{Text{"hi"}}}, "hi", FinishReason{Stop{}}, {}, {}, {}}})},
      {"StringResponse", bytes({0x00, 0x04, 0x01, 'x'}), ok(reply::StringResponse{"x"})},
      {"Result Ok", bytes({0x00, 0x05, 0x00}), ok(reply::Result{UnitResult{Case<"Ok">{}}})},
      {"Result Error", bytes({0x00, 0x05, 0x01, 0x00, 0x00, 0x00}),
       ok(reply::Result{UnitResult{Case<"Error", WorkerError>{}}})},
      {"SpawnResponse", bytes({0x00, 0x06, 0x01, 0x01, 0x01, 'a', 0x01}),
       ok(reply::SpawnResponse{{std::vector<std::pair<std::string, std::int32_t>>{{"a", -1}}}})},
      {"CriticalError", bytes({0x00, 0x07, 0x01, 'e'}), ok(reply::CriticalError{{"e"}})},
      // timings: kv none; 3 s 0 ns; cache none; tbt 500 ns; rate 0.5; then length, usage {7, 300, none}, no
      // uuid.
      {"TokenCreateResponse",
       bytes({0x00, 0x08, 0x01, 0x05, 0x00, 0x00, 0x03, 0x00, 0x00, 0x01, 0x00, 0xF4, 0x03,
              0x01, 0x00, 0x00, 0x00, 0x3F, 0x01, 0x01, 0x07, 0xAC, 0x02, 0x00, 0x00}),
       ok(reply::TokenCreateResponse{token_create})},
      {"CommandCompleted", bytes({0x00, 0x09, 0x01, 'm', 0x03}), ok(reply::CommandCompleted{{"m", 3}})},
      {"InferenceResponse", bytes({0x00, 0x0A, 0x01, 'm', 0x00, 0x01, 0x01, 0x01, 0x00, 0x00, 0x80, 0x3F}),
       ok(reply::InferenceResponse{{"m", 0, 1, std::vector<float>{1.0f}}})},
      {"ActiveModels", bytes({0x00, 0x0B, 0x01, 0x01, 'a'}), ok(reply::ActiveModels{{{"a"}}})},
      {"Stats", bytes({0x00, 0x0C, 0x01, 0x02, 0x03}), ok(reply::Stats{{1, 2, 3}})},
      {"TokenizedTurns", bytes({0x00, 0x0D, 0x01, 0x01, 'a', 0x01, 0x05, 0x00, 0x01, 0x00, 0x01}),
       ok(reply::TokenizedTurns{{TokenizedTurn{"a", {5}, {}, {{0, 1}}}}})},
      {"SerializedThread", bytes({0x00, 0x0E, 0x02, 0x01, 0x02, 0x02, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00,
                                  0x80, 0x3F, 0x01, 0x07, 0x03, 0x01, 0x02, 0x03, 0x01, 0x01, 0x00, 0x01}),
       ok(reply::SerializedThread{
           {{1, 2}, {0.5f, 1.0f}, {{7, ImagePatch(bytes({1, 2, 3}))}}, {{codec::TokenRange{0, 1}}}}})},
      {"ImageEmbedResponse", bytes({0x00, 0x0F, 0x01, 0x09, 0x01, 0x02, 0x01, 0x02}),
       ok(reply::ImageEmbedResponse{{{9}, {ImagePatch(bytes({1, 2}))}}})},
      {"ModelInfoResponse", bytes({0x00, 0x10, 0x01}), ok(reply::ModelInfoResponse{{true}})},
      {"SaveResponse", bytes({0x00, 0x11, 0x01, 'k'}), ok(reply::SaveResponse{{"k"}})},
      {"Turns", bytes({0x00, 0x12, 0x01, 0x04, 'u', 's', 'e', 'r', 0x01, 0x00, 0x02, 'h', 'i'}),
       ok(reply::Turns{{user_turn("hi")}})},
      {"Err", bytes({0x01, 0x02, 'n', 'o'}), ResponseResult{Err{"no"}}},
  };
  // Every row is checked in both directions: decoding must give the value, and encoding the value
  // must reproduce the same bytes.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The span overload reads the whole buffer and reports failures by error kind, whose name is
    // printed when decoding fails.
    auto decoded = deserialize_response_result_binary(r.wire);
    ASSERT_TRUE(decoded) << decoded.error().name();
    EXPECT_EQ(*decoded, r.value);
    EXPECT_EQ(compact_of(r.value), r.wire);
    // Bytes after a complete reply are never looked at.
    EXPECT_EQ(compact_value_of<ResponseResult>(concat(r.wire, bytes({0xFF, 0x80}))), r.value);
  }
}

TEST(ResponseBinary, UsageAndTimingsLayouts) {
  // Only the one required duration is set; every optional timing stays empty.
  Timings creation_only;
  creation_only.ttft_from_creation = {2, 0};
  EXPECT_EQ(compact_of(creation_only), bytes({0x00, 0x02, 0x00, 0x00, 0x00, 0x00}));
  // 1.5 seconds: 1, then 500000000 as a varint.
  Timings full{codec::Duration{1, 500'000'000}, {0, 0}, std::nullopt, std::nullopt, std::nullopt};
  // Sets a non-zero nanosecond part, so the encoded duration includes a multi-byte varint.
  EXPECT_EQ(compact_of(full),
            bytes({0x01, 0x01, 0x80, 0xCA, 0xB5, 0xEE, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}));
  // Nanoseconds beyond a second are carried into the seconds.
  EXPECT_EQ(compact_value_of<Timings>(bytes({0x00, 0x01, 0x80, 0xDE, 0xA0, 0xCB, 0x05, 0x00, 0x00, 0x00}))
                .ttft_from_creation,
            (codec::Duration{2, 500'000'000}));
  // The uuid travels as a length-prefixed run of its 16 bytes. The Refusals row with a length of
  // 15 shows that any other length is rejected.
  EXPECT_EQ(compact_of(Usage{1, 2, test_uuid()}), concat(bytes({0x01, 0x02, 0x01, 0x10}), kUuidBytes));
}

TEST(ResponseBinary, Refusals) {
  // kind holds the name of the expected CompactErrorKind, compared as text.
  struct Row {
    const char* what;
    std::vector<std::uint8_t> wire;
    const char* kind;
  };
  // Holds the test UUID with its last byte dropped, used to build a uuid one byte short.
  std::vector<std::uint8_t> fifteen(kUuidBytes.begin(), kUuidBytes.end() - 1);
  // Unknown case indices give ValueRejected, while running out of input gives UnexpectedEnd. That
  // includes a list whose announced count is larger than the bytes that follow, so no huge
  // allocation is needed before the refusal.
  const Row rows[] = {
      {"Response index 19", bytes({0x00, 0x13}), "ValueRejected"},
      {"ResponseResult index 2", bytes({0x02}), "ValueRejected"},
      {"empty input", bytes({}), "UnexpectedEnd"},
      {"truncated Stats", bytes({0x00, 0x0C, 0x01, 0x02}), "UnexpectedEnd"},
      {"Progress unit 1", bytes({0x00, 0x02, 0x05, 0x0A, 0x01}), "ValueRejected"},
      {"FinishReason 4", bytes({0x00, 0x03, 0x00, 0x00, 0x04}), "ValueRejected"},
      {"fragment index 3", bytes({0x00, 0x03, 0x01, 0x03}), "ValueRejected"},
      {"UnitResult index 2", bytes({0x00, 0x05, 0x02}), "ValueRejected"},
      {"StreamItem-less option tag 2", bytes({0x00, 0x0A, 0x00, 0x00, 0x00, 0x02}), "BadOption"},
      {"scalar_head 2", bytes({0x00, 0x10, 0x02}), "BadBool"},
      {"text not UTF-8", bytes({0x00, 0x04, 0x02, 0xC3, 0x28}), "BadUtf8"},
      {"string past the end", bytes({0x00, 0x04, 0x05, 'a', 'b', 'c'}), "UnexpectedEnd"},
      {"over-long variant index", bytes({0x80, 0x80, 0x80, 0x80, 0x10}), "BadVarint"},
      {"usage_id of 15 bytes",
       concat(bytes({0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x01, 0x0F}),
              concat(fifteen, bytes({0, 0, 0}))),
       "ValueRejected"},
      {"duration overflow", bytes({0x00, 0x08, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x80, 0x94, 0xEB, 0xDC, 0x03}),
       "ValueRejected"},
      {"list announcing a billion ids", bytes({0x00, 0x00, 0x80, 0x94, 0xEB, 0xDC, 0x03, 0x01, 0x02}),
       "UnexpectedEnd"},
  };
  // compact_outcome gives the error kind's name, so each row states its expectation as a plain
  // string.
  for (const Row& r : rows) EXPECT_EQ(compact_outcome<ResponseResult>(r.wire), r.kind) << r.what;

  // The reader-based entry point reports through the reader's error rather than a returned value.
  // Feeding it raw UUID bytes checks that path.
  codec::CompactReader reader{std::span<const std::uint8_t>(kUuidBytes)};
  ResponseResult out;
  EXPECT_FALSE(deserialize_response_result_binary(reader, out));  // 0x67 is no outcome index
  EXPECT_EQ(reader.error().kind, codec::CompactErrorKind::ValueRejected);
}

// ------------------------------------------------------------------ JSON

TEST(ResponseJson, RepliesAsWorkersSendThem) {
  // Workers tag variants externally: the outcome key wraps an object keyed by the Response case
  // name.
  EXPECT_EQ(json_value_of<ResponseResult>(R"({"Ok":{"StringResponse":"x"}})"),
            ok(reply::StringResponse{"x"}));
  EXPECT_EQ(json_value_of<ResponseResult>(R"({"Err":"error"})"), ResponseResult{Err{"error"}});
  EXPECT_EQ(json_value_of<ResponseResult>(R"({"Ok":{"CommandCompleted":{"model_tag":"m","dp_rank":3}}})"),
            ok(reply::CommandCompleted{{"m", 3}}));
  // Fields may come in any order.
  EXPECT_EQ(json_value_of<ResponseResult>(R"({"Ok":{"CommandCompleted":{"dp_rank":3,"model_tag":"m"}}})"),
            ok(reply::CommandCompleted{{"m", 3}}));
  // A struct may also come as an array of its fields in declaration order.
  EXPECT_EQ(json_value_of<ResponseResult>(R"({"Ok":{"CommandCompleted":["m",3]}})"),
            ok(reply::CommandCompleted{{"m", 3}}));
  EXPECT_EQ(json_value_of<ResponseResult>(R"({"Ok":{"Stats":[1,2,3]}})"), ok(reply::Stats{{1, 2, 3}}));
  // A unit case is accepted as a bare string or as an object whose value is null.
  EXPECT_EQ(json_value_of<ResponseResult>(R"({"Ok":{"Result":"Ok"}})"), ok(reply::Result{UnitResult{}}));
  EXPECT_EQ(json_value_of<ResponseResult>(R"({"Ok":{"Result":{"Ok":null}}})"),
            ok(reply::Result{UnitResult{}}));
  EXPECT_EQ(
      json_value_of<ResponseResult>(R"({"Ok":{"Result":{"Error":{"msg":["a"],"status":[1],"rank":[0]}}}})"),
      ok(reply::Result{UnitResult{Case<"Error", WorkerError>{{{"a"}, {1}, {0}}}}}));
  EXPECT_EQ(json_value_of<ResponseResult>(R"({"Ok":{"Turns":[{"role":"user","content":[{"Text":"hi"}]}]}})"),
            ok(reply::Turns{{user_turn("hi")}}));
  EXPECT_EQ(json_value_of<ResponseResult>(
                R"({"Ok":{"TokenizedTurns":[{"role":"a","content":[5],"image_patches":[[7,[1,2]]]}]}})"),
            ok(reply::TokenizedTurns{{TokenizedTurn{"a", {5}, {{7, ImagePatch(bytes({1, 2}))}}, {}}}}));
  EXPECT_EQ(
      json_value_of<ResponseResult>(R"({"Ok":{"ImageEmbedResponse":{"tokens":[9],"patches":[[1,2]]}}})"),
      ok(reply::ImageEmbedResponse{{{9}, {ImagePatch(bytes({1, 2}))}}}));
  EXPECT_EQ(json_value_of<ResponseResult>(R"({"Ok":{"ModelInfoResponse":[true]}})"),
            ok(reply::ModelInfoResponse{{true}}));
  // Unknown fields are skipped whatever their content, including nested arrays and objects.
  EXPECT_EQ(
      json_value_of<ResponseResult>(R"({"Ok":{"SaveResponse":{"final_model_key":"k","extra":[1,{"a":2}]}}})"),
      ok(reply::SaveResponse{{"k"}}));
  EXPECT_EQ(json_value_of<ResponseResult>(R"({"Ok":{"Progress":{"current":1,"total":2,"unit":"Elements"}}})"),
            ok(reply::Progress{{1, 2, Unit{}}}));
  // A missing optional field reads as empty, so an empty object is a valid SpawnResponse.
  EXPECT_EQ(json_value_of<ResponseResult>(R"({"Ok":{"SpawnResponse":{}}})"), ok(reply::SpawnResponse{}));
  EXPECT_EQ(json_value_of<ResponseResult>(R"({"Ok":{"SpawnResponse":{"kv_caches":[["a",-3]]}}})"),
            ok(reply::SpawnResponse{{std::vector<std::pair<std::string, std::int32_t>>{{"a", -3}}}}));
  // logits is left out, so it reads back as nullopt.
  EXPECT_EQ(json_value_of<ResponseResult>(
                R"({"Ok":{"InferenceResponse":{"model_tag":"m","dp_rank":0,"tp_rank":1}}})"),
            ok(reply::InferenceResponse{{"m", 0, 1, std::nullopt}}));
}

TEST(ResponseJson, GenerationAnswers) {
  // The reply with no usage, uuid or timings; the next two reads must both yield it.
  const GenerateResponse plain{
      {GenerateResponseFragment{Text{"hi"}}}, "hi", FinishReason{Stop{}}, {}, {}, {}};
  EXPECT_EQ(json_value_of<GenerateResponse>(
                R"({"fragments":[{"Text":"hi"}],"raw_completion":"hi","finish_reason":"stop"})"),
            plain);
  // A null timings value reads as absent, and the unknown extra field is ignored.
  EXPECT_EQ(
      json_value_of<GenerateResponse>(
          R"({"fragments":[{"Text":"hi"}],"raw_completion":"hi","finish_reason":{"stop":null},"timings":null,"extra":1})"),
      plain);

  // Sets every optional field, so the writer's exact output can be pinned below.
  GenerateResponse full{
      {GenerateResponseFragment{Case<"Reasoning", std::string>{"think"}},
       GenerateResponseFragment{Case<"FunctionCall", FunctionCallData>{{"c1", "f", "{}"}}}},
      "raw",
      FinishReason{Case<"timeout">{}},
      Usage{3, 4, test_uuid()},
      test_uuid(),
      Timings{std::nullopt, {0, 125'000'000}, std::nullopt, codec::Duration{0, 20'000'000}, 0.75f}};
  const std::string text =
      std::string(
          R"({"fragments":[{"Reasoning":"think"},{"FunctionCall":{"call_id":"c1","name":"f","arguments":"{}"}}],)") +
      R"("raw_completion":"raw","finish_reason":"timeout","usage":{"completion_tokens":3,"prompt_tokens":4,"usage_id":")" +
      std::string(kUuidText) + R"("},"uuid":")" + std::string(kUuidText) +
      R"(","timings":{"kv_cache_allocated":null,"ttft_from_creation":{"secs":0,"nanos":125000000},)" +
      R"("ttft_from_cache_allocation":null,"tbt":{"secs":0,"nanos":20000000},"spec_dec_acceptance_rate":0.75}})";
  // The writer emits fields in declaration order and writes absent optional timings as null, so
  // its output must match this text character for character.
  EXPECT_EQ(json_of(full), text);
  EXPECT_EQ(json_value_of<GenerateResponse>(text), full);

  // The timing example of the worker documentation: durations as objects or arrays.
  Timings t = json_value_of<Timings>(
      R"({"kv_cache_allocated":null,"ttft_from_creation":{"secs":0,"nanos":125000000},"ttft_from_cache_allocation":null,"tbt":[0,20000000],"spec_dec_acceptance_rate":null})");
  EXPECT_EQ(
      t,
      (Timings{std::nullopt, {0, 125'000'000}, std::nullopt, codec::Duration{0, 20'000'000}, std::nullopt}));
  // A duration may also be written as a [secs, nanos] array.
  EXPECT_EQ(json_value_of<Timings>(R"({"ttft_from_creation":[1,500000000]})").ttft_from_creation,
            (codec::Duration{1, 500'000'000}));
  // A nanos value of 2.5e9 with secs 1 is normalized to 3 s and 500 ms, because the whole seconds
  // in nanos are carried over.
  EXPECT_EQ(
      json_value_of<Timings>(R"({"ttft_from_creation":{"nanos":2500000000,"secs":1}})").ttft_from_creation,
      (codec::Duration{3, 500'000'000}));

  // The positional form needs all six elements; the trailing nulls leave usage and uuid empty.
  EXPECT_EQ(
      json_value_of<TokenCreateResponse>(R"([[1,2],"{}",{"ttft_from_creation":[0,1]},"length",null,null])"),
      (TokenCreateResponse{
          {1, 2}, "{}", Timings{std::nullopt, {0, 1}, {}, {}, {}}, FinishReason{Length{}}, {}, {}}));
  EXPECT_EQ(json_value_of<Usage>(R"({"completion_tokens":1,"prompt_tokens":2})"),
            (Usage{1, 2, std::nullopt}));
  EXPECT_EQ(json_value_of<Usage>(R"({"completion_tokens":1,"prompt_tokens":2,"usage_id":null})"),
            (Usage{1, 2, std::nullopt}));
  // Uppercase hex text is accepted and yields the same bytes as the lowercase kUuidText.
  EXPECT_EQ(
      json_value_of<Usage>(
          R"({"completion_tokens":1,"prompt_tokens":2,"usage_id":"67E55044-10B1-426F-9247-BB680E5FE0C8"})"),
      (Usage{1, 2, test_uuid()}));
}

TEST(ResponseJson, ReportsAndEnvelopes) {
  SerializedThread two{{1, 2}, {0.5f, 1.0f}, {}, {}};
  // An object and an array of three elements give the same thread; a missing fragment_ranges reads
  // as empty.
  EXPECT_EQ(json_value_of<SerializedThread>(R"({"tokens":[1,2],"weights":[0.5,1],"image_patches":[]})"), two);
  EXPECT_EQ(json_value_of<SerializedThread>(R"([[1,2],[0.5,1],[]])"), two);
  // A TokenRange is accepted as an object or as a [start, end] pair.
  EXPECT_EQ(
      json_value_of<SerializedThread>(
          R"({"tokens":[],"weights":[],"image_patches":[[7,[1,2,3]]],"fragment_ranges":[[{"start":0,"end":1},[2,3]]]})"),
      (SerializedThread{{}, {}, {{7, ImagePatch(bytes({1, 2, 3}))}}, {{{0, 1}, {2, 3}}}}));

  // The envelope's array form puts the result first and the request id second.
  EXPECT_EQ(json_value_of<ResponseWithId>(R"([{"Err":"e"},4])"),
            (ResponseWithId{ResponseResult{Err{"e"}}, 4}));
  // A StreamResponse's fields come in any order, and the unknown x is skipped.
  EXPECT_EQ(json_value_of<StreamResponse>(R"({"req_id":3,"item":{"Item":{"Err":"boom"}},"x":[]})"),
            (StreamResponse{StreamItem{Case<"Item", ResponseResult>{ResponseResult{Err{"boom"}}}}, 3}));
  EXPECT_EQ(json_value_of<StreamResponse>(R"({"item":"Finish","req_id":3})"),
            (StreamResponse{StreamItem{Case<"Finish">{}}, 3}));
  EXPECT_EQ(json_value_of<StreamResponse>(R"({"item":{"Finish":null},"req_id":3})"),
            (StreamResponse{StreamItem{Case<"Finish">{}}, 3}));
  // Empty sequences for all three fields read back as a default-constructed WorkerError.
  EXPECT_EQ(json_value_of<WorkerError>(R"({"msg":[],"status":[],"rank":[]})"), WorkerError{});
}

// Each row pins the exact message, including the 1-based position where reading stopped. For
// example, {"Err":"y"} takes eleven characters, so the stray x is reported at column 12.
TEST(ResponseJson, ErrorTexts) {
  struct Row {
    // read returns the error text for its input, so one table covers readers of many types.
    std::string (*read)(std::string_view);
    const char* input;
    const char* text;
  };
  // The expected case names, listed in the same order as the Response case indices checked in
  // ResponseNames.
  const std::string all_responses =
      "expected one of `IntArray`, `FloatArray`, `Progress`, `CreateResponse`, `StringResponse`, `Result`, "
      "`SpawnResponse`, `CriticalError`, `TokenCreateResponse`, `CommandCompleted`, `InferenceResponse`, "
      "`ActiveModels`, `Stats`, `TokenizedTurns`, `SerializedThread`, `ImageEmbedResponse`, "
      "`ModelInfoResponse`, "
      "`SaveResponse`, `Turns`";
  // Column 16 is the closing quote of the key Forward, where the unknown name is known in full.
  const std::string forward = "unknown variant `Forward`, " + all_responses + " at line 1 column 16";
  const Row rows[] = {
      // the result of a request
      {json_outcome<ResponseResult>, R"("Ok")",
       "invalid type: unit variant, expected newtype variant at line 1 column 4"},
      {json_outcome<ResponseResult>, R"({"Ok":{"StringResponse":"x"},"Err":"y"})",
       "expected value at line 1 column 29"},
      {json_outcome<ResponseResult>, R"({"Ok":"Stats"})",
       "invalid type: unit variant, expected newtype variant at line 1 column 13"},
      {json_outcome<ResponseResult>, R"({"Ok":{"Forward":1}})", forward.c_str()},
      {json_outcome<ResponseResult>, R"({"Maybe":1})",
       "unknown variant `Maybe`, expected `Ok` or `Err` at line 1 column 8"},
      {json_outcome<ResponseResult>, R"({1:2})",
       "invalid type: integer `1`, expected `Ok` or `Err` at line 1 column 2"},
      {json_outcome<ResponseResult>, R"({"Ok":"CommandCompleted"})",
       "invalid type: unit variant, expected struct variant at line 1 column 24"},
      {json_outcome<ResponseResult>, R"({"Ok":{"CommandCompleted":["m"]}})",
       "invalid length 1, expected struct variant Response::CommandCompleted with 2 elements at line 1 "
       "column 30"},
      {json_outcome<ResponseResult>, R"({"Ok":{"CommandCompleted":5}})",
       "invalid type: integer `5`, expected struct variant Response::CommandCompleted at line 1 column 27"},
      {json_outcome<ResponseResult>,
       R"({"Err":"y"})"
       "x",
       "trailing characters at line 1 column 12"},
      {json_outcome<ResponseResult>, R"({"Err":"y")", "EOF while parsing an object at line 1 column 10"},
      {json_outcome<ResponseResult>, "[]", "expected value at line 1 column 1"},
      // generation answers
      {json_outcome<GenerateResponse>, R"({"fragments":[{"Text":"hi"}],"raw_completion":"hi"})",
       "missing field `finish_reason` at line 1 column 50"},
      {json_outcome<GenerateResponse>, R"({"fragments":[],"fragments":[]})",
       "duplicate field `fragments` at line 1 column 27"},
      {json_outcome<GenerateResponse>, R"({"fragments":["Text"]})",
       "invalid type: unit variant, expected newtype variant at line 1 column 20"},
      {json_outcome<GenerateResponse>, "5",
       "invalid type: integer `5`, expected struct GenerateResponse at line 1 column 1"},
      {json_outcome<TokenCreateResponse>, R"({"data":[],"parsed_completion":"","finish_reason":"stop"})",
       "missing field `timings` at line 1 column 56"},
      {json_outcome<TokenCreateResponse>, R"({"data":[],"parsed_completion":"","timings":null})",
       "invalid type: null, expected struct Timings at line 1 column 48"},
      {json_outcome<TokenCreateResponse>, R"([[],"",{"ttft_from_creation":[0,0]},"stop",null])",
       "invalid length 5, expected struct TokenCreateResponse with 6 elements at line 1 column 47"},
      {json_outcome<InferenceResponse>, R"({"model_tag":"m","dp_rank":-1,"tp_rank":0})",
       "invalid value: integer `-1`, expected usize at line 1 column 29"},
      {json_outcome<SpawnResponse>, "[]",
       "invalid length 0, expected struct SpawnResponse with 1 element at line 1 column 1"},
      {json_outcome<SpawnResponse>, R"({"kv_caches":[["a",2147483648]]})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 29"},
      {json_outcome<SpawnResponse>, R"({"kv_caches":["a"]})",
       "invalid type: string \"a\", expected a tuple of size 2 at line 1 column 17"},
      {json_outcome<SpawnResponse>, R"({"kv_caches":[["a"]]})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 18"},
      {json_outcome<SpawnResponse>, R"({"kv_caches":[["a",1,2]]})",
       "trailing characters at line 1 column 22"},
      {json_outcome<Usage>, R"({"completion_tokens":1,"prompt_tokens":2,"usage_id":5})",
       "invalid type: integer `5`, expected a formatted UUID string at line 1 column 53"},
      {json_outcome<Usage>, R"({"completion_tokens":1,"prompt_tokens":2,"usage_id":"abcd"})",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 4 at line 1 column "
       "58"},
      {json_outcome<Usage>, R"({"completion_tokens":4294967296,"prompt_tokens":2})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 31"},
      {json_outcome<Usage>, R"({"completion_tokens":7.0,"prompt_tokens":2})",
       "invalid type: floating point `7.0`, expected u32 at line 1 column 24"},
      {json_outcome<Usage>, R"({"completion_tokens":"7","prompt_tokens":2})",
       "invalid type: string \"7\", expected u32 at line 1 column 24"},
      {json_outcome<Timings>, R"({"tbt":null})", "missing field `ttft_from_creation` at line 1 column 11"},
      {json_outcome<Timings>, R"({"ttft_from_creation":{"secs":1}})",
       "missing field `nanos` at line 1 column 31"},
      {json_outcome<Timings>, R"({"ttft_from_creation":{"secs":1,"nanos":0,"ms":2}})",
       "unknown field `ms`, expected `secs` or `nanos` at line 1 column 46"},
      {json_outcome<Timings>, R"({"ttft_from_creation":[1]})",
       "invalid length 1, expected struct Duration at line 1 column 24"},
      {json_outcome<Timings>, R"({"ttft_from_creation":{"secs":18446744073709551615,"nanos":1000000000}})",
       "overflow deserializing Duration at line 1 column 69"},
      {json_outcome<Timings>, R"({"ttft_from_creation":[0,0],"spec_dec_acceptance_rate":"x"})",
       "invalid type: string \"x\", expected f32 at line 1 column 58"},
      {json_outcome<FinishReason>, R"("Stop")",
       "unknown variant `Stop`, expected one of `stop`, `length`, `running`, `timeout` at line 1 column 6"},
      {json_outcome<FinishReason>, R"({"stop":null,"length":null})", "expected value at line 1 column 13"},
      {json_outcome<FinishReason>, R"({"stop":1})",
       "invalid type: integer `1`, expected unit at line 1 column 9"},
      // reports
      {json_outcome<UnitResult>, R"({"Ok":1})",
       "invalid type: integer `1`, expected unit at line 1 column 7"},
      {json_outcome<UnitResult>, R"("Error")",
       "invalid type: unit variant, expected newtype variant at line 1 column 7"},
      {json_outcome<Unit>, R"("Items")", "unknown variant `Items`, expected `Elements` at line 1 column 7"},
      {json_outcome<WorkerError>, R"({"msg":"x","status":[],"rank":[]})",
       "invalid type: string \"x\", expected a sequence at line 1 column 10"},
      {json_outcome<WorkerError>, R"({"msg":[],"status":[]})", "missing field `rank` at line 1 column 21"},
      {json_outcome<StatResponse>, R"({"num_output_tokens":0,"num_input_tokens":-1,"num_trained_tokens":0})",
       "invalid value: integer `-1`, expected usize at line 1 column 44"},
      {json_outcome<ProgressResponse>, R"({"current":1.5,"total":2,"unit":"Elements"})",
       "invalid type: floating point `1.5`, expected usize at line 1 column 14"},
      {json_outcome<ModelInfoResponse>, R"({"scalar_head":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 16"},
      {json_outcome<CriticalError>, "[]",
       "invalid length 0, expected struct CriticalError with 1 element at line 1 column 1"},
      {json_outcome<ActiveModelsResponse>, "{}", "missing field `spawned_models` at line 1 column 1"},
      {json_outcome<EmbedImageResponse>, R"({"tokens":[],"patches":[[256]]})",
       "invalid value: integer `256`, expected u8 at line 1 column 28"},
      {json_outcome<EmbedImageResponse>, R"({"tokens":[],"patches":[5]})",
       "invalid type: integer `5`, expected a sequence at line 1 column 25"},
      {json_outcome<FunctionCallData>, R"({"call_id":"c","name":"f"})",
       "missing field `arguments` at line 1 column 25"},
      {json_outcome<SerializedThread>, R"({"tokens":[],"weights":[]})",
       "missing field `image_patches` at line 1 column 25"},
      {json_outcome<SerializedThread>, R"({"tokens":[],"weights":[null],"image_patches":[]})",
       "invalid type: null, expected f32 at line 1 column 28"},
      {json_outcome<SerializedThread>,
       R"({"tokens":[],"weights":[],"image_patches":[],"fragment_ranges":null})",
       "invalid type: null, expected a sequence at line 1 column 67"},
      {json_outcome<SerializedThread>, R"([[],[]])",
       "invalid length 2, expected struct SerializedThread with 4 elements at line 1 column 6"},
      {json_outcome<SerializedThread>, R"([[],[],[],[],[]])", "trailing characters at line 1 column 14"},
      {json_outcome<SerializedThread>, R"({"tokens":[],"weights":[],"image_patches":[[7]]})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 45"},
      {json_outcome<SerializedThread>,
       R"({"tokens":[],"weights":[],"image_patches":[],"fragment_ranges":[[{"start":0}]]})",
       "missing field `end` at line 1 column 75"},
      // envelopes
      {json_outcome<ResponseWithId>, R"([{"Err":"e"}])",
       "invalid length 1, expected struct Response with 2 elements at line 1 column 12"},
      {json_outcome<ResponseWithId>, R"({"req_id":1})", "missing field `resp` at line 1 column 11"},
      {json_outcome<StreamResponse>, R"({"req_id":3})", "missing field `item` at line 1 column 11"},
      {json_outcome<StreamResponse>, R"([3,"Finish"])", "expected value at line 1 column 2"},
      {json_outcome<StreamResponse>, R"({"item":"Item","req_id":3})",
       "invalid type: unit variant, expected newtype variant at line 1 column 14"},
      {json_outcome<StreamResponse>, R"({"item":"Done","req_id":3})",
       "unknown variant `Done`, expected `Item` or `Finish` at line 1 column 14"},
  };
  // The input is printed on failure because many rows share the same reader.
  for (const Row& r : rows) EXPECT_EQ(r.read(r.input), r.text) << r.input;
}

TEST(ResponseJson, NestedReaderEntryPoints) {
  // Leading whitespace and text after the value check that the nested entry point reads exactly
  // one value.
  codec::JsonReader reader(R"( {"Ok":{"IntArray":[1,2]}} , "rest")");
  ResponseResult out;
  // Unlike the whole-input readers, this entry point does not require the input to end after the
  // value.
  ASSERT_TRUE(deserialize_response_result_json(reader, out));
  EXPECT_EQ(out, ok(reply::IntArray{{1, 2}}));
  EXPECT_EQ(reader.peek_non_ws(), ',');  // the reader stops right after the value

  codec::JsonReader bad(R"({"Ok":{"Forward":1}})");
  EXPECT_FALSE(deserialize_response_result_json(bad, out));
  // Only the prefix is compared, since the rest of the message repeats the full list of case
  // names.
  EXPECT_EQ(bad.error().message.substr(0, 26), "unknown variant `Forward`,");
}

TEST(ResponseNames, VariantAndServerMessageKindTables) {
  // Indices follow the declaration order of Response's cases.
  EXPECT_EQ(*match_response_variant("IntArray"), 0u);
  EXPECT_EQ(*match_response_variant("CommandCompleted"), 9u);
  EXPECT_EQ(*match_response_variant("Turns"), 18u);
  EXPECT_EQ(response_variant_names().size(), 19u);
  EXPECT_TRUE(match_response_variant("Forward").error().starts_with(
      "unknown variant `Forward`, expected one of `IntArray`, "));

  // Server message kinds are matched by name to their own indices.
  EXPECT_EQ(*match_server_message_kind("Response"), 0u);
  EXPECT_EQ(*match_server_message_kind("StreamResponse"), 1u);
  EXPECT_EQ(*match_server_message_kind("Closed"), 4u);
  // Matching is exact, so a different letter case or a plural is refused with the full list of
  // accepted names.
  for (std::string_view refused : {"response", "Responses"}) {
    EXPECT_EQ(match_server_message_kind(refused).error(),
              "unknown variant `" + std::string(refused) +
                  "`, expected one of `Response`, `StreamResponse`, `Event`, `Raw`, `Closed`");
  }
}

// ------------------------------------------------------------------ diagnostic forms

TEST(ResponseDebug, FormsShownInFatalReports) {
  struct Row {
    ResponseResult value;
    std::string text;
  };
  // Twelve elements are still printed one by one in the debug form.
  std::vector<std::uint32_t> twelve(12, 1);
  // Image embed answers print counts of tokens and patches instead of their contents. Durations
  // print as short forms such as 1.5s and 250ms, and floats keep a decimal point, as in 1.0.
  const Row rows[] = {
      {ok(reply::Stats{{1, 2, 3}}),
       "Ok(Stats(StatResponse { num_output_tokens: 1, num_input_tokens: 2, num_trained_tokens: 3 }))"},
      {ResponseResult{Err{"no \"x\""}}, R"(Err("no \"x\""))"},
      {ok(reply::IntArray{{1, 2, 3}}), "Ok(IntArray([1, 2, 3]))"},
      {ok(reply::FloatArray{{0.25f, 1.0f, 1e-5f}}), "Ok(FloatArray([0.25, 1.0, 1e-5]))"},
      {ok(reply::CommandCompleted{{"m", 3}}), R"(Ok(CommandCompleted { model_tag: "m", dp_rank: 3 }))"},
      {ok(reply::Result{UnitResult{}}), "Ok(Result(Ok))"},
      {ok(reply::Result{UnitResult{Case<"Error", WorkerError>{{{"a"}, {1}, {0}}}}}),
       R"(Ok(Result(Error(WorkerError { msg: ["a"], status: [1], rank: [0] }))))"},
      {ok(reply::Progress{{1, 2, Unit{}}}),
       "Ok(Progress(ProgressResponse { current: 1, total: 2, unit: Elements }))"},
      {ok(reply::SpawnResponse{{std::vector<std::pair<std::string, std::int32_t>>{{"a", -1}}}}),
       R"(Ok(SpawnResponse(SpawnResponse { kv_caches: Some([("a", -1)]) })))"},
      {ok(reply::SpawnResponse{}), "Ok(SpawnResponse(SpawnResponse { kv_caches: None }))"},
      {ok(reply::InferenceResponse{{"m", 0, 1, std::vector<float>{0.5f}}}),
       R"(Ok(InferenceResponse(InferenceResponse { model_tag: "m", dp_rank: 0, tp_rank: 1, logits: Some([0.5]) })))"},
      {ok(reply::ImageEmbedResponse{{{1, 2, 3, 4, 5}, {ImagePatch(bytes({1})), ImagePatch(bytes({2}))}}}),
       "Ok(ImageEmbedResponse(EmbedImageResponse { tokens: 5 tokens, patches: 2 image patches }))"},
      {ok(reply::ModelInfoResponse{{false}}),
       "Ok(ModelInfoResponse(ModelInfoResponse { scalar_head: false }))"},
      {ok(reply::SaveResponse{{"k"}}), R"(Ok(SaveResponse(SaveResponse { final_model_key: "k" })))"},
      {ok(reply::CriticalError{{"e"}}), R"(Ok(CriticalError(CriticalError { error: "e" })))"},
      {ok(reply::ActiveModels{{{"a", "b"}}}),
       R"(Ok(ActiveModels(ActiveModelsResponse { spawned_models: ["a", "b"] })))"},
      {ok(reply::IntArray{twelve}), "Ok(IntArray([1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1]))"},
      {ok(reply::CreateResponse{
           {{GenerateResponseFragment{Text{"a\nb"}}},
            "r",
            FinishReason{Stop{}},
            Usage{1, 2, std::nullopt},
            test_uuid(),
            Timings{std::nullopt, {1, 500'000'000}, codec::Duration{0, 250'000'000}, std::nullopt, 0.5f}}}),
       std::string(
           R"(Ok(CreateResponse(GenerateResponse { fragments: [Text("a\nb")], raw_completion: "r", finish_reason: Stop, )") +
           "usage: Some(Usage { completion_tokens: 1, prompt_tokens: 2, usage_id: None }), uuid: Some(" +
           std::string(kUuidText) +
           "), timings: Some(Timings { kv_cache_allocated: None, ttft_from_creation: 1.5s, "
           "ttft_from_cache_allocation: "
           "Some(250ms), tbt: None, spec_dec_acceptance_rate: Some(0.5) }) }))"},
  };
  // response_result_debug_text must produce each row's text exactly.
  for (const Row& r : rows) EXPECT_EQ(response_result_debug_text(r.value), r.text);
  // FinishReason's debug form capitalizes its cases, while its JSON form keeps them lowercase, as
  // the last check shows.
  EXPECT_EQ(codec::debug_form(FinishReason{Case<"running">{}}), "Running");
  EXPECT_EQ(codec::debug_form(FinishReason{Case<"timeout">{}}), "Timeout");
  EXPECT_EQ(codec::debug_form(FinishReason{Length{}}), "Length");
  EXPECT_EQ(json_of(FinishReason{Length{}}), R"("length")");
}

}  // namespace
}  // namespace velmora::protocol::testing
