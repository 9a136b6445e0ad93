// The evaluation export's records and their JSON text: one compact object per sample, as the
// platform reads an evaluation artifact. No Python here.
#pragma once

#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codec/api.hpp"
#include "codec/declare.hpp"
#include "codec/json_value.hpp"
#include "protocol/turns.hpp"
#include "thread_text/thread_text.hpp"

namespace velmora {

/// One turn: its role and one content part per fragment (a `TurnEntryItem`, written
/// {"type":"text","text":…} or {"type":"image","url":…}); the weight is not exported.
struct EvalExportTurn {
  std::string role;
  std::vector<TurnEntryItem> content;
  std::optional<codec::JsonValue> metadata;  // always absent
};
BOOST_DESCRIBE_STRUCT(EvalExportTurn, (), (role, content, metadata))

struct EvalExportInteraction {
  std::vector<EvalExportTurn> turns;
  std::optional<codec::JsonValue> metadata;
  std::optional<int32_t> completion_tokens_count;  // always absent
  std::optional<int32_t> prompt_tokens_count;      // always absent
  std::string model_key;
  std::optional<std::string> usage_id;
};
BOOST_DESCRIBE_STRUCT(EvalExportInteraction, (),
                      (turns, metadata, completion_tokens_count, prompt_tokens_count, model_key, usage_id))

struct EvalExportGrade {
  float value = 0;  // written as the shortest text of its own width; null when not finite
  std::string grader_key;
  std::optional<std::string> reasoning;
};
BOOST_DESCRIBE_STRUCT(EvalExportGrade, (), (value, grader_key, reasoning))

struct EvalExportSample {
  std::variant<codec::Case<"New", EvalExportInteraction>> interaction;
  std::vector<EvalExportGrade> grades;
  std::string dataset_key;
  std::string id;
};
BOOST_DESCRIBE_STRUCT(EvalExportSample, (), (interaction, grades, dataset_key, id))

/// The export's turns of a thread, taking its turns over.
std::vector<EvalExportTurn> export_eval_turns(const codec::SharedList<protocol::WeightedTurn>& turns);

/// Appends the sample's compact JSON text to `out`; a failure gives the writer's text.
boost::system::result<void, codec::WriteError> write_eval_sample(const EvalExportSample& sample,
                                                                 std::string& out);

}  // namespace velmora
