// The evaluation export's JSON text: key orders, content parts, grade values and escapes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "evaluation/eval_export.hpp"

namespace velmora {
namespace {

using namespace protocol;

// Seeding the output with "[" shows that write_eval_sample appends: the prefix must survive the
// call and is cut off before comparing.
std::string text_of(const EvalExportSample& sample) {
  std::string out = "[";  // appended, not replaced
  EXPECT_TRUE(write_eval_sample(sample, out));
  return out.substr(1);
}

// A default sample writes every field in declared order. Absent optionals become null, and the
// one-case interaction is wrapped as an object keyed "New".
TEST(EvalExport, EmptySample) {
  EvalExportSample sample;
  sample.dataset_key = "d";
  sample.id = "i";
  EXPECT_EQ(
      text_of(sample),
      R"({"interaction":{"New":{"turns":[],"metadata":null,"completion_tokens_count":null,)"
      R"("prompt_tokens_count":null,"model_key":"","usage_id":null}},"grades":[],"dataset_key":"d","id":"i"})");
}

// Every fragment kind turns into a text part. Structured output keeps only its second field,
// reasoning keeps its text, a function call becomes name(arguments), and a tool response keeps its
// reply text while its call id is dropped.
TEST(EvalExport, TurnsOfEveryFragmentKind) {
  Turn turn{"assistant", {}};
  turn.content.push_back(fragment::Text{"a\"\\\n\x01\x1f\u00e9"});
  turn.content.push_back(fragment::StructuredOutput{{"raw", "{\"a\":1}", "schema"}});
  turn.content.push_back(fragment::Reasoning{"why"});
  turn.content.push_back(fragment::FunctionCall{{"call-1", "lookup", "[1,2]"}});
  turn.content.push_back(fragment::ToolResponse{{"call-1", "found"}});
  std::vector<WeightedTurn> turns;
  // Turn weights never appear in the output, and a turn with no fragments gives an empty content
  // array.
  turns.emplace_back(Turn{"user", {}}, per_token_weight(0.5f));
  turns.emplace_back(std::move(turn), per_token_weight(1.0f));

  EvalExportInteraction interaction;
  interaction.turns = export_eval_turns(std::move(turns));
  interaction.model_key = "m";
  interaction.usage_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Metadata keys keep their insertion order, so "z" is written before "a".
  codec::JsonObject metadata;
  metadata.insert("z", 1);
  metadata.insert("a", codec::JsonValue::Array{nullptr, -2.5});
  interaction.metadata = codec::JsonValue(std::move(metadata));
  EvalExportSample sample;
  sample.interaction = codec::Case<"New", EvalExportInteraction>{std::move(interaction)};

  // The raw-string delimiter x lets the expected text contain )" sequences.
  const std::string expected =
      R"x({"interaction":{"New":{"turns":[)x"
      R"x({"role":"user","content":[],"metadata":null},)x"
      R"x({"role":"assistant","content":[{"type":"text","text":"a\"\\\n\u0001\u001f)x"
      "\u00e9"
      R"x("},{"type":"text","text":"{\"a\":1}"},{"type":"text","text":"why"},)x"
      R"x({"type":"text","text":"lookup([1,2])"},{"type":"text","text":"found"}],"metadata":null}],)x"
      R"x("metadata":{"z":1,"a":[null,-2.5]},"completion_tokens_count":null,"prompt_tokens_count":null,)x"
      R"x("model_key":"m","usage_id":"0f8fad5b-d9cb-469f-a165-70867728950e"}},)x"
      R"x("grades":[],"dataset_key":"","id":""})x";
  EXPECT_EQ(text_of(sample), expected);
}

// A 1×1 RGBA pixel is exported as an image part whose content is a base64 PNG data URL; only the
// prefix is checked.
TEST(EvalExport, ImagePartsAreDataUrls) {
  Turn turn{"user", {}};
  turn.content.push_back(fragment::Image{Image::from_pixels(1, 1, PixelLayout::Rgba8, {0, 0, 0, 255})});
  std::vector<WeightedTurn> turns;
  turns.emplace_back(std::move(turn), per_token_weight(0.0f));
  auto exported = export_eval_turns(std::move(turns));
  ASSERT_EQ(exported.size(), 1u);
  ASSERT_EQ(exported[0].content.size(), 1u);
  EXPECT_EQ(exported[0].content[0].kind, TurnEntryItem::Kind::image);
  EXPECT_TRUE(exported[0].content[0].content.starts_with("data:image/png;base64,"));
}

// A grade is written as the shortest text that reads back to the same float. So 0.1f prints as
// "0.1" rather than a longer double expansion, whole values keep ".0", and infinities and NaN
// become null.
TEST(EvalExport, GradeValuesAreShortestOfTheirWidth) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {1.0f, "1.0"},
      {0.1f, "0.1"},
      {0.5f, "0.5"},
      {-3.0f, "-3.0"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
      {std::nanf(""), "null"},
  };
  for (const auto& c : cases) {
    EvalExportSample sample;
    // A second grade with reasoning and an apostrophe in its key shows that the apostrophe is not
    // escaped and that reasoning is written as a string.
    sample.grades.push_back({c.value, "k", std::nullopt});
    sample.grades.push_back({c.value, "q'", "because"});
    const std::string text = text_of(sample);
    const std::string grades = std::string(R"("grades":[{"value":)") + c.text +
                               R"(,"grader_key":"k","reasoning":null},{"value":)" + c.text +
                               R"(,"grader_key":"q'","reasoning":"because"}])";
    // Only the grades segment is checked, as a substring of the full sample text.
    EXPECT_NE(text.find(grades), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace velmora
