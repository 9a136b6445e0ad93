// The worker requests of the model operations.
#include "models/model_requests.hpp"

#include <utility>

namespace velmora {
namespace {

using namespace protocol;

/// The thread's turns as a request sends them: its list, shared.
ThreadTurns turns_of(const StringThread& thread) { return ThreadTurns(thread.turns); }

// Every request copies the tag from the shared handle, so each one names the worker-side model by
// its current tag.
const std::string& tag_of(const InferenceModelState& model) { return model.handle->model_tag; }

// Wraps a tagged model case in the generic request. `Reply` appears only in the returned type and
// fixes the reply case the caller expects.
template <class Reply>
WorkerCall<Reply> model_call(FrontRequestWithTag inner) {
  return {Request{model_request(std::move(inner))}};
}

/// Fills `chat` in place: a chat request moved through the request's nesting levels costs more than the
/// rest of building it.
void fill_recipe_chat(RecipeChatRequest& chat, const InferenceModelState& model, const StringThread& thread,
                      GenerateParameters create_params) {
  chat.model_tag = tag_of(model);
  chat.turns = turns_of(thread);
  chat.create_params = std::move(create_params);
  // Read after the move above, so it tests the parameters now in `chat`: streaming is on exactly
  // when tool URIs are present.
  chat.stream = !chat.create_params.tool_uris.empty();
  chat.tools = model.tools;
}

}  // namespace

WorkerCall<reply::CreateResponse> chat_request(const InferenceModelState& model, const StringThread& thread) {
  // The request is built outward-in: each `emplace` selects the case one level down. `front` and
  // `tagged` refer into `call.request` and are used only before it is returned.
  WorkerCall<reply::CreateResponse> call{Request{std::in_place_type<request::FrontRequest>}};
  auto& front = std::get<request::FrontRequest>(call.request).value;
  auto& tagged = front.emplace<Case<"ModelReq", FrontRequestWithTag>>().value;
  fill_recipe_chat(tagged.emplace<Case<"ChatRequest", RecipeChatRequest>>().value, model, thread,
                   model.create_params);
  return call;
}

WorkerCall<reply::CreateResponse> string_create_request(const InferenceModelState& model,
                                                        std::string prompt) {
  return {Request{request::StringCreate{
      GenerateRequest{std::move(prompt), tag_of(model), model.create_params, false, {}}}}};
}

WorkerCall<reply::TokenCreateResponse> tokenized_chat_request(const InferenceModelState& model,
                                                              const TokenizedThread& thread) {
  // Each thread entry holds a tokenized turn, a turn and a weight; only the tokenized turn is
  // copied, so string turns and weights are not sent.
  std::vector<TokenizedTurn> turns;
  turns.reserve(thread.turns.size());
  for (const auto& entry : thread.turns) turns.push_back(std::get<TokenizedTurn>(entry));
  return model_call<reply::TokenCreateResponse>(Case<"TokenizedChatRequest", RecipeTokenizedChatRequest>{
      {tag_of(model), std::move(turns), model.create_params, false}});
}

WorkerCall<reply::TokenCreateResponse> token_create_request(const InferenceModelState& model,
                                                            std::vector<std::uint32_t> prompt) {
  return {Request{request::TokenCreate{
      TokenCreate{tag_of(model), std::move(prompt), model.create_params, {}, {}, false}}}};
}

WorkerCall<reply::Turns> thread_with_tools_request(const InferenceModelState& model,
                                                   const StringThread& thread,
                                                   std::vector<std::string> tool_uris) {
  // A copy of the model's parameters, so the model's own tool URIs stay untouched. An empty
  // `tool_uris` sends a chat with no tool URIs.
  GenerateParameters params = model.create_params;
  params.tool_uris = std::move(tool_uris);
  RecipeChatRequest chat;
  fill_recipe_chat(chat, model, thread, std::move(params));
  // Forced off after `fill_recipe_chat`, which would set streaming whenever `tool_uris` is
  // non-empty; this request expects a single `Turns` reply.
  chat.stream = false;
  return {Request{general_request(Case<"ThreadWithTools", ThreadWithToolsRequest>{{std::move(chat)}})}};
}

WorkerCall<reply::FloatArray> char_to_token_rewards_request(const InferenceModelState& model,
                                                            std::string text,
                                                            std::vector<float> char_rewards) {
  return model_call<reply::FloatArray>(Case<"CharToTokenRewards", CharToTokenRewardsRequest>{
      {tag_of(model), std::move(text), std::move(char_rewards)}});
}

WorkerCall<reply::IntArray> tokenize_request(const InferenceModelState& model, std::string data) {
  return model_call<reply::IntArray>(Case<"Tokenize", TokenizeRequest>{{tag_of(model), std::move(data)}});
}

WorkerCall<reply::StringResponse> detokenize_request(const InferenceModelState& model,
                                                     std::vector<std::uint32_t> data) {
  return model_call<reply::StringResponse>(
      Case<"Detokenize", DetokenizeRequest>{{tag_of(model), std::move(data)}});
}

WorkerCall<reply::TokenizedTurns> tokenize_thread_request(const InferenceModelState& model,
                                                          const StringThread& thread) {
  return model_call<reply::TokenizedTurns>(
      Case<"TokenizeThread", TokenizeThreadRequest>{{tag_of(model), turns_of(thread)}});
}

WorkerCall<reply::SerializedThread> serialize_string_thread_request(const InferenceModelState& model,
                                                                    const StringThread& thread) {
  // Unlike `tokenize_thread_request`, this sends the thread's turn list itself, weights included.
  return model_call<reply::SerializedThread>(
      Case<"SerializeStringThread", SerializeStringThreadRequest>{{tag_of(model), thread.turns}});
}

WorkerCall<reply::SerializedThread> serialize_tokenized_thread_request(const InferenceModelState& model,
                                                                       const TokenizedThread& thread) {
  std::vector<WeightedTokenizedTurn> turns;
  turns.reserve(thread.turns.size());
  // The string turn is skipped in the structured binding, so only the tokenized turn and its
  // weight are sent.
  for (const auto& [tokenized, turn, weight] : thread.turns) turns.emplace_back(tokenized, weight);
  return model_call<reply::SerializedThread>(
      Case<"SerializeTokenizedThread", SerializeTokenizedThreadRequest>{{tag_of(model), std::move(turns)}});
}

WorkerCall<reply::FloatArray> forward_request(const InferenceModelState& model,
                                              std::vector<std::uint32_t> tokens,
                                              std::vector<ImagePatchEntry> image_patches,
                                              PostProcessor post_processor,
                                              std::vector<ConstrainedSegment> segments) {
  return {Request{request::Forward{Forward{tag_of(model), std::move(tokens), std::move(image_patches),
                                           post_processor, std::nullopt, std::move(segments)}}}};
}

WorkerCall<reply::FloatArray> embedding_request(const InferenceModelState& model,
                                                std::vector<std::uint32_t> tokens) {
  // The token form is always chosen, even for an empty list, so the request never carries a
  // string.
  return {Request{request::EmbeddingRequest{EmbeddingRequest{
      tag_of(model), TokensOrString{Case<"Tokens", std::vector<std::uint32_t>>{std::move(tokens)}},
      std::nullopt}}}};
}

Request load_request(const InferenceModelState& model, std::string path) {
  // Returns a bare request, not a `WorkerCall`, because its reply is a stream of items rather than
  // one reply case.
  return Request{request::Load{Load{std::move(path), tag_of(model)}}};
}

WorkerCall<reply::SaveResponse> save_request(const InferenceModelState& model, std::string project,
                                             std::string model_name, bool inference_only,
                                             std::optional<std::string> draft_target,
                                             std::optional<std::uint32_t> num_draft_steps) {
  return {
      Request{request::Save{Save{"model_name://" + model_name, tag_of(model), inference_only, std::nullopt,
                                 std::move(project), std::move(draft_target), num_draft_steps}}}};
}

CloneCall clone_inf_request(const InferenceModelState& model) {
  // The clone number is taken before the request exists. For example, tag "t" with number 3
  // targets "t_clone_3", and that number is gone whether or not the request is sent.
  std::string target = tag_of(model) + "_clone_" + std::to_string(model.handle->take_clone_number());
  WorkerCall<reply::Result> call{
      Request{request::CloneInf{CloneInfRequest{tag_of(model), target, std::nullopt, std::nullopt}}}};
  // The target tag is returned alongside the call so that the caller can address the clone once
  // the worker confirms it.
  return CloneCall{std::move(call), std::move(target)};
}

WorkerCall<reply::Result> dealloc_request(const ModelHandle& handle) {
  // Built from the handle alone, so the drop path can deallocate without an inference state.
  return {Request{request::DeallocModel{DeallocModelRequest{handle.model_tag}}}};
}

WorkerCall<reply::ModelInfoResponse> model_info_request(const ModelHandle& handle) {
  return model_call<reply::ModelInfoResponse>(
      Case<"GetModelInfoRequest", GetModelInfoRequest>{GetModelInfoRequest{handle.model_tag}});
}

}  // namespace velmora
