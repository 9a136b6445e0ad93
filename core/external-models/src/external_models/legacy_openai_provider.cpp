// The legacy-openai provider (chat-completions interface).
#include "external_models/providers.hpp"

namespace velmora::external_models {
namespace {

// Either word selects this provider; an exact match is required, so "legacy-openai-x" selects
// nothing.
constexpr std::string_view kAliases[] = {"legacy-openai", "legacy-oai"};

// The key and endpoint variables are the same ones the openai provider uses, as the provider
// test's rows show. The table must outlive every object built over it.
constexpr ProviderTable kTable{
    .kind = ExternalProvider::LegacyOpenAi,
    .name = "legacy-openai",
    .aliases = kAliases,
    .default_endpoint = "https://api.openai.com/v1/chat/completions",
    .api_key_env_var = "OPENAI_API_KEY",
    .endpoint_env_var = "OPENAI_PROVIDER_URL",
};

}  // namespace

// Each call builds a new provider object over the same constant table.
std::shared_ptr<const ModelProvider> legacy_openai_provider() { return table_provider(kTable); }

}  // namespace velmora::external_models
