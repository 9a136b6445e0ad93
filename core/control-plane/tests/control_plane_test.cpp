// The records made from the platform's replies.
#include <gtest/gtest.h>

#include "control_plane/control_plane_replies.hpp"

namespace velmora::control_plane {
namespace {

using namespace platform;

// Parses a UUID text the test knows to be well formed; the dereference assumes the parse
// succeeded.
codec::Uuid id_of(std::string_view text) { return *codec::parse_uuid(text); }

TEST(Replies, ModelAndDatasetRecords) {
  // The reply's compute config is tp 2, maxSeqLen 4096 and kvCacheLen 8192. The record lists
  // kv_cache_len (8192) before max_seq_len (4096), and the provider data leaves the record's last
  // field empty.
  GetModelConfigModel model{id_of("0F8FAD5B-D9CB-469F-A165-70867728950E"), "k", "vel://m",
                            GetModelConfigModelComputeConfig{2, 4096, 8192},
                            GetModelConfigModelExternalProviderData{"p", std::nullopt}};
  // The first argument is not stored in the record, which starts with the reply's own id; as in
  // the records test, it is the name used in a refusal message.
  auto record = model_config_from_reply("asked", model);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, (ModelConfigResponseRecord{"0f8fad5b-d9cb-469f-a165-70867728950e", "k", "vel://m", 2u,
                                                8192u, 4096u, std::nullopt}));
  // A single negative size makes the whole conversion fail, with no partial record.
  model.computeConfig->kvCacheLen = -1;
  EXPECT_FALSE(model_config_from_reply("asked", model));

  // The missing second field becomes an empty string in the record. The path argument "/tmp/x"
  // takes the place of the reply's "/d". An unknown kind is written as Other("…") with its quote
  // and newline escaped.
  GetDatasetDataset dataset{id_of("0F8FAD5B-D9CB-469F-A165-70867728950E"), std::nullopt, "n",
                            DatasetKind(Case<"Other", std::string>{"A \"B\"\n"}), "/d"};
  EXPECT_EQ(dataset_config_from_reply(dataset, "/tmp/x"),
            (DatasetConfigResponseRecord{"0f8fad5b-d9cb-469f-a165-70867728950e", "", "n", "/tmp/x",
                                         "Other(\"A \\\"B\\\"\\n\")"}));
}

TEST(Replies, GraderConfigurations) {
  using Judge = GetGraderGraderGraderConfigOnJudgeConfigOutput;
  using Prebuilt = GetGraderGraderGraderConfigOnPrebuiltConfigOutput;
  // An example with one user input message, output "o", a true flag and no metadata; it is copied
  // into both example slots below.
  GetGraderGraderGraderConfigOnJudgeConfigOutputExamples example{{{"user", "q"}}, "o", true, std::nullopt};
  // The reply gives the user template "u" before the system template "s"; the check below makes
  // sure they land in the matching config fields and are not swapped.
  GetGraderGraderGraderConfig judge(
      Case<"JudgeConfigOutput", Judge>{Judge{{"mk", "vel://m"}, "crit", "u", "s", {example, example}}});
  auto converted = convert_grader_config(judge);
  ASSERT_TRUE(converted);
  const auto& config = std::get<codec::StructCase<"Judge", JudgeGraderConfig>>(*converted).value;
  EXPECT_EQ((std::tie(config.model_uri, config.model_key, config.criteria, config.system_template,
                      config.user_template)),
            std::make_tuple("vel://m", "mk", "crit", "s", "u"));
  ASSERT_EQ(config.examples.size(), 2u);
  // Both examples come from the same value yet get different ids, so the ids are generated during
  // conversion rather than copied.
  EXPECT_NE(config.examples[0].id, config.examples[1].id);
  // Under RFC 4122 the high four bits of byte 6 hold a UUID's version, which is 4 for random ids.
  EXPECT_EQ(config.examples[0].id.bytes[6] >> 4, 4);  // random ids of version 4
  EXPECT_EQ(config.examples[0].input.at(0).metadata, std::nullopt);

  // Each known criteria key maps to a case name. An unknown key refuses the conversion and appears
  // in the message, even when it is the lower-case spelling of a known key.
  struct Row {
    PrebuiltCriteriaKey key;
    const char* outcome;
  } rows[] = {
      {Case<"FAITHFULNESS">{}, "Faithfulness"},
      {Case<"ANSWER_RELEVANCY">{}, "AnswerRelevancy"},
      {Case<"CONTEXT_RELEVANCY">{}, "ContextRelevancy"},
      {Case<"Other", std::string>{"faithfulness"}, "Unknown prebuilt criteria key: faithfulness"},
  };
  for (const Row& r : rows) {
    GetGraderGraderGraderConfig prebuilt(
        Case<"PrebuiltConfigOutput", Prebuilt>{Prebuilt{{"mk", "u"}, {r.key}}});
    auto result = convert_grader_config(prebuilt);
    // Success gives the chosen case's name and failure gives the error text, so one expected
    // column covers both.
    std::string outcome =
        result ? std::visit([](const auto& c) { return std::string(c.name); },
                            std::get<codec::StructCase<"Prebuilt", PrebuiltGraderConfig>>(*result)
                                .value.prebuilt_config_key)
               : result.error();
    EXPECT_EQ(outcome, r.outcome);
  }

  // Any custom config is refused outright, whatever its contents.
  GetGraderGraderGraderConfig custom(
      Case<"CustomConfigOutput", GetGraderGraderGraderConfigOnCustomConfigOutput>{{"c"}});
  GetGraderGrader grader{id_of("0F8FAD5B-D9CB-469F-A165-70867728950E"), "reply-key", "name", GraderType{},
                         custom};
  auto refused = grader_from_reply("asked", grader);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Custom graders not supported via control plane");
  // A function config converts even though its first field is empty.
  grader.graderConfig = GetGraderGraderGraderConfig(
      Case<"FunctionConfigOutput", GetGraderGraderGraderConfigOnFunctionConfigOutput>{{std::nullopt, "d"}});
  auto record = grader_from_reply("asked", grader);
  ASSERT_TRUE(record);
  // The record takes the asked key, not the reply's "reply-key".
  EXPECT_EQ(record->key, "asked");
  // The metric id is the default Uuid, not the grader's own id.
  EXPECT_EQ(record->metric_id, codec::Uuid{});
}

}  // namespace
}  // namespace velmora::control_plane
