// The requests of the model operations, as the worker receives them (worker JSON, nesting included).
#include "models/model_requests.hpp"

#include "models_testing/model_test_support.hpp"

namespace velmora {
namespace {

using namespace protocol;
using namespace velmora::testing;

// Each test builds a model request the way the operations do, serializes it with the worker's JSON
// codec and compares it to the exact text the worker expects, nesting included. The fixtures are a
// model tagged "m" and a two-turn thread. kTurnsJson is that thread's turns as a request over a
// string thread sends them: each turn is a role and content fragments, with no weight.
const std::string kTurnsJson =
    R"([{"role":"user","content":[{"Text":"hi"}]},{"role":"assistant","content":[{"Text":"yo"}]}])";

// One tokenized entry: tokens 5 and 6, an image patch at position 3, fragment range 0 to 2, the
// string turn "hi", a last-token weight of 0.25 and a default uuid; the expected JSON shows the
// weight only in the serialize request.
TokenizedThread tokenized_thread() {
  TokenizedThread t;
  t.turns.emplace_back(TokenizedTurn{"user", {5, 6}, {{3, ImagePatch({9})}}, {{0, 2}}}, user_turn("hi"),
                       weight(false, 0.25f));
  t.uuid = codec::Uuid{};
  return t;
}

// Each case pairs a request's JSON with its literal. Chat, tokenize, serialize, reward and info
// requests nest under FrontRequest and ModelReq; create, forward, embedding, load, save and
// dealloc requests sit at the top level.
TEST(ModelRequests, EveryRequestAsTheWorkerReceivesIt) {
  const InferenceModelState model = test_model("m");
  const StringThread thread = two_turns();  // its uuid and weights travel only where stated
  // Image patches go out as [position, [values]] pairs, and fragment ranges as objects with start
  // and end.
  const std::string tokenized_turn =
      R"({"role":"user","content":[5,6],"image_patches":[[3,[9]]],"fragment_ranges":[{"start":0,"end":2}]})";
  struct Case {
    const char* what;
    std::string json;
    std::string expected;
  };
  const Case cases[] = {
      {"generate", json(chat_request(model, thread).request),
       R"({"FrontRequest":{"ModelReq":{"ChatRequest":{"model_tag":"m","turns":)" + kTurnsJson +
           R"(,"create_params":)" + kParamsJson + R"(,"stream":false,"tools":null}}}})"},
      {"raw_string_create", json(string_create_request(model, "p").request),
       R"({"StringCreate":{"prompt":"p","model_tag":"m","create_params":)" + kParamsJson +
           R"(,"streaming":false,"adapter_idx":null}})"},
      {"generate_tokens", json(tokenized_chat_request(model, tokenized_thread()).request),
       R"({"FrontRequest":{"ModelReq":{"TokenizedChatRequest":{"model_tag":"m","turns":[)" + tokenized_turn +
           R"(],"create_params":)" + kParamsJson + R"(,"stream":false}}}})"},
      {"raw_token_create", json(token_create_request(model, {}).request),
       R"({"TokenCreate":{"model_tag":"m","prompt":[],"create_params":)" + kParamsJson +
           R"(,"adapter_idx":null,"image_patches":[],"stream_answer":false}})"},
      {"char_to_token_rewards", json(char_to_token_rewards_request(model, "ab", {0.5f, 1.0f}).request),
       R"({"FrontRequest":{"ModelReq":{"CharToTokenRewards":{"model_tag":"m","text":"ab","char_rewards":[0.5,1.0]}}}})"},
      {"tokenize", json(tokenize_request(model, "").request),
       R"({"FrontRequest":{"ModelReq":{"Tokenize":{"model_tag":"m","data":""}}}})"},
      {"detokenize", json(detokenize_request(model, {7, 8}).request),
       R"({"FrontRequest":{"ModelReq":{"Detokenize":{"model_tag":"m","data":[7,8]}}}})"},
      {"tokenize_thread", json(tokenize_thread_request(model, thread).request),
       R"({"FrontRequest":{"ModelReq":{"TokenizeThread":{"model_tag":"m","turns":)" + kTurnsJson + "}}}}"},
      {"serialize_thread", json(serialize_string_thread_request(model, thread).request),
       R"({"FrontRequest":{"ModelReq":{"SerializeStringThread":{"model_tag":"m","turns":[)"
       R"([{"role":"user","content":[{"Text":"hi"}]},{"flavor":"PerToken","mult":1.0}],)"
       R"([{"role":"assistant","content":[{"Text":"yo"}]},{"flavor":"LastToken","mult":0.5}]]}}}})"},
      {"serialize_tokenized_thread",
       json(serialize_tokenized_thread_request(model, tokenized_thread()).request),
       R"({"FrontRequest":{"ModelReq":{"SerializeTokenizedThread":{"model_tag":"m","tokenized_turns":[[)" +
           tokenized_turn + R"(,{"flavor":"LastToken","mult":0.25}]]}}}})"},
      {"logprobs",
       json(forward_request(model, {1, 2}, {{0, ImagePatch({1, 2})}}, post_processor::Logprobs{},
                            {{codec::TokenRange{1, 2}, ConstrainedDecoding{"{}", "json"}}})
                .request),
       R"({"Forward":{"model_tag":"m","tokens":[1,2],"image_patches":[[0,[1,2]]],"post_processor":"Logprobs",)"
       R"("adapter_idx":null,"constrained_segments":[[{"start":1,"end":2},{"schema":"{}","format":"json"}]]}})"},
      {"score", json(forward_request(model, {}, {}, post_processor::Score{}, {}).request),
       R"({"Forward":{"model_tag":"m","tokens":[],"image_patches":[],"post_processor":"Score",)"
       R"("adapter_idx":null,"constrained_segments":[]}})"},
      {"embed", json(embedding_request(model, {}).request),
       R"({"EmbeddingRequest":{"model_tag":"m","tokens_or_str":{"Tokens":[]},"adapter_idx":null}})"},
      {"load", json(load_request(model, "s3://w")), R"({"Load":{"load_path":"s3://w","model_tag":"m"}})"},
      {"save", json(save_request(model, "proj", "mine", true, std::nullopt, 3).request),
       R"({"Save":{"save_path":"model_name://mine","model_tag":"m","inference_only":true,"model_key":null,)"
       R"("project":"proj","draft_target":null,"num_draft_steps":3}})"},
      {"dealloc", json(dealloc_request(*model.handle).request), R"({"DeallocModel":{"model_tag":"m"}})"},
      {"model info", json(model_info_request(*model.handle).request),
       R"({"FrontRequest":{"ModelReq":{"GetModelInfoRequest":{"model_tag":"m"}}}})"},
  };
  // The case name is streamed into the failure message so a mismatch names its request.
  for (const Case& c : cases) EXPECT_EQ(c.json, c.expected) << c.what;
  // The debug text has a "Name { field: value }" form, not the JSON form.
  EXPECT_EQ(request_debug_text(dealloc_request(*model.handle).request),
            R"(DeallocModelRequest { model_tag: "m" })");
}

TEST(ModelRequests, ChatStreamsExactlyWithToolUrisAndCarriesTheModelsTools) {
  InferenceModelState model = test_model();
  const StringThread empty;
  // The lambda unwraps FrontRequest, then ModelReq, then ChatRequest. If the request is any other
  // case, std::get throws and the test fails.
  auto chat = [&] {
    auto call = chat_request(model, empty);
    auto& front = std::get<request::FrontRequest>(call.request).value;
    auto& inner = std::get<Case<"ModelReq", FrontRequestWithTag>>(front).value;
    return std::get<Case<"ChatRequest", RecipeChatRequest>>(inner).value;
  };
  // A plain model sends no stream, no turns for an empty thread, and absent tools.
  EXPECT_FALSE(chat().stream);
  EXPECT_TRUE(chat().turns.empty());
  EXPECT_FALSE(chat().tools.has_value());

  // Engaged but empty tools are sent as [] rather than null, so an empty list stays distinct from
  // no list.
  model.tools.emplace();
  EXPECT_EQ(json(chat().tools), "[]");
  model.tools->push_back(Tool{"f", "d", std::nullopt});
  EXPECT_EQ(json(chat().tools), R"([{"name":"f","description":"d","parameters":null}])");

  // A single tool URI in the model's create parameters is enough to turn streaming on.
  model.create_params.tool_uris = {"mcp://x"};
  EXPECT_TRUE(chat().stream);
  // A tool thread never streams, and sends the caller's tool URIs in place of the model's.
  model.create_params.constrained_decoding = ConstrainedDecoding{"{}", "json"};
  for (const std::vector<std::string>& uris :
       {std::vector<std::string>{}, std::vector<std::string>{"a", "b"}}) {
    auto call = thread_with_tools_request(model, two_turns(), uris);
    auto& front = std::get<request::FrontRequest>(call.request).value;
    // A tool request nests under GeneralReq with FrontRequestWithoutTag, not under ModelReq.
    auto& inner = std::get<Case<"GeneralReq", FrontRequestWithoutTag>>(front).value;
    const RecipeChatRequest& sent =
        std::get<Case<"ThreadWithTools", ThreadWithToolsRequest>>(inner).value.request;
    EXPECT_FALSE(sent.stream);
    EXPECT_EQ(sent.create_params.tool_uris, uris);
    EXPECT_EQ(sent.create_params.constrained_decoding, model.create_params.constrained_decoding);
    EXPECT_EQ(sent.tools, model.tools);
  }
}

// A request over a thread sends its turns without their weights, and holds the thread's own turns:
// none is copied, however long the thread.
TEST(ModelRequests, RequestsOverAThreadShareItsTurns) {
  const InferenceModelState model = test_model("m");
  const StringThread thread = two_turns();
  // This unwraps FrontRequest and ModelReq for the two tagged requests; the tool request is
  // unwrapped inline through GeneralReq.
  auto inner = [](const Request& request) -> const FrontRequestWithTag& {
    return std::get<Case<"ModelReq", FrontRequestWithTag>>(std::get<request::FrontRequest>(request).value).value;
  };
  const auto chat = chat_request(model, thread);
  const auto tokenize = tokenize_thread_request(model, thread);
  const auto tools = thread_with_tools_request(model, thread, {});
  const ThreadTurns* sent[] = {
      &std::get<Case<"ChatRequest", RecipeChatRequest>>(inner(chat.request)).value.turns,
      &std::get<Case<"TokenizeThread", TokenizeThreadRequest>>(inner(tokenize.request)).value.turns,
      &std::get<Case<"ThreadWithTools", ThreadWithToolsRequest>>(
           std::get<Case<"GeneralReq", FrontRequestWithoutTag>>(std::get<request::FrontRequest>(tools.request).value)
               .value)
           .value.request.turns,
  };
  for (const ThreadTurns* turns : sent) {
    ASSERT_EQ(turns->size(), 2u);
    // The element addresses equal those of the thread's own Turn objects, so the requests refer to
    // the thread's storage. The thread must therefore outlive every request built over it.
    EXPECT_EQ(&(*turns)[0], &thread.turns[0].first);
    EXPECT_EQ(&(*turns)[1], &thread.turns[1].first);
    // The shared turns still serialize to the weightless text.
    EXPECT_EQ(json(*turns), kTurnsJson);
  }
}

TEST(ModelRequests, ClonesAreNumberedPerHandle) {
  const InferenceModelState model = test_model("t");
  InferenceModelState copy = model;  // a setter's copy shares the handle, and so the numbering
  copy.create_params.temperature = 0.5f;
  // The counter lives on the handle. The first clone of "t" is "t_clone_0", so the copy's clone on
  // the next line is numbered 1.
  EXPECT_EQ(clone_inf_request(model).target_tag, "t_clone_0");
  const CloneCall second = clone_inf_request(copy);
  EXPECT_EQ(second.target_tag, "t_clone_1");
  EXPECT_EQ(json(second.call.request),
            R"({"CloneInf":{"source_model_tag":"t","target_model_tag":"t_clone_1","src_adapter_idx":null,)"
            R"("dst_adapter_idx":null}})");

  // The clone has a handle of its own: its numbering starts again, and its settings are a copy.
  const InferenceModelState clone = cloned_model_state(copy, second.target_tag);
  // A clone's tag gains its own suffix, and its counter starts at 0.
  EXPECT_EQ(clone_inf_request(clone).target_tag, "t_clone_1_clone_0");
  EXPECT_NE(clone.handle, model.handle);
  // The clone keeps the source's settings path and the copy's temperature of 0.5, so changed
  // settings carry over.
  EXPECT_EQ(clone.handle->settings.path, "model_registry://org/m");
  EXPECT_EQ(clone.create_params.temperature, 0.5f);
  // The original handle goes on at 2; cloning the clone did not advance it.
  EXPECT_EQ(clone_inf_request(model).target_tag, "t_clone_2");
}

}  // namespace
}  // namespace velmora
