// The records of the platform's replies: the `ResponseData` of each GraphQL operation with the records
// inside it, and the reply that opens an upload session.
#pragma once

#include "codec/api.hpp"
#include "codec/declare.hpp"
#include "codec/json_value.hpp"
#include "codec/values.hpp"
#include "platform_api_client/grader.hpp"
#include "platform_api_client/graphql.hpp"
#include "platform_api_client/kinds.hpp"

#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::platform {

// ---------------------------------------------------------------- UpdateJobProgress

struct UpdateJobProgressUpdateJobProgress {
  // Default-constructs to false, so a record built without reading a reply reads as an
  // unsuccessful update.
  bool success = false;
  // Optional, unlike success: an empty optional stands for no message, and success alone carries
  // the outcome.
  std::optional<std::string> message;
  bool operator==(const UpdateJobProgressUpdateJobProgress&) const = default;
};
// Boost.Describe exposes success and message by name, in this order, to code that walks the
// struct's members. A member left out of the list is invisible to that code, and this holds for
// every BOOST_DESCRIBE_STRUCT below.
BOOST_DESCRIBE_STRUCT(UpdateJobProgressUpdateJobProgress, (), (success, message))

struct UpdateJobProgressData {
  UpdateJobProgressUpdateJobProgress updateJobProgress;
  // Defaulted equality compares the members in declaration order, nested records included, so two
  // replies are equal only when every member is; each defaulted operator== here works the same
  // way.
  bool operator==(const UpdateJobProgressData&) const = default;
};
BOOST_DESCRIBE_STRUCT(UpdateJobProgressData, (), (updateJobProgress))

// ---------------------------------------------------------------- GetModelConfig

struct GetModelConfigModelComputeConfig {
  std::int64_t tp = 0;
  std::int64_t maxSeqLen = 0;
  std::int64_t kvCacheLen = 0;
  bool operator==(const GetModelConfigModelComputeConfig&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetModelConfigModelComputeConfig, (), (tp, maxSeqLen, kvCacheLen))

struct GetModelConfigModelExternalProviderData {
  std::string provider;
  /// The reply carries it as a JSON string (holding JSON text), not as an object.
  std::optional<std::string> extraParams;
  bool operator==(const GetModelConfigModelExternalProviderData&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetModelConfigModelExternalProviderData, (), (provider, extraParams))

struct GetModelConfigModel {
  codec::Uuid id;
  std::string key;
  // A plain string; nothing in this record checks that it holds a URL.
  std::string velmoraUrl;
  // Both this and externalProviderData are optional, so a model may come with either one, both or
  // neither.
  std::optional<GetModelConfigModelComputeConfig> computeConfig;
  std::optional<GetModelConfigModelExternalProviderData> externalProviderData;
  bool operator==(const GetModelConfigModel&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetModelConfigModel, (), (id, key, velmoraUrl, computeConfig, externalProviderData))

struct GetModelConfigData {
  /// Absent when the platform knows no such model.
  std::optional<GetModelConfigModel> model;
  bool operator==(const GetModelConfigData&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetModelConfigData, (), (model))

// ---------------------------------------------------------------- GetGrader

struct GetGraderGrader {
  codec::Uuid id;
  std::optional<std::string> key;
  std::string name;
  GraderType graderType;
  GetGraderGraderGraderConfig graderConfig;
  bool operator==(const GetGraderGrader&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetGraderGrader, (), (id, key, name, graderType, graderConfig))

struct GetGraderData {
  // Not optional, unlike the model, dataset, recipe and artifact of the other operations, so this
  // record has no state for a missing grader.
  GetGraderGrader grader;
  bool operator==(const GetGraderData&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetGraderData, (), (grader))

// ---------------------------------------------------------------- GetDataset

struct GetDatasetDataset {
  codec::Uuid id;
  // As in the grader and recipe records, key is optional while name is required, so a dataset can
  // have a name and no key.
  std::optional<std::string> key;
  std::string name;
  DatasetKind kind;
  // Required here, while the recipe's and the artifact's downloadUrl are optional.
  std::string downloadUrl;
  bool operator==(const GetDatasetDataset&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetDatasetDataset, (), (id, key, name, kind, downloadUrl))

struct GetDatasetData {
  std::optional<GetDatasetDataset> dataset;
  bool operator==(const GetDatasetData&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetDatasetData, (), (dataset))

// ---------------------------------------------------------------- GetRecipe

struct GetRecipeCustomRecipe {
  codec::Uuid id;
  std::optional<std::string> key;
  std::string name;
  /// Must be present; any JSON value, null included.
  codec::JsonValue jsonSchema;
  // Optional, unlike the dataset's downloadUrl, so a recipe may arrive without any download link.
  std::optional<std::string> downloadUrl;
  bool operator==(const GetRecipeCustomRecipe&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetRecipeCustomRecipe, (), (id, key, name, jsonSchema, downloadUrl))

struct GetRecipeData {
  std::optional<GetRecipeCustomRecipe> customRecipe;
  bool operator==(const GetRecipeData&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetRecipeData, (), (customRecipe))

// ---------------------------------------------------------------- GetArtifact

struct GetArtifactArtifact {
  codec::Uuid id;
  // A second Uuid beside the artifact's own id, naming the job it belongs to.
  codec::Uuid jobId;
  ArtifactKind kind;
  /// Must be present; any JSON value, null included.
  codec::JsonValue metadata;
  std::optional<std::string> downloadUrl;
  bool operator==(const GetArtifactArtifact&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetArtifactArtifact, (), (id, jobId, kind, metadata, downloadUrl))

struct GetArtifactData {
  std::optional<GetArtifactArtifact> artifact;
  bool operator==(const GetArtifactData&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetArtifactData, (), (artifact))

// ---------------------------------------------------------------- upload

/// The reply that opens an upload session.
struct InitChunkedUploadResponse {
  // Snake-case, unlike the GraphQL records, and named like the session_id of
  // AbortChunkedUploadRequest in variables.hpp.
  std::string session_id;
  bool operator==(const InitChunkedUploadResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(InitChunkedUploadResponse, (), (session_id))

// ---------------------------------------------------------------- envelopes

using UpdateJobProgressResponse = GraphQLResponse<UpdateJobProgressData>;
using GetModelConfigResponse = GraphQLResponse<GetModelConfigData>;
using GetGraderResponse = GraphQLResponse<GetGraderData>;
using GetDatasetResponse = GraphQLResponse<GetDatasetData>;
using GetRecipeResponse = GraphQLResponse<GetRecipeData>;
using GetArtifactResponse = GraphQLResponse<GetArtifactData>;

}  // namespace velmora::platform

namespace velmora::codec {
// Each operation's data record is named alike in reading errors.
template <>
struct RecordOptions<platform::UpdateJobProgressData> {
  // All six operation data records share this one name, while the nested records and
  // InitChunkedUploadResponse get no specialization here.
  static constexpr std::string_view name = "ResponseData";
};
template <>
struct RecordOptions<platform::GetModelConfigData> {
  static constexpr std::string_view name = "ResponseData";
};
template <>
struct RecordOptions<platform::GetGraderData> {
  static constexpr std::string_view name = "ResponseData";
};
template <>
struct RecordOptions<platform::GetDatasetData> {
  static constexpr std::string_view name = "ResponseData";
};
template <>
struct RecordOptions<platform::GetRecipeData> {
  static constexpr std::string_view name = "ResponseData";
};
template <>
struct RecordOptions<platform::GetArtifactData> {
  static constexpr std::string_view name = "ResponseData";
};
}  // namespace velmora::codec

// Names each GraphQL envelope and the upload reply, seven types in all. The nested records are not
// listed on their own. InitChunkedUploadResponse appears bare, with no GraphQLResponse wrapper,
// since it is the upload session's reply rather than a GraphQL one.
VELMORA_CODEC_EXTERN(velmora::platform::UpdateJobProgressResponse);
VELMORA_CODEC_EXTERN(velmora::platform::GetModelConfigResponse);
VELMORA_CODEC_EXTERN(velmora::platform::GetGraderResponse);
VELMORA_CODEC_EXTERN(velmora::platform::GetDatasetResponse);
VELMORA_CODEC_EXTERN(velmora::platform::GetRecipeResponse);
VELMORA_CODEC_EXTERN(velmora::platform::GetArtifactResponse);
VELMORA_CODEC_EXTERN(velmora::platform::InitChunkedUploadResponse);
