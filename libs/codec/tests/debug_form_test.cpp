// Diagnostic text forms: layout, quoting, abbreviations, durations.
#include <gtest/gtest.h>

#include "codec_testing/test_support.hpp"
#include "records.hpp"

#include <numeric>

namespace velmora::codec::testing {
namespace {

// Records print as Name { field: value } in field order, a record with no fields as its bare name,
// and a one-field wrapper as Name(inner). A case holding a record prints only that record. A case
// holding text prints as Name("text").
TEST(DebugForm, Layout) {
  EXPECT_EQ(debug_form(TurnWeight{Case<"PerToken">{}, 1.0f}), "TurnWeight { flavor: PerToken, mult: 1.0 }");
  EXPECT_EQ(debug_form(SpawnedModelsRequest{}), "SpawnedModelsRequest");
  EXPECT_EQ(debug_form(ThreadWithToolsRequest{{"m", {}}}),
            R"(ThreadWithToolsRequest(RecipeChatRequest { model_tag: "m", turns: [] }))");
  EXPECT_EQ(debug_form(Response{StructCase<"CommandCompleted", CommandCompleted>{{"m", 2}}}),
            R"(CommandCompleted { model_tag: "m", dp_rank: 2 })");
  EXPECT_EQ(debug_form(GenerateResponseFragment{Case<"Text", std::string>{"a\"b"}}), R"(Text("a\"b"))");
  Timings t{std::nullopt, {1, 500'000'000}, Duration{0, 250'000'000}, Duration{0, 12'300}, 0.5f};
  EXPECT_EQ(debug_form(t),
            "Timings { kv_cache_allocated: None, ttft_from_creation: 1.5s, ttft_from_cache_allocation: "
            "Some(250ms), "
            "tbt: Some(12.3\xC2\xB5s), spec_dec_acceptance_rate: Some(0.5) }");
  EXPECT_EQ(debug_form(std::pair<std::string, std::int32_t>{"a", -3}), R"(("a", -3))");
  EXPECT_EQ(debug_form(std::vector<TokenRange>{{3, 7}}), "[3..7]");
  std::map<std::string, LossArg> args{{"a", Case<"Int", std::int64_t>{-1}},
                                      {"b", Case<"Float", float>{0.5f}}};
  EXPECT_EQ(debug_form(args), R"({"a": Int(-1), "b": Float(0.5)})");
  EXPECT_EQ(debug_form(std::map<std::string, LossArg>{}), "{}");
  EXPECT_EQ(debug_form(*parse_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8")),
            "67e55044-10b1-426f-9247-bb680e5fe0c8");
}

TEST(DebugForm, Quoting) {
  std::string out;
  append_debug_quoted(out, std::string("a\\\"\t\r\n\0\x01\x7f\xC3\xA9\xE2\x80\x8B", 14));
  EXPECT_EQ(out, "\"a\\\\\\\"\\t\\r\\n\\0\\u{1}\\u{7f}\xC3\xA9\\u{200b}\"");
}

TEST(DebugForm, Durations) {
  struct Row {
    Duration d;
    const char* text;
  };
  // Whole seconds print as seconds with the nanoseconds as a fraction, trailing zeros dropped, so
  // 2 s 1 ns keeps all nine digits. Below a second the largest unit with a whole part is used:
  // 12300 ns gives 12.3 microseconds. Zero prints as 0ns.
  const Row rows[] = {
      {{1, 500'000'000}, "1.5s"},
      {{0, 250'000'000}, "250ms"},
      {{0, 12'300}, "12.3\xC2\xB5s"},
      {{0, 7}, "7ns"},
      {{0, 0}, "0ns"},
      {{2, 1}, "2.000000001s"},
      {{0, 1'000'000}, "1ms"},
  };
  for (const Row& r : rows) EXPECT_EQ(debug_duration_text(r.d), r.text);
}

TEST(DebugForm, Abbreviations) {
  std::vector<std::uint32_t> ten(10), eleven(11), twenty(20);
  std::iota(ten.begin(), ten.end(), 1u);
  std::iota(eleven.begin(), eleven.end(), 1u);
  std::iota(twenty.begin(), twenty.end(), 1u);
  // Up to ten values print in full. Eleven or more print the first five, an ellipsis, the last
  // five and the length.
  EXPECT_EQ(abbreviated_u32_list(ten), "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]");
  EXPECT_EQ(abbreviated_u32_list(eleven), "[1, 2, 3, 4, 5, ..., 7, 8, 9, 10, 11] (len=11)");
  EXPECT_EQ(abbreviated_u32_list(twenty), "[1, 2, 3, 4, 5, ..., 16, 17, 18, 19, 20] (len=20)");
  EXPECT_EQ(abbreviated_u32_list({}), "[]");
  EXPECT_EQ(abbreviated_f32_list(std::vector<float>{0.25f, 1.0f}), "[0.250, 1.000]");
  // With false the length note is left out. Floats use three decimals.
  EXPECT_EQ(abbreviated_f32_list(std::vector<float>(12, 0.5f), false),
            "[0.500, 0.500, 0.500, 0.500, 0.500, ..., 0.500, 0.500, 0.500, 0.500, 0.500]");

  EXPECT_EQ(abbreviated_text(std::string(100, 'a')), std::string(100, 'a'));
  EXPECT_EQ(abbreviated_text(std::string(101, 'a')), std::string(100, 'a') + "... (101 chars)");
  std::string wide;
  for (int i = 0; i < 60; ++i) wide += "\xC3\xA9";
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "\xC3\xA9";
  // Sixty two-byte characters are 120 bytes, so the limit is passed and the cut falls at byte 100,
  // keeping 50 of them, while the note counts 60 characters.
  EXPECT_EQ(abbreviated_text(wide), fifty + "... (60 chars)");
  // Byte 100 inside a three-byte character: the cut moves before it.
  std::string straddle = std::string(99, 'a') + "\xE2\x82\xAC" + "b";
  EXPECT_EQ(abbreviated_text(straddle), std::string(99, 'a') + "... (101 chars)");
  // With LengthUnit::Bytes the cut is the same but the note counts 103 bytes, still labelled
  // chars.
  EXPECT_EQ(abbreviated_text(straddle, 100, LengthUnit::Bytes), std::string(99, 'a') + "... (103 chars)");
  EXPECT_EQ(abbreviated_text("abc", 0, LengthUnit::Bytes), "... (3 chars)");
}

TEST(DebugForm, Utf8Failures) {
  // The first number is how many bytes are valid before the failure. The second is the length of
  // the bad sequence, or none when the input ends inside a character.
  EXPECT_FALSE(check_utf8("abc\xC3\xA9").has_value());
  EXPECT_EQ(check_utf8("ab\xFF"), (Utf8Failure{2, 1}));
  EXPECT_EQ(check_utf8("ab\xE2\x82"), (Utf8Failure{2, std::nullopt}));
  EXPECT_EQ(check_utf8("\xED\xA0\x80"), (Utf8Failure{0, 1}));
  EXPECT_EQ(check_utf8("\xC0\x80"), (Utf8Failure{0, 1}));
}

}  // namespace
}  // namespace velmora::codec::testing
