// Worker requests: the `Request` enumeration with its nested front-request enumerations and
// every payload record, the spawn constructor, and the data-message body writers.
#pragma once

#include "codec/api.hpp"
#include "codec/codec_decl.hpp"
#include "codec/declare.hpp"
#include "images/image.hpp"
#include "protocol/float_list.hpp"
#include "protocol/generation.hpp"
#include "protocol/turns.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::protocol {

// ------------------------------------------------------------------ model lifecycle

struct SpeculativeDecodingConfig {
  std::optional<std::string> draft_model_path;
  std::uint32_t num_draft_steps = 0;
  std::optional<std::string> draft_model_tag;
  std::optional<std::string> target_model_tag;
  std::optional<std::vector<std::string>> concurrent_models_buffers;
  // Member-wise equality, as in every record here, so a Spawn compares its spec_dec member by
  // member too.
  bool operator==(const SpeculativeDecodingConfig&) const = default;
};
// Each member must be named in this list as well as declared in order to be described through
// Boost.Describe.
BOOST_DESCRIBE_STRUCT(SpeculativeDecodingConfig, (),
                      (draft_model_path, num_draft_steps, draft_model_tag, target_model_tag,
                       concurrent_models_buffers))

/// The configuration of a model that a worker is to create. Its diagnostic form never shows
/// `api_key`.
struct Spawn {
  // The name the model is addressed by; new_spawn also opens its batch-limit warning with it.
  std::string model_tag;
  std::optional<std::string> model_config;
  std::optional<std::string> model_path;
  std::optional<std::uint32_t> tp;
  std::uint32_t pp = 0;
  std::uint32_t dp = 0;
  std::string tokenizer;
  bool tokenizer_pretrained = false;
  // When built by new_spawn, this caps both max_seqlen_inf and max_tokens_in_inf_batch.
  std::uint32_t kv_cache_len = 0;
  // From new_spawn: the minimum of the training batch limit and max_seqlen.
  std::uint32_t max_seqlen_train = 0;
  std::uint32_t max_seqlen_inf = 0;
  std::uint32_t num_adapters = 0;
  // From new_spawn: never above kv_cache_len. Without a given value it comes from
  // DEFAULT_MAX_TOKENS_IN_INF_BATCH, or 4096.
  std::uint32_t max_tokens_in_inf_batch = 0;
  // From new_spawn: the given limit, or max_seqlen when none is given, with no cap.
  std::uint32_t max_tokens_in_train_batch = 0;
  bool is_bidirectional = false;
  bool is_trainable = false;
  std::optional<bool> spawn_lora;
  bool override_with_scalar_head = false;
  // Shown in diagnostics only as Some(<redacted>) or None. An api_key value in model_path's query
  // is also replaced there.
  std::optional<std::string> api_key;
  std::optional<std::vector<std::uint32_t>> ranks;
  // new_spawn leaves this at 0.
  std::uint64_t vocab_size = 0;
  std::optional<std::string> extra_params;
  std::optional<SpeculativeDecodingConfig> spec_dec;
  std::optional<std::string> endpoint;
  bool eagle3_draft = false;
  bool operator==(const Spawn&) const = default;
};
// The Spawn diagnostic form matches the member names "model_path" and "api_key" as strings, so
// renaming either member silently drops its redaction.
BOOST_DESCRIBE_STRUCT(Spawn, (),
                      (model_tag, model_config, model_path, tp, pp, dp, tokenizer, tokenizer_pretrained,
                       kv_cache_len, max_seqlen_train, max_seqlen_inf, num_adapters, max_tokens_in_inf_batch,
                       max_tokens_in_train_batch, is_bidirectional, is_trainable, spawn_lora,
                       override_with_scalar_head, api_key, ranks, vocab_size, extra_params, spec_dec,
                       endpoint, eagle3_draft))

/// What stands for a present `api_key` in every diagnostic form.
inline constexpr std::string_view kRedactedSecret = "<redacted>";

struct Load {
  std::string load_path;
  std::string model_tag;
  bool operator==(const Load&) const = default;
};
BOOST_DESCRIBE_STRUCT(Load, (), (load_path, model_tag))

struct Save {
  std::string save_path;
  std::string model_tag;
  bool inference_only = false;
  std::optional<std::string> model_key;
  std::string project;
  std::optional<std::string> draft_target;
  std::optional<std::uint32_t> num_draft_steps;
  bool operator==(const Save&) const = default;
};
BOOST_DESCRIBE_STRUCT(Save, (),
                      (save_path, model_tag, inference_only, model_key, project, draft_target,
                       num_draft_steps))

struct OptimStep {
  float lr = 0;
  float wd = 0;
  float max_grad_norm = 0;
  std::uint64_t step = 0;
  std::string model_tag;
  std::optional<std::int64_t> adapter_idx;
  bool operator==(const OptimStep&) const = default;
};
BOOST_DESCRIBE_STRUCT(OptimStep, (), (lr, wd, max_grad_norm, step, model_tag, adapter_idx))

struct AdapterSpawn {
  std::string backbone_tag;
  std::string adapter_tag;
  std::optional<std::string> model_path;
  std::optional<std::int64_t> adapter_idx;
  bool operator==(const AdapterSpawn&) const = default;
};
BOOST_DESCRIBE_STRUCT(AdapterSpawn, (), (backbone_tag, adapter_tag, model_path, adapter_idx))

struct AdapterSave {
  std::string save_path;
  std::string backbone_model_tag;
  bool inference_only = false;
  // Required here, defaulting to 0, unlike the optional adapter_idx of OptimStep, AdapterSpawn and
  // the inference requests.
  std::int64_t adapter_idx = 0;
  std::optional<std::string> model_key;
  bool operator==(const AdapterSave&) const = default;
};
BOOST_DESCRIBE_STRUCT(AdapterSave, (),
                      (save_path, backbone_model_tag, inference_only, adapter_idx, model_key))

struct AdapterLoad {
  std::string load_path;
  std::string backbone_model_tag;
  std::int64_t adapter_idx = 0;
  bool operator==(const AdapterLoad&) const = default;
};
BOOST_DESCRIBE_STRUCT(AdapterLoad, (), (load_path, backbone_model_tag, adapter_idx))

struct DeallocModelRequest {
  std::string model_tag;
  bool operator==(const DeallocModelRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(DeallocModelRequest, (), (model_tag))

struct CloneInfRequest {
  std::string source_model_tag;
  std::string target_model_tag;
  // Either index may be given or left out, independently of the other.
  std::optional<std::int64_t> src_adapter_idx;
  std::optional<std::int64_t> dst_adapter_idx;
  bool operator==(const CloneInfRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(CloneInfRequest, (),
                      (source_model_tag, target_model_tag, src_adapter_idx, dst_adapter_idx))

struct GetLogsRequest {
  std::string model_tag;
  bool operator==(const GetLogsRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetLogsRequest, (), (model_tag))

struct GetModelInfoRequest {
  std::string model_tag;
  bool operator==(const GetModelInfoRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetModelInfoRequest, (), (model_tag))

struct GetStatsRequest {
  std::string model_tag;
  bool operator==(const GetStatsRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetStatsRequest, (), (model_tag))

struct SpawnedModelsRequest {
  // Has no fields, so any two values compare equal and the record carries only its case.
  bool operator==(const SpawnedModelsRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(SpawnedModelsRequest, (), ())

// ------------------------------------------------------------------ generation, tokenization, serialisation

struct GenerateRequest {
  // In diagnostics, cut to at most 100 bytes and followed by the whole prompt's byte count.
  std::string prompt;
  std::string model_tag;
  GenerateParameters create_params;
  /// "if `true` the response will be a stream"
  bool streaming = false;
  std::optional<std::int64_t> adapter_idx;
  bool operator==(const GenerateRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(GenerateRequest, (), (prompt, model_tag, create_params, streaming, adapter_idx))

struct TokenCreate {
  std::string model_tag;
  // Token ids; diagnostics abbreviate this list and image_patches.
  std::vector<std::uint32_t> prompt;
  GenerateParameters create_params;
  std::optional<std::int64_t> adapter_idx;
  std::vector<ImagePatchEntry> image_patches;
  bool stream_answer = false;
  bool operator==(const TokenCreate&) const = default;
};
BOOST_DESCRIBE_STRUCT(TokenCreate, (),
                      (model_tag, prompt, create_params, adapter_idx, image_patches, stream_answer))

struct RecipeChatRequest {
  std::string model_tag;
  // Because this carries a thread's turns, compact_body_size_hint reserves room for their texts
  // before a compact write.
  ThreadTurns turns;
  GenerateParameters create_params;
  bool stream = false;
  // An absent list and an empty list are distinct values, and equality keeps them apart.
  std::optional<std::vector<Tool>> tools;
  bool operator==(const RecipeChatRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(RecipeChatRequest, (), (model_tag, turns, create_params, stream, tools))

/// Written exactly as its one `RecipeChatRequest`, in both encodings.
struct ThreadWithToolsRequest {
  RecipeChatRequest request;
  bool operator==(const ThreadWithToolsRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(ThreadWithToolsRequest, (), (request))

struct RecipeTokenizedChatRequest {
  std::string model_tag;
  std::vector<TokenizedTurn> turns;
  GenerateParameters create_params;
  bool stream = false;
  bool operator==(const RecipeTokenizedChatRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(RecipeTokenizedChatRequest, (), (model_tag, turns, create_params, stream))

struct TokenizeRequest {
  std::string model_tag;
  // Free text; diagnostics keep at most 100 bytes of it and give the whole text's character count.
  std::string data;
  bool operator==(const TokenizeRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(TokenizeRequest, (), (model_tag, data))

struct DetokenizeRequest {
  std::string model_tag;
  // Not abbreviated in diagnostics, because DetokenizeRequest has no own form, so the full list is
  // written.
  std::vector<std::uint32_t> data;
  bool operator==(const DetokenizeRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(DetokenizeRequest, (), (model_tag, data))

struct TokenizeThreadRequest {
  std::string model_tag;
  ThreadTurns turns;
  bool operator==(const TokenizeThreadRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(TokenizeThreadRequest, (), (model_tag, turns))

struct SerializeStringThreadRequest {
  std::string model_tag;
  codec::SharedList<WeightedTurn> turns;
  bool operator==(const SerializeStringThreadRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(SerializeStringThreadRequest, (), (model_tag, turns))

struct SerializeTokenizedThreadRequest {
  std::string model_tag;
  std::vector<WeightedTokenizedTurn> tokenized_turns;
  bool operator==(const SerializeTokenizedThreadRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(SerializeTokenizedThreadRequest, (), (model_tag, tokenized_turns))

struct CharToTokenRewardsRequest {
  std::string model_tag;
  std::string text;
  // Written in full in diagnostics, with the text, because CharToTokenRewardsRequest has no own
  // form.
  std::vector<float> char_rewards;
  bool operator==(const CharToTokenRewardsRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(CharToTokenRewardsRequest, (), (model_tag, text, char_rewards))

struct TokensOrString
    : std::variant<Case<"Tokens", std::vector<std::uint32_t>>, Case<"String", std::string>> {
  using variant::variant;
};

// Diagnostics abbreviate tokens_or_str by its case: a token list as in debug_u32_list, a string as
// in debug_str_truncated with a 100-byte limit.
struct EmbeddingRequest {
  std::string model_tag;
  TokensOrString tokens_or_str;
  std::optional<std::int64_t> adapter_idx;
  bool operator==(const EmbeddingRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(EmbeddingRequest, (), (model_tag, tokens_or_str, adapter_idx))

struct EmbedImageRequest {
  std::string model_tag;
  // The image's encoding is the one failure that write_request_json and write_request_binary
  // report.
  Image image;
  bool operator==(const EmbedImageRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(EmbedImageRequest, (), (model_tag, image))

// ------------------------------------------------------------------ forward and training

using PostProcessor = std::variant<Case<"Logits">, Case<"Logprobs">, Case<"Score">>;
namespace post_processor {
using Logits = Case<"Logits">;
using Logprobs = Case<"Logprobs">;
using Score = Case<"Score">;
}  // namespace post_processor

/// A token range [start, end) with the schema its tokens were constrained to.
using ConstrainedSegment = std::pair<TokenRange, ConstrainedDecoding>;

// Diagnostics abbreviate tokens and image_patches, while post_processor and constrained_segments
// keep their general forms.
struct Forward {
  std::string model_tag;
  std::vector<std::uint32_t> tokens;
  std::vector<ImagePatchEntry> image_patches;
  // One of three unit cases with no payload: Logits, Logprobs or Score.
  PostProcessor post_processor;
  std::optional<std::int64_t> adapter_idx;
  /// "Per-range constrained decoding: each entry pairs a token range [start, end) with its schema."
  std::vector<ConstrainedSegment> constrained_segments;
  bool operator==(const Forward&) const = default;
};
BOOST_DESCRIBE_STRUCT(Forward, (),
                      (model_tag, tokens, image_patches, post_processor, adapter_idx, constrained_segments))

struct FloatArray {
  // Encoded through Codec<FloatList> in requests.cpp; reading always goes through a plain float
  // vector.
  FloatList data;
  bool operator==(const FloatArray&) const = default;
};
BOOST_DESCRIBE_STRUCT(FloatArray, (), (data))

struct IntArray {
  std::vector<std::uint32_t> data;
  bool operator==(const IntArray&) const = default;
};
BOOST_DESCRIBE_STRUCT(IntArray, (), (data))

struct LossArg : std::variant<Case<"Floats", FloatArray>, Case<"Ints", IntArray>, Case<"Float", float>,
                              Case<"Int", std::uint32_t>> {
  using variant::variant;
};
namespace loss_arg {
using Floats = Case<"Floats", FloatArray>;
using Ints = Case<"Ints", IntArray>;
using Float = Case<"Float", float>;
using Int = Case<"Int", std::uint32_t>;
}  // namespace loss_arg

/// Named arguments of a loss; unordered, written in the map's iteration order.
using LossArgs = std::unordered_map<std::string, LossArg>;

struct TrainRequest {
  std::string model_tag;
  // Diagnostics abbreviate tokens and cum_lens as uint32 lists, loss_target as a float list, and
  // image_patches as a count.
  std::vector<std::uint32_t> tokens;
  std::vector<ImagePatchEntry> image_patches;
  std::vector<float> loss_target;
  std::string loss_qualifier;
  std::optional<std::int64_t> adapter_idx;
  // Built from a name/argument list by collect_loss_args, where a repeated name keeps its last
  // argument. Diagnostics write the map in its general form.
  LossArgs loss_args;
  std::vector<std::uint32_t> cum_lens;
  bool operator==(const TrainRequest&) const = default;
};
BOOST_DESCRIBE_STRUCT(TrainRequest, (),
                      (model_tag, tokens, image_patches, loss_target, loss_qualifier, adapter_idx, loss_args,
                       cum_lens))

struct TrainTangents {
  std::string model_tag;
  std::vector<std::uint32_t> prompt;
  std::optional<std::int64_t> adapter_idx;
  std::vector<ImagePatchEntry> image_patches;
  // Diagnostics abbreviate tangents as a float list, prompt and targets as uint32 lists, and
  // image_patches as a count.
  std::vector<float> tangents;
  std::vector<std::uint32_t> targets;
  bool operator==(const TrainTangents&) const = default;
};
BOOST_DESCRIBE_STRUCT(TrainTangents, (), (model_tag, prompt, adapter_idx, image_patches, tangents, targets))

// ------------------------------------------------------------------ the enumerations

using Signals = std::variant<Case<"Exit">, Case<"SimulateWorkerError">, Case<"DeallocAll">>;

/// Requests addressed to one worker-side model.
struct FrontRequestWithTag
    : std::variant<Case<"Tokenize", TokenizeRequest>, Case<"Detokenize", DetokenizeRequest>,
                   Case<"TokenizeThread", TokenizeThreadRequest>, Case<"GetStats", GetStatsRequest>,
                   Case<"SerializeStringThread", SerializeStringThreadRequest>,
                   Case<"SerializeTokenizedThread", SerializeTokenizedThreadRequest>,
                   Case<"ChatRequest", RecipeChatRequest>,
                   Case<"TokenizedChatRequest", RecipeTokenizedChatRequest>,
                   Case<"CharToTokenRewards", CharToTokenRewardsRequest>,
                   Case<"GetModelInfoRequest", GetModelInfoRequest>> {
  using variant::variant;
};

/// Requests not addressed to a model.
struct FrontRequestWithoutTag : std::variant<Case<"SpawnedModels", SpawnedModelsRequest>,
                                             Case<"ThreadWithTools", ThreadWithToolsRequest>,
                                             Case<"CheckExternalModelConnectivity", Spawn>> {
  using variant::variant;
};

// Sits two levels under Request: ModelReq wraps the requests for one model, GeneralReq the rest.
// model_request and general_request build the whole chain.
struct FrontRequest
    : std::variant<Case<"ModelReq", FrontRequestWithTag>, Case<"GeneralReq", FrontRequestWithoutTag>> {
  using variant::variant;
};

/// The cases of `Request` by name: `request::Forward{fwd}`; the index is the wire index (0 to 18).
namespace request {
using Forward = Case<"Forward", protocol::Forward>;
using Load = Case<"Load", protocol::Load>;
using OptimStep = Case<"OptimStep", protocol::OptimStep>;
using Save = Case<"Save", protocol::Save>;
using Signals = Case<"Signals", protocol::Signals>;
using Spawn = Case<"Spawn", protocol::Spawn>;
using AdapterSpawn = Case<"AdapterSpawn", protocol::AdapterSpawn>;
using AdapterSave = Case<"AdapterSave", protocol::AdapterSave>;
using AdapterLoad = Case<"AdapterLoad", protocol::AdapterLoad>;
using StringCreate = Case<"StringCreate", GenerateRequest>;
using TokenCreate = Case<"TokenCreate", protocol::TokenCreate>;
using TrainRequest = Case<"TrainRequest", protocol::TrainRequest>;
using TrainTangents = Case<"TrainTangents", protocol::TrainTangents>;
using DeallocModel = Case<"DeallocModel", DeallocModelRequest>;
using CloneInf = Case<"CloneInf", CloneInfRequest>;
using EmbeddingRequest = Case<"EmbeddingRequest", protocol::EmbeddingRequest>;
using FrontRequest = Case<"FrontRequest", protocol::FrontRequest>;
using EmbedImageRequest = Case<"EmbedImageRequest", protocol::EmbedImageRequest>;
using GetLogs = Case<"GetLogs", GetLogsRequest>;
}  // namespace request

// The alternatives' order is the wire index: Forward is 0, Spawn 5, FrontRequest 16 and GetLogs
// 18. Inserting or moving a case changes every later index.
struct Request
    : std::variant<request::Forward, request::Load, request::OptimStep, request::Save, request::Signals,
                   request::Spawn, request::AdapterSpawn, request::AdapterSave, request::AdapterLoad,
                   request::StringCreate, request::TokenCreate, request::TrainRequest, request::TrainTangents,
                   request::DeallocModel, request::CloneInf, request::EmbeddingRequest, request::FrontRequest,
                   request::EmbedImageRequest, request::GetLogs> {
  using variant::variant;
};

/// `Request{model_request(TokenizeRequest{...})}`: a request for one model, nested as the wire wants.
inline request::FrontRequest general_request(FrontRequestWithoutTag inner) {
  // Wraps three times: the inner request goes into GeneralReq, that into FrontRequest, and that
  // into the Request case. ThreadWithTools therefore nests as FrontRequest, then GeneralReq, then
  // ThreadWithTools.
  return request::FrontRequest{FrontRequest{Case<"GeneralReq", FrontRequestWithoutTag>{std::move(inner)}}};
}
inline request::FrontRequest model_request(FrontRequestWithTag inner) {
  // The same chain through ModelReq, for the requests that name a model tag.
  return request::FrontRequest{FrontRequest{Case<"ModelReq", FrontRequestWithTag>{std::move(inner)}}};
}

// ------------------------------------------------------------------ operations

/// Fills a `Spawn` for the model builder's spawn operations; reads `DEFAULT_MAX_TOKENS_IN_INF_BATCH`
/// at every call and warns when the training batch limit cuts the sequence-length limit.
Spawn new_spawn(std::string model_tag, std::optional<std::string> model_config,
                std::optional<std::string> model_path, std::uint32_t tp, std::uint32_t pp, std::uint32_t dp,
                std::string tokenizer, bool tokenizer_pretrained, std::uint32_t kv_cache_len,
                std::uint32_t max_seqlen, std::uint32_t num_adapters,
                std::optional<std::uint32_t> max_tokens_in_inf_batch,
                std::optional<std::uint32_t> max_tokens_in_train_batch, bool is_trainable,
                std::optional<std::string> extra_params, std::optional<std::string> api_key,
                std::optional<SpeculativeDecodingConfig> spec_dec, std::optional<std::string> endpoint);

/// Appends the worker JSON of a request; fails only on an image that cannot be encoded
/// ("Failed writing image to buffer"); the caller then drops `out`.
boost::system::result<void, codec::WriteError> write_request_json(const Request& request, std::string& out);
/// Appends the compact binary form; fails only on an image that cannot be encoded (EncodeFailed).
boost::system::result<void, codec::CompactError> write_request_binary(const Request& request,
                                                                      std::vector<std::uint8_t>& out);

/// Message kinds of a client data message that carries a request.
inline constexpr std::uint32_t kPlainRequestKind = 0;
// The binary writer takes the number and the JSON writer the name. 0 goes with "Request" and 1
// with "StreamRequest", and each pair must stay matched.
inline constexpr std::uint32_t kStreamRequestKind = 1;
inline constexpr std::string_view kPlainRequestKindName = "Request";
inline constexpr std::string_view kStreamRequestKindName = "StreamRequest";

/// {"<kind>":{"seq":N,"body":<request>}}
boost::system::result<void, codec::WriteError> write_body_with_seq_json(std::string_view kind,
                                                                        std::uint64_t seq,
                                                                        const Request& request,
                                                                        std::string& out);
/// kind varint, seq varint, the request.
boost::system::result<void, codec::CompactError> write_body_with_seq_binary(std::uint32_t kind,
                                                                            std::uint64_t seq,
                                                                            const Request& request,
                                                                            std::vector<std::uint8_t>& out);

/// The diagnostic text of the payload record that a request carries (the enumeration cases
/// around it are not part of it); long lists and texts abbreviated, secrets redacted.
std::string request_debug_text(const Request& request);

}  // namespace velmora::protocol

// Marks ThreadWithToolsRequest as a newtype for the codec, which gives it the encoding of its one
// RecipeChatRequest.
template <>
struct velmora::codec::RecordOptions<velmora::protocol::ThreadWithToolsRequest> {
  static constexpr bool newtype = true;
};

/// Records whose diagnostic forms abbreviate or redact fields.
VELMORA_CODEC_OWN_DEBUG_FORM(velmora::protocol::Spawn);
// Each type listed here has its OwnForms write_debug defined in request_debug.cpp.
VELMORA_CODEC_OWN_DEBUG_FORM(velmora::protocol::Forward);
VELMORA_CODEC_OWN_DEBUG_FORM(velmora::protocol::TokenCreate);
VELMORA_CODEC_OWN_DEBUG_FORM(velmora::protocol::TrainRequest);
VELMORA_CODEC_OWN_DEBUG_FORM(velmora::protocol::TrainTangents);
VELMORA_CODEC_OWN_DEBUG_FORM(velmora::protocol::TokenizeRequest);
VELMORA_CODEC_OWN_DEBUG_FORM(velmora::protocol::GenerateRequest);
VELMORA_CODEC_OWN_DEBUG_FORM(velmora::protocol::EmbeddingRequest);
// IntArray and FloatArray appear inside LossArg values, so a TrainRequest's loss_args, though
// written in the general form, still gets abbreviated lists through these two entries.
VELMORA_CODEC_OWN_DEBUG_FORM(velmora::protocol::IntArray);
VELMORA_CODEC_OWN_DEBUG_FORM(velmora::protocol::FloatArray);

/// The request enumeration is compiled once, in requests.cpp; the frames call it there.
VELMORA_CODEC_DECLARE(velmora::protocol::Request);

// Pairs with the VELMORA_CODEC_INSTANTIATE lines at the end of requests.cpp, which compile these
// two codecs once.
VELMORA_CODEC_EXTERN(velmora::protocol::Request);
VELMORA_CODEC_EXTERN(velmora::protocol::LossArg);
