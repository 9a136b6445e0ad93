// The model builder's record: the path rule, the setters that need more than a copy, and the spawn
// requests.
#include "models/model_builder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "external_models/provider.hpp"
#include "url/url.hpp"

namespace velmora {

// Starts every new builder: `tokens_to_generate` becomes the generation cap, the minimum is 0, and
// temperature and top_p are both 1.0.
protocol::GenerateParameters default_create_params(std::uint32_t tokens_to_generate) {
  protocol::GenerateParameters p;
  p.max_num_tokens = tokens_to_generate;
  p.min_num_tokens = 0;
  p.temperature = 1.0f;
  p.top_p = 1.0f;
  p.max_ttft_ms = 36'000'000;  // ten hours
  return p;
}

ModelBuilderRecord new_model_builder(std::string_view path, SessionHandle client, std::uint32_t kv_cache_len,
                                     std::uint32_t tokens_to_generate) {
  ModelBuilderRecord b;
  b.client = std::move(client);
  b.inf_info = {default_create_params(tokens_to_generate), kv_cache_len};
  // A prefix test only, so any text starting "model_registry", even without "://", is kept
  // verbatim and its query is never read.
  if (path.starts_with("model_registry")) {
    b.path = path;
    return b;
  }
  auto url = url::Url::parse(path);
  if (!url) {
    b.path = "model_registry://" + std::string(path);
    return b;
  }
  b.path = std::string(url->scheme()) + "://" + std::string(url->host().value_or(""));
  for (auto& [name, value] : url->query_pairs()) {
    if (name == "api_key")
      b.api_key = std::move(value);
    else if (name == "endpoint")
      b.endpoint = std::move(value);
  }
  return b;
}

// Zero is refused, and so is any count of 128 or more, so only 1 to 127 pass.
std::optional<std::string> draft_steps_refusal(std::uint32_t num_draft_steps) {
  if (num_draft_steps == 0)
    return fmt::format("num_draft_steps must be at least 1 (got {})", num_draft_steps);
  if (num_draft_steps >= kMaxConcurrentInferenceCommands) {
    // Widened to 64 bits so that `num_draft_steps + 1` cannot wrap at the largest 32-bit value.
    // For example, 128 reports 129 sequences.
    const std::uint64_t sequences = std::uint64_t{num_draft_steps} + 1;
    return fmt::format(
        "num_draft_steps ({}) must be less than MAX_CONCURRENT_INFERENCE_COMMANDS ({}). Each speculative "
        "decoding "
        "request creates (num_draft_steps + 1) sequences during verification. With num_draft_steps={}, a "
        "single "
        "request would require {} sequences, exceeding the limit of {}.",
        num_draft_steps, kMaxConcurrentInferenceCommands, num_draft_steps, sequences,
        kMaxConcurrentInferenceCommands);
  }
  return std::nullopt;
}

// `params` is taken by value, so the caller's object is untouched. The builder's extra parameters
// are replaced on every call, whether or not the endpoint key is present.
void set_extra_params(ModelBuilderRecord& builder, codec::JsonObject params) {
  constexpr std::string_view kEndpointKey = "external_model_endpoint";
  const auto& entries = params.entries();
  auto found =
      std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == kEndpointKey; });
  // Only the first matching key is found. A value that is not a string is still removed, but it
  // leaves the builder's endpoint unchanged.
  if (found != entries.end()) {
    if (const std::string* endpoint = found->second.as_string()) builder.endpoint = *endpoint;
    // The last key takes the removed key's place; the others keep their order.
    const std::size_t removed = static_cast<std::size_t>(found - entries.begin());
    codec::JsonObject kept;
    // Copies size − 1 entries, and the slot at `removed` takes the last entry. For example, [a, E,
    // c, d] becomes [a, d, c]. When E is already last, [a, b, E] becomes [a, b] and `back()` is
    // never read.
    for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
      const auto& e = i == removed ? entries.back() : entries[i];
      kept.insert(e.first, e.second);
    }
    params = std::move(kept);
  }
  std::string text;
  {
    // The inner scope ends the writer, which writes into `text`, before `text` is moved into the
    // builder.
    codec::JsonWriter writer(text);
    codec::write_json_value(writer, codec::JsonValue(std::move(params)));
  }
  builder.extra_params = std::move(text);
}

namespace {

std::optional<protocol::SpeculativeDecodingConfig> draft_config(const ModelBuilderRecord& b) {
  // Speculative decoding is configured only when both the draft path and the step count are set;
  // either one alone yields no config.
  if (!b.draft_model_path || !b.num_draft_steps) return std::nullopt;
  protocol::SpeculativeDecodingConfig config;
  config.draft_model_path = b.draft_model_path;
  config.num_draft_steps = *b.num_draft_steps;
  return config;
}

/// The fields both kinds of spawn fill alike from the builder.
protocol::Spawn complete_spawn(protocol::Spawn s, const ModelBuilderRecord& b) {
  // Overwrites the `tp.value_or(0)` given to `new_spawn` with the builder's optional, so an unset
  // tp stays unset here.
  s.tp = b.tp;
  // Four adapters only when adapter mode is explicitly true; false or unset gives 0, while
  // `spawn_lora` keeps the optional as is.
  s.num_adapters = b.adapter_mode == true ? 4 : 0;
  s.spawn_lora = b.adapter_mode;
  s.override_with_scalar_head = b.override_with_scalar_head;
  return s;
}

}  // namespace

protocol::Spawn training_spawn(const ModelBuilderRecord& b, std::string name, std::uint32_t max_batch_size) {
  // An unset `max_seqlen` falls back to the batch size, e.g. `max_batch_size` 4096 gives a
  // sequence length of 4096.
  const std::uint32_t max_seqlen = b.max_seqlen.value_or(max_batch_size);
  return complete_spawn(
      protocol::new_spawn(std::move(name), std::nullopt, b.path, b.tp.value_or(0), 1, 0, "", true,
                          b.inf_info.kv_cache_len, max_seqlen, 0, std::nullopt, max_batch_size, true,
                          std::nullopt, std::nullopt, draft_config(b), b.endpoint),
      b);
}

protocol::Spawn inference_spawn(const ModelBuilderRecord& b, std::string name,
                                const telemetry::Environment& env) {
  std::optional<std::string> api_key;
  // The key is resolved only for a path that names an external provider; any other path spawns
  // with no key.
  if (auto provider = external_models::external_provider_of(b.path))
    api_key = external_models::resolve_setting(b.api_key, provider->first->api_key_env_var(), env);
  return complete_spawn(
      protocol::new_spawn(std::move(name), std::nullopt, b.path, b.tp.value_or(0), 1, 0, "", true,
                          b.inf_info.kv_cache_len, b.max_seqlen.value_or(0), 0, std::nullopt, std::nullopt,
                          false, b.extra_params, std::move(api_key), draft_config(b), b.endpoint),
      b);
}

}  // namespace velmora
