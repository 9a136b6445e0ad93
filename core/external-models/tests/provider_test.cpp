// External model references: recognising them, the provider table and the key setting.
#include <gtest/gtest.h>

#include "external_models/provider.hpp"

namespace velmora::external_models {
namespace {

using Reference = std::optional<std::pair<std::string, std::string>>;

// In each row, the input text is paired with the expected scheme word and model name, or with
// nothing.
TEST(ModelReference, SchemeWordAndModelName) {
  const std::pair<std::string_view, Reference> cases[] = {
      {"openai://gpt-4o", std::pair{"openai", "gpt-4o"}},
      // The parser lower-cases the scheme; the name keeps its case.
      {"OpenAI://GPT-4o", std::pair{"openai", "GPT-4o"}},
      {"anthropic://claude/", std::pair{"anthropic", "claude"}},
      {"google://models/gemini/pro?x=1#f", std::pair{"google", "models/gemini/pro"}},
      {"oai://10.0.0.1/m", std::pair{"oai", "10.0.0.1/m"}},
      {"https://[::1]:8080/v1", std::pair{"https", "[::1]/v1"}},
      // No host, or no URL at all: no reference.
      {"llama3:8b", std::nullopt},
      {"org/model", std::nullopt},
      {"", std::nullopt},
  };
  // The input text is streamed on failure to show which row broke.
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_model_reference(text), expected) << text;
}

// The scheme is lower-cased before matching, so "LEGACY-OAI" matches. Matching is exact, so
// "openai-x" is no prefix match. "openai:gpt" has no "//" and so no host, which means no
// reference.
TEST(ModelReference, ProvidersBySchemeWord) {
  using Parsed = std::optional<std::pair<ExternalProvider, std::string>>;
  const std::pair<std::string_view, Parsed> cases[] = {
      {"anthropic://claude", std::pair{ExternalProvider::Anthropic, "claude"}},
      {"openai://gpt", std::pair{ExternalProvider::OpenAi, "gpt"}},
      {"oai://gpt", std::pair{ExternalProvider::OpenAi, "gpt"}},
      {"legacy-openai://gpt", std::pair{ExternalProvider::LegacyOpenAi, "gpt"}},
      {"LEGACY-OAI://gpt", std::pair{ExternalProvider::LegacyOpenAi, "gpt"}},
      {"google://gemini", std::pair{ExternalProvider::Google, "gemini"}},
      {"openai-x://gpt", std::nullopt},
      {"model_registry://org/model", std::nullopt},
      {"openai:gpt", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_provider(text), expected) << text;

  // A path after the host stays part of the model name, including its inner slash.
  auto found = external_provider_of("legacy-oai://gpt-4/turbo");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first->kind(), ExternalProvider::LegacyOpenAi);
  EXPECT_EQ(found->second, "gpt-4/turbo");
  // A well-formed reference whose scheme is no alias gives nothing.
  EXPECT_FALSE(external_provider_of("model_registry://x"));
}

// There is one row per provider; the openai row checks a table that is not built in the files
// here, through the same provider_of path.
TEST(ModelProviderTable, EveryProvidersOperations) {
  struct Row {
    ExternalProvider kind;
    std::string_view name;
    std::vector<std::string_view> aliases;
    std::string_view key_var, endpoint_var, endpoint_path;
  };
  const Row rows[] = {
      {ExternalProvider::Anthropic,
       "anthropic",
       {"anthropic"},
       "ANTHROPIC_API_KEY",
       "ANTHROPIC_PROVIDER_URL",
       "/v1/messages"},
      {ExternalProvider::OpenAi,
       "openai",
       {"openai", "oai"},
       "OPENAI_API_KEY",
       "OPENAI_PROVIDER_URL",
       "/v1/responses"},
      {ExternalProvider::LegacyOpenAi,
       "legacy-openai",
       {"legacy-openai", "legacy-oai"},
       "OPENAI_API_KEY",
       "OPENAI_PROVIDER_URL",
       "/v1/chat/completions"},
      {ExternalProvider::Google, "google", {"google"}, "GOOGLE_API_KEY", "GOOGLE_PROVIDER_URL", "/v1beta/"},
  };
  for (const Row& row : rows) {
    auto provider = provider_of(row.kind);
    EXPECT_EQ(provider->kind(), row.kind);
    EXPECT_EQ(provider->provider_name(), row.name);
    EXPECT_EQ(std::vector(provider->provider_aliases().begin(), provider->provider_aliases().end()),
              row.aliases);
    EXPECT_EQ(provider->api_key_env_var(), row.key_var);
    EXPECT_EQ(provider->endpoint_env_var(), row.endpoint_var);
    // Only the scheme and path of the parsed endpoint are compared, so the host may change without
    // breaking this test.
    const url::Url endpoint = provider->default_endpoint();
    EXPECT_EQ(endpoint.scheme(), "https") << row.name;
    EXPECT_EQ(endpoint.path(), row.endpoint_path) << row.name;
    // The aliases are exactly the words that select the provider.
    for (std::string_view alias : row.aliases) {
      // Each alias followed by "://m" must lead back to its own kind, which also shows that no
      // earlier kind claims it.
      auto parsed = parse_provider(std::string(alias) + "://m");
      ASSERT_TRUE(parsed) << alias;
      EXPECT_EQ(parsed->first, row.kind) << alias;
    }
  }
}

TEST(ResolveSetting, ExplicitValueThenValidVariable) {
  // KEY has a value, EMPTY is set to the empty string, and BAD holds a value the resolver refuses.
  const telemetry::MapEnvironment env{{"KEY", "from-env"}, {"EMPTY", ""}, {"BAD", "\xff\xfe"}};
  struct Case {
    std::optional<std::string> explicit_value;
    std::string_view var;
    std::optional<std::string> expected;
  };
  // An explicit value wins even when it is empty or the variable is refused. An empty variable
  // gives "" rather than nothing, while unset and refused variables both give nothing.
  const Case cases[] = {
      {"given", "KEY", "given"},
      {"", "KEY", ""},
      {std::nullopt, "KEY", "from-env"},
      {std::nullopt, "EMPTY", ""},
      {std::nullopt, "UNSET", std::nullopt},
      {std::nullopt, "BAD", std::nullopt},
      {"given", "BAD", "given"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_setting(c.explicit_value, c.var, env), c.expected) << c.var;
}

}  // namespace
}  // namespace velmora::external_models
