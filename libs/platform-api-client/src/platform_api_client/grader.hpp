// Grader configurations: the union that a GetGrader reply's "graderConfig" holds, selected by its member
// "__typename", and the records of its five variants.
#pragma once

#include "codec/api.hpp"
#include "codec/codec_decl.hpp"
#include "codec/declare.hpp"
#include "platform_api_client/kinds.hpp"

#include <boost/describe.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velmora::platform {

/// The model a judge grader runs.
struct GetGraderGraderGraderConfigOnJudgeConfigOutputModel {
  std::string key;
  std::string velmoraUrl;
  bool operator==(const GetGraderGraderGraderConfigOnJudgeConfigOutputModel&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetGraderGraderGraderConfigOnJudgeConfigOutputModel, (), (key, velmoraUrl))

/// One message of a worked example's input; the role is free text here.
struct GetGraderGraderGraderConfigOnJudgeConfigOutputExamplesInput {
  std::string role;
  std::string content;
  bool operator==(const GetGraderGraderGraderConfigOnJudgeConfigOutputExamplesInput&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetGraderGraderGraderConfigOnJudgeConfigOutputExamplesInput, (), (role, content))

/// A worked example for the judge.
struct GetGraderGraderGraderConfigOnJudgeConfigOutputExamples {
  std::vector<GetGraderGraderGraderConfigOnJudgeConfigOutputExamplesInput> input;
  std::string output;
  bool pass = false;
  std::optional<std::string> reasoning;
  bool operator==(const GetGraderGraderGraderConfigOnJudgeConfigOutputExamples&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetGraderGraderGraderConfigOnJudgeConfigOutputExamples, (),
                      (input, output, pass, reasoning))

/// A grader in which a model judges outputs against criteria.
struct GetGraderGraderGraderConfigOnJudgeConfigOutput {
  GetGraderGraderGraderConfigOnJudgeConfigOutputModel model;
  std::string criteria;
  std::string userTemplate;
  std::string systemTemplate;
  std::vector<GetGraderGraderGraderConfigOnJudgeConfigOutputExamples> examples;
  bool operator==(const GetGraderGraderGraderConfigOnJudgeConfigOutput&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetGraderGraderGraderConfigOnJudgeConfigOutput, (),
                      (model, criteria, userTemplate, systemTemplate, examples))

/// The model a prebuilt metric runs (the same shape as the judge's, a type of its own).
struct GetGraderGraderGraderConfigOnPrebuiltConfigOutputModel {
  std::string key;
  std::string velmoraUrl;
  bool operator==(const GetGraderGraderGraderConfigOnPrebuiltConfigOutputModel&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetGraderGraderGraderConfigOnPrebuiltConfigOutputModel, (), (key, velmoraUrl))

struct GetGraderGraderGraderConfigOnPrebuiltConfigOutputCriteria {
  PrebuiltCriteriaKey key;
  bool operator==(const GetGraderGraderGraderConfigOnPrebuiltConfigOutputCriteria&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetGraderGraderGraderConfigOnPrebuiltConfigOutputCriteria, (), (key))

/// A prebuilt metric computed with a model.
struct GetGraderGraderGraderConfigOnPrebuiltConfigOutput {
  GetGraderGraderGraderConfigOnPrebuiltConfigOutputModel model;
  GetGraderGraderGraderConfigOnPrebuiltConfigOutputCriteria criteria;
  bool operator==(const GetGraderGraderGraderConfigOnPrebuiltConfigOutput&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetGraderGraderGraderConfigOnPrebuiltConfigOutput, (), (model, criteria))

struct GetGraderGraderGraderConfigOnRemoteConfigOutput {
  std::string url;
  std::string version;
  std::string description;
  bool operator==(const GetGraderGraderGraderConfigOnRemoteConfigOutput&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetGraderGraderGraderConfigOnRemoteConfigOutput, (), (url, version, description))

struct GetGraderGraderGraderConfigOnCustomConfigOutput {
  std::optional<std::string> description;
  bool operator==(const GetGraderGraderGraderConfigOnCustomConfigOutput&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetGraderGraderGraderConfigOnCustomConfigOutput, (), (description))

struct GetGraderGraderGraderConfigOnFunctionConfigOutput {
  std::optional<std::string> sourceCode;
  std::optional<std::string> description;
  bool operator==(const GetGraderGraderGraderConfigOnFunctionConfigOutput&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetGraderGraderGraderConfigOnFunctionConfigOutput, (), (sourceCode, description))

/// The grader configuration union; the case names are the "__typename" texts.
struct GetGraderGraderGraderConfig
    : std::variant<Case<"JudgeConfigOutput", GetGraderGraderGraderConfigOnJudgeConfigOutput>,
                   Case<"PrebuiltConfigOutput", GetGraderGraderGraderConfigOnPrebuiltConfigOutput>,
                   Case<"RemoteConfigOutput", GetGraderGraderGraderConfigOnRemoteConfigOutput>,
                   Case<"CustomConfigOutput", GetGraderGraderGraderConfigOnCustomConfigOutput>,
                   Case<"FunctionConfigOutput", GetGraderGraderGraderConfigOnFunctionConfigOutput>> {
  using variant::variant;
};

}  // namespace velmora::platform

// The union's members may stand in any order around "__typename", so its value is first checked whole
// and then read; every record inside it is read by the same rule, which counts the elements of an array
// form that has too many.
VELMORA_CODEC_OWN_JSON_READER(velmora::platform::GetGraderGraderGraderConfig);
VELMORA_CODEC_OWN_JSON_READER(velmora::platform::GetGraderGraderGraderConfigOnJudgeConfigOutputModel);
VELMORA_CODEC_OWN_JSON_READER(velmora::platform::GetGraderGraderGraderConfigOnJudgeConfigOutputExamplesInput);
VELMORA_CODEC_OWN_JSON_READER(velmora::platform::GetGraderGraderGraderConfigOnJudgeConfigOutputExamples);
VELMORA_CODEC_OWN_JSON_READER(velmora::platform::GetGraderGraderGraderConfigOnPrebuiltConfigOutputModel);
VELMORA_CODEC_OWN_JSON_READER(velmora::platform::GetGraderGraderGraderConfigOnPrebuiltConfigOutputCriteria);

VELMORA_CODEC_EXTERN(velmora::platform::GetGraderGraderGraderConfig);
