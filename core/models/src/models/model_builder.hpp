// The model builder's record: what a recipe asks the workers to spawn, its copying setters and the
// spawn request made from it. No Python here.
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codec/json_value.hpp"
#include "models/session_handle.hpp"
#include "protocol/generation.hpp"
#include "protocol/requests.hpp"
#include "telemetry/environment.hpp"

namespace velmora {

/// The KV-cache and generation settings, always copied together.
struct InferenceInfo {
  protocol::GenerateParameters create_params;
  std::uint32_t kv_cache_len = 0;
};

/// The payload of a `ModelBuilder`, and the settings every model spawned from it keeps.
struct ModelBuilderRecord {
  std::string path;
  InferenceInfo inf_info;
  std::optional<std::string> api_key;
  /// The compact JSON text of an object without the key "external_model_endpoint".
  std::optional<std::string> extra_params;
  /// Set together with `num_draft_steps` (1 to 127).
  std::optional<std::string> draft_model_path;
  std::optional<std::string> endpoint;
  std::optional<std::uint32_t> tp;
  std::optional<std::uint32_t> num_draft_steps;
  std::optional<std::uint32_t> max_seqlen;
  SessionHandle client;
  bool override_with_scalar_head = false;
  std::optional<bool> adapter_mode;
};

/// The sampling parameters a new builder starts with.
protocol::GenerateParameters default_create_params(std::uint32_t tokens_to_generate);

/// A builder for `path`: a path starting "model_registry" is kept as given; an absolute URL keeps only
/// its scheme and host, and gives its query's "api_key" and "endpoint" (the last of each); any other
/// text is prefixed with "model_registry://".
ModelBuilderRecord new_model_builder(std::string_view path, SessionHandle client, std::uint32_t kv_cache_len,
                                     std::uint32_t tokens_to_generate);

/// Speculative decoding verifies `num_draft_steps + 1` sequences per request, within this limit.
inline constexpr std::uint32_t kMaxConcurrentInferenceCommands = 128;

/// The message refusing a draft step count outside 1 to 127, or nothing when it is allowed.
std::optional<std::string> draft_steps_refusal(std::uint32_t num_draft_steps);

/// Replaces the extra parameters by `params` (an object, in the caller's order): the key
/// "external_model_endpoint" is taken out (the last key moves into its place) and, when it holds a
/// string, becomes the endpoint.
void set_extra_params(ModelBuilderRecord& builder, codec::JsonObject params);

/// The `Spawn` of a training model named `name`: the builder's settings with a training batch of
/// `max_batch_size` tokens; never the builder's key or extra parameters.
protocol::Spawn training_spawn(const ModelBuilderRecord& builder, std::string name,
                               std::uint32_t max_batch_size);

/// The `Spawn` of an inference model named `name`. A path naming an external provider's model sends the
/// builder's key, else the provider's key variable from `env`.
protocol::Spawn inference_spawn(const ModelBuilderRecord& builder, std::string name,
                                const telemetry::Environment& env = telemetry::process_environment());

}  // namespace velmora
