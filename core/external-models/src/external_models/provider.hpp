// External model providers: a model named as a provider word, "://" and the provider's model name, the
// provider it selects and the environment variable holding that provider's key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "telemetry/environment.hpp"
#include "url/url.hpp"

namespace velmora::external_models {

enum class ExternalProvider : std::uint8_t { Anthropic = 0, OpenAi = 1, LegacyOpenAi = 2, Google = 3 };

/// The operations through which the rest of the system uses one provider. Each provider is one
/// immutable object holding only its kind.
class ModelProvider {
 public:
  virtual ~ModelProvider() = default;
  virtual ExternalProvider kind() const = 0;
  /// The provider's name, e.g. "legacy-openai".
  virtual std::string_view provider_name() const = 0;
  /// The scheme words that select the provider.
  virtual std::span<const std::string_view> provider_aliases() const = 0;
  /// The provider's public API endpoint.
  virtual url::Url default_endpoint() const = 0;
  /// The environment variable holding the provider's API key.
  virtual std::string_view api_key_env_var() const = 0;
  /// The environment variable meant to override the endpoint.
  virtual std::string_view endpoint_env_var() const = 0;
};

/// The shared provider object of a kind.
std::shared_ptr<const ModelProvider> provider_of(ExternalProvider kind);

/// A reference's scheme word (lower-cased by the URL parser) and model name: the host, followed by the
/// path unless that is empty or "/". Nothing when the text is no absolute URL or has no host.
std::optional<std::pair<std::string, std::string>> parse_model_reference(std::string_view text);

/// The provider whose alias is exactly the reference's scheme word, with the model name.
std::optional<std::pair<ExternalProvider, std::string>> parse_provider(std::string_view text);

/// The entry point: the provider object and model name of a builder path that names an external model.
std::optional<std::pair<std::shared_ptr<const ModelProvider>, std::string>> external_provider_of(
    std::string_view text);

/// The explicit value when given (even empty), else the variable's value when it is set and valid
/// UTF-8, else nothing. The variable is read in every case.
std::optional<std::string> resolve_setting(
    std::optional<std::string> explicit_value, std::string_view env_var,
    const telemetry::Environment& env = telemetry::process_environment());

}  // namespace velmora::external_models
