// Conversation content on the wire: turns, content fragments, turn weights, tokenized turns,
// image patches, serialized threads and thread records.
#pragma once

#include "codec/api.hpp"
#include "codec/codec_decl.hpp"
#include "codec/declare.hpp"
#include "codec/shared_list.hpp"
#include "codec/shared_text.hpp"
#include "codec/small_vector.hpp"
#include "codec/values.hpp"
#include "images/image.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::protocol {

using codec::BoxedStructCase;
using codec::Case;
using codec::StructCase;
using codec::TokenRange;
using codec::Uuid;

/// Bytes of one image patch, produced by the worker and passed back unchanged. Copies share the
/// bytes; nothing changes them after construction.
class ImagePatch {
 public:
  ImagePatch() = default;
  explicit ImagePatch(std::vector<std::uint8_t> bytes)
      : bytes_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {}

  std::span<const std::uint8_t> bytes() const {
    return bytes_ ? std::span<const std::uint8_t>(*bytes_) : std::span<const std::uint8_t>();
  }
  std::size_t size() const { return bytes_ ? bytes_->size() : 0; }
  bool shares_bytes_with(const ImagePatch& other) const { return bytes_ == other.bytes_; }

  friend bool operator==(const ImagePatch& a, const ImagePatch& b) {
    auto x = a.bytes(), y = b.bytes();
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

/// An image patch with the 32-bit number the worker gave it.
using ImagePatchEntry = std::pair<std::uint32_t, ImagePatch>;

/// How a turn's weight applies to its tokens.
using TurnWeightEnum = std::variant<Case<"LastToken">, Case<"PerToken">, Case<"Normalized">>;
namespace weight_flavor {
using LastToken = Case<"LastToken">;
using PerToken = Case<"PerToken">;
using Normalized = Case<"Normalized">;
}  // namespace weight_flavor

struct TurnWeight {
  TurnWeightEnum flavor;
  float mult = 0;
  bool operator==(const TurnWeight&) const = default;
};
BOOST_DESCRIBE_STRUCT(TurnWeight, (), (flavor, mult))

/// {PerToken, mult}: the weight the thread layer gives to most turns.
inline TurnWeight per_token_weight(float mult) { return TurnWeight{weight_flavor::PerToken{}, mult}; }

struct StructuredOutput {
  /// "The original model output (may be XML, JSON, etc.)"
  std::string raw_text;
  /// "The parsed JSON after any format conversion"
  std::string parsed_json;
  /// "The JSON schema used for constrained decoding"
  std::string schema;
  bool operator==(const StructuredOutput&) const = default;
};
BOOST_DESCRIBE_STRUCT(StructuredOutput, (), (raw_text, parsed_json, schema))

/// The payload of the `FunctionCall` fragment.
struct FragmentFunctionCall {
  std::string call_id;
  std::string name;
  std::string arguments;
  bool operator==(const FragmentFunctionCall&) const = default;
};
BOOST_DESCRIBE_STRUCT(FragmentFunctionCall, (), (call_id, name, arguments))

struct ToolResponse {
  std::optional<std::string> call_id;
  std::string content;
  bool operator==(const ToolResponse&) const = default;
};
BOOST_DESCRIBE_STRUCT(ToolResponse, (), (call_id, content))

/// The fragment cases by name: `fragment::Text{"hi"}`, `std::get_if<fragment::Image>(&f)`. The
/// three records of several texts are held on the heap (`call->value->name`), so that a fragment
/// is the size of a text.
namespace fragment {
/// Shared: a turn copied (re-weighted, say) copies none of its text.
using Text = Case<"Text", codec::SharedText>;
using Image = Case<"Image", protocol::Image>;
using StructuredOutput = BoxedStructCase<"StructuredOutput", protocol::StructuredOutput>;
using Reasoning = Case<"Reasoning", std::string>;
using FunctionCall = BoxedStructCase<"FunctionCall", FragmentFunctionCall>;
using ToolResponse = BoxedStructCase<"ToolResponse", protocol::ToolResponse>;
}  // namespace fragment

/// One piece of a turn's content; the variant index is the wire index (0 to 5).
struct TurnContentFragment
    : std::variant<fragment::Text, fragment::Image, fragment::StructuredOutput, fragment::Reasoning,
                   fragment::FunctionCall, fragment::ToolResponse> {
  using variant::variant;
};

static_assert(sizeof(TurnContentFragment) <= sizeof(std::string) + sizeof(void*),
              "a fragment is the size of its text case");

/// A turn's content: one fragment, the usual case, is held in place.
using FragmentList = codec::SmallVector<TurnContentFragment, 1>;

struct Turn {
  std::string role;
  FragmentList content;
  bool operator==(const Turn&) const = default;
};
BOOST_DESCRIBE_STRUCT(Turn, (), (role, content))

/// A turn as token ids, with its image patches and the token range of each content fragment.
struct TokenizedTurn {
  std::string role;
  std::vector<std::uint32_t> content;
  std::vector<ImagePatchEntry> image_patches;
  /// "Token range of each content fragment within `content`."
  std::vector<TokenRange> fragment_ranges;
  bool operator==(const TokenizedTurn&) const = default;
};
BOOST_DESCRIBE_STRUCT(TokenizedTurn, (), (role, content, image_patches, fragment_ranges))

/// A weighted thread flattened into one token sequence by the worker.
struct SerializedThread {
  std::vector<std::uint32_t> tokens;
  /// One per token.
  std::vector<float> weights;
  std::vector<ImagePatchEntry> image_patches;
  /// For each turn, the token range of each of its content fragments.
  std::vector<std::vector<TokenRange>> fragment_ranges;
  bool operator==(const SerializedThread&) const = default;
};
BOOST_DESCRIBE_STRUCT(SerializedThread, (), (tokens, weights, image_patches, fragment_ranges))

using WeightedTurn = std::pair<Turn, TurnWeight>;
using WeightedTokenizedTurn = std::pair<TokenizedTurn, TurnWeight>;

/// A thread's turns without their weights, as a request sends them: the thread's own list, shared, so
/// that a request over a long thread copies none of its turns.
using ThreadTurns = codec::SharedFirsts<Turn, TurnWeight>;

/// The record behind `StringThread` (its JSON form is `to_json`'s text). Copies share their turns:
/// a thread derived by an edit shares every turn the edit leaves unchanged.
struct StringThread {
  codec::SharedList<WeightedTurn> turns;
  std::optional<Uuid> uuid;
  bool operator==(const StringThread&) const = default;
};
BOOST_DESCRIBE_STRUCT(StringThread, (), (turns, uuid))

/// The record behind `TokenizedThread`: each tokenized turn beside the turn it was made from and
/// that turn's weight.
struct TokenizedThread {
  codec::SharedList<std::tuple<TokenizedTurn, Turn, TurnWeight>> turns;
  std::optional<Uuid> uuid;
  bool operator==(const TokenizedThread&) const = default;
};

// ------------------------------------------------------------------ constructors

Turn text_turn(std::string role, std::string text);
Turn user_turn(std::string text);
Turn system_turn(std::string text);
Turn assistant_turn(std::string text);
Turn tool_turn(std::string content, std::optional<std::string> call_id);
/// Role "assistant", `ids` taken over, no patches, no fragment ranges.
TokenizedTurn assistant_tokenized_turn(std::vector<std::uint32_t> ids);

}  // namespace velmora::protocol

template <>
struct velmora::codec::EnumOptions<velmora::protocol::TurnContentFragment> {
  static constexpr std::string_view name = "TurnContentFragment";
};
template <>
struct velmora::codec::RecordOptions<velmora::protocol::TokenizedTurn> {
  static constexpr std::array<std::string_view, 1> defaults{"fragment_ranges"};
};
template <>
struct velmora::codec::RecordOptions<velmora::protocol::SerializedThread> {
  static constexpr std::array<std::string_view, 1> defaults{"fragment_ranges"};
};

/// Images travel QOI-encoded (bytes in JSON, a byte string in binary); patches as their bytes;
/// diagnostic forms show neither pixels nor patch bytes.
VELMORA_CODEC_DECLARE(velmora::protocol::Image);
VELMORA_CODEC_DECLARE(velmora::protocol::ImagePatch);
VELMORA_CODEC_OWN_DEBUG_FORM(velmora::protocol::TurnContentFragment);
VELMORA_CODEC_OWN_DEBUG_FORM(velmora::protocol::TokenizedTurn);

VELMORA_CODEC_EXTERN(velmora::protocol::ImagePatch);
VELMORA_CODEC_EXTERN(velmora::protocol::TurnContentFragment);
VELMORA_CODEC_EXTERN(velmora::protocol::TurnWeight);
VELMORA_CODEC_EXTERN(velmora::protocol::Turn);
VELMORA_CODEC_EXTERN(velmora::protocol::TokenizedTurn);
VELMORA_CODEC_EXTERN(velmora::protocol::SerializedThread);
VELMORA_CODEC_EXTERN(velmora::protocol::StringThread);
