// Records made from the platform's replies.
#include "control_plane/control_plane_replies.hpp"

#include <utility>

#include "control_plane/random_uuid.hpp"

namespace velmora::control_plane {
namespace {

using namespace platform;

// Merges the lambdas below into one visitor, so std::visit calls the overload that matches the
// reply's case.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

using Refusal = boost::system::result<GraderVelmoraConfig, std::string>;

// Puts a message on the error side of a config result, the form that every refusing branch below
// returns.
Refusal refuse(std::string text) { return {boost::system::in_place_error, std::move(text)}; }

std::vector<JudgeExample> collect_judge_examples(
    const std::vector<GetGraderGraderGraderConfigOnJudgeConfigOutputExamples>& examples) {
  std::vector<JudgeExample> out;
  out.reserve(examples.size());
  for (const auto& example : examples) {
    // Each example gets a fresh random id, so converting the same reply twice gives different ids.
    // Reasoning, output and pass are copied as they are.
    JudgeExample converted{new_uuid_v4(), {}, example.reasoning, example.output, example.pass};
    converted.input.reserve(example.input.size());
    for (const auto& message : example.input)
      converted.input.push_back(JudgeExampleTurn{message.role, message.content, std::nullopt});
    out.push_back(std::move(converted));
  }
  return out;
}

Refusal prebuilt_config(const GetGraderGraderGraderConfigOnPrebuiltConfigOutput& config) {
  PrebuiltConfigKey key;
  // The key is viewed as its underlying variant so the known wire names can be tested. Any other
  // alternative falls through to the refusal, which quotes the key's wire text.
  const auto& criteria = static_cast<const PrebuiltCriteriaKey::variant&>(config.criteria.key);
  // Maps each uppercase wire name to the record's name; for example, FAITHFULNESS becomes
  // Faithfulness.
  if (std::holds_alternative<Case<"FAITHFULNESS">>(criteria))
    key = codec::Case<"Faithfulness">{};
  else if (std::holds_alternative<Case<"ANSWER_RELEVANCY">>(criteria))
    key = codec::Case<"AnswerRelevancy">{};
  else if (std::holds_alternative<Case<"CONTEXT_RELEVANCY">>(criteria))
    key = codec::Case<"ContextRelevancy">{};
  else
    return refuse("Unknown prebuilt criteria key: " + std::string(wire_text(config.criteria.key)));
  return GraderVelmoraConfig(
      codec::StructCase<"Prebuilt", PrebuiltGraderConfig>{{key, config.model.velmoraUrl, config.model.key}});
}

}  // namespace

boost::system::result<ModelConfigResponseRecord, std::string> model_config_from_reply(
    std::string_view model_key, const GetModelConfigModel& model) {
  std::optional<ComputeSizes> sizes;
  // The three sizes are copied unchecked; model_config_response narrows them and names the
  // caller's `model_key`, not the reply's key, in any refusal.
  if (const auto& c = model.computeConfig) sizes = ComputeSizes{c->tp, c->maxSeqLen, c->kvCacheLen};
  std::optional<std::string> extra_params;
  // extraParams passes through as the platform's JSON text, and it is empty when there is no
  // provider data.
  if (const auto& provider = model.externalProviderData) extra_params = provider->extraParams;
  return model_config_response(model_key, model.id, model.key, model.velmoraUrl, sizes,
                               std::move(extra_params));
}

DatasetConfigResponseRecord dataset_config_from_reply(const GetDatasetDataset& dataset,
                                                      std::string file_path) {
  // An absent dataset key becomes the empty text, and the id is written as its 36-character text.
  return {codec::uuid_text(dataset.id), dataset.key.value_or(""), dataset.name, std::move(file_path),
          kind_text(dataset.kind)};
}

boost::system::result<GraderVelmoraConfig, std::string> convert_grader_config(
    const GetGraderGraderGraderConfig& config) {
  const auto& cases = static_cast<const GetGraderGraderGraderConfig::variant&>(config);
  return std::visit(
      Overloaded{
          [](const Case<"JudgeConfigOutput", GetGraderGraderGraderConfigOnJudgeConfigOutput>& c) -> Refusal {
            const auto& judge = c.value;
            return GraderVelmoraConfig(codec::StructCase<"Judge", JudgeGraderConfig>{
                {judge.model.velmoraUrl, judge.model.key, judge.criteria,
                 collect_judge_examples(judge.examples), judge.systemTemplate, judge.userTemplate}});
          },
          [](const Case<"PrebuiltConfigOutput", GetGraderGraderGraderConfigOnPrebuiltConfigOutput>& c) {
            return prebuilt_config(c.value);
          },
          [](const Case<"RemoteConfigOutput", GetGraderGraderGraderConfigOnRemoteConfigOutput>& c)
              -> Refusal {
            return GraderVelmoraConfig(codec::StructCase<"Remote", RemoteGraderConfig>{
                {c.value.url, c.value.version, c.value.description}});
          },
          [](const Case<"CustomConfigOutput", GetGraderGraderGraderConfigOnCustomConfigOutput>&) {
            // Custom configs are always refused, whatever fields they carry.
            return refuse("Custom graders not supported via control plane");
          },
          [](const Case<"FunctionConfigOutput", GetGraderGraderGraderConfigOnFunctionConfigOutput>& c)
              -> Refusal {
            return GraderVelmoraConfig(codec::StructCase<"Function", FunctionGraderConfig>{
                {c.value.sourceCode, c.value.description}});
          },
      },
      cases);
}

boost::system::result<GraderRecord, std::string> grader_from_reply(std::string key,
                                                                   const GetGraderGrader& grader) {
  auto config = convert_grader_config(grader.graderConfig);
  // A refused config refuses the whole record with the same text.
  if (!config) return {boost::system::in_place_error, std::move(config).error()};
  // The record keeps the caller's key rather than the reply's key. Its metric id is a
  // default-constructed Uuid.
  return GraderRecord{grader.id, std::move(key), codec::Uuid{}, grader.name, std::move(*config)};
}

}  // namespace velmora::control_plane
