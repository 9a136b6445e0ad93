// Worker replies: the result of a request, the 19 response variants and their payload records,
// and the envelopes a reply or a stream item travels in.
#pragma once

#include "codec/api.hpp"
#include "codec/declare.hpp"
#include "codec/values.hpp"
#include "protocol/turns.hpp"
#include "codec/codec_decl.hpp"

#include <boost/describe.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::protocol {

using codec::Case;
using codec::StructCase;

// ------------------------------------------------------------------ shared by generation answers

/// Token counts of one generation.
struct Usage {
  std::uint32_t completion_tokens = 0;
  std::uint32_t prompt_tokens = 0;
  std::optional<codec::Uuid> usage_id;
  bool operator==(const Usage&) const = default;
};
BOOST_DESCRIBE_STRUCT(Usage, (), (completion_tokens, prompt_tokens, usage_id))

/// Why a generation ended. The wire names are lowercase; the diagnostic form is capitalised.
struct FinishReason : std::variant<Case<"stop">, Case<"length">, Case<"running">, Case<"timeout">> {
  using variant::variant;
};

/// Timing of one generation as the worker measured it; only the time to first token from the
/// request's creation is always known.
struct Timings {
  std::optional<codec::Duration> kv_cache_allocated;
  codec::Duration ttft_from_creation;
  std::optional<codec::Duration> ttft_from_cache_allocation;
  std::optional<codec::Duration> tbt;
  std::optional<float> spec_dec_acceptance_rate;
  bool operator==(const Timings&) const = default;
};
BOOST_DESCRIBE_STRUCT(Timings, (),
                      (kv_cache_allocated, ttft_from_creation, ttft_from_cache_allocation, tbt,
                       spec_dec_acceptance_rate))

// ------------------------------------------------------------------ payload records

/// A function call the model asked for.
struct FunctionCallData {
  std::string call_id;
  std::string name;
  std::string arguments;
  bool operator==(const FunctionCallData&) const = default;
};
BOOST_DESCRIBE_STRUCT(FunctionCallData, (), (call_id, name, arguments))

/// One piece of generated content, in order of generation.
struct GenerateResponseFragment : std::variant<Case<"Text", std::string>, Case<"Reasoning", std::string>,
                                               Case<"FunctionCall", FunctionCallData>> {
  using variant::variant;
};

/// Answer to a text or chat generation (variant `CreateResponse`).
struct GenerateResponse {
  std::vector<GenerateResponseFragment> fragments;
  std::string raw_completion;
  FinishReason finish_reason;
  std::optional<Usage> usage;
  std::optional<codec::Uuid> uuid;
  std::optional<Timings> timings;
  bool operator==(const GenerateResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(GenerateResponse, (), (fragments, raw_completion, finish_reason, usage, uuid, timings))

/// Answer to a generation from token ids; unlike `GenerateResponse` its timings always come.
struct TokenCreateResponse {
  std::vector<std::uint32_t> data;
  std::string parsed_completion;
  Timings timings;
  FinishReason finish_reason;
  std::optional<Usage> usage;
  std::optional<codec::Uuid> uuid;
  bool operator==(const TokenCreateResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(TokenCreateResponse, (), (data, parsed_completion, timings, finish_reason, usage, uuid))

/// A failure reported by the workers; the three lists are independent.
struct WorkerError {
  std::vector<std::string> msg;
  std::vector<std::uint32_t> status;
  std::vector<std::uint32_t> rank;
  bool operator==(const WorkerError&) const = default;
};
BOOST_DESCRIBE_STRUCT(WorkerError, (), (msg, status, rank))

/// Outcome of a command-style request (variant `Result`).
struct UnitResult : std::variant<Case<"Ok">, Case<"Error", WorkerError>> {
  using variant::variant;
};

/// The worker's description of an unrecoverable error.
struct CriticalError {
  std::string error;
  bool operator==(const CriticalError&) const = default;
};
BOOST_DESCRIBE_STRUCT(CriticalError, (), (error))

struct SaveResponse {
  std::string final_model_key;
  bool operator==(const SaveResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(SaveResponse, (), (final_model_key))

/// What a progress count counts.
struct Unit : std::variant<Case<"Elements">> {
  using variant::variant;
};

/// Progress of a streamed operation such as a spawn (variant `Progress`).
struct ProgressResponse {
  codec::Size current;
  codec::Size total;
  Unit unit;
  bool operator==(const ProgressResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(ProgressResponse, (), (current, total, unit))

/// Final answer to a spawn: the worker's key-value cache entries, in its order.
struct SpawnResponse {
  std::optional<std::vector<std::pair<std::string, std::int32_t>>> kv_caches;
  bool operator==(const SpawnResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(SpawnResponse, (), (kv_caches))

/// Variant `ActiveModels`.
struct ActiveModelsResponse {
  std::vector<std::string> spawned_models;
  bool operator==(const ActiveModelsResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(ActiveModelsResponse, (), (spawned_models))

struct ModelInfoResponse {
  bool scalar_head = false;
  bool operator==(const ModelInfoResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(ModelInfoResponse, (), (scalar_head))

/// Variant `Stats`.
struct StatResponse {
  codec::Size num_output_tokens;
  codec::Size num_input_tokens;
  codec::Size num_trained_tokens;
  bool operator==(const StatResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(StatResponse, (), (num_output_tokens, num_input_tokens, num_trained_tokens))

/// The response from an inference command, with logits when the command asked for them.
struct InferenceResponse {
  std::string model_tag;
  codec::Size dp_rank;
  codec::Size tp_rank;
  std::optional<std::vector<float>> logits;
  bool operator==(const InferenceResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(InferenceResponse, (), (model_tag, dp_rank, tp_rank, logits))

/// Variant `ImageEmbedResponse`; its diagnostic form shows counts, not contents.
struct EmbedImageResponse {
  std::vector<std::uint32_t> tokens;
  std::vector<ImagePatch> patches;
  bool operator==(const EmbedImageResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(EmbedImageResponse, (), (tokens, patches))

/// The fields of the record variant `CommandCompleted` of `Response`.
struct CommandCompleted {
  std::string model_tag;
  codec::Size dp_rank;
  bool operator==(const CommandCompleted&) const = default;
};
BOOST_DESCRIBE_STRUCT(CommandCompleted, (), (model_tag, dp_rank))

// ------------------------------------------------------------------ the reply enumeration

/// The cases of `Response`, by name; `reply::Stats{...}` builds one, `std::get_if<reply::Stats>` finds one.
namespace reply {
using IntArray = Case<"IntArray", std::vector<std::uint32_t>>;
using FloatArray = Case<"FloatArray", std::vector<float>>;
using Progress = Case<"Progress", ProgressResponse>;
using CreateResponse = Case<"CreateResponse", GenerateResponse>;
using StringResponse = Case<"StringResponse", std::string>;
using Result = Case<"Result", UnitResult>;
using SpawnResponse = Case<"SpawnResponse", protocol::SpawnResponse>;
using CriticalError = Case<"CriticalError", protocol::CriticalError>;
using TokenCreateResponse = Case<"TokenCreateResponse", protocol::TokenCreateResponse>;
using CommandCompleted = StructCase<"CommandCompleted", protocol::CommandCompleted>;
using InferenceResponse = Case<"InferenceResponse", protocol::InferenceResponse>;
using ActiveModels = Case<"ActiveModels", ActiveModelsResponse>;
using Stats = Case<"Stats", StatResponse>;
using TokenizedTurns = Case<"TokenizedTurns", std::vector<TokenizedTurn>>;
using SerializedThread = Case<"SerializedThread", protocol::SerializedThread>;
using ImageEmbedResponse = Case<"ImageEmbedResponse", EmbedImageResponse>;
using ModelInfoResponse = Case<"ModelInfoResponse", protocol::ModelInfoResponse>;
using SaveResponse = Case<"SaveResponse", protocol::SaveResponse>;
using Turns = Case<"Turns", std::vector<Turn>>;
}  // namespace reply

/// The worker's answer to one request; the variant index is the wire index (0 to 18).
struct Response
    : std::variant<reply::IntArray, reply::FloatArray, reply::Progress, reply::CreateResponse,
                   reply::StringResponse, reply::Result, reply::SpawnResponse, reply::CriticalError,
                   reply::TokenCreateResponse, reply::CommandCompleted, reply::InferenceResponse,
                   reply::ActiveModels, reply::Stats, reply::TokenizedTurns, reply::SerializedThread,
                   reply::ImageEmbedResponse, reply::ModelInfoResponse, reply::SaveResponse, reply::Turns> {
  using variant::variant;
};

/// The outcome of one request: the worker's `Response`, or its error text.
struct ResponseResult : std::variant<Case<"Ok", Response>, Case<"Err", std::string>> {
  using variant::variant;
};

/// The body of a server `Response` message: the outcome and the number the request was sent under.
struct ResponseWithId {
  ResponseResult resp;
  std::uint64_t req_id = 0;
  bool operator==(const ResponseWithId&) const = default;
};
BOOST_DESCRIBE_STRUCT(ResponseWithId, (), (resp, req_id))

/// One element of a streamed reply; `Finish` ends the stream.
struct StreamItem : std::variant<Case<"Item", ResponseResult>, Case<"Finish">> {
  using variant::variant;
};

struct StreamResponse {
  StreamItem item;
  std::uint64_t req_id = 0;
  bool operator==(const StreamResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(StreamResponse, (), (item, req_id))

// ------------------------------------------------------------------ operations

/// Names of the `Response` cases in wire-index order.
std::span<const std::string_view> response_variant_names();
/// The wire index of a `Response` case name, or the unknown-variant message listing the 19 names.
boost::system::result<std::size_t, std::string> match_response_variant(std::string_view name);
/// The kind of a server message named in a text frame: Response 0, StreamResponse 1, Event 2,
/// Raw 3, Closed 4; otherwise the unknown-variant message listing the five.
boost::system::result<std::size_t, std::string> match_server_message_kind(std::string_view name);

/// Reads one outcome from a reader positioned at its first byte (bytes after it are left alone).
bool deserialize_response_result_binary(codec::CompactReader& reader, ResponseResult& out);
boost::system::result<ResponseResult, codec::CompactError> deserialize_response_result_binary(
    std::span<const std::uint8_t> bytes);
/// Reads one outcome at the JSON reader's position; the error stays in the reader.
bool deserialize_response_result_json(codec::JsonReader& reader, ResponseResult& out);
boost::system::result<ResponseResult, codec::JsonError> deserialize_response_result_json(
    std::string_view text);

bool read_response_binary(codec::CompactReader& reader, Response& out);
bool read_response_json(codec::JsonReader& reader, Response& out);

/// The diagnostic text of a reply's outcome, e.g. Ok(Stats(StatResponse { ... })).
std::string response_result_debug_text(const ResponseResult& result);
std::string response_debug_text(const Response& response);

}  // namespace velmora::protocol

template <>
struct velmora::codec::EnumOptions<velmora::protocol::Response> {
  static constexpr std::string_view name = "Response";
};
template <>
struct velmora::codec::EnumOptions<velmora::protocol::ResponseResult> {
  static constexpr std::string_view identifier = "`Ok` or `Err`";
};
template <>
struct velmora::codec::RecordOptions<velmora::protocol::ResponseWithId> {
  // The peers name this envelope after the message kind that carries it.
  static constexpr std::string_view name = "Response";
};

// Hand-written forms: FinishReason's capitalised diagnostic names, EmbedImageResponse's counts.
VELMORA_CODEC_OWN_DEBUG_FORM(velmora::protocol::FinishReason);
VELMORA_CODEC_OWN_DEBUG_FORM(velmora::protocol::EmbedImageResponse);

/// The reply envelopes are compiled once, in responses.cpp; the frames call them there.
VELMORA_CODEC_DECLARE(velmora::protocol::ResponseWithId);
VELMORA_CODEC_DECLARE(velmora::protocol::StreamResponse);

VELMORA_CODEC_EXTERN(velmora::protocol::Usage);
VELMORA_CODEC_EXTERN(velmora::protocol::FinishReason);
VELMORA_CODEC_EXTERN(velmora::protocol::Timings);
VELMORA_CODEC_EXTERN(velmora::protocol::FunctionCallData);
VELMORA_CODEC_EXTERN(velmora::protocol::GenerateResponseFragment);
VELMORA_CODEC_EXTERN(velmora::protocol::GenerateResponse);
VELMORA_CODEC_EXTERN(velmora::protocol::TokenCreateResponse);
VELMORA_CODEC_EXTERN(velmora::protocol::WorkerError);
VELMORA_CODEC_EXTERN(velmora::protocol::UnitResult);
VELMORA_CODEC_EXTERN(velmora::protocol::CriticalError);
VELMORA_CODEC_EXTERN(velmora::protocol::SaveResponse);
VELMORA_CODEC_EXTERN(velmora::protocol::Unit);
VELMORA_CODEC_EXTERN(velmora::protocol::ProgressResponse);
VELMORA_CODEC_EXTERN(velmora::protocol::SpawnResponse);
VELMORA_CODEC_EXTERN(velmora::protocol::ActiveModelsResponse);
VELMORA_CODEC_EXTERN(velmora::protocol::ModelInfoResponse);
VELMORA_CODEC_EXTERN(velmora::protocol::StatResponse);
VELMORA_CODEC_EXTERN(velmora::protocol::InferenceResponse);
VELMORA_CODEC_EXTERN(velmora::protocol::EmbedImageResponse);
VELMORA_CODEC_EXTERN(velmora::protocol::CommandCompleted);
VELMORA_CODEC_EXTERN(velmora::protocol::Response);
VELMORA_CODEC_EXTERN(velmora::protocol::ResponseResult);
VELMORA_CODEC_EXTERN(velmora::protocol::ResponseWithId);
VELMORA_CODEC_EXTERN(velmora::protocol::StreamItem);
VELMORA_CODEC_EXTERN(velmora::protocol::StreamResponse);
