// The anthropic provider (messages interface).
#include "external_models/providers.hpp"

namespace velmora::external_models {
namespace {

// The only scheme word for this provider; parse_provider compares it exactly against the scheme
// after the URL parser has lower-cased it.
constexpr std::string_view kAliases[] = {"anthropic"};

// It must have static lifetime, because the object made by table_provider keeps a reference to
// this table.
constexpr ProviderTable kTable{
    .kind = ExternalProvider::Anthropic,
    .name = "anthropic",
    .aliases = kAliases,
    .default_endpoint = "https://api.anthropic.com/v1/messages",
    .api_key_env_var = "ANTHROPIC_API_KEY",
    .endpoint_env_var = "ANTHROPIC_PROVIDER_URL",
};

}  // namespace

// Each call builds a new provider object over the same constant table.
std::shared_ptr<const ModelProvider> anthropic_provider() { return table_provider(kTable); }

}  // namespace velmora::external_models
