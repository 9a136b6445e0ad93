// The platform's replies as the records the control plane hands to Python: the model and dataset
// configurations and the grader record. No Python here.
#pragma once

#include <boost/system/result.hpp>

#include <string>
#include <string_view>

#include "control_plane/control_plane_records.hpp"
#include "platform_api_client/records.hpp"

namespace velmora::control_plane {

/// A model reply as a `ModelConfigResponse` record; refused when a serving size does not fit its field
/// (the refusal names `model_key`, the key the caller asked for).
boost::system::result<ModelConfigResponseRecord, std::string> model_config_from_reply(
    std::string_view model_key, const platform::GetModelConfigModel& model);

/// A dataset reply as a `DatasetConfigResponse` record with the given `file_path`: an absent key as the
/// empty text, the kind as its text (`Other("…")` for a kind the client does not know).
DatasetConfigResponseRecord dataset_config_from_reply(const platform::GetDatasetDataset& dataset,
                                                      std::string file_path);

/// A reply's grader configuration, or why it is refused ("Custom graders not supported via control
/// plane", "Unknown prebuilt criteria key: …"). Judge examples get fresh random ids.
boost::system::result<GraderVelmoraConfig, std::string> convert_grader_config(
    const platform::GetGraderGraderGraderConfig& config);

/// The grader record of a reply: the key as the caller asked for it (not the reply's), the reply's id
/// and name, the nil metric id and the converted configuration.
boost::system::result<GraderRecord, std::string> grader_from_reply(std::string key,
                                                                   const platform::GetGraderGrader& grader);

}  // namespace velmora::control_plane
