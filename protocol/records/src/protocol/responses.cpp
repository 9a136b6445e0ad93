// Codecs of the worker replies, instantiated once for the whole family.
#include "protocol/responses.hpp"

#include "codec/codec.hpp"

#include <array>

namespace velmora::protocol {
namespace {

// Copies the codec's case names for `Response`. The declared size must equal the codec's count or
// this line does not compile. Index i here is the index of `Response` alternative i.
constexpr std::array<std::string_view, 19> kResponseNames = codec::EnumCodec<Response>::names;
// The position of each kind here is the index that match_server_message_kind returns. Reordering
// these names changes what every caller receives.
constexpr std::array<std::string_view, 5> kServerMessageKinds = {"Response", "StreamResponse", "Event", "Raw",
                                                                 "Closed"};

// Scans the names in order and returns the first exact, case-sensitive match. For example, "Event"
// gives 2 against kServerMessageKinds, while "event" misses.
boost::system::result<std::size_t, std::string> match_name(std::string_view name,
                                                           std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  // A miss builds the error text from the name and codec::one_of over the whole list. The returned
  // string becomes the result's error alternative.
  return fmt::format("unknown variant `{}`, expected {}", name,
                     codec::one_of(names.data(), names.size(), "there are no variants"));
}

}  // namespace

// The span views the namespace-scope array, so it stays valid for the whole program.
std::span<const std::string_view> response_variant_names() { return kResponseNames; }

boost::system::result<std::size_t, std::string> match_response_variant(std::string_view name) {
  return match_name(name, kResponseNames);
}

boost::system::result<std::size_t, std::string> match_server_message_kind(std::string_view name) {
  return match_name(name, kServerMessageKinds);
}

// The reader overload reports success as a bool and fills out. The span overload below decodes a
// whole buffer into a result that carries a CompactError.
bool deserialize_response_result_binary(codec::CompactReader& reader, ResponseResult& out) {
  return codec::Codec<ResponseResult>::read_compact(reader, out);
}

boost::system::result<ResponseResult, codec::CompactError> deserialize_response_result_binary(
    std::span<const std::uint8_t> bytes) {
  return codec::from_compact<ResponseResult>(bytes);
}

// The JSON pair mirrors the binary pair: one fills out from an existing reader, and one decodes a
// complete text into a result that carries a JsonError.
bool deserialize_response_result_json(codec::JsonReader& reader, ResponseResult& out) {
  return codec::Codec<ResponseResult>::read_json(reader, out);
}

boost::system::result<ResponseResult, codec::JsonError> deserialize_response_result_json(
    std::string_view text) {
  return codec::from_json<ResponseResult>(text);
}

// Reads a bare `Response`, without the Ok/Err wrapper of `ResponseResult`.
bool read_response_binary(codec::CompactReader& reader, Response& out) {
  return codec::Codec<Response>::read_compact(reader, out);
}

bool read_response_json(codec::JsonReader& reader, Response& out) {
  return codec::Codec<Response>::read_json(reader, out);
}

// Both forward to the codec's debug form, which for FinishReason and EmbedImageResponse uses the
// hand-written writers below.
std::string response_result_debug_text(const ResponseResult& result) { return codec::debug_form(result); }
std::string response_debug_text(const Response& response) { return codec::debug_form(response); }

}  // namespace velmora::protocol

namespace velmora::codec {

using protocol::EmbedImageResponse;
using protocol::FinishReason;

// kNames follows the alternative order stop, length, running, timeout, so v.index() indexes it
// directly. For example, Case<"length"> has index 1 and prints "Length".
void OwnForms<FinishReason>::write_debug(DebugWriter& w, const FinishReason& v) {
  static constexpr std::array<std::string_view, 4> kNames = {"Stop", "Length", "Running", "Timeout"};
  w.raw(kNames[v.index()]);
}

// The doubled braces are fmt escapes for literal braces. For 3 tokens and 2 patches this prints
// "EmbedImageResponse { tokens: 3 tokens, patches: 2 image patches }".
void OwnForms<EmbedImageResponse>::write_debug(DebugWriter& w, const EmbedImageResponse& v) {
  w.raw(fmt::format("EmbedImageResponse {{ tokens: {} tokens, patches: {} image patches }}", v.tokens.size(),
                    v.patches.size()));
}

}  // namespace velmora::codec

// These derive the two envelopes that the header declares with VELMORA_CODEC_DECLARE.
VELMORA_CODEC_DERIVE(velmora::protocol::ResponseWithId)
VELMORA_CODEC_DERIVE(velmora::protocol::StreamResponse)

VELMORA_CODEC_INSTANTIATE(velmora::protocol::Usage);
// Together with Usage, this list names the same 25 types, in the same order, as the header's
// VELMORA_CODEC_EXTERN list. Keep the two lists in step.
VELMORA_CODEC_INSTANTIATE(velmora::protocol::FinishReason);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::Timings);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::FunctionCallData);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::GenerateResponseFragment);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::GenerateResponse);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::TokenCreateResponse);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::WorkerError);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::UnitResult);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::CriticalError);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::SaveResponse);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::Unit);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::ProgressResponse);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::SpawnResponse);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::ActiveModelsResponse);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::ModelInfoResponse);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::StatResponse);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::InferenceResponse);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::EmbedImageResponse);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::CommandCompleted);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::Response);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::ResponseResult);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::ResponseWithId);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::StreamItem);
VELMORA_CODEC_INSTANTIATE(velmora::protocol::StreamResponse);
