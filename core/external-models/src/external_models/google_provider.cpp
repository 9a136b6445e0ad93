// The google provider (generative-language interface).
#include "external_models/providers.hpp"

namespace velmora::external_models {
namespace {

// The only scheme word for this provider, compared exactly against the lower-cased scheme.
constexpr std::string_view kAliases[] = {"google"};

// Static lifetime is needed, because the provider object refers to this table instead of copying
// it. The endpoint's trailing slash is kept in the parsed path.
constexpr ProviderTable kTable{
    .kind = ExternalProvider::Google,
    .name = "google",
    .aliases = kAliases,
    .default_endpoint = "https://generativelanguage.googleapis.com/v1beta/",
    .api_key_env_var = "GOOGLE_API_KEY",
    .endpoint_env_var = "GOOGLE_PROVIDER_URL",
};

}  // namespace

// Each call builds a new provider object over the same constant table.
std::shared_ptr<const ModelProvider> google_provider() { return table_provider(kTable); }

}  // namespace velmora::external_models
