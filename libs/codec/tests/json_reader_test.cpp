// The strict JSON reader: every error kind with its text and position, and the accepted forms.
#include <gtest/gtest.h>

#include "codec_testing/test_support.hpp"
#include "records.hpp"

#include <cmath>

namespace velmora::codec::testing {
namespace {

using Outcome = std::string (*)(std::string_view);

// One row holds a label shown only on failure, the reader to run, its input, and the exact
// outcome: ok, or the full message ending in the line and column the reader reports.
struct ReadCase {
  const char* what;
  // Each row picks json_outcome for the type the text is read as, so one table can mix types. The
  // outcome comes back as a string to compare.
  Outcome read;
  std::string input;
  // The outcome is compared whole, so any change to a message word, its quoting or a column fails
  // the row.
  std::string expected;
};

// The tables below are instantiated under their own prefixes and all run through the single test
// that follows.
class JsonReadTable : public ::testing::TestWithParam<ReadCase> {};

TEST_P(JsonReadTable, GivesTheDefinedOutcome) {
  const ReadCase& c = GetParam();
  // The label and input are printed because the parameter index alone does not say which row
  // failed.
  EXPECT_EQ(c.read(c.input), c.expected) << c.what << ": " << c.input;
}

const ReadCase kRecordCases[] = {
    {"unknown key skipped", json_outcome<BodyWithSeq>, R"({"seq":5,"body":null,"extra":[1,{"a":[2]}]})",
     "ok"},
    {"array form", json_outcome<BodyWithSeq>, "[5,null]", "ok"},
    {"any key order", json_outcome<BodyWithSeq>, R"({"body":null,"seq":5})", "ok"},
    {"short array", json_outcome<BodyWithSeq>, "[5]",
     "invalid length 1, expected struct BodyWithSeq with 2 elements at line 1 column 2"},
    {"long array", json_outcome<BodyWithSeq>, "[5,null,1]", "trailing characters at line 1 column 9"},
    {"trailing comma in array", json_outcome<BodyWithSeq>, "[5,null,]", "trailing comma at line 1 column 9"},
    {"duplicate key", json_outcome<BodyWithSeq>, R"({"seq":5,"seq":6,"body":null})",
     "duplicate field `seq` at line 1 column 14"},
    {"missing first field", json_outcome<BodyWithSeq>, R"({"body":null})",
     "missing field `seq` at line 1 column 12"},
    {"empty object", json_outcome<BodyWithSeq>, "{}", "missing field `seq` at line 1 column 1"},
    {"missing second field", json_outcome<BodyWithSeq>, R"({"seq":9})",
     "missing field `body` at line 1 column 8"},
    {"unit body must be null", json_outcome<BodyWithSeq>, R"({"seq":9,"body":{}})",
     "invalid type: map, expected unit at line 1 column 16"},
    {"not a record", json_outcome<BodyWithSeq>, "5",
     "invalid type: integer `5`, expected struct BodyWithSeq at line 1 column 1"},
    {"trailing value", json_outcome<BodyWithSeq>, R"({"seq":5,"body":null} x)",
     "trailing characters at line 1 column 23"},
    {"lines are counted", json_outcome<BodyWithSeq>, "{\n  \"seq\": 5\n}",
     "missing field `body` at line 3 column 0"},
    {"optional null then value", json_outcome<Usage>,
     R"({"completion_tokens":1,"prompt_tokens":2,"usage_id":null,"usage_id":null})",
     "duplicate field `usage_id` at line 1 column 67"},
    {"optional left out of array", json_outcome<Usage>, "[1,2]",
     "invalid length 2, expected struct Usage with 3 elements at line 1 column 4"},
    {"optional missing from object", json_outcome<Usage>, R"({"completion_tokens":1,"prompt_tokens":2})",
     "ok"},
    {"uuid of the wrong type", json_outcome<Usage>,
     R"({"completion_tokens":1,"prompt_tokens":2,"usage_id":7})",
     "invalid type: integer `7`, expected a formatted UUID string at line 1 column 53"},
    {"default field left out of array", json_outcome<SerializedThread>, "[[1,2],[0.5,1],[]]", "ok"},
    {"default field left out of object", json_outcome<SerializedThread>,
     R"({"tokens":[],"weights":[],"image_patches":[]})", "ok"},
    {"too short before defaults", json_outcome<SerializedThread>, "[[1],[1]]",
     "invalid length 2, expected struct SerializedThread with 4 elements at line 1 column 8"},
    {"fifth element", json_outcome<SerializedThread>, "[[],[],[],[],1]",
     "trailing characters at line 1 column 14"},
    {"default field given as null", json_outcome<SerializedThread>,
     R"({"tokens":[],"weights":[],"image_patches":[],"fragment_ranges":null})",
     "invalid type: null, expected a sequence at line 1 column 67"},
    {"missing required before default", json_outcome<SerializedThread>, R"({"tokens":[1],"weights":[0.5]})",
     "missing field `image_patches` at line 1 column 29"},
    {"patch pair", json_outcome<SerializedThread>, "[[],[],[[7,[1,2,3]]]]", "ok"},
    {"short patch pair", json_outcome<SerializedThread>, "[[],[],[[7]]]",
     "invalid length 1, expected a tuple of size 2 at line 1 column 10"},
    {"byte out of range", json_outcome<SerializedThread>, "[[],[],[[7,[256]]]]",
     "invalid value: integer `256`, expected u8 at line 1 column 15"},
    {"pair with a third element", json_outcome<SpawnResponse>, R"({"kv_caches":[["a",1,2]]})",
     "trailing characters at line 1 column 22"},
    {"pair not an array", json_outcome<SpawnResponse>, R"({"kv_caches":["a"]})",
     "invalid type: string \"a\", expected a tuple of size 2 at line 1 column 17"},
    {"i32 out of range", json_outcome<SpawnResponse>, R"({"kv_caches":[["a",2147483648]]})",
     "invalid value: integer `2147483648`, expected i32 at line 1 column 29"},
    {"single-field array", json_outcome<SpawnResponse>, "[]",
     "invalid length 0, expected struct SpawnResponse with 1 element at line 1 column 1"},
    {"optional single field", json_outcome<SpawnResponse>, "{}", "ok"},
    {"size word", json_outcome<InferenceResponse>, R"({"model_tag":"m","dp_rank":-1,"tp_rank":1})",
     "invalid value: integer `-1`, expected usize at line 1 column 29"},
    {"boolean", json_outcome<ModelInfoResponse>, R"({"scalar_head":1})",
     "invalid type: integer `1`, expected a boolean at line 1 column 16"},
    {"boolean array form", json_outcome<ModelInfoResponse>, "[true]", "ok"},
    {"newtype record", json_outcome<ThreadWithToolsRequest>, R"({"model_tag":"m","turns":[]})", "ok"},
    {"renamed record", json_outcome<ResponseWithId>, R"([{"Err":"x"}])",
     "invalid length 1, expected struct Response with 2 elements at line 1 column 12"},
    {"missing timings", json_outcome<GenerateResponse>, R"({"fragments":[],"raw_completion":""})",
     "missing field `finish_reason` at line 1 column 35"},
    {"fragment as bare name", json_outcome<GenerateResponse>,
     R"({"fragments":["Text"],"raw_completion":"","finish_reason":"stop"})",
     "invalid type: unit variant, expected newtype variant at line 1 column 20"},
};
// These rows also fix the type words in messages: the usize, u8 and i32 ranges, a boolean,
// singular "element" for one field, and Response as the name reported for ResponseWithId.
INSTANTIATE_TEST_SUITE_P(Records, JsonReadTable, ::testing::ValuesIn(kRecordCases));

// Integers are range-checked per type and report the literal. A fraction, an exponent, -0, or more
// digits than u64 holds make the number a floating point value, so an integer type reports invalid
// type with the reader's float text: -0 as -0.0, and 18446744073709551616 as
// 1.8446744073709552e19. A value beyond f64 is its own error, while 1e-400 is accepted. A token
// that ends early is an EOF error at its last byte; a wrong byte inside it is an invalid number at
// that byte.
const ReadCase kNumberCases[] = {
    {"u32 max", json_outcome<std::uint32_t>, "4294967295", "ok"},
    {"u32 max + 1", json_outcome<std::uint32_t>, "4294967296",
     "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
    {"negative for u32", json_outcome<std::uint32_t>, "-1",
     "invalid value: integer `-1`, expected u32 at line 1 column 2"},
    {"fraction for u32", json_outcome<std::uint32_t>, "7.0",
     "invalid type: floating point `7.0`, expected u32 at line 1 column 3"},
    {"exponent for u32", json_outcome<std::uint32_t>, "1e20",
     "invalid type: floating point `1e20`, expected u32 at line 1 column 4"},
    {"minus zero for u32", json_outcome<std::uint32_t>, "-0",
     "invalid type: floating point `-0.0`, expected u32 at line 1 column 2"},
    {"too many digits", json_outcome<std::uint32_t>, "18446744073709551616",
     "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 20"},
    {"string for u32", json_outcome<std::uint32_t>, R"("7")",
     "invalid type: string \"7\", expected u32 at line 1 column 3"},
    {"null for u32", json_outcome<std::uint32_t>, "null",
     "invalid type: null, expected u32 at line 1 column 4"},
    {"true for u32", json_outcome<std::uint32_t>, "true",
     "invalid type: boolean `true`, expected u32 at line 1 column 4"},
    {"array for u32", json_outcome<std::uint32_t>, "[1]",
     "invalid type: sequence, expected u32 at line 1 column 0"},
    {"i32 max + 1", json_outcome<std::int32_t>, "2147483648",
     "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
    {"i32 min", json_outcome<std::int32_t>, "-2147483648", "ok"},
    {"i64 max + 1", json_outcome<std::int64_t>, "9223372036854775808",
     "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
    {"i64 min", json_outcome<std::int64_t>, "-9223372036854775808", "ok"},
    {"u64 max", json_outcome<std::uint64_t>, "18446744073709551615", "ok"},
    {"f32 from string", json_outcome<float>, R"("1")",
     "invalid type: string \"1\", expected f32 at line 1 column 3"},
    {"f32 from null", json_outcome<float>, "null", "invalid type: null, expected f32 at line 1 column 4"},
    {"leading zero", json_outcome<std::uint32_t>, "01", "invalid number at line 1 column 2"},
    {"nothing after point", json_outcome<float>, "1.", "EOF while parsing a value at line 1 column 2"},
    {"letter after point", json_outcome<float>, "1.x", "invalid number at line 1 column 3"},
    {"nothing after exponent", json_outcome<float>, "1e", "EOF while parsing a value at line 1 column 2"},
    {"letter after exponent", json_outcome<float>, "1ex", "invalid number at line 1 column 3"},
    {"lone minus", json_outcome<std::int64_t>, "-", "EOF while parsing a value at line 1 column 1"},
    {"minus letter", json_outcome<std::int64_t>, "-a", "invalid number at line 1 column 2"},
    {"beyond f64", json_outcome<float>, "1e400", "number out of range at line 1 column 5"},
    {"tiny becomes zero", json_outcome<float>, "1e-400", "ok"},
    {"empty text", json_outcome<std::uint32_t>, "", "EOF while parsing a value at line 1 column 0"},
    {"letter", json_outcome<std::uint32_t>, "x", "expected value at line 1 column 1"},
};
INSTANTIATE_TEST_SUITE_P(Numbers, JsonReadTable, ::testing::ValuesIn(kNumberCases));

// Escapes are checked as they are read. A surrogate half escaped alone is refused, each half with
// its own message, and only the full pair is taken. Raw control characters and bytes that are not
// UTF-8 are refused at their column. Punctuation errors point at the byte where the colon, comma
// or closer was due. Values skipped under unknown keys are read just as strictly, so a bad escape
// there fails the whole read.
const ReadCase kSyntaxCases[] = {
    {"unterminated string", json_outcome<std::string>, R"("abc)",
     "EOF while parsing a string at line 1 column 4"},
    {"bad escape", json_outcome<std::string>, R"("a\q")", "invalid escape at line 1 column 4"},
    {"short unicode escape", json_outcome<std::string>, R"("\u12")",
     "EOF while parsing a string at line 1 column 6"},
    {"bad hex digit", json_outcome<std::string>, R"("\u12x4")", "invalid escape at line 1 column 7"},
    {"leading surrogate alone", json_outcome<std::string>, R"("\uD800")",
     "unexpected end of hex escape at line 1 column 8"},
    {"trailing surrogate alone", json_outcome<std::string>, R"("\uDC00")",
     "lone leading surrogate in hex escape at line 1 column 7"},
    {"surrogate pair", json_outcome<std::string>, R"("\uD83D\uDE00")", "ok"},
    {"control character", json_outcome<std::string>, "\"a\tb\"",
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"invalid utf-8", json_outcome<std::string>, "\"\xff\"", "invalid unicode code point at line 1 column 3"},
    {"number for text", json_outcome<std::string>, "5",
     "invalid type: integer `5`, expected a string at line 1 column 1"},
    {"missing colon", json_outcome<BodyWithSeq>, R"({"seq" 5})", "expected `:` at line 1 column 8"},
    {"missing comma in object", json_outcome<BodyWithSeq>, R"({"seq":5 "body":null})",
     "expected `,` or `}` at line 1 column 10"},
    {"trailing comma in object", json_outcome<BodyWithSeq>, R"({"seq":5,})",
     "trailing comma at line 1 column 10"},
    {"key not a string", json_outcome<BodyWithSeq>, R"({5:1})", "key must be a string at line 1 column 2"},
    {"object cut short", json_outcome<BodyWithSeq>, R"({"seq":5)",
     "EOF while parsing an object at line 1 column 8"},
    {"list cut short", json_outcome<std::vector<std::uint32_t>>, "[1,2",
     "EOF while parsing a list at line 1 column 4"},
    {"missing comma in list", json_outcome<std::vector<std::uint32_t>>, "[1 2]",
     "expected `,` or `]` at line 1 column 4"},
    {"value cut short", json_outcome<std::vector<std::uint32_t>>, "[1,",
     "EOF while parsing a value at line 1 column 3"},
    {"broken null", json_outcome<std::optional<std::uint32_t>>, "nulx", "expected ident at line 1 column 4"},
    {"null cut short", json_outcome<std::optional<std::uint32_t>>, "nul",
     "EOF while parsing a value at line 1 column 3"},
    {"skipped value is checked", json_outcome<BodyWithSeq>, R"({"seq":5,"body":null,"x":[1,}])",
     "expected value at line 1 column 29"},
    {"skipped string is checked", json_outcome<BodyWithSeq>, R"({"x":"\q","seq":5,"body":null})",
     "invalid escape at line 1 column 8"},
};
INSTANTIATE_TEST_SUITE_P(Syntax, JsonReadTable, ::testing::ValuesIn(kSyntaxCases));

// A case with no payload reads from its bare name or from a one-key object whose value is null.
// Names match with case, and the unknown-name message has three wordings, for one, two or more
// names. A second key, an empty object or a number is a syntax error at the byte found, not a type
// error. A case with a payload refuses its bare name; a struct case reads from an object or an
// array.
const ReadCase kEnumCases[] = {
    {"bare name", json_outcome<FinishReason>, R"("stop")", "ok"},
    {"one-key object with null", json_outcome<FinishReason>, R"({"stop":null})", "ok"},
    {"names are case-sensitive", json_outcome<FinishReason>, R"("STOP")",
     "unknown variant `STOP`, expected one of `stop`, `length`, `running`, `timeout` at line 1 column 6"},
    {"two keys", json_outcome<FinishReason>, R"({"stop":null,"length":null})",
     "expected value at line 1 column 13"},
    {"unit with a payload", json_outcome<FinishReason>, R"({"stop":1})",
     "invalid type: integer `1`, expected unit at line 1 column 9"},
    {"object cut short", json_outcome<FinishReason>, R"({"stop":null)",
     "EOF while parsing an object at line 1 column 12"},
    {"number", json_outcome<FinishReason>, "5", "expected value at line 1 column 1"},
    {"nothing", json_outcome<FinishReason>, " ", "EOF while parsing a value at line 1 column 1"},
    {"non-string key", json_outcome<FinishReason>, R"({1:null})",
     "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
    {"empty object", json_outcome<FinishReason>, "{}", "expected value at line 1 column 2"},
    {"two cases", json_outcome<FrameKind>, R"("X")",
     "unknown variant `X`, expected `Data` or `Ack` at line 1 column 3"},
    {"one case", json_outcome<ProgressUnit>, R"("X")",
     "unknown variant `X`, expected `Elements` at line 1 column 3"},
    {"payload case as bare name", json_outcome<GenerateResponseFragment>, R"("Text")",
     "invalid type: unit variant, expected newtype variant at line 1 column 6"},
    {"result names", json_outcome<ResponseResult>, R"({"Maybe":1})",
     "unknown variant `Maybe`, expected `Ok` or `Err` at line 1 column 8"},
    {"result identifier word", json_outcome<ResponseResult>, R"({5:1})",
     "invalid type: integer `5`, expected `Ok` or `Err` at line 1 column 2"},
    {"struct case as array", json_outcome<Response>, R"({"CommandCompleted":["m",0]})", "ok"},
    {"struct case too short", json_outcome<Response>, R"({"CommandCompleted":["m"]})",
     "invalid length 1, expected struct variant Response::CommandCompleted with 2 elements at line 1 column "
     "24"},
    {"struct case as bare name", json_outcome<Response>, R"("CommandCompleted")",
     "invalid type: unit variant, expected struct variant at line 1 column 18"},
    {"struct case of wrong type", json_outcome<Response>, R"({"CommandCompleted":5})",
     "invalid type: integer `5`, expected struct variant Response::CommandCompleted at line 1 column 21"},
};
INSTANTIATE_TEST_SUITE_P(Enumerations, JsonReadTable, ::testing::ValuesIn(kEnumCases));

// Duration and TokenRange refuse unknown keys where records skip them, and their short-array
// message gives no field count. Nanoseconds of a second or more carry into seconds. The overflow
// row carries one second onto the largest u64 and fails once the nanos are read, at column 32,
// their last digit. UUID errors point past the closing quote: "1234" ends at column 6.
const ReadCase kValueKindCases[] = {
    {"duration carry", json_outcome<Duration>, R"({"secs":1,"nanos":2500000000})", "ok"},
    {"duration missing nanos", json_outcome<Duration>, R"({"secs":1})",
     "missing field `nanos` at line 1 column 9"},
    {"duration missing secs", json_outcome<Duration>, R"({"nanos":1})",
     "missing field `secs` at line 1 column 10"},
    {"duration unknown key", json_outcome<Duration>, R"({"secs":1,"nanos":0,"ms":3})",
     "unknown field `ms`, expected `secs` or `nanos` at line 1 column 24"},
    {"duration repeated key", json_outcome<Duration>, R"({"secs":1,"secs":2})",
     "duplicate field `secs` at line 1 column 16"},
    {"duration short array", json_outcome<Duration>, "[1]",
     "invalid length 1, expected struct Duration at line 1 column 2"},
    {"duration overflow", json_outcome<Duration>, "[18446744073709551615,1000000000]",
     "overflow deserializing Duration at line 1 column 32"},
    {"duration not a record", json_outcome<Duration>, R"("1s")",
     "invalid type: string \"1s\", expected struct Duration at line 1 column 4"},
    {"range unknown key", json_outcome<TokenRange>, R"({"start":1,"stop":2})",
     "unknown field `stop`, expected `start` or `end` at line 1 column 17"},
    {"range short array", json_outcome<TokenRange>, "[1]",
     "invalid length 1, expected struct Range at line 1 column 2"},
    {"uuid simple", json_outcome<Uuid>, R"("67e5504410b1426f9247bb680e5fe0c8")", "ok"},
    {"uuid too short", json_outcome<Uuid>, R"("1234")",
     "UUID parsing failed: invalid length: expected length 32 for simple format, found 4 at line 1 column 6"},
    {"uuid bad character", json_outcome<Uuid>, R"("67e55044-10b1-426f-9247-bb680e5fe0cz")",
     "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
     "[0-9a-fA-F-], found `z` at 36 at line 1 column 38"},
    {"uuid group count", json_outcome<Uuid>, R"("67e55044-10b1-426f-9247bb680e5fe0c8")",
     "UUID parsing failed: invalid group count: expected 5, found 4 at line 1 column 37"},
    {"uuid group length", json_outcome<Uuid>, R"("67e5504-410b1-426f-9247-bb680e5fe0c8")",
     "UUID parsing failed: invalid group length in group 0: expected 8, found 7 at line 1 column 38"},
    {"uuid not a string", json_outcome<Uuid>, "5",
     "invalid type: integer `5`, expected a formatted UUID string at line 1 column 1"},
};
INSTANTIATE_TEST_SUITE_P(ValueKinds, JsonReadTable, ::testing::ValuesIn(kValueKindCases));

// Where an error points: a value error at the last byte taken when it is found (whitespace
// skipped counts as taken), before the closer or the next token is taken; a syntax error on a
// byte not yet taken at that byte.
const ReadCase kPositionCases[] = {
    {"missing field after whitespace", json_outcome<BodyWithSeq>, R"({"seq":5 })",
     "missing field `body` at line 1 column 9"},
    {"duplicate key before its colon", json_outcome<BodyWithSeq>, R"({"seq":5,"seq" :6,"body":null})",
     "duplicate field `seq` at line 1 column 14"},
    {"unit variant before the list's end", json_outcome<std::vector<GenerateResponseFragment>>, R"(["Text"])",
     "invalid type: unit variant, expected newtype variant at line 1 column 7"},
    {"field error before a wrong closer", json_outcome<BodyWithSeq>, R"({"seq":-1])",
     "invalid value: integer `-1`, expected u64 at line 1 column 9"},
    {"sequence not taken", json_outcome<BodyWithSeq>, R"({"seq": [1]})",
     "invalid type: sequence, expected u64 at line 1 column 8"},
    {"nested record inside its closers", json_outcome<ResponseWithId>,
     R"([{"Ok":{"CommandCompleted":{"model_tag":"m"}}},1])", "missing field `dp_rank` at line 1 column 43"},
    {"second key of an enumeration", json_outcome<FinishReason>, R"({"stop":null ,"length":null})",
     "expected value at line 1 column 14"},
};
// In {"seq": [1]} the space at column 8 is taken but the '[' is not, so the type error points at
// 8. In {"seq":-1] the field error at the '1' in column 9 comes before the wrong closer is looked
// at.
INSTANTIATE_TEST_SUITE_P(Positions, JsonReadTable, ::testing::ValuesIn(kPositionCases));

// These check the values kept, not just ok: each read goes through json_value_of for the type
// named.
TEST(JsonReader, ReadsTheValuesItAccepts) {
  // The unknown extra key with its nested empty containers is skipped, and seq is found after
  // body.
  auto body = json_value_of<BodyWithSeq>(R"({"body":null,"seq":5,"extra":[[],{}]})");
  EXPECT_EQ(body.seq, 5u);

  // 2500000000 ns carries two whole seconds: 1 + 2 = 3 s, with 500000000 ns left.
  auto d = json_value_of<Duration>(R"({"secs":1,"nanos":2500000000})");
  EXPECT_EQ(d, (Duration{3, 500'000'000}));
  // The array form is [secs, nanos].
  EXPECT_EQ(json_value_of<Duration>("[0,20000000]"), (Duration{0, 20'000'000}));

  Uuid expected = *parse_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8");
  // The upper case, braced, urn-prefixed and simple forms all read to the same value as the
  // hyphenated one.
  for (const char* form :
       {R"("67E55044-10B1-426F-9247-BB680E5FE0C8")", R"("{67e55044-10b1-426f-9247-bb680e5fe0c8}")",
        R"("urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8")", R"("67e5504410b1426f9247bb680e5fe0c8")"}) {
    EXPECT_EQ(json_value_of<Uuid>(form), expected) << form;
  }

  // This reads durations in object and array form side by side, optional durations given as null,
  // and an integer 3 accepted for a float field.
  auto timings = json_value_of<Timings>(
      R"({"ttft_from_creation":{"secs":0,"nanos":125000000},"tbt":[0,20000000],"kv_cache_allocated":null,"ttft_from_cache_allocation":null,"spec_dec_acceptance_rate":3})");
  EXPECT_EQ(timings.ttft_from_creation, (Duration{0, 125'000'000}));
  EXPECT_EQ(timings.tbt, (Duration{0, 20'000'000}));
  EXPECT_EQ(timings.spec_dec_acceptance_rate, 3.0f);
  // 1e60 fits f64 but not f32, so it reads as infinity instead of failing like 1e400. The JSON
  // writer turns that infinity into null, the round-trip break the fuzz test allows.
  EXPECT_TRUE(std::isinf(json_value_of<float>("1e60")));
  EXPECT_EQ(json_value_of<float>("0.1"), 0.1f);
  // 16777217 is 2^24 + 1, which f32 cannot hold, and it reads as 16777216.
  EXPECT_EQ(json_value_of<float>("16777217"), 16777216.0f);

  // Three elements for four fields: the trailing fragment_ranges takes its default and is empty.
  auto thread = json_value_of<SerializedThread>("[[1,2],[0.5,1],[]]");
  EXPECT_EQ(thread.tokens, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(thread.weights, (std::vector<float>{0.5f, 1.0f}));
  EXPECT_TRUE(thread.fragment_ranges.empty());

  auto stop1 = json_value_of<FinishReason>(R"("stop")");
  auto stop2 = json_value_of<FinishReason>(R"({"stop":null})");
  // Both forms of stop give the same case, index 0.
  EXPECT_EQ(stop1.index(), 0u);
  EXPECT_EQ(stop2.index(), 0u);

  auto with_id = json_value_of<ResponseWithId>(
      R"({"req_id":3,"resp":{"Ok":{"CommandCompleted":{"dp_rank":2,"model_tag":"m"}}},"x":1})");
  // The outer keys come in the other order with an extra x, and the struct case's keys are
  // reversed. Index 0 of resp is the Ok case, and index 1 of Response is CommandCompleted.
  ASSERT_EQ(with_id.resp.index(), 0u);
  const Response& resp = std::get<0>(with_id.resp).value;
  ASSERT_EQ(resp.index(), 1u);
  EXPECT_EQ(std::get<1>(resp).value, (CommandCompleted{"m", 2}));
  // An escaped surrogate pair becomes one four-byte character, and \/ reads as /.
  EXPECT_EQ(json_value_of<std::string>(R"("\uD83D\uDE00\n\/")"), "\xF0\x9F\x98\x80\n/");
}

// Nesting is limited to 127 levels across the arrays and records being read. Values that are
// skipped are not held to that limit.
TEST(JsonReader, NestingBudget) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(json_outcome<JsonValue>(nested(127)), "ok");
  // The limit is hit at the 128th '[', in column 128.
  EXPECT_EQ(json_outcome<JsonValue>(nested(128)), "recursion limit exceeded at line 1 column 128");
  // A record takes one level of the budget too.
  EXPECT_EQ(
      json_outcome<Mixed>(R"({"small":0,"big":0,"maybe":null,"byte":0,"wide":0,"loss_args":{},"free":)" +
                          nested(126) + "}"),
      "ok");
  // With the record at level one, 126 arrays fit. 127 arrays reach 128 levels and fail at the last
  // '[': {"free": fills columns 1 to 8, so that is column 8 + 127 = 135.
  EXPECT_EQ(json_outcome<Mixed>(R"({"free":)" + nested(127) + "}"),
            "recursion limit exceeded at line 1 column 135");
  // Skipped values have a stack of their own.
  EXPECT_EQ(json_outcome<BodyWithSeq>(R"({"seq":1,"body":null,"x":)" + nested(200) + "}"), "ok");
  // The prefix fills columns 1 to 25 and the 100000 brackets fill 26 to 100025. No limit is hit,
  // and the error is the '}' at column 100026, where a value was due.
  EXPECT_EQ(json_outcome<BodyWithSeq>(R"({"seq":1,"body":null,"x":)" + std::string(100000, '[') + "}"),
            "expected value at line 1 column 100026");
}

}  // namespace
}  // namespace velmora::codec::testing
