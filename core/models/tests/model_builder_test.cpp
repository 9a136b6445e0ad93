// The model builder: the path rule, draft and extra-parameter setters, and the spawn requests.
#include "models/model_builder.hpp"

#include <cstdlib>

#include "models_testing/model_test_support.hpp"

namespace velmora {
namespace {

using namespace protocol;

// Every builder here has no session, a KV cache of 131072 and a maximum of 2048 tokens. The two
// numbers land in `inf_info.kv_cache_len` and `create_params.max_num_tokens`, as the 7 and 9
// checked below show.
ModelBuilderRecord builder(std::string_view path) { return new_model_builder(path, nullptr, 131072, 2048); }

TEST(ModelBuilder, PathRule) {
  struct Case {
    std::string_view given;
    std::string path;
    std::optional<std::string> api_key, endpoint;
  };
  // Each case gives the path as passed, the path stored and the key and endpoint expected.
  // "model_registryX" shows that text starting with the registry name stays as given even without
  // "://". In the HTTPS case the scheme and host are lowercased, and the port, path and fragment
  // are dropped. The second api_key wins and is percent-decoded with '+' read as a space, so
  // "k%202+x" becomes "k 2 x". An empty `api_key=` gives an empty key, not an absent one.
  const Case cases[] = {
      // Kept as given, query and all.
      {"model_registry://org/m?api_key=k", "model_registry://org/m?api_key=k", std::nullopt, std::nullopt},
      {"model_registryX", "model_registryX", std::nullopt, std::nullopt},
      // Not an absolute URL.
      {"org/model", "model_registry://org/model", std::nullopt, std::nullopt},
      {"", "model_registry://", std::nullopt, std::nullopt},
      // A URL keeps its scheme and host only; the query's last api_key and endpoint are taken.
      {"HTTPS://Host.Example:8443/a/b?api_key=k1&x=1&api_key=k%202+x&endpoint=http%3A%2F%2Fe%2Fv1#f",
       "https://host.example", "k 2 x", "http://e/v1"},
      {"openai://gpt-4o/mini?endpoint=https://e/", "openai://gpt-4o", std::nullopt, "https://e/"},
      // A name and a tag: a URL without host.
      {"llama3:8b", "llama3://", std::nullopt, std::nullopt},
      {"file:///weights?api_key=", "file://", "", std::nullopt},
  };
  // Each failed expectation prints the input, so the failing case can be told apart.
  for (const Case& c : cases) {
    const ModelBuilderRecord b = builder(c.given);
    EXPECT_EQ(b.path, c.path) << c.given;
    EXPECT_EQ(b.api_key, c.api_key) << c.given;
    EXPECT_EQ(b.endpoint, c.endpoint) << c.given;
  }
  // Small, distinct sizes make it visible which argument fills which field.
  const ModelBuilderRecord b = new_model_builder("org/m", nullptr, 7, 9);
  EXPECT_EQ(b.inf_info.kv_cache_len, 7u);
  // Apart from the 9 tokens given, these are the default sampling parameters: no stop sequences or
  // tools, temperature and top_p 1.0, and no constrained decoding.
  EXPECT_EQ(testing::json(b.inf_info.create_params),
            R"({"stop_sequences":[],"max_num_tokens":9,"min_num_tokens":0,"temperature":1.0,"top_p":1.0,)"
            R"("max_ttft_ms":36000000,"tool_uris":[],"constrained_decoding":null})");
  // A fresh builder's parameters carry no serialised Python value.
  EXPECT_EQ(b.inf_info.create_params.serialized_python, "");
  // None of the optional setter fields is set on a fresh builder.
  EXPECT_FALSE(b.tp || b.max_seqlen || b.extra_params || b.draft_model_path || b.num_draft_steps ||
               b.adapter_mode || b.override_with_scalar_head);
}

// The accepted range is 1 to 127. 128 is refused because a request verifies with num_draft_steps +
// 1 sequences, and 129 exceeds the limit of 128.
TEST(ModelBuilder, DraftStepsBetweenOneAnd127) {
  EXPECT_EQ(draft_steps_refusal(0), "num_draft_steps must be at least 1 (got 0)");
  EXPECT_EQ(draft_steps_refusal(1), std::nullopt);
  EXPECT_EQ(draft_steps_refusal(127), std::nullopt);
  EXPECT_EQ(
      draft_steps_refusal(128),
      "num_draft_steps (128) must be less than MAX_CONCURRENT_INFERENCE_COMMANDS (128). Each speculative "
      "decoding request creates (num_draft_steps + 1) sequences during verification. With "
      "num_draft_steps=128, a single request would require 129 sequences, exceeding the limit of 128.");
  // For the largest 32-bit count the message reports 4294967296 sequences, so the +1 is computed
  // without wrapping to 0.
  EXPECT_NE(draft_steps_refusal(4294967295u)->find("would require 4294967296 sequences"), std::string::npos);
}

// Builds a JSON object by inserting the entries in the order given.
codec::JsonObject object(std::initializer_list<std::pair<const char*, codec::JsonValue>> entries) {
  codec::JsonObject o;
  for (const auto& [k, v] : entries) o.insert(k, v);
  return o;
}

TEST(ModelBuilder, ExtraParamsTakeOutTheEndpoint) {
  ModelBuilderRecord b = builder("openai://m?endpoint=https://first/");
  set_extra_params(b, object({{"a", 1}, {"external_model_endpoint", "https://e/"}, {"b", true}, {"c", "x"}}));
  // The last key takes the endpoint's place.
  EXPECT_EQ(b.extra_params, R"({"a":1,"c":"x","b":true})");
  EXPECT_EQ(b.endpoint, "https://e/");

  set_extra_params(b, object({{"a", 1}, {"external_model_endpoint", 5}}));
  EXPECT_EQ(b.extra_params, R"({"a":1})");
  EXPECT_EQ(b.endpoint, "https://e/");  // a non-string endpoint is dropped, the old one stays

  // Taking out the only key leaves the text "{}" rather than no extra parameters.
  set_extra_params(b, object({{"external_model_endpoint", "https://only/"}}));
  EXPECT_EQ(b.extra_params, "{}");
  EXPECT_EQ(b.endpoint, "https://only/");

  set_extra_params(b, object({{"z", codec::JsonValue::Array{nullptr, 0.5}}}));
  EXPECT_EQ(b.extra_params, R"({"z":[null,0.5]})");  // replaced, not merged
}

// Sets the variable, or removes it when `value` is null, for the scope of one test case; on
// destruction the variable is removed.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvVar() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(SpawnRequest, TrainingAndInferenceFields) {
  // With the variable unset, the inference batch falls back to 4096.
  EnvVar batch("DEFAULT_MAX_TOKENS_IN_INF_BATCH", nullptr);
  ModelBuilderRecord b = builder("org/m");
  b.extra_params = "{}";
  b.api_key = "k";
  b.endpoint = "https://e/";
  // A training spawn with length 4096 sends 4096 as both sequence lengths and the training batch,
  // and sets `is_trainable`. It sends neither the builder's key nor its extra parameters, but it
  // does send the endpoint.
  const Spawn train = training_spawn(b, "t", 4096);
  EXPECT_EQ(
      testing::json(train),
      R"({"model_tag":"t","model_config":null,"model_path":"model_registry://org/m","tp":null,"pp":1,"dp":0,)"
      R"("tokenizer":"","tokenizer_pretrained":true,"kv_cache_len":131072,"max_seqlen_train":4096,)"
      R"("max_seqlen_inf":4096,"num_adapters":0,"max_tokens_in_inf_batch":4096,)"
      R"("max_tokens_in_train_batch":4096,"is_bidirectional":false,"is_trainable":true,"spawn_lora":null,)"
      R"("override_with_scalar_head":false,"api_key":null,"ranks":null,"vocab_size":0,"extra_params":null,)"
      R"("spec_dec":null,"endpoint":"https://e/","eagle3_draft":false})");
  // Without max_seqlen an inference spawn has no training length; the key goes only to external models.
  const Spawn inference = inference_spawn(b, "i");
  // The inference spawn sends the extra parameters "{}" and zero lengths. The key stays null
  // because "org/m" is no external reference.
  EXPECT_EQ(
      testing::json(inference),
      R"({"model_tag":"i","model_config":null,"model_path":"model_registry://org/m","tp":null,"pp":1,"dp":0,)"
      R"("tokenizer":"","tokenizer_pretrained":true,"kv_cache_len":131072,"max_seqlen_train":0,)"
      R"("max_seqlen_inf":0,"num_adapters":0,"max_tokens_in_inf_batch":4096,)"
      R"("max_tokens_in_train_batch":0,"is_bidirectional":false,"is_trainable":false,"spawn_lora":null,)"
      R"("override_with_scalar_head":false,"api_key":null,"ranks":null,"vocab_size":0,"extra_params":"{}",)"
      R"("spec_dec":null,"endpoint":"https://e/","eagle3_draft":false})");
}

TEST(SpawnRequest, LengthsAdaptersDraftsAndScalarHead) {
  // A KV cache of 5000 is smaller than the 8192 maximum length set below, so it caps the inference
  // values.
  ModelBuilderRecord b = new_model_builder("org/m", nullptr, 5000, 10);
  b.max_seqlen = 8192;
  b.tp = 2;
  b.override_with_scalar_head = true;
  b.draft_model_path = "org/draft";
  b.num_draft_steps = 4;
  struct Case {
    const char* env;
    std::optional<bool> adapter_mode;
    std::uint32_t inf_batch, adapters;
  };
  // An unset or non-numeric variable and one beyond 32 bits all give the default 4096. "+1000" is
  // read with its sign as 1000, and 6000 is capped at the KV cache of 5000. An adapter mode of
  // true gives 4 adapters; false or absent gives 0, and the mode itself is sent as `spawn_lora`.
  const Case cases[] = {
      {nullptr, std::nullopt, 4096, 0},       {"letters", true, 4096, 4},      {"+1000", false, 1000, 0},
      {"99999999999", std::nullopt, 4096, 0}, {"6000", std::nullopt, 5000, 0},  // bounded by the KV cache
  };
  for (const Case& c : cases) {
    EnvVar batch("DEFAULT_MAX_TOKENS_IN_INF_BATCH", c.env);
    b.adapter_mode = c.adapter_mode;
    for (const Spawn& s : {training_spawn(b, "t", 4096), inference_spawn(b, "i")}) {
      EXPECT_EQ(s.tp, 2u);
      EXPECT_EQ(s.max_tokens_in_inf_batch, c.inf_batch) << (c.env ? c.env : "unset");
      // The inference length is 5000, not the 8192 set: the KV cache bounds it.
      EXPECT_EQ(s.max_seqlen_inf, 5000u);
      EXPECT_EQ(s.num_adapters, c.adapters);
      EXPECT_EQ(s.spawn_lora, c.adapter_mode);
      EXPECT_TRUE(s.override_with_scalar_head);
      // A draft path together with a step count gives a speculative-decoding block whose model
      // tags and buffers are left unset.
      ASSERT_TRUE(s.spec_dec);
      EXPECT_EQ(testing::json(*s.spec_dec),
                R"({"draft_model_path":"org/draft","num_draft_steps":4,"draft_model_tag":null,)"
                R"("target_model_tag":null,"concurrent_models_buffers":null})");
    }
  }
  // The training batch bounds the training length; inference trains on max_seqlen.
  const Spawn train = training_spawn(b, "t", 4096);
  // The 4096 passed to the training spawn bounds both its length and its batch below the builder's
  // 8192.
  EXPECT_EQ(train.max_seqlen_train, 4096u);
  EXPECT_EQ(train.max_tokens_in_train_batch, 4096u);
  const Spawn inference = inference_spawn(b, "i");
  EXPECT_EQ(inference.max_seqlen_train, 8192u);
  EXPECT_EQ(inference.max_tokens_in_train_batch, 8192u);
  // A draft path without its step count is no draft.
  b.num_draft_steps.reset();
  EXPECT_FALSE(inference_spawn(b, "i").spec_dec);
}

TEST(SpawnRequest, ExternalModelsTakeTheBuildersKeyThenTheProvidersVariable) {
  // The environment is a map, so the process's real variables play no part. The Anthropic variable
  // holds a byte that is not valid UTF-8.
  const telemetry::MapEnvironment env{{"OPENAI_API_KEY", "from-env"}, {"ANTHROPIC_API_KEY", "\xff"}};
  struct Case {
    std::string_view path;
    std::optional<std::string> explicit_key;
    std::optional<std::string> sent;
  };
  // A key in the path is sent, a key set on the builder wins over it, and without either the
  // provider's variable is read. "legacy-oai" reads the OpenAI variable. Google has no variable in
  // the map, so it sends nothing. A registry path sends no key even when its name is "openai" or
  // it carries an api_key.
  const Case cases[] = {
      {"openai://gpt-4o?api_key=from-path", std::nullopt, "from-path"},
      {"legacy-oai://gpt-4o", std::nullopt, "from-env"},
      {"oai://gpt-4o?api_key=from-path", "set", "set"},
      {"anthropic://claude", std::nullopt, std::nullopt},  // the variable is no valid text
      {"google://gemini", std::nullopt, std::nullopt},
      // No external reference: no key, whatever the builder holds.
      {"org/m", "set", std::nullopt},
      {"model_registry://openai?api_key=k", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    ModelBuilderRecord b = builder(c.path);
    if (c.explicit_key) b.api_key = c.explicit_key;
    EXPECT_EQ(inference_spawn(b, "i", env).api_key, c.sent) << c.path;
    // Training spawns never carry a key, whatever the path or builder holds.
    EXPECT_EQ(training_spawn(b, "t", 1).api_key, std::nullopt) << c.path;
  }
  // The external path is cut to its scheme and host, while the key and endpoint come from its
  // query.
  ModelBuilderRecord b = builder("openai://gpt-4o/x?api_key=k&endpoint=https://e/v1");
  const Spawn s = inference_spawn(b, "i", env);
  EXPECT_EQ(s.model_path, "openai://gpt-4o");
  EXPECT_EQ(s.api_key, "k");
  EXPECT_EQ(s.endpoint, "https://e/v1");
}

}  // namespace
}  // namespace velmora
