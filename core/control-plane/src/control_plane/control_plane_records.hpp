// Records the control plane hands to Python: model and dataset configurations, and the grader
// record given to the host package's grader model. No Python here.
#pragma once

#include <boost/describe.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/declare.hpp"
#include "codec/json_value.hpp"
#include "codec/values.hpp"

namespace velmora {

/// `ModelConfigResponse`.
struct ModelConfigResponseRecord {
  std::string model_id;  // the id's 36-character lowercase text
  std::string model_key;
  std::string velmora_url;
  std::optional<uint32_t> tp;
  std::optional<uint32_t> kv_cache_len;
  std::optional<uint32_t> max_seq_len;
  std::optional<std::string> extra_params;  // JSON text, as the platform sent it
  bool operator==(const ModelConfigResponseRecord&) const = default;
};

/// `DatasetConfigResponse`.
struct DatasetConfigResponseRecord {
  std::string dataset_id;
  std::string dataset_key;
  std::string name;
  std::string file_path;
  std::string kind;  // the dataset kind's text
  bool operator==(const DatasetConfigResponseRecord&) const = default;
};

/// The serving sizes of a model as the platform sends them.
struct ComputeSizes {
  int64_t tp = 0;
  int64_t max_seq_len = 0;
  int64_t kv_cache_len = 0;
};

/// A model's reply as a `ModelConfigResponse` record. Each serving size must fit its unsigned
/// 32-bit field: a value outside 0..4294967295 is refused rather than cut to its low 32 bits,
/// with "Invalid model config for '{model_key}': computeConfig.{field} {value} does not fit in an
/// unsigned 32-bit integer" (fields checked in the reply's order tp, maxSeqLen, kvCacheLen).
boost::system::result<ModelConfigResponseRecord, std::string> model_config_response(
    std::string_view model_key, const codec::Uuid& id, std::string key, std::string velmora_url,
    const std::optional<ComputeSizes>& compute, std::optional<std::string> extra_params);

// ---- the grader record -------------------------------------------------------------
// Given to Python as plain values (bridge/record_value.hpp): records become dicts keyed by field
// name in declaration order, the "type"-tagged configuration a dict whose first key is "type".

struct JudgeExampleTurn {
  std::string role;
  std::string content;
  std::optional<codec::JsonValue> metadata;
};
BOOST_DESCRIBE_STRUCT(JudgeExampleTurn, (), (role, content, metadata))

struct JudgeExample {
  codec::Uuid id;
  std::vector<JudgeExampleTurn> input;
  std::optional<std::string> reasoning;
  std::string output;
  bool pass = false;
};
BOOST_DESCRIBE_STRUCT(JudgeExample, (), (id, input, reasoning, output, pass))

/// The metric of a prebuilt grader, written as its name.
using PrebuiltConfigKey = std::variant<codec::Case<"AnswerRelevancy">, codec::Case<"ContextRelevancy">,
                                       codec::Case<"Faithfulness">>;

struct JudgeGraderConfig {
  std::string model_uri;
  std::string model_key;
  std::string criteria;
  std::vector<JudgeExample> examples;
  std::string system_template;
  std::string user_template;
};
BOOST_DESCRIBE_STRUCT(JudgeGraderConfig, (),
                      (model_uri, model_key, criteria, examples, system_template, user_template))

struct PrebuiltGraderConfig {
  PrebuiltConfigKey prebuilt_config_key;
  std::string model_uri;
  std::string model_key;
};
BOOST_DESCRIBE_STRUCT(PrebuiltGraderConfig, (), (prebuilt_config_key, model_uri, model_key))

struct RemoteGraderConfig {
  std::string url;
  std::string version;
  std::string description;
};
BOOST_DESCRIBE_STRUCT(RemoteGraderConfig, (), (url, version, description))

struct CustomGraderConfig {
  std::optional<std::string> description;
};
BOOST_DESCRIBE_STRUCT(CustomGraderConfig, (), (description))

struct FunctionGraderConfig {
  std::optional<std::string> source_code;
  std::optional<std::string> description;
};
BOOST_DESCRIBE_STRUCT(FunctionGraderConfig, (), (source_code, description))

/// `GraderVelmoraConfig`, tagged by "type".
using GraderVelmoraConfig = std::variant<
    codec::StructCase<"Judge", JudgeGraderConfig>, codec::StructCase<"Prebuilt", PrebuiltGraderConfig>,
    codec::StructCase<"Remote", RemoteGraderConfig>, codec::StructCase<"Custom", CustomGraderConfig>,
    codec::StructCase<"Function", FunctionGraderConfig>>;

struct GraderRecord {
  codec::Uuid grader_id;
  std::string key;        // the key the caller asked for
  codec::Uuid metric_id;  // always the nil UUID
  std::string name;
  GraderVelmoraConfig config;
};
BOOST_DESCRIBE_STRUCT(GraderRecord, (), (grader_id, key, metric_id, name, config))

}  // namespace velmora
