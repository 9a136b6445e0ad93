// Platform enumeration texts: closed grader type names, the open kinds and their text forms.
#include "platform_api_client/kinds.hpp"

#include "codec/json_reader.hpp"
#include "platform_api_client/variables.hpp"
#include "record_support.hpp"

namespace velmora::platform::testing {
namespace {

// Typename matching accepts only exact, case-sensitive names. On failure it returns the
// serde-style "unknown variant" text without a position.
TEST(GraderTypename, ClosedSet) {
  EXPECT_EQ(*match_grader_config_typename("JudgeConfigOutput"), GraderConfigKind::JudgeConfigOutput);
  EXPECT_EQ(*match_grader_config_typename("FunctionConfigOutput"), GraderConfigKind::FunctionConfigOutput);
  const std::string expected =
      "expected one of `JudgeConfigOutput`, `PrebuiltConfigOutput`, `RemoteConfigOutput`, "
      "`CustomConfigOutput`, "
      "`FunctionConfigOutput`";
  // The refused names are a prefix of a valid name, a wrongly cased name and the empty string.
  // Each is refused with the same list of accepted names.
  for (std::string_view refused : {"JudgeConfig", "judgeConfigOutput", ""}) {
    auto r = match_grader_config_typename(refused);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unknown variant `" + std::string(refused) + "`, " + expected);
  }

  // The field-identifier reader skips leading blanks before the string. On an unknown name it
  // reports the match error plus the reader's position. For `"Remote"`, that is column 8, the
  // closing quote.
  codec::JsonReader reader(R"( "RemoteConfigOutput")");
  GraderConfigKind kind{};
  ASSERT_TRUE(read_grader_field_identifier(reader, kind));
  EXPECT_EQ(kind, GraderConfigKind::RemoteConfigOutput);
  codec::JsonReader bad(R"("Remote")");
  EXPECT_FALSE(read_grader_field_identifier(bad, kind));
  EXPECT_EQ(bad.error().text(), "unknown variant `Remote`, " + expected + " at line 1 column 8");
  // A number where a typename string is expected is refused as a type error, not as an unknown
  // variant.
  codec::JsonReader number("3");
  EXPECT_FALSE(read_grader_field_identifier(number, kind));
  EXPECT_EQ(number.error().text(),
            "invalid type: integer `3`, expected variant identifier at line 1 column 1");
}

// For open kinds, only an exact whole-text match chooses a named case. Any other string, such as a
// lower-case name or one with a leading space, becomes the Other case and keeps its text.
// DatasetKind has named cases at indices 0 to 3 and Other at 4.
TEST(OpenKinds, WholeTextMatchesAndOtherKeepsTheText) {
  struct Row {
    const char* json;
    std::size_t index;
    const char* text;
  };
  const Row datasets[] = {
      {R"("PROMPT")", 0, "PROMPT"},
      {R"("PROMPT_COMPLETION")", 1, "PROMPT_COMPLETION"},
      {R"("PROMPT_COMPLETION_SCORE")", 2, "PROMPT_COMPLETION_SCORE"},
      {R"("PREFERENCE")", 3, "PREFERENCE"},
      {R"("prompt")", 4, "prompt"},
      {R"(" PROMPT")", 4, " PROMPT"},
  };
  for (const Row& r : datasets) {
    DatasetKind kind = json_value_of<DatasetKind>(r.json);
    EXPECT_EQ(kind.index(), r.index) << r.json;
    EXPECT_EQ(wire_text(kind), r.text);
    // Writing a kind gives back exactly the JSON text it was read from, for named cases and Other
    // alike.
    EXPECT_EQ(json_of(kind), r.json);
  }
  // ArtifactKind has more named cases: MODEL is at index 3, CHECKPOINT at 4 and Other at 5.
  const Row artifacts[] = {
      {R"("EVALUATION")", 0, "EVALUATION"},
      {R"("MODEL")", 3, "MODEL"},
      {R"("CHECKPOINT")", 4, "CHECKPOINT"},
      {R"("Evaluation")", 5, "Evaluation"},
  };
  for (const Row& r : artifacts) {
    ArtifactKind kind = json_value_of<ArtifactKind>(r.json);
    EXPECT_EQ(kind.index(), r.index) << r.json;
    EXPECT_EQ(json_of(kind), r.json);  // read as Other and written back: the same text
  }
  // A non-string is refused outright. Only strings can fall into Other.
  EXPECT_EQ(json_outcome<DatasetKind>("1"),
            "invalid type: integer `1`, expected a string at line 1 column 1");
  EXPECT_EQ(json_outcome<ArtifactKind>("null"), "invalid type: null, expected a string at line 1 column 4");

  // parse_dataset_kind is the reader-level entry point for the same reading the codec does.
  codec::JsonReader reader(R"("PREFERENCE")");
  DatasetKind kind;
  ASSERT_TRUE(parse_dataset_kind(reader, kind));
  EXPECT_EQ(kind.index(), 3u);
}

// GraderType puts Other at index 5, and the empty string is one of the texts it keeps. A boolean
// is refused, with the error reported at its last character.
TEST(OpenKinds, GraderTypesAndCriteriaKeys) {
  EXPECT_EQ(json_value_of<GraderType>(R"("REMOTE")").index(), 2u);
  EXPECT_EQ(wire_text(json_value_of<GraderType>(R"("judge")")), "judge");
  EXPECT_EQ(json_value_of<GraderType>(R"("")").index(), 5u);
  EXPECT_EQ(json_outcome<GraderType>("true"),
            "invalid type: boolean `true`, expected a string at line 1 column 4");
  // PrebuiltCriteriaKey follows the same open-kind rule. CONTEXT_RELEVANCY is named case 2, and a
  // lower-case key keeps its text.
  EXPECT_EQ(json_value_of<PrebuiltCriteriaKey>(R"("CONTEXT_RELEVANCY")").index(), 2u);
  EXPECT_EQ(wire_text(json_value_of<PrebuiltCriteriaKey>(R"("faithfulness")")), "faithfulness");
}

// kind_text gives a named case's bare name. Other is shown as Other("...") with quotes and
// backslashes escaped and a newline written as \n. The lower-case "prompt" also shows as Other,
// since it matched no name.
TEST(OpenKinds, KindText) {
  EXPECT_EQ(kind_text(DatasetKind{Case<"PROMPT_COMPLETION_SCORE">{}}), "PROMPT_COMPLETION_SCORE");
  EXPECT_EQ(kind_text(DatasetKind{Case<"Other", std::string>{"x\"y"}}), R"(Other("x\"y"))");
  EXPECT_EQ(kind_text(DatasetKind{Case<"Other", std::string>{"prompt"}}), R"(Other("prompt"))");
  EXPECT_EQ(kind_text(ArtifactKind{Case<"CHECKPOINT">{}}), "CHECKPOINT");
  EXPECT_EQ(kind_text(ArtifactKind{Case<"Other", std::string>{"a\\b\n"}}), R"(Other("a\\b\n"))");
}

// Writes a default RegisterArtifactInput with only the kind and processing mode set. Members come
// out in declaration order, the default ID writes as the all-zero UUID, and empty optionals write
// as null. An Other processing mode writes its kept text as a JSON string, with escaping.
TEST(OpenKinds, WrittenInsideTheArtifactEvent) {
  struct Row {
    std::optional<ProcessingMode> mode;
    const char* text;
  };
  const Row rows[] = {
      {std::nullopt, "null"},
      {ProcessingMode{Case<"ON_REGISTRATION">{}}, R"("ON_REGISTRATION")"},
      {ProcessingMode{Case<"ON_COMPLETION">{}}, R"("ON_COMPLETION")"},
      {ProcessingMode{Case<"Other", std::string>{"later \"on\""}}, R"("later \"on\"")"},
  };
  for (const Row& r : rows) {
    RegisterArtifactInput input;
    input.kind = ArtifactKind{Case<"Other", std::string>{"NEW"}};
    input.processingMode = r.mode;
    EXPECT_EQ(json_of(input),
              std::string(R"({"artifactId":"00000000-0000-0000-0000-000000000000","name":"",)") +
                  R"("kind":"NEW","metadata":null,"sessionId":null,"processingMode":)" + r.text + "}");
  }
}

}  // namespace
}  // namespace velmora::platform::testing
