// Platform enumeration texts: closed grader type names, open dataset/artifact kinds, processing mode.
#include "kestrion_shared/platform_texts.hpp"

#include "codec/json_reader.hpp"
#include "codec/json_writer.hpp"
#include "responses_test_support.hpp"

namespace velmora::protocol::testing {
namespace {

// Checks the enumeration texts end to end. Grader type names are a closed set: exact names map to
// their kinds, and near misses give the unknown-variant message that lists all five names. Read
// through a JsonReader, a non-string is an invalid-type error, and an unmatched string's error
// carries its line and column. The open kinds read each table text to its case index and any other
// text to Other, then write it back byte for byte, while non-strings are refused. The field
// writers run inside a hand-opened object to check commas, null for an absent mode and escaped
// quotes in Other texts.
TEST(GraderTypename, ClosedSet) {
  EXPECT_EQ(*match_grader_config_typename("JudgeConfigOutput"), GraderConfigKind::JudgeConfigOutput);
  EXPECT_EQ(*match_grader_config_typename("FunctionConfigOutput"), GraderConfigKind::FunctionConfigOutput);
  const std::string expected =
      "expected one of `JudgeConfigOutput`, `PrebuiltConfigOutput`, `RemoteConfigOutput`, "
      "`CustomConfigOutput`, "
      "`FunctionConfigOutput`";
  // The refused texts are a prefix of a valid name, a valid name with its first letter
  // lower-cased, and the empty text. None matches, because the comparison is whole and
  // case-sensitive.
  for (std::string_view refused : {"JudgeConfig", "judgeConfigOutput", ""}) {
    auto r = match_grader_config_typename(refused);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unknown variant `" + std::string(refused) + "`, " + expected);
  }

  // The leading space is skipped before the string is looked at.
  codec::JsonReader reader(R"( "RemoteConfigOutput")");
  GraderConfigKind kind{};
  ASSERT_TRUE(read_grader_field_identifier(reader, kind));
  EXPECT_EQ(kind, GraderConfigKind::RemoteConfigOutput);
  codec::JsonReader bad(R"("Remote")");
  EXPECT_FALSE(read_grader_field_identifier(bad, kind));
  // The reader appends the place to the match's message, here column 8 of the eight-character
  // input.
  EXPECT_EQ(bad.error().text(), "unknown variant `Remote`, " + expected + " at line 1 column 8");
  codec::JsonReader number("3");
  EXPECT_FALSE(read_grader_field_identifier(number, kind));
  // A non-string is refused where it starts, at column 1.
  EXPECT_EQ(number.error().text(),
            "invalid type: integer `3`, expected variant identifier at line 1 column 1");
}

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
    // Index 4 is DatasetKind's Other, the fifth case, so the lower-case and space-led texts both
    // land there.
    EXPECT_EQ(kind.index(), r.index) << r.json;
    EXPECT_EQ(dataset_kind_wire_text(kind), r.text);
    EXPECT_EQ(json_of(kind), r.json);
  }
  const Row artifacts[] = {
      {R"("EVALUATION")", 0, "EVALUATION"},
      {R"("MODEL")", 3, "MODEL"},
      {R"("CHECKPOINT")", 4, "CHECKPOINT"},
      {R"("Evaluation")", 5, "Evaluation"},
  };
  for (const Row& r : artifacts) {
    ArtifactKind kind = json_value_of<ArtifactKind>(r.json);
    EXPECT_EQ(kind.index(), r.index) << r.json;
    // Index 5 is ArtifactKind's Other, since the kind has six cases; "Evaluation" differs from
    // "EVALUATION" only in letter case.
    EXPECT_EQ(json_of(kind), r.json);  // read as Other and written back: the same text
  }
  EXPECT_EQ(json_outcome<DatasetKind>("1"),
            "invalid type: integer `1`, expected a string at line 1 column 1");
  EXPECT_EQ(json_outcome<ArtifactKind>("null"), "invalid type: null, expected a string at line 1 column 4");

  codec::JsonReader reader(R"("PREFERENCE")");
  DatasetKind kind;
  ASSERT_TRUE(parse_dataset_kind(reader, kind));
  EXPECT_EQ(kind.index(), 3u);
}

TEST(OpenKinds, DatasetKindText) {
  EXPECT_EQ(dataset_kind_text(DatasetKind{Case<"PROMPT_COMPLETION_SCORE">{}}), "PROMPT_COMPLETION_SCORE");
  EXPECT_EQ(dataset_kind_text(DatasetKind{Case<"Other", std::string>{"x\"y"}}), R"(Other("x\"y"))");
}

TEST(FieldWriters, ProcessingModeAndArtifactKind) {
  struct Row {
    std::optional<ProcessingMode> mode;
    const char* text;
  };
  const Row rows[] = {
      {std::nullopt, R"({"processingMode":null})"},
      {ProcessingMode{Case<"ON_REGISTRATION">{}}, R"({"processingMode":"ON_REGISTRATION"})"},
      {ProcessingMode{Case<"ON_COMPLETION">{}}, R"({"processingMode":"ON_COMPLETION"})"},
      {ProcessingMode{Case<"Other", std::string>{"later \"on\""}}, R"({"processingMode":"later \"on\""})"},
  };
  for (const Row& r : rows) {
    std::string out;
    codec::JsonWriter w(out);
    bool first = true;
    // The braces are written by hand because the field writers emit only a key and its value.
    // `first` starts true so the first field gets no comma.
    w.raw('{');
    json_field_processing_mode(w, first, r.mode);
    w.raw('}');
    EXPECT_EQ(out, r.text);
  }

  std::string out;
  codec::JsonWriter w(out);
  bool first = true;
  w.raw('{');
  json_field_processing_mode(w, first, std::nullopt);
  json_field_artifact_kind(w, first, "kind", ArtifactKind{Case<"DATASET">{}});
  json_field_artifact_kind(w, first, "other", ArtifactKind{Case<"Other", std::string>{"NEW"}});
  w.raw('}');
  // The three calls share one `first`, so only the second and third fields are preceded by a
  // comma.
  EXPECT_EQ(out, R"({"processingMode":null,"kind":"DATASET","other":"NEW"})");
}

}  // namespace
}  // namespace velmora::protocol::testing
