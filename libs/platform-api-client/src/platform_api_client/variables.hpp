// What the client sends: the variables of the GraphQL operations with the job-progress event, and the
// JSON bodies of the upload requests. Written only; every listed member is always written, an absent
// optional value as null.
#pragma once

#include "codec/api.hpp"
#include "codec/declare.hpp"
#include "codec/json_value.hpp"
#include "codec/values.hpp"
#include "platform_api_client/kinds.hpp"

#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velmora::platform {

struct StageInput {
  std::string stageKey;
  std::int64_t stageId = 0;
  // Optional, so a stage without a parent is written with parent as null.
  std::optional<std::string> parent;
  bool operator==(const StageInput&) const = default;
};
BOOST_DESCRIBE_STRUCT(StageInput, (), (stageKey, stageId, parent))

struct TrainProgressInput {
  std::optional<std::string> monitoringLink;
  // Each sample count is an optional int64, written as null when absent.
  std::optional<std::int64_t> totalNumSamples;
  std::optional<std::int64_t> processedNumSamples;
  // Only the train progress carries checkpoints; EvalProgressInput has the same members without
  // this one.
  std::optional<std::vector<std::string>> checkpoints;
  bool operator==(const TrainProgressInput&) const = default;
};
BOOST_DESCRIBE_STRUCT(TrainProgressInput, (),
                      (monitoringLink, totalNumSamples, processedNumSamples, checkpoints))

struct EvalProgressInput {
  std::optional<std::string> monitoringLink;
  std::optional<std::int64_t> totalNumSamples;
  std::optional<std::int64_t> processedNumSamples;
  bool operator==(const EvalProgressInput&) const = default;
};
BOOST_DESCRIBE_STRUCT(EvalProgressInput, (), (monitoringLink, totalNumSamples, processedNumSamples))

struct ProgressInfoInput {
  // Both train and eval may be absent at once, and each absent one is still written as null.
  std::optional<TrainProgressInput> train;
  std::optional<EvalProgressInput> eval;
  bool operator==(const ProgressInfoInput&) const = default;
};
BOOST_DESCRIBE_STRUCT(ProgressInfoInput, (), (train, eval))

struct RegisterStagesInput {
  std::vector<StageInput> stages;
  bool operator==(const RegisterStagesInput&) const = default;
};
BOOST_DESCRIBE_STRUCT(RegisterStagesInput, (), (stages))

struct UpdateProgressInput {
  std::string stageKey;
  // Required, while every member inside info is optional.
  ProgressInfoInput info;
  bool operator==(const UpdateProgressInput&) const = default;
};
BOOST_DESCRIBE_STRUCT(UpdateProgressInput, (), (stageKey, info))

struct ReportErrorInput {
  std::string error;
  bool operator==(const ReportErrorInput&) const = default;
};
BOOST_DESCRIBE_STRUCT(ReportErrorInput, (), (error))

struct RegisterArtifactInput {
  codec::Uuid artifactId;
  std::string name;
  ArtifactKind kind;
  // An absent metadata and a metadata holding a JSON null are written alike, as null.
  std::optional<codec::JsonValue> metadata;
  std::optional<std::string> sessionId;
  std::optional<ProcessingMode> processingMode;
  bool operator==(const RegisterArtifactInput&) const = default;
};
BOOST_DESCRIBE_STRUCT(RegisterArtifactInput, (),
                      (artifactId, name, kind, metadata, sessionId, processingMode))

struct ReportCheckpointInput {
  codec::Uuid artifactId;
  std::int64_t step = 0;
  /// NaN and the infinities are written as null.
  double completionPercentage = 0;
  /// A JSON object, members in insertion order.
  codec::JsonValue modelCheckpointNames = codec::JsonObject{};
  // Like metadata above, userData writes the same null whether it is absent or holds a JSON null.
  // modelCheckpointNames above defaults to an empty object, so it is written as {} unless it is
  // set.
  std::optional<codec::JsonValue> userData;
  std::optional<std::string> stageName;
  bool operator==(const ReportCheckpointInput&) const = default;
};
BOOST_DESCRIBE_STRUCT(ReportCheckpointInput, (),
                      (artifactId, step, completionPercentage, modelCheckpointNames, userData, stageName))

/// The payload of the events without content of their own; the system always sends null.
struct PlaceholderInput {
  std::optional<bool> placeholder;
  bool operator==(const PlaceholderInput&) const = default;
};
BOOST_DESCRIBE_STRUCT(PlaceholderInput, (), (placeholder))

/// One job-progress event: an object whose single member is named after the case.
struct JobProgressEventInput
    : std::variant<Case<"registerStages", RegisterStagesInput>, Case<"updateProgress", UpdateProgressInput>,
                   Case<"reportError", ReportErrorInput>, Case<"registerArtifact", RegisterArtifactInput>,
                   Case<"reportCheckpoint", ReportCheckpointInput>, Case<"markRunning", PlaceholderInput>,
                   Case<"complete", PlaceholderInput>, Case<"heartbeat", PlaceholderInput>> {
  using variant::variant;
};

// ---------------------------------------------------------------- variables, one record per operation

struct UpdateJobProgressVariables {
  codec::Uuid jobId;
  // Exactly one event per request. markRunning, complete and heartbeat all carry PlaceholderInput,
  // so they are told apart only by which Case alternative holds the value, not by the payload.
  JobProgressEventInput event;
  bool operator==(const UpdateJobProgressVariables&) const = default;
};
BOOST_DESCRIBE_STRUCT(UpdateJobProgressVariables, (), (jobId, event))

struct GetModelConfigVariables {
  // One string that may be either an id or a key. No project is sent, unlike the grader, dataset
  // and recipe lookups.
  std::string idOrKey;
  bool operator==(const GetModelConfigVariables&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetModelConfigVariables, (), (idOrKey))

struct GetGraderVariables {
  // The grader's id is a plain string, while GetArtifactVariables sends its id as a Uuid.
  std::string id;
  std::string project;
  bool operator==(const GetGraderVariables&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetGraderVariables, (), (id, project))

struct GetDatasetVariables {
  std::string idOrKey;
  std::string project;
  bool operator==(const GetDatasetVariables&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetDatasetVariables, (), (idOrKey, project))

struct GetRecipeVariables {
  // project comes first here but second in GetDatasetVariables; each record's members are listed
  // in its own order.
  std::string project;
  std::string idOrKey;
  bool operator==(const GetRecipeVariables&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetRecipeVariables, (), (project, idOrKey))

struct GetArtifactVariables {
  std::string project;
  codec::Uuid id;
  bool operator==(const GetArtifactVariables&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetArtifactVariables, (), (project, id))

// ---------------------------------------------------------------- upload bodies

struct InitChunkedUploadRequest {
  std::string content_type;
  std::optional<codec::JsonValue> metadata;
  // Snake-case names, like the session_id of InitChunkedUploadResponse; a default-constructed
  // request asks for 0 parts.
  std::uint64_t total_parts_count = 0;
  bool operator==(const InitChunkedUploadRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(InitChunkedUploadRequest, (), (content_type, metadata, total_parts_count))

struct AbortChunkedUploadRequest {
  // Named as in InitChunkedUploadResponse.
  std::string session_id;
  bool operator==(const AbortChunkedUploadRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(AbortChunkedUploadRequest, (), (session_id))

}  // namespace velmora::platform

// Each of these nine types has a matching VELMORA_CODEC_INSTANTIATE in variables.cpp; the nested
// inputs are not listed here.
VELMORA_CODEC_EXTERN(velmora::platform::JobProgressEventInput);
VELMORA_CODEC_EXTERN(velmora::platform::UpdateJobProgressVariables);
VELMORA_CODEC_EXTERN(velmora::platform::GetModelConfigVariables);
VELMORA_CODEC_EXTERN(velmora::platform::GetGraderVariables);
VELMORA_CODEC_EXTERN(velmora::platform::GetDatasetVariables);
VELMORA_CODEC_EXTERN(velmora::platform::GetRecipeVariables);
VELMORA_CODEC_EXTERN(velmora::platform::GetArtifactVariables);
VELMORA_CODEC_EXTERN(velmora::platform::InitChunkedUploadRequest);
VELMORA_CODEC_EXTERN(velmora::platform::AbortChunkedUploadRequest);
