// The grader configuration union: the variant chosen by "__typename" wherever it stands, each variant's
// members, the positional form and the exact reading errors.
#include "platform_api_client/grader.hpp"

#include "record_support.hpp"

#include <string>

namespace velmora::platform::testing {
namespace {

using Config = GetGraderGraderGraderConfig;
using Judge = GetGraderGraderGraderConfigOnJudgeConfigOutput;
using Prebuilt = GetGraderGraderGraderConfigOnPrebuiltConfigOutput;
using Remote = GetGraderGraderGraderConfigOnRemoteConfigOutput;
using Custom = GetGraderGraderGraderConfigOnCustomConfigOutput;
using Function = GetGraderGraderGraderConfigOnFunctionConfigOutput;

template <std::size_t I>
const auto& as(const Config& c) {
  return std::get<I>(c).value;
}

// A judge config with the typename placed between members. It includes a role outside the usual
// ones, a null reasoning, an empty input list and an unlisted nested member in the second example,
// which the reader must skip.
const std::string kJudge = R"({
  "model": {"key": "judge-model", "velmoraUrl": "vel://m"},
  "criteria": "be kind",
  "__typename": "JudgeConfigOutput",
  "userTemplate": "u", "systemTemplate": "s",
  "examples": [
    {"input": [{"role": "user", "content": "hi"}, {"role": "anything", "content": ""}],
     "output": "o", "pass": true, "reasoning": null},
    {"input": [], "output": "o2", "pass": false, "reasoning": "r", "unlisted": {"deep": [1, 2]}}
  ]
})";

// Reads each of the five variants from object form, then the positional form. Each read checks
// that the right alternative is chosen and that its members carry the given values.
TEST(GraderConfig, EveryVariant) {
  Config judge = json_value_of<Config>(kJudge);
  ASSERT_EQ(judge.index(), 0u);
  const Judge& j = as<0>(judge);
  EXPECT_EQ(j.model.key, "judge-model");
  EXPECT_EQ(j.model.velmoraUrl, "vel://m");
  EXPECT_EQ(j.criteria, "be kind");
  ASSERT_EQ(j.examples.size(), 2u);
  EXPECT_EQ(j.examples[0].input.size(), 2u);
  EXPECT_EQ(j.examples[0].input[1].role, "anything");
  EXPECT_TRUE(j.examples[0].pass);
  // A null reasoning reads as an empty optional, not as an empty string.
  EXPECT_FALSE(j.examples[0].reasoning);
  EXPECT_TRUE(j.examples[1].input.empty());
  EXPECT_EQ(j.examples[1].reasoning, std::optional<std::string>("r"));

  // A lower-case criteria key is not a named case, so it still reads successfully and keeps its
  // text.
  Config prebuilt = json_value_of<Config>(
      R"({"criteria":{"key":"faithfulness"},"model":{"key":"k","velmoraUrl":"u"},"__typename":"PrebuiltConfigOutput"})");
  EXPECT_EQ(wire_text(as<1>(prebuilt).criteria.key), "faithfulness");
  EXPECT_EQ(as<1>(prebuilt).criteria.key.index(), 3u);  // Other: refused later, not while reading
  // Model and criteria given as arrays inside the object form are read positionally. An exact
  // "ANSWER_RELEVANCY" picks named case 1.
  EXPECT_EQ(
      as<1>(json_value_of<Config>(
                R"({"__typename":"PrebuiltConfigOutput","model":["k","u"],"criteria":["ANSWER_RELEVANCY"]})"))
          .criteria.key.index(),
      1u);

  // Remote's members compare in declaration order: url, version, description.
  EXPECT_EQ(as<2>(json_value_of<Config>(
                R"({"url":"https://g","version":"1","description":"d","__typename":"RemoteConfigOutput"})")),
            (Remote{"https://g", "1", "d"}));

  // The typename may come before, between or after the members.
  for (const char* text : {R"({"__typename":"CustomConfigOutput","description":"d"})",
                           R"({"description":"d","__typename":"CustomConfigOutput"})"}) {
    EXPECT_EQ(as<3>(json_value_of<Config>(text)), (Custom{"d"})) << text;
  }
  // A custom config with only the typename equals a default Custom, so its description may be
  // absent.
  EXPECT_EQ(as<3>(json_value_of<Config>(R"({"__typename":"CustomConfigOutput"})")), Custom{});
  // A null source code reads the same as an absent one.
  EXPECT_EQ(as<4>(json_value_of<Config>(R"({"sourceCode":null,"__typename":"FunctionConfigOutput"})")),
            Function{});
  // A "__typename" nested inside a skipped member does not take part in choosing the variant. The
  // expected value shows Function's member order: source code first, then description.
  EXPECT_EQ(
      as<4>(json_value_of<Config>(
          R"j({"description":"d","x":{"__typename":1},"__typename":"FunctionConfigOutput","sourceCode":"f()"})j")),
      (Function{"f()", "d"}));

  // The positional form: the typename, then the members in declaration order.
  EXPECT_EQ(as<3>(json_value_of<Config>(R"(["CustomConfigOutput",null])")), Custom{});
  // In the positional form, element 0 is the typename and the remaining elements fill the
  // variant's members in order.
  EXPECT_EQ(as<2>(json_value_of<Config>(R"(["RemoteConfigOutput","u","v","d"])")), (Remote{"u", "v", "d"}));
  // The judge example array `[[],"o",true,null]` is read positionally as input, output, pass and
  // reasoning. The model is given as `["k","u"]`, meaning key then velmoraUrl.
  Config judge_array =
      json_value_of<Config>(R"(["JudgeConfigOutput",["k","u"],"c","u","s",[[[],"o",true,null]]])");
  EXPECT_EQ(as<0>(judge_array).examples.at(0).output, "o");
}

// Each row pairs an input with the exact error text, including the line and column where the
// reader stood when it failed. For example, "null" fails at column 4, its last character.
TEST(GraderConfig, ReadingErrors) {
  // The variant names in the "expected one of" part of an unknown-variant error, listed in
  // declaration order.
  const std::string names =
      "expected one of `JudgeConfigOutput`, `PrebuiltConfigOutput`, `RemoteConfigOutput`, "
      "`CustomConfigOutput`, "
      "`FunctionConfigOutput`";
  struct Row {
    std::string text;
    std::string outcome;
  };
  // Rows cover every point where a read can fail. These are non-object roots, a missing,
  // non-string, wrongly cased or repeated typename, missing or repeated members, nulls where
  // values are required, wrong element types, and syntax errors. Positional arrays with too few or
  // too many elements are also covered.
  const Row rows[] = {
      {"null",
       "invalid type: null, expected internally tagged enum GetGraderGraderGraderConfig at line 1 column 4"},
      {R"("JudgeConfigOutput")",
       R"(invalid type: string "JudgeConfigOutput", expected internally tagged enum GetGraderGraderGraderConfig at line 1 column 19)"},
      {"{}", "missing field `__typename` at line 1 column 1"},
      {"[]", "missing field `__typename` at line 1 column 1"},
      {R"({"__typename":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 15"},
      {R"({"__typename":"customConfigOutput"})",
       "unknown variant `customConfigOutput`, " + names + " at line 1 column 34"},
      {R"({"__typename":"CustomConfigOutput","__typename":"CustomConfigOutput"})",
       "duplicate field `__typename` at line 1 column 47"},
      {R"({"url":"u","version":"v","__typename":"RemoteConfigOutput"})",
       "missing field `description` at line 1 column 58"},
      {R"({"__typename":"JudgeConfigOutput","userTemplate":"u"})",
       "missing field `model` at line 1 column 52"},
      {R"({"__typename":"CustomConfigOutput","description":"a","description":null})",
       "duplicate field `description` at line 1 column 66"},
      {R"({"__typename":"RemoteConfigOutput","url":null,"version":"v","description":"d"})",
       "invalid type: null, expected a string at line 1 column 45"},
      {R"({"__typename":"JudgeConfigOutput","model":null,"criteria":"c","userTemplate":"u","systemTemplate":"s","examples":[]})",
       "invalid type: null, expected struct GetGraderGraderGraderConfigOnJudgeConfigOutputModel at line 1 "
       "column 46"},
      {R"({"__typename":"JudgeConfigOutput","model":{"key":"k","velmoraUrl":"u"},"criteria":"c","userTemplate":"u","systemTemplate":"s","examples":null})",
       "invalid type: null, expected a sequence at line 1 column 141"},
      {R"({"examples":[{"input":[],"output":"o","pass":"yes"}],"__typename":"JudgeConfigOutput"})",
       R"(invalid type: string "yes", expected a boolean at line 1 column 50)"},
      {R"({"__typename":"PrebuiltConfigOutput","model":{"key":"k","velmoraUrl":"u"},"criteria":{"key":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 93"},
      // Syntax is checked over the whole value before any member is read.
      {R"({"url":5,"__typename":"RemoteConfigOutput","version":tru})", "expected ident at line 1 column 57"},
      // Positional forms: too few members name the record's count, too many count all of them.
      {R"(["CustomConfigOutput"])",
       "invalid length 0, expected struct GetGraderGraderGraderConfigOnCustomConfigOutput with 1 element at "
       "line 1 column "
       "21"},
      {R"(["CustomConfigOutput",null,"x"])",
       "invalid length 2, expected 1 element in sequence at line 1 column 30"},
      {R"(["RemoteConfigOutput","u","v","d",1,2])",
       "invalid length 5, expected 3 elements in sequence at line 1 column 37"},
      {R"(["FunctionConfigOutput","f"])",
       "invalid length 1, expected struct GetGraderGraderGraderConfigOnFunctionConfigOutput with 2 elements "
       "at line 1 "
       "column 27"},
      {R"(["PrebuiltConfigOutput",["k","u","x"],["FAITHFULNESS"]])",
       "invalid length 3, expected 2 elements in sequence at line 1 column 36"},
      {R"(["PrebuiltConfigOutput",["k"],["FAITHFULNESS"]])",
       "invalid length 1, expected struct GetGraderGraderGraderConfigOnPrebuiltConfigOutputModel with 2 "
       "elements at "
       "line 1 column 28"},
      {R"([3])", "invalid type: integer `3`, expected variant identifier at line 1 column 2"},
      {R"(["Nope"])", "unknown variant `Nope`, " + names + " at line 1 column 7"},
  };
  // Every row is checked, not just the first failure, so one run reports all mismatching texts.
  for (const Row& r : rows) EXPECT_EQ(json_outcome<Config>(r.text), r.outcome) << r.text;
}

// Reads the union through the codec directly from a reader positioned inside an outer array. After
// the read, the reader must stand just past the union's closing brace. This holds even though the
// typename came after the member, which means the members had to be read after looking ahead.
TEST(GraderConfig, WholeValueIsConsumed) {
  // The reader stops after the union's value, wherever its members were read from.
  codec::JsonReader reader(R"([{"description":"d","__typename":"CustomConfigOutput"}, 7])");
  // Consumes the outer '[' so that the union's value is the next thing the reader sees.
  ASSERT_EQ(reader.peek_non_ws(), '[');
  reader.eat();
  Config c;
  ASSERT_TRUE(codec::Codec<Config>::read_json(reader, c)) << reader.error().text();
  // The next non-blank character is the comma before 7, so nothing of the outer array was
  // consumed.
  EXPECT_EQ(reader.peek_non_ws(), ',');
}

}  // namespace
}  // namespace velmora::platform::testing
