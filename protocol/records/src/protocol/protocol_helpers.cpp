// Protocol helpers: abbreviations, the batch-size setting, thread splits and schema pieces.
#include "protocol/protocol_helpers.hpp"

#include "codec/compact.hpp"
#include "codec/debug_writer.hpp"

#include <algorithm>
#include <cstdlib>
#include <type_traits>

namespace velmora::protocol {

std::string debug_u32_list(std::span<const std::uint32_t> values) {
  return codec::abbreviated_u32_list(values, true);
}

std::string debug_f32_list(std::span<const float> values) {
  return codec::abbreviated_f32_list(values, true);
}

// The limit here is counted in characters; truncate_for_debug below counts the same limit in
// bytes.
std::string debug_str_truncated(std::string_view text, std::size_t limit) {
  return codec::abbreviated_text(text, limit, codec::LengthUnit::Chars);
}

std::string truncate_for_debug(std::string_view text, std::size_t limit) {
  return codec::abbreviated_text(text, limit, codec::LengthUnit::Bytes);
}

namespace {

// Sizes in the compact encoding; `kCount` bounds a count's or a length's varint.
constexpr std::size_t kCount = 10;

// This is an upper bound: the length varint is budgeted at its 10-byte maximum, plus the text's
// bytes.
std::size_t text_bytes(std::string_view text) { return kCount + text.size(); }

using codec::u32_list_bytes;

// Budgets the count varint plus 4 bytes for each float.
std::size_t f32_list_bytes(std::size_t count) { return kCount + 4 * count; }

std::size_t patches_bytes(const std::vector<ImagePatchEntry>& patches) {
  std::size_t bytes = kCount;
  // Each patch is charged 5 bytes, plus a length bound, plus the patch's own bytes.
  for (const auto& [number, patch] : patches) bytes += 5 + kCount + patch.size();
  return bytes;
}

std::size_t loss_arg_bytes(const LossArg& arg) {
  // Adds one byte to the chosen case's size. Float and int lists are sized from their data, and
  // every other case is counted as 5.
  return 1 + std::visit(
                 [](const auto& c) -> std::size_t {
                   using C = std::remove_cvref_t<decltype(c)>;
                   if constexpr (std::is_same_v<C, loss_arg::Floats>)
                     return f32_list_bytes(c.value.data.size());
                   else if constexpr (std::is_same_v<C, loss_arg::Ints>)
                     return u32_list_bytes(c.value.data);
                   else
                     return 5;
                 },
                 static_cast<const LossArg::variant&>(arg));
}

/// The bytes of a count's or a length's varint.
std::size_t count_bytes(std::size_t n) {
  // The result is one byte per 7 bits. For example, 127 gives 1, while 300 gives 2, because 300 ≥
  // 0x80 and 300 >> 7 = 2 ends the loop.
  std::size_t bytes = 1;
  for (; n >= 0x80; n >>= 7) ++bytes;
  return bytes;
}

std::size_t exact_text_bytes(std::string_view text) { return count_bytes(text.size()) + text.size(); }

/// A thread's turns as a chat request carries them: exactly for text fragments, a guess for others.
std::size_t turns_bytes(const ThreadTurns& turns) {
  // A non-text fragment is charged a flat 64 bytes, because its real size is not computed here.
  constexpr std::size_t kOtherFragment = 64;
  std::size_t bytes = count_bytes(turns.size());
  for (const Turn& turn : turns) {
    // Each turn costs its role as exact text plus the varint of its fragment count.
    bytes += exact_text_bytes(turn.role) + count_bytes(turn.content.size());
    for (const TurnContentFragment& fragment : turn.content) {
      if (const auto* text = std::get_if<fragment::Text>(&fragment))
        bytes += 1 + exact_text_bytes(text->value);
      else
        bytes += kOtherFragment;
    }
  }
  return bytes;
}

/// The turns of a request that carries a thread's (chat and tool threads), or null.
const ThreadTurns* carried_turns(const Request& request) {
  // Returns turns only for a FrontRequest holding either ModelReq/ChatRequest or
  // GeneralReq/ThreadWithTools; every other shape gives null.
  const auto* front = std::get_if<request::FrontRequest>(&request);
  if (!front) return nullptr;
  if (const auto* model = std::get_if<Case<"ModelReq", FrontRequestWithTag>>(&front->value)) {
    if (const auto* chat = std::get_if<Case<"ChatRequest", RecipeChatRequest>>(&model->value))
      return &chat->value.turns;
  } else if (const auto* general = std::get_if<Case<"GeneralReq", FrontRequestWithoutTag>>(&front->value)) {
    if (const auto* tools = std::get_if<Case<"ThreadWithTools", ThreadWithToolsRequest>>(&general->value))
      return &tools->value.request.turns;
  }
  return nullptr;
}

}  // namespace

// Sums per-field upper bounds for the two training requests and a turns-based estimate for chat
// and tool threads.
std::size_t compact_body_size_hint(const Request& request) {
  constexpr std::size_t kHead = 16;  // the variant index, an optional adapter and slack
  if (const auto* train = std::get_if<request::TrainRequest>(&request)) {
    const TrainRequest& r = train->value;
    std::size_t size = kHead + text_bytes(r.model_tag) + u32_list_bytes(r.tokens) +
                       patches_bytes(r.image_patches) + f32_list_bytes(r.loss_target.size()) +
                       text_bytes(r.loss_qualifier) + kCount + u32_list_bytes(r.cum_lens);
    for (const auto& [name, arg] : r.loss_args) size += text_bytes(name) + loss_arg_bytes(arg);
    return size;
  }
  if (const auto* tangents = std::get_if<request::TrainTangents>(&request)) {
    const TrainTangents& r = tangents->value;
    return kHead + text_bytes(r.model_tag) + u32_list_bytes(r.prompt) + patches_bytes(r.image_patches) +
           f32_list_bytes(r.tangents.size()) + u32_list_bytes(r.targets);
  }
  // A chat's turns, and room for its parameters and tools (more of them grow the body as it is written).
  if (const ThreadTurns* turns = carried_turns(request)) return turns_bytes(*turns) + 512;
  // All other requests get no hint.
  return 0;
}

std::uint32_t default_max_tokens_in_inf_batch() {
  constexpr std::uint32_t kDefault = 4096;
  // Accepts an optional leading '+' followed only by decimal digits, up to 4294967295. For
  // example, "+512" gives 512 and "0" gives 0. Empty text, "-1", "12a" and "4294967296" all fall
  // back to 4096.
  const char* raw = std::getenv("DEFAULT_MAX_TOKENS_IN_INF_BATCH");
  if (raw == nullptr) return kDefault;
  std::string_view text(raw);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefault;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefault;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // The bound is checked after every digit, so before each multiply the value is at most 2^32−1,
    // and ×10+9 cannot overflow the uint64.
    if (value > 0xFFFFFFFFull) return kDefault;
  }
  return static_cast<std::uint32_t>(value);
}

SerializedThreadParts serialized_thread_parts(SerializedThread&& thread) {
  // Moves out only tokens, weights and image_patches, leaving the thread's moved-from members
  // behind.
  return SerializedThreadParts{std::move(thread.tokens), std::move(thread.weights),
                               std::move(thread.image_patches)};
}

LossArgs collect_loss_args(std::vector<std::pair<std::string, LossArg>> args) {
  LossArgs map;
  // If a name appears more than once, the later argument replaces the earlier one.
  for (auto& [name, arg] : args) map.insert_or_assign(std::move(name), std::move(arg));
  return map;
}

std::string format_spawn_failed(std::string_view message) {
  std::string out = "Spawn failed: ";
  out += message;
  return out;
}

namespace {

// Builds {"type":"object","properties":{name:
// payload},"required":[name],"additionalProperties":false}, so a value must hold exactly that one
// key.
codec::JsonValue tagged_variant_schema(std::string_view name, codec::JsonValue payload) {
  codec::JsonObject properties;
  properties.insert(std::string(name), std::move(payload));
  codec::JsonObject o;
  o.insert("type", "object");
  o.insert("properties", std::move(properties));
  o.insert("required", codec::JsonValue::Array{codec::JsonValue(name)});
  o.insert("additionalProperties", false);
  return o;
}

codec::JsonValue string_schema() {
  codec::JsonObject o;
  o.insert("type", "string");
  return o;
}

}  // namespace

// The oneOf lists three single-key objects. Text and Reasoning hold strings, and FunctionCall
// holds the caller's schema.
codec::JsonValue generate_response_fragment_schema(codec::JsonValue function_call_data_schema) {
  codec::JsonValue::Array variants;
  variants.push_back(tagged_variant_schema("Text", string_schema()));
  variants.push_back(tagged_variant_schema("Reasoning", string_schema()));
  variants.push_back(tagged_variant_schema("FunctionCall", std::move(function_call_data_schema)));
  codec::JsonObject o;
  o.insert("oneOf", std::move(variants));
  return o;
}

void title_reply_result_schema(codec::JsonObject& root) {
  // A title is added only when none is present, so an existing title is kept.
  if (root.find("title") == nullptr) root.insert("title", std::string(kReplyResultTitle));
}

}  // namespace velmora::protocol
