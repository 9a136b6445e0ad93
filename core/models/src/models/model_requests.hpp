// The worker requests of the model operations, built from a model's state and the call's arguments.
// Each request owns copies of everything it carries, so nothing done to the model object later reaches
// a request in flight. No Python here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/model_state.hpp"
#include "protocol/requests.hpp"
#include "protocol/responses.hpp"
#include "protocol/turns.hpp"

namespace velmora {

/// A request with the reply case it expects (`Expected` is a `protocol::reply::` case).
template <class Reply>
struct WorkerCall {
  using Expected = Reply;
  protocol::Request request;
};

// ---- generation ----------------------------------------------------------------------

/// `ChatRequest` of `generate`: the thread's turns without weights, the model's parameters and tools;
/// `stream` exactly when the parameters name tool URIs.
WorkerCall<protocol::reply::CreateResponse> chat_request(const InferenceModelState& model,
                                                         const protocol::StringThread& thread);

/// `StringCreate` of `raw_string_create`.
WorkerCall<protocol::reply::CreateResponse> string_create_request(const InferenceModelState& model,
                                                                  std::string prompt);

// ---- token-level generation and tool threads -----------------------------------------

/// `TokenizedChatRequest` of `generate_tokens`, over the tokenized turns of `thread`.
WorkerCall<protocol::reply::TokenCreateResponse> tokenized_chat_request(
    const InferenceModelState& model, const protocol::TokenizedThread& thread);

/// `TokenCreate` of `raw_token_create`.
WorkerCall<protocol::reply::TokenCreateResponse> token_create_request(const InferenceModelState& model,
                                                                      std::vector<std::uint32_t> prompt);

/// `ThreadWithTools` of `thread_with_tools`: the model's parameters with `tool_uris` in place of its own.
WorkerCall<protocol::reply::Turns> thread_with_tools_request(const InferenceModelState& model,
                                                             const protocol::StringThread& thread,
                                                             std::vector<std::string> tool_uris);

/// `CharToTokenRewards` of `char_to_token_rewards`.
WorkerCall<protocol::reply::FloatArray> char_to_token_rewards_request(const InferenceModelState& model,
                                                                      std::string text,
                                                                      std::vector<float> char_rewards);

// ---- tokenization and serialisation --------------------------------------------------

WorkerCall<protocol::reply::IntArray> tokenize_request(const InferenceModelState& model, std::string data);
WorkerCall<protocol::reply::StringResponse> detokenize_request(const InferenceModelState& model,
                                                               std::vector<std::uint32_t> data);
/// The thread's turns without weights; the uuid is never sent.
WorkerCall<protocol::reply::TokenizedTurns> tokenize_thread_request(const InferenceModelState& model,
                                                                    const protocol::StringThread& thread);
WorkerCall<protocol::reply::SerializedThread> serialize_string_thread_request(
    const InferenceModelState& model, const protocol::StringThread& thread);
/// Each entry's tokenized turn and weight; the string turns stay behind.
WorkerCall<protocol::reply::SerializedThread> serialize_tokenized_thread_request(
    const InferenceModelState& model, const protocol::TokenizedThread& thread);

// ---- log-probabilities, scores and embeddings ----------------------------------------

/// A `Forward` over serialised (or given) tokens; never an adapter.
WorkerCall<protocol::reply::FloatArray> forward_request(const InferenceModelState& model,
                                                        std::vector<std::uint32_t> tokens,
                                                        std::vector<protocol::ImagePatchEntry> image_patches,
                                                        protocol::PostProcessor post_processor,
                                                        std::vector<protocol::ConstrainedSegment> segments);

/// `EmbeddingRequest` with the `Tokens` form, also for no tokens.
WorkerCall<protocol::reply::FloatArray> embedding_request(const InferenceModelState& model,
                                                          std::vector<std::uint32_t> tokens);

// ---- weights and lifecycle -----------------------------------------------------------

/// `Load`, a streaming request whose items end with a `Result`.
protocol::Request load_request(const InferenceModelState& model, std::string path);

/// `Save` under "model_name://" + `model_name`, for the session's project.
WorkerCall<protocol::reply::SaveResponse> save_request(const InferenceModelState& model, std::string project,
                                                       std::string model_name, bool inference_only,
                                                       std::optional<std::string> draft_target,
                                                       std::optional<std::uint32_t> num_draft_steps);

/// `CloneInf` into the handle's next clone tag, `{tag}_clone_{n}` (the number is used up even if the
/// request fails).
struct CloneCall {
  WorkerCall<protocol::reply::Result> call;
  std::string target_tag;
};
CloneCall clone_inf_request(const InferenceModelState& model);

/// `DeallocModel` for the handle's model (the explicit and the drop-time deallocation alike).
WorkerCall<protocol::reply::Result> dealloc_request(const ModelHandle& handle);

/// `GetModelInfoRequest`, sent once a spawn is complete.
WorkerCall<protocol::reply::ModelInfoResponse> model_info_request(const ModelHandle& handle);

}  // namespace velmora
