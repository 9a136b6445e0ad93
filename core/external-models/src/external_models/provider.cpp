// Recognising external model references and resolving a provider's key setting.
#include "external_models/provider.hpp"

#include "external_models/providers.hpp"
#include "fatal/panic.hpp"

namespace velmora::external_models {

// Dispatches to each provider file's factory, so each call yields a newly built object.
std::shared_ptr<const ModelProvider> provider_of(ExternalProvider kind) {
  switch (kind) {
    case ExternalProvider::Anthropic:
      return anthropic_provider();
    case ExternalProvider::OpenAi:
      return openai_provider();
    case ExternalProvider::LegacyOpenAi:
      return legacy_openai_provider();
    case ExternalProvider::Google:
      return google_provider();
  }
  // Reached only for a value outside the four enumerators, such as one cast from a raw number.
  velmora::panic("unknown external provider");
}

namespace {

// Answers every operation from a ProviderTable, so adding a provider only takes a new table and a
// factory.
class TableProvider final : public ModelProvider {
 public:
  explicit TableProvider(const ProviderTable& table) : table_(table) {}
  ExternalProvider kind() const override { return table_.kind; }
  std::string_view provider_name() const override { return table_.name; }
  std::span<const std::string_view> provider_aliases() const override { return table_.aliases; }
  // The text is parsed again on every call; a table endpoint that fails to parse is caught by
  // expect instead of being returned to the caller.
  url::Url default_endpoint() const override {
    auto parsed = url::Url::parse(table_.default_endpoint);
    velmora::expect(parsed.has_value(), "a provider's default endpoint parses");
    return std::move(*parsed);
  }
  std::string_view api_key_env_var() const override { return table_.api_key_env_var; }
  std::string_view endpoint_env_var() const override { return table_.endpoint_env_var; }

 private:
  // This is a reference, not a copy, so the table has to outlive the object; the provider files
  // pass namespace-scope constants.
  const ProviderTable& table_;
};

}  // namespace

std::shared_ptr<const ModelProvider> table_provider(const ProviderTable& table) {
  return std::make_shared<const TableProvider>(table);
}

std::optional<std::pair<std::string, std::string>> parse_model_reference(std::string_view text) {
  auto parsed = url::Url::parse(text);
  if (!parsed) return std::nullopt;
  auto host = parsed->host();
  if (!host) return std::nullopt;
  std::string name(*host);
  if (const std::string_view path = parsed->path(); !path.empty() && path != "/") name += path;
  return std::pair{std::string(parsed->scheme()), std::move(name)};
}

std::optional<std::pair<ExternalProvider, std::string>> parse_provider(std::string_view text) {
  auto reference = parse_model_reference(text);
  if (!reference) return std::nullopt;
  // The kinds are tried in enumerator order, and the first alias equal to the scheme word wins.
  for (ExternalProvider kind : {ExternalProvider::Anthropic, ExternalProvider::OpenAi,
                                ExternalProvider::LegacyOpenAi, ExternalProvider::Google}) {
    // A provider object is built for each kind tried, just to read its aliases.
    for (std::string_view alias : provider_of(kind)->provider_aliases())
      if (alias == reference->first) return std::pair{kind, std::move(reference->second)};
  }
  return std::nullopt;
}

// The kind is looked up a second time through provider_of to get an object for the caller.
std::optional<std::pair<std::shared_ptr<const ModelProvider>, std::string>> external_provider_of(
    std::string_view text) {
  auto parsed = parse_provider(text);
  if (!parsed) return std::nullopt;
  return std::pair{provider_of(parsed->first), std::move(parsed->second)};
}

// The environment is read before the explicit value is checked, so the variable is read even when
// it is not used. An explicit empty string still wins over the variable.
std::optional<std::string> resolve_setting(std::optional<std::string> explicit_value,
                                           std::string_view env_var, const telemetry::Environment& env) {
  std::optional<std::string> from_env = env.get_unicode(env_var);
  if (explicit_value) return explicit_value;
  return from_env;
}

}  // namespace velmora::external_models
