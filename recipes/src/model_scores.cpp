// Log-probabilities, scores and embeddings: the worker serialises the thread, then computes over its
// tokens; the client aligns, filters and reduces the values with the serialised weights.
#include "kestrion_shared/protocol_helpers.hpp"
#include "model_calls.hpp"
#include "model_methods.hpp"

namespace velmora {
namespace {

using protocol::PostProcessor;
// The two post-processors pick which reply the worker computes over the tokens; each is built once
// and reused by every call below.
const PostProcessor kLogprobs{protocol::Case<"Logprobs">{}};
const PostProcessor kScore{protocol::Case<"Score">{}};

/// The `Forward` over a serialised thread, with segments for its structured outputs when `fragments`
/// (each turn's fragments, taken before serialising) are given; its weights go to `weights`.
WorkerCall<protocol::reply::FloatArray> forward_over(
    const InferenceModelState& model, protocol::SerializedThread serialized, PostProcessor post_processor,
    const std::vector<std::vector<protocol::TurnContentFragment>>* fragments, std::vector<float>& weights) {
  // Segments are computed from `serialized.fragment_ranges` before `serialized` is moved into
  // `serialized_thread_parts` below, so this order must stay.
  std::vector<protocol::ConstrainedSegment> segments;
  if (fragments) segments = collect_constrained_segments(*fragments, serialized.fragment_ranges);
  protocol::SerializedThreadParts parts = protocol::serialized_thread_parts(std::move(serialized));
  // The weights stay with the caller, which needs them after the reply to filter or reduce the
  // values; only tokens and image patches go to the worker.
  weights = std::move(parts.weights);
  return forward_request(model, std::move(parts.tokens), std::move(parts.image_patches), post_processor,
                         std::move(segments));
}

}  // namespace

// Two worker round trips: serialise the thread, then forward it. The fragments are taken before
// serialising so constrained segments can be matched to the serialised ranges. The result is one
// sum weighted by the serialised weights, and a failure of that reduction is raised as a fault
// rather than a request error.
py::Async logprobs(InferenceReceiver self, StringThreadArg thread) noexcept {
  const InferenceModelState& model = *self;
  const auto fragments = turn_fragments(thread.record.inner);
  auto serialized = co_await ask(model, serialize_string_thread_request(model, thread.record.inner));
  if (!serialized) co_return raise_request_error(std::move(serialized.error()));
  std::vector<float> weights;
  auto reply =
      co_await ask(model, forward_over(model, std::move(*serialized), kLogprobs, &fragments, weights));
  if (!reply) co_return raise_request_error(std::move(reply.error()));
  auto sum = weighted_logprob_sum(*reply, weights);
  if (!sum) co_return raise_fault(std::move(sum.error()));
  co_return py::build(*sum);
}

// Same path as `logprobs`, but returns the per-token values kept by `positive_weight_logprobs`
// instead of one sum.
py::Async logprobs_per_token(InferenceReceiver self, TokenizedThreadArg thread) noexcept {
  const InferenceModelState& model = *self;
  const auto fragments = turn_fragments(thread.record.inner);
  auto serialized = co_await ask(model, serialize_tokenized_thread_request(model, thread.record.inner));
  if (!serialized) co_return raise_request_error(std::move(serialized.error()));
  std::vector<float> weights;
  auto reply =
      co_await ask(model, forward_over(model, std::move(*serialized), kLogprobs, &fragments, weights));
  if (!reply) co_return raise_request_error(std::move(reply.error()));
  co_return py::build(positive_weight_logprobs(std::move(*reply), weights));
}

// No fragments are passed, so the forward request carries no constrained segments; scores are
// filtered by the serialised weights.
py::Async score(InferenceReceiver self, TokenizedThreadArg thread) noexcept {
  const InferenceModelState& model = *self;
  auto serialized = co_await ask(model, serialize_tokenized_thread_request(model, thread.record.inner));
  if (!serialized) co_return raise_request_error(std::move(serialized.error()));
  std::vector<float> weights;
  auto reply = co_await ask(model, forward_over(model, std::move(*serialized), kScore, nullptr, weights));
  if (!reply) co_return raise_request_error(std::move(reply.error()));
  co_return py::build(positive_weight_scores(std::move(*reply), weights));
}

// The weights are filled by `forward_over` but the result depends only on the last token's score;
// an empty reply surfaces through `last_token_score` as a fault.
py::Async score_last_token(InferenceReceiver self, StringThreadArg thread) noexcept {
  const InferenceModelState& model = *self;
  auto serialized = co_await ask(model, serialize_string_thread_request(model, thread.record.inner));
  if (!serialized) co_return raise_request_error(std::move(serialized.error()));
  std::vector<float> weights;  // received, not used
  auto reply = co_await ask(model, forward_over(model, std::move(*serialized), kScore, nullptr, weights));
  if (!reply) co_return raise_request_error(std::move(reply.error()));
  auto last = last_token_score(*reply);
  if (!last) co_return raise_fault(std::move(last.error()));
  co_return py::build(*last);
}

// Skips serialisation: the given tokens go straight to the worker with no image patches and no
// segments, and the reply is aligned rather than weighted.
py::Async raw_logprobs(InferenceReceiver self, std::vector<std::uint32_t> tokens) noexcept {
  const InferenceModelState& model = *self;
  auto reply = co_await ask(model, forward_request(model, std::move(tokens), {}, kLogprobs, {}));
  if (!reply) co_return raise_request_error(std::move(reply.error()));
  co_return py::build(aligned_logprobs(std::move(*reply)));
}

// A single round trip; the embedding is returned as the worker sends it.
py::Async embed(InferenceReceiver self, std::vector<std::uint32_t> tokens) noexcept {
  const InferenceModelState& model = *self;
  auto embedding = co_await ask(model, embedding_request(model, std::move(tokens)));
  if (!embedding) co_return raise_request_error(std::move(embedding.error()));
  co_return py::build(*embedding);
}

}  // namespace velmora
