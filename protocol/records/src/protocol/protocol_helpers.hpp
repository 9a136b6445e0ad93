// Small helpers of the worker protocol: abbreviations of diagnostic texts, the plain text of a
// generation, the split of a serialized thread, loss argument maps, the inference batch-size
// setting and the schema pieces that the protocol documents take from here.
#pragma once

#include "codec/declare.hpp"
#include "codec/json_value.hpp"
#include "protocol/requests.hpp"
#include "protocol/turns.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::protocol {

/// "[1, 2, 3]"; beyond ten elements the first and last five, then " (len=N)".
std::string debug_u32_list(std::span<const std::uint32_t> values);
/// The same rule, each element with three decimals (0.500).
std::string debug_f32_list(std::span<const float> values);
/// The text itself when it has at most `limit` bytes, else its longest prefix of at most `limit`
/// bytes ending on a character boundary and "... (N chars)", N counting the whole text's
/// characters.
std::string debug_str_truncated(std::string_view text, std::size_t limit);
/// As `debug_str_truncated`, but N counts the whole text's bytes.
std::string truncate_for_debug(std::string_view text, std::size_t limit);

/// The value of `DEFAULT_MAX_TOKENS_IN_INF_BATCH`, read at every call: an unsigned 32-bit
/// decimal with an optional leading "+"; 4096 when unset or not such a number.
std::uint32_t default_max_tokens_in_inf_batch();

/// The texts of the Text fragments of a generation, in order, with nothing between them;
/// reasoning and function calls contribute nothing.
template <class Fragments>
std::string concat_text_fragments(const Fragments& fragments) {
  std::string out;
  for (const auto& f : fragments) {
    if (const auto* text = std::get_if<codec::Case<"Text", std::string>>(&f)) out += text->value;
  }
  return out;
}

/// What the thread operations keep of a serialized thread.
struct SerializedThreadParts {
  std::vector<std::uint32_t> tokens;
  std::vector<float> weights;
  std::vector<ImagePatchEntry> image_patches;
};
/// Moves the tokens, weights and image patches out; the fragment ranges are dropped.
SerializedThreadParts serialized_thread_parts(SerializedThread&& thread);

/// The `loss_args` map of a `TrainRequest`; a name given twice keeps its last argument.
LossArgs collect_loss_args(std::vector<std::pair<std::string, LossArg>> args);

/// Room to set aside for the compact body of `request`, so that writing it needs no second buffer:
/// for the training requests, whose bodies carry per-token lists, the body's size (its lists exactly,
/// a few bytes over for its counts and texts); for requests that carry a thread's turns (chats), their
/// texts and room for the rest; 0 for the others.
std::size_t compact_body_size_hint(const Request& request);

/// "Spawn failed: " followed by `message`.
std::string format_spawn_failed(std::string_view message);

/// The schema of `GenerateResponseFragment`: {"oneOf":[Text, Reasoning, FunctionCall]}, each an
/// externally tagged object; `function_call_data_schema` is what the schema generator gives for
/// `FunctionCallData` (a reference to its definition).
codec::JsonValue generate_response_fragment_schema(codec::JsonValue function_call_data_schema);

/// The name under which the result of a reply (a `Response` or an error text) is titled.
inline constexpr std::string_view kReplyResultTitle = "Result_of_Response_or_string";
/// Appends "title" to the root schema of the reply result unless it already has one.
void title_reply_result_schema(codec::JsonObject& root);

}  // namespace velmora::protocol
