// The asynchronous methods of the model classes and the builder's spawns. Each gives the operation of
// the coroutine object that the method returns; its body (a C++ coroutine, bridge/task.hpp) sends the
// worker requests when the coroutine object is awaited. The class tables list them in model.cpp,
// model_builder_class.cpp and model_spawn.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/method.hpp"
#include "module_base/classes.hpp"

namespace velmora {

using InferenceReceiver = py::Shared<InferenceModelClass>;
using StringThreadArg = py::Copied<StringThreadClass>;
using TokenizedThreadArg = py::Copied<TokenizedThreadClass>;

// ---- generation (model_generation.cpp) -----------------------------------------------

py::Async generate(InferenceReceiver self, StringThreadArg thread, bool return_timings) noexcept;
// Returns without a worker request when this model's handle has already been released by an
// earlier `dealloc` or by the release of its last copy.
py::Async raw_string_create(InferenceReceiver self, std::string prompt) noexcept;
py::Async generate_tokens(InferenceReceiver self, StringThreadArg thread) noexcept;
py::Async raw_token_create(InferenceReceiver self, std::vector<std::uint32_t> prompt) noexcept;
py::Async thread_with_tools(InferenceReceiver self, StringThreadArg thread,
                            std::vector<std::string> tool_uris) noexcept;
py::Async char_to_token_rewards(InferenceReceiver self, std::string text,
                                std::vector<float> char_rewards) noexcept;

// ---- tokenization and serialisation (model_tokens.cpp) -------------------------------

py::Async tokenize(InferenceReceiver self, std::string data) noexcept;
// Sends the token ids to the worker for detokenizing, and returns the text as a Python str.
py::Async detokenize(InferenceReceiver self, std::vector<std::uint32_t> data) noexcept;
// Asks the worker for each turn's tokens. It pairs them with the thread's own turns to build a new
// `TokenizedThread`, which carries over the thread's metadata object.
py::Async tokenize_thread(InferenceReceiver self, StringThreadArg thread) noexcept;
// Makes no worker request. It rebuilds the `StringThread` from the tokenized thread's record and
// keeps the same metadata object.
py::Async detokenize_thread(InferenceReceiver self, TokenizedThreadArg thread) noexcept;
// Returns a 3-tuple of (tokens, list of (number, bytes) image patches, weights); the
// serialisation's fragment ranges are dropped.
py::Async serialize_thread(InferenceReceiver self, StringThreadArg thread) noexcept;
// Same tuple shape as `serialize_thread`, with the tokenized thread serialised on the worker
// instead.
py::Async serialize_tokenized_thread(InferenceReceiver self, TokenizedThreadArg thread) noexcept;

// ---- log-probabilities, scores and embeddings (model_scores.cpp) ---------------------

py::Async logprobs(InferenceReceiver self, StringThreadArg thread) noexcept;
// Serialises, then runs a Forward with turn fragments; reduces the reply against the serialised
// weights with `positive_weight_logprobs`.
py::Async logprobs_per_token(InferenceReceiver self, TokenizedThreadArg thread) noexcept;
// Like `logprobs_per_token` but with the Score post-processor and no constrained segments; reduced
// with `positive_weight_scores`.
py::Async score(InferenceReceiver self, TokenizedThreadArg thread) noexcept;
// Uses only the reply; `last_token_score` can fail, and its error is raised as a fault rather than
// a request error.
py::Async score_last_token(InferenceReceiver self, StringThreadArg thread) noexcept;
// A single Forward over the given ids, with no serialisation, image patches or segments. The reply
// goes through `aligned_logprobs` before it is returned.
py::Async raw_logprobs(InferenceReceiver self, std::vector<std::uint32_t> tokens) noexcept;
// Sends one embedding request over the given ids and returns its answer as built.
py::Async embed(InferenceReceiver self, std::vector<std::uint32_t> tokens) noexcept;

// ---- weights and lifecycle (model_weights.cpp) ---------------------------------------

py::Async load(InferenceReceiver self, std::string path) noexcept;
// Sends a dealloc request only when `take_release` succeeds; otherwise it returns an empty tuple
// at once.
py::Async dealloc(InferenceReceiver self) noexcept;
// Works on the training model's inference part and sends the session's project (an empty string
// when there is no client). Returns the worker's `final_model_key` as a str.
py::Async save(py::Shared<TrainingModelClass> self, std::string model_name, bool inference_only,
               std::optional<std::string> draft_target,
               std::optional<std::uint32_t> num_draft_steps) noexcept;
// The clone's number is taken before the request is sent and is used up even when the call fails;
// success yields a new `InferenceModel`.
py::Async clone_inf(py::Shared<TrainingModelClass> self) noexcept;

// ---- training (training_calls.cpp) ---------------------------------------------------

using TrainingReceiver = py::Shared<TrainingModelClass>;

py::Async optim_step(TrainingReceiver self, float lr, float wd, float max_grad_norm,
                     bool skip_nan_gradients) noexcept;
py::Async train_language_modelling(TrainingReceiver self, StringThreadArg thread) noexcept;
py::Async train_ppo(TrainingReceiver self, TokenizedThreadArg thread, std::vector<float> trajectory_logprobs,
                    std::vector<float> advantages, float clip_range) noexcept;
py::Async train_grpo(TrainingReceiver self, TokenizedThreadArg thread, std::vector<float> trajectory_logprobs,
                     std::vector<float> reference_logprobs, std::vector<float> advantages, float clip_range,
                     float kl_beta) noexcept;
py::Async train_gspo(TrainingReceiver self, TokenizedThreadArg thread, std::vector<float> trajectory_logprobs,
                     std::vector<float> reference_logprobs, std::vector<float> advantage, float left_clip,
                     float right_clip, float kl_beta) noexcept;
py::Async train_trust_region_mse(TrainingReceiver self, TokenizedThreadArg thread, std::vector<float> targets,
                                 std::vector<float> clip_center, float clip_range) noexcept;
py::Async train_mse_per_token(TrainingReceiver self, TokenizedThreadArg thread,
                              std::vector<float> targets) noexcept;
py::Async train_mse(TrainingReceiver self, StringThreadArg thread, float target) noexcept;
py::Async train_ranking(TrainingReceiver self, StringThreadArg pos_thread,
                        StringThreadArg neg_thread) noexcept;
py::Async train_dpo(TrainingReceiver self, StringThreadArg sample_pos, StringThreadArg sample_neg,
                    float ref_logprobs_pos, float ref_logprobs_neg, float beta) noexcept;
py::Async train_tangents(TrainingReceiver self, std::vector<std::uint32_t> tokens,
                         std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> image_patches,
                         std::vector<float> tangents, std::vector<std::uint32_t> targets) noexcept;

// ---- spawning (model_spawn.cpp) ------------------------------------------------------

py::Async spawn_train_with_progress(py::Shared<ModelBuilderClass> self, std::string name,
                                    std::uint32_t max_batch_size) noexcept;
// Both spawns return a future at once without waiting for the worker. Its `get` reads progress
// until it reaches 1.0, then asks for the model's information.
py::Async spawn_inference_with_progress(py::Shared<ModelBuilderClass> self, std::string name) noexcept;

}  // namespace velmora
