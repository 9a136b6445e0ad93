// Diagnostic texts of the worker requests: abbreviations, counts, cut texts, redacted secrets.
#include "requests_test_support.hpp"

#include <numeric>

namespace velmora::protocol {
namespace {

using namespace testing;

// Returns 1..n; n = 0 gives an empty vector.
std::vector<std::uint32_t> count_up(std::uint32_t n) {
  std::vector<std::uint32_t> v(n);
  std::iota(v.begin(), v.end(), 1u);
  return v;
}

// Debug text of a default GenerateParameters: unlike the wire forms it includes serialized_python,
// resolved_tools and recursion_depth. It is spliced into the TokenCreate, GenerateRequest and chat
// expectations.
const std::string kDefaultParams =
    "GenerateParameters { stop_sequences: [], max_num_tokens: None, min_num_tokens: 0, temperature: 1.0, "
    "top_p: 1.0, "
    "serialized_python: \"\", max_ttft_ms: 300000, tool_uris: [], resolved_tools: None, recursion_depth: 0, "
    "constrained_decoding: None }";

// Long integer lists show their first five and last five values around "..." followed by (len=N);
// image patches are shown only as a count.
TEST(RequestDebug, AbbreviatedRecords) {
  EXPECT_EQ(
      request_debug_text(
          request::Forward{{"m-1", {1, 2, 3}, {}, post_processor::Logprobs{}, std::nullopt, {}}}),
      R"(Forward { model_tag: "m-1", tokens: [1, 2, 3], image_patches: 0 image patches, post_processor: Logprobs, )"
      R"(adapter_idx: None, constrained_segments: [] })");
  // Twelve tokens are already cut (1..5, ..., 8..12); the constrained segment's TokenRange prints
  // as 3..7.
  EXPECT_EQ(request_debug_text(request::Forward{{"m",
                                                 count_up(12),
                                                 {{1, ImagePatch({1})}, {2, ImagePatch()}},
                                                 post_processor::Score{},
                                                 -1,
                                                 {{TokenRange{3, 7}, ConstrainedDecoding{"s", "json"}}}}}),
            R"(Forward { model_tag: "m", tokens: [1, 2, 3, 4, 5, ..., 8, 9, 10, 11, 12] (len=12), )"
            R"(image_patches: 2 image patches, post_processor: Score, adapter_idx: Some(-1), )"
            R"(constrained_segments: [(3..7, ConstrainedDecoding { schema: "s", format: "json" })] })");

  // loss_target gets the same five-and-five cut with three decimals and (len=5000), while the
  // float array inside loss_args is cut without a length suffix.
  TrainRequest train{"m",
                     count_up(5000),
                     {},
                     std::vector<float>(5000, 0.5f),
                     "tessarin.loss/mse_loss",
                     std::nullopt,
                     {{"target_value", loss_arg::Floats{{std::vector<float>(12, 0.25f)}}}},
                     {0, 5000}};
  EXPECT_EQ(
      request_debug_text(request::TrainRequest{train}),
      R"(TrainRequest { model_tag: "m", tokens: [1, 2, 3, 4, 5, ..., 4996, 4997, 4998, 4999, 5000] (len=5000), )"
      R"(image_patches: 0 image patches, loss_target: [0.500, 0.500, 0.500, 0.500, 0.500, ..., 0.500, 0.500, )"
      R"(0.500, 0.500, 0.500] (len=5000), loss_qualifier: "tessarin.loss/mse_loss", adapter_idx: None, )"
      R"(loss_args: {"target_value": Floats(FloatArray([0.250, 0.250, 0.250, 0.250, 0.250, ..., 0.250, 0.250, )"
      R"(0.250, 0.250, 0.250]))}, cum_lens: [0, 5000] })");

  // Lists of up to ten values are printed whole.
  EXPECT_EQ(
      request_debug_text(
          request::TrainTangents{{"m", {1}, std::nullopt, {{0, ImagePatch()}}, {0.5f, -1.25f}, {3}}}),
      R"(TrainTangents { model_tag: "m", prompt: [1], adapter_idx: None, image_patches: 1 image patches, )"
      R"(tangents: [0.500, -1.250], targets: [3] })");

  // Eleven tokens are just past the limit, so the cut shows 1..5, ..., 7..11.
  EXPECT_EQ(
      request_debug_text(request::TokenCreate{{"m", count_up(11), GenerateParameters{}, 2, {}, true}}),
      R"(TokenCreate { model_tag: "m", prompt: [1, 2, 3, 4, 5, ..., 7, 8, 9, 10, 11] (len=11), create_params: )" +
          kDefaultParams +
          R"(, adapter_idx: Some(2), image_patches: 0 image patches, stream_answer: true })");
}

// Tokenize data longer than 100 is cut to 100 characters plus the total count, and it is printed
// raw: no quotes, and a quote inside is not escaped.
TEST(RequestDebug, CutTexts) {
  EXPECT_EQ(
      request_debug_text(model_request(Case<"Tokenize", TokenizeRequest>{{"m", std::string(1000, 'x')}})),
      R"(TokenizeRequest { model_tag: "m", data: )" + std::string(100, 'x') + "... (1000 chars) }");
  EXPECT_EQ(request_debug_text(model_request(Case<"Tokenize", TokenizeRequest>{{"m", "a\"b"}})),
            R"(TokenizeRequest { model_tag: "m", data: a"b })");

  // The generation prompt counts bytes; 60 two-byte characters are 120 bytes.
  std::string wide;
  for (int i = 0; i < 60; ++i) wide += "\xC3\xA9";
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "\xC3\xA9";
  // 60 two-byte characters are 120 bytes, so both forms keep the same 50-character head; the
  // generation prompt reports 120 while the tokenize text reports 60. StringCreate prints under
  // the name GenerateRequest.
  EXPECT_EQ(request_debug_text(request::StringCreate{{wide, "m", GenerateParameters{}, false, std::nullopt}}),
            "GenerateRequest { prompt: " + fifty + "... (120 chars), model_tag: \"m\", create_params: " +
                kDefaultParams + ", streaming: false, adapter_idx: None }");
  // The text to tokenize counts characters.
  EXPECT_EQ(request_debug_text(model_request(Case<"Tokenize", TokenizeRequest>{{"m", wide}})),
            R"(TokenizeRequest { model_tag: "m", data: )" + fifty + "... (60 chars) }");

  // The string variant of tokens_or_str prints unquoted inside String(...), and the token variant
  // uses the usual list cut.
  EXPECT_EQ(request_debug_text(request::EmbeddingRequest{
                {"m", TokensOrString{Case<"String", std::string>{"hello"}}, std::nullopt}}),
            R"(EmbeddingRequest { model_tag: "m", tokens_or_str: String(hello), adapter_idx: None })");
  EXPECT_EQ(
      request_debug_text(request::EmbeddingRequest{
          {"m", TokensOrString{Case<"Tokens", std::vector<std::uint32_t>>{count_up(20)}}, 1}}),
      R"(EmbeddingRequest { model_tag: "m", tokens_or_str: Tokens([1, 2, 3, 4, 5, ..., 16, 17, 18, 19, 20] (len=20)), )"
      R"(adapter_idx: Some(1) })");
}

// Records without fields print only their name, and DeallocModel prints as DeallocModelRequest.
TEST(RequestDebug, GeneralRecords) {
  EXPECT_EQ(request_debug_text(request::DeallocModel{{"m"}}), R"(DeallocModelRequest { model_tag: "m" })");
  EXPECT_EQ(
      request_debug_text(request::Save{{"model_name://x", "m", false, std::nullopt, "p", std::nullopt, 3}}),
      R"(Save { save_path: "model_name://x", model_tag: "m", inference_only: false, model_key: None, project: "p", )"
      R"(draft_target: None, num_draft_steps: Some(3) })");
  EXPECT_EQ(
      request_debug_text(request::OptimStep{{0.001f, 0.0f, 1.0f, 7, "m", std::nullopt}}),
      R"(OptimStep { lr: 0.001, wd: 0.0, max_grad_norm: 1.0, step: 7, model_tag: "m", adapter_idx: None })");
  EXPECT_EQ(request_debug_text(model_request(Case<"Detokenize", DetokenizeRequest>{{"m", count_up(12)}})),
            R"(DetokenizeRequest { model_tag: "m", data: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12] })");
  // char_rewards are printed in shortest form (0.5, 1.0), not with the three decimals that the
  // other float lists use.
  EXPECT_EQ(request_debug_text(model_request(
                Case<"CharToTokenRewards", CharToTokenRewardsRequest>{{"m", "ab", {0.5f, 1.0f}}})),
            R"(CharToTokenRewardsRequest { model_tag: "m", text: "ab", char_rewards: [0.5, 1.0] })");
  EXPECT_EQ(request_debug_text(general_request(Case<"SpawnedModels", SpawnedModelsRequest>{})),
            "SpawnedModelsRequest");
  EXPECT_EQ(request_debug_text(request::Signals{Case<"Exit">{}}), "Exit");

  // The image fragment prints as a bare Image, with none of its pixel data.
  RecipeChatRequest chat{
      "m",
      {Turn{"user", {fragment::Text{"hi"}, fragment::Image{test_image(8, 8, PixelLayout::Rgb8)}}}},
      GenerateParameters{},
      false,
      std::vector<Tool>{{"f", "d", std::nullopt}}};
  const std::string chat_text =
      R"(RecipeChatRequest { model_tag: "m", turns: [Turn { role: "user", content: [Text("hi"), Image] }], )"
      R"(create_params: )" +
      kDefaultParams +
      R"(, stream: false, tools: Some([Tool { name: "f", description: "d", parameters: None }]) })";
  EXPECT_EQ(request_debug_text(model_request(Case<"ChatRequest", RecipeChatRequest>{chat})), chat_text);
  // ThreadWithTools wraps the whole chat debug text in parentheses.
  EXPECT_EQ(request_debug_text(general_request(Case<"ThreadWithTools", ThreadWithToolsRequest>{{chat}})),
            "ThreadWithToolsRequest(" + chat_text + ")");

  // The tokenized turn's twelve tokens are printed in full, so the five-and-five cut depends on
  // the field, not on the list type.
  EXPECT_EQ(
      request_debug_text(model_request(Case<"SerializeTokenizedThread", SerializeTokenizedThreadRequest>{
          {"m",
           {{TokenizedTurn{"a", count_up(12), {{0, ImagePatch()}}, {{0, 12}}}, per_token_weight(1.0f)}}}})),
      R"(SerializeTokenizedThreadRequest { model_tag: "m", tokenized_turns: [(TokenizedTurn { role: "a", )"
      R"(content: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12], image_patches: 1 image patches, fragment_ranges: [0..12] }, )"
      R"(TurnWeight { flavor: PerToken, mult: 1.0 })] })");
}

// Int arrays are cut with (len=N), float arrays are cut without it, scalar floats use shortest
// form and infinity prints as inf.
TEST(RequestDebug, LossArgumentsAndArrays) {
  EXPECT_EQ(codec::debug_form(LossArg{loss_arg::Ints{{{3, 4}}}}), "Ints(IntArray([3, 4]))");
  EXPECT_EQ(codec::debug_form(LossArg{loss_arg::Floats{{{0.5f, 1.0f}}}}),
            "Floats(FloatArray([0.500, 1.000]))");
  EXPECT_EQ(codec::debug_form(LossArg{loss_arg::Float{0.5f}}), "Float(0.5)");
  EXPECT_EQ(codec::debug_form(LossArg{loss_arg::Int{7}}), "Int(7)");
  EXPECT_EQ(codec::debug_form(LossArg{loss_arg::Ints{{count_up(10)}}}),
            "Ints(IntArray([1, 2, 3, 4, 5, 6, 7, 8, 9, 10]))");
  EXPECT_EQ(codec::debug_form(LossArg{loss_arg::Ints{{count_up(12)}}}),
            "Ints(IntArray([1, 2, 3, 4, 5, ..., 8, 9, 10, 11, 12] (len=12)))");
  std::vector<float> twelve(12, 0.5f);
  twelve[11] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(codec::debug_form(LossArg{loss_arg::Floats{{twelve}}}),
            "Floats(FloatArray([0.500, 0.500, 0.500, 0.500, 0.500, ..., 0.500, 0.500, 0.500, 0.500, inf]))");
}

// The key is hidden in all three routes to the text: the direct request, the connectivity check
// that reuses Spawn, and debug_form of the whole Request.
TEST(RequestDebug, SpawnKeyIsRedactedInEveryForm) {
  Spawn s;
  s.model_tag = "m";
  s.api_key = "sk-very-secret";
  s.model_path = "model_registry://org/m?rev=2&api_key=sk-path-secret";
  const std::string direct = request_debug_text(request::Spawn{s});
  const std::string connectivity =
      request_debug_text(general_request(Case<"CheckExternalModelConnectivity", Spawn>{s}));
  const std::string whole = codec::debug_form(Request{request::Spawn{s}});
  for (const std::string& text : {direct, connectivity, whole}) {
    EXPECT_EQ(text.find("sk-very-secret"), std::string::npos) << text;
    EXPECT_NE(text.find("api_key: Some(<redacted>),"), std::string::npos) << text;
    EXPECT_EQ(text.find("sk-path-secret"), std::string::npos) << text;
    // Only the value of the api_key query parameter in the path is replaced; the rest of the path,
    // including rev=2, stays readable.
    EXPECT_NE(text.find(R"(model_path: Some("model_registry://org/m?rev=2&api_key=<redacted>"),)"),
              std::string::npos)
        << text;
  }
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(direct.rfind("Spawn { model_tag: \"m\", model_config: None,", 0), 0u) << direct;
  // With the key removed, the field prints None rather than a redacted placeholder.
  s.api_key.reset();
  EXPECT_NE(request_debug_text(request::Spawn{s}).find("api_key: None,"), std::string::npos);
}

}  // namespace
}  // namespace velmora::protocol
