// The provider objects, one per file, for the provider table.
#pragma once

#include <memory>

#include "external_models/provider.hpp"

namespace velmora::external_models {

/// What each provider fixes; every operation of its provider object reads it.
struct ProviderTable {
  ExternalProvider kind;
  std::string_view name;
  std::span<const std::string_view> aliases;
  std::string_view default_endpoint;
  std::string_view api_key_env_var;
  std::string_view endpoint_env_var;
};

/// A provider object over its constant table.
std::shared_ptr<const ModelProvider> table_provider(const ProviderTable& table);

std::shared_ptr<const ModelProvider> anthropic_provider();
std::shared_ptr<const ModelProvider> openai_provider();
std::shared_ptr<const ModelProvider> legacy_openai_provider();
std::shared_ptr<const ModelProvider> google_provider();

}  // namespace velmora::external_models
