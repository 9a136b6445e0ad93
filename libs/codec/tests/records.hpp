// Stand-in records shaped like the worker protocol's, declared the way the protocol will be.
#pragma once

#include "codec/api.hpp"
#include "codec/declare.hpp"
#include "codec/json_value.hpp"
#include "codec/values.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::codec::testing {

using FinishReason = std::variant<Case<"stop">, Case<"length">, Case<"running">, Case<"timeout">>;
using TurnWeightEnum = std::variant<Case<"LastToken">, Case<"PerToken">, Case<"Normalized">>;
using ProgressUnit = std::variant<Case<"Elements">>;
using FrameKind = std::variant<Case<"Data", std::string>, Case<"Ack">>;

// Pairs a sequence number with a body of type std::monostate, which carries no data.
struct BodyWithSeq {
  std::uint64_t seq = 0;
  std::monostate body;
};
BOOST_DESCRIBE_STRUCT(BodyWithSeq, (), (seq, body))

struct Usage {
  std::uint32_t completion_tokens = 0;
  std::uint32_t prompt_tokens = 0;
  // When empty, this is written as null. When set, it is a lowercase hyphenated UUID string.
  std::optional<Uuid> usage_id;
  // The defaulted comparison goes member by member. The GenerateResponse round trip depends on it,
  // since it compares the nested Usage too.
  bool operator==(const Usage&) const = default;
};
BOOST_DESCRIBE_STRUCT(Usage, (), (completion_tokens, prompt_tokens, usage_id))

struct Timings {
  std::optional<Duration> kv_cache_allocated;
  // Of the Timings fields, only this one is required. Each Duration is written as an object with
  // secs and nanos keys.
  Duration ttft_from_creation;
  std::optional<Duration> ttft_from_cache_allocation;
  std::optional<Duration> tbt;
  // A NaN or infinite float is written as null, which is the same text as an empty optional, so
  // reading that text back gives an empty optional.
  std::optional<float> spec_dec_acceptance_rate;
  bool operator==(const Timings&) const = default;
};
BOOST_DESCRIBE_STRUCT(Timings, (),
                      (kv_cache_allocated, ttft_from_creation, ttft_from_cache_allocation, tbt,
                       spec_dec_acceptance_rate))

struct FunctionCallData {
  std::string call_id;
  std::string name;
  std::string arguments;
  bool operator==(const FunctionCallData&) const = default;
};
BOOST_DESCRIBE_STRUCT(FunctionCallData, (), (call_id, name, arguments))

using GenerateResponseFragment = std::variant<Case<"Text", std::string>, Case<"Reasoning", std::string>,
                                              Case<"FunctionCall", FunctionCallData>>;

// Fields are written in the order listed in BOOST_DESCRIBE_STRUCT, and every empty optional
// appears as null. Each fragment is written as a one-key object such as {"Text":"hi"}.
struct GenerateResponse {
  std::vector<GenerateResponseFragment> fragments;
  std::string raw_completion;
  // A case with no payload, such as stop, is written as a bare string.
  FinishReason finish_reason;
  std::optional<Usage> usage;
  std::optional<Uuid> uuid;
  std::optional<Timings> timings;
  bool operator==(const GenerateResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(GenerateResponse, (), (fragments, raw_completion, finish_reason, usage, uuid, timings))

struct InferenceResponse {
  std::string model_tag;
  Size dp_rank;
  Size tp_rank;
  std::optional<std::vector<float>> logits;
};
BOOST_DESCRIBE_STRUCT(InferenceResponse, (), (model_tag, dp_rank, tp_rank, logits))

struct SpawnResponse {
  // Each pair is written as a two-element JSON array, not as an object.
  std::optional<std::vector<std::pair<std::string, std::int32_t>>> kv_caches;
};
BOOST_DESCRIBE_STRUCT(SpawnResponse, (), (kv_caches))

struct SerializedThread {
  // Long lists are written through a buffer that is flushed as it fills, so lists of any length
  // come out whole.
  std::vector<std::uint32_t> tokens;
  std::vector<float> weights;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> image_patches;
  // Each TokenRange is written as an object with start and end keys.
  std::vector<std::vector<TokenRange>> fragment_ranges;
  bool operator==(const SerializedThread&) const = default;
};
BOOST_DESCRIBE_STRUCT(SerializedThread, (), (tokens, weights, image_patches, fragment_ranges))

struct CommandCompleted {
  std::string model_tag;
  Size dp_rank;
  bool operator==(const CommandCompleted&) const = default;
};
BOOST_DESCRIBE_STRUCT(CommandCompleted, (), (model_tag, dp_rank))

struct ModelInfoResponse {
  bool scalar_head = false;
  bool operator==(const ModelInfoResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(ModelInfoResponse, (), (scalar_head))

struct Response
    : std::variant<Case<"SerializedThread", SerializedThread>,
                   StructCase<"CommandCompleted", CommandCompleted>,
                   Case<"ModelInfoResponse", ModelInfoResponse>, Case<"CriticalError", std::string>> {
  using variant::variant;
};

using ResponseResult = std::variant<Case<"Ok", Response>, Case<"Err", std::string>>;

struct ResponseWithId {
  // Written before req_id, in the order the describe list gives.
  ResponseResult resp;
  std::uint64_t req_id = 0;
};
BOOST_DESCRIBE_STRUCT(ResponseWithId, (), (resp, req_id))

struct Ack {
  std::uint64_t rx_contig = 0;
  std::vector<std::uint64_t> missing;
};
BOOST_DESCRIBE_STRUCT(Ack, (), (rx_contig, missing))

struct TurnWeight {
  TurnWeightEnum flavor;
  // A float is always written with a fraction, so 1 becomes 1.0.
  float mult = 0;
};
BOOST_DESCRIBE_STRUCT(TurnWeight, (), (flavor, mult))

struct SpawnedModelsRequest {};
// With no members, this is written as {}.
BOOST_DESCRIBE_STRUCT(SpawnedModelsRequest, (), ())

struct RecipeChatRequest {
  std::string model_tag;
  // Each entry is written as an array of the name and a TurnWeight object.
  std::vector<std::pair<std::string, TurnWeight>> turns;
};
BOOST_DESCRIBE_STRUCT(RecipeChatRequest, (), (model_tag, turns))

struct ThreadWithToolsRequest {
  // Because this record is marked newtype, it is written as this field's object itself, with no
  // "request" key around it.
  RecipeChatRequest request;
};
BOOST_DESCRIBE_STRUCT(ThreadWithToolsRequest, (), (request))

using LossArg = std::variant<Case<"Floats", std::vector<float>>, Case<"Ints", std::vector<std::uint32_t>>,
                             Case<"Float", float>, Case<"Int", std::int64_t>>;

/// One field of every remaining kind.
struct Mixed {
  // Each member here is a field kind not used by the other records.
  std::int32_t small = 0;
  std::int64_t big = 0;
  std::optional<std::int64_t> maybe;
  // A byte is written as a plain number from 0 to 255.
  std::uint8_t byte = 0;
  double wide = 0;
  // std::map keeps its keys sorted, unlike JsonObject, which keeps insertion order.
  std::map<std::string, LossArg> loss_args;
  // Holds any JSON value, kept as read, including its number kinds.
  JsonValue free;
  bool operator==(const Mixed&) const = default;
};
BOOST_DESCRIBE_STRUCT(Mixed, (), (small, big, maybe, byte, wide, loss_args, free))

}  // namespace velmora::codec::testing

template <>
struct velmora::codec::RecordOptions<velmora::codec::testing::SerializedThread> {
  // Fields are named here as strings, so renaming fragment_ranges also means changing this entry.
  static constexpr std::array<std::string_view, 1> defaults{"fragment_ranges"};
};
template <>
struct velmora::codec::RecordOptions<velmora::codec::testing::ResponseWithId> {
  // Gives the record a name that differs from its type name.
  static constexpr std::string_view name = "Response";
};
template <>
struct velmora::codec::RecordOptions<velmora::codec::testing::ThreadWithToolsRequest> {
  // A newtype record is written as its single field's value, with no wrapping object.
  static constexpr bool newtype = true;
};
template <>
struct velmora::codec::EnumOptions<velmora::codec::testing::ResponseResult> {
  // A text naming the two accepted cases, Ok and Err.
  static constexpr std::string_view identifier = "`Ok` or `Err`";
};

// Instantiated once, in records.cpp.
VELMORA_CODEC_EXTERN(velmora::codec::testing::GenerateResponse);
VELMORA_CODEC_EXTERN(velmora::codec::testing::SerializedThread);
VELMORA_CODEC_EXTERN(velmora::codec::testing::ResponseWithId);
