// Log-probabilities, scores and embeddings: the worker serialises the thread, then computes over its
// tokens; the client aligns, filters and reduces the values with the serialised weights.
#include "model_calls.hpp"
#include "model_methods.hpp"
#include "protocol/protocol_helpers.hpp"

namespace velmora {
namespace {

using protocol::PostProcessor;
// Tags which computation the worker's Forward performs: `kLogprobs` serves the three logprob
// methods and `kScore` the two score methods.
const PostProcessor kLogprobs{protocol::Case<"Logprobs">{}};
const PostProcessor kScore{protocol::Case<"Score">{}};

using Fragments = std::vector<protocol::FragmentList>;

/// What a forward pass over a serialised thread gives: the reply's values and the serialised weights.
struct ThreadValues {
  // The Forward's float array exactly as received, before any alignment, filtering or reduction.
  std::vector<float> reply;
  // The serialisation's weights, kept on the client in `forward_over` so that the reducers can
  // pair each value with its weight.
  std::vector<float> weights;
};

/// `co_await ForwardOverThread{…}`: the thread's serialisation, then, built from its answer, a `Forward`
/// over its tokens; the values, or the error of the first request that failed (no `Forward` is sent
/// after a failed serialisation). Segments for the structured outputs are made when `fragments`
/// (each turn's fragments, taken before serialising) are given.
class ForwardOverThread final : public py::Awaitable {
 public:
  using Outcome = boost::system::result<ThreadValues, protocol::RequestError>;

  // Starts the serialise request in the initializer. `model_` is stored by reference, so the model
  // must outlive the awaitable; each caller passes the state of the receiver it holds for its
  // whole body.
  ForwardOverThread(const InferenceModelState& model, WorkerCall<protocol::reply::SerializedThread> serialize,
                    PostProcessor post_processor, std::optional<Fragments> fragments = std::nullopt)
      : model_(model),
        serialize_(ask(model, std::move(serialize))),
        post_processor_(std::move(post_processor)),
        fragments_(std::move(fragments)) {}

  // A two-stage state machine: serialise, then Forward. Once `outcome_` is set, every further poll
  // returns true immediately.
  bool poll(const py::WakeHandle& waker) override {
    if (outcome_) return true;
    if (!forward_) {
      if (!serialize_.poll(waker)) return false;
      auto serialized = serialize_.await_resume();
      // A failed serialisation becomes the outcome while `forward_` stays empty, so no Forward is
      // ever sent.
      if (!serialized) return finish(std::move(serialized.error()));
      // `forward_over` also fills `weights_`, which the success branch below moves into the
      // result.
      forward_.emplace(ask(model_, forward_over(std::move(*serialized))));
    }
    // On later polls the serialise branch is skipped because `forward_` is already set.
    if (!forward_->poll(waker)) return false;
    auto reply = forward_->await_resume();
    if (!reply) return finish(std::move(reply.error()));
    return finish(ThreadValues{std::move(*reply), std::move(weights_)});
  }
  // Whichever of the two requests is in flight.
  bool can_wait_here() const override {
    // Returns false once finished; otherwise it delegates to the request currently in flight.
    return !outcome_ && (forward_ ? forward_->can_wait_here() : serialize_.can_wait_here());
  }
  bool wait_here(std::chrono::steady_clock::time_point deadline, int interrupt) override {
    return !outcome_ && (forward_ ? forward_->wait_here(deadline, interrupt) : serialize_.wait_here(deadline, interrupt));
  }
  // Valid only after `poll` has returned true; it moves the outcome out.
  Outcome await_resume() { return std::move(*outcome_); }

 private:
  // Segments must be collected before `serialized` is moved into `parts`, because they read its
  // `fragment_ranges`.
  WorkerCall<protocol::reply::FloatArray> forward_over(protocol::SerializedThread serialized) {
    std::vector<protocol::ConstrainedSegment> segments;
    if (fragments_) segments = collect_constrained_segments(*fragments_, serialized.fragment_ranges);
    protocol::SerializedThreadParts parts = protocol::serialized_thread_parts(std::move(serialized));
    // The weights never reach the worker; only tokens, image patches, the post-processor and
    // segments go into the Forward request.
    weights_ = std::move(parts.weights);
    return forward_request(model_, std::move(parts.tokens), std::move(parts.image_patches), post_processor_,
                           std::move(segments));
  }
  bool finish(Outcome outcome) {
    outcome_.emplace(std::move(outcome));
    return true;
  }

  const InferenceModelState& model_;
  Ask<protocol::reply::SerializedThread> serialize_;
  PostProcessor post_processor_;
  std::optional<Fragments> fragments_;
  std::vector<float> weights_;
  std::optional<Ask<protocol::reply::FloatArray>> forward_;
  std::optional<Outcome> outcome_;
};

}  // namespace

py::Async logprobs(InferenceReceiver self, StringThreadArg thread) noexcept {
  const InferenceModelState& model = *self;
  // Fragments are taken from the turns before the thread is moved into serialisation, so they can
  // later match the worker's fragment ranges.
  auto fragments = turn_fragments(thread.record.inner);
  auto values = co_await ForwardOverThread(model, serialize_string_thread_request(model, thread.record.inner),
                                           kLogprobs, std::move(fragments));
  if (!values) co_return raise_request_error(std::move(values.error()));
  // Reduces the per-token values to one weighted sum; this step can fail, and its error is raised
  // as a fault.
  auto sum = weighted_logprob_sum(values->reply, values->weights);
  if (!sum) co_return raise_fault(std::move(sum.error()));
  co_return py::build(*sum);
}

py::Async logprobs_per_token(InferenceReceiver self, TokenizedThreadArg thread) noexcept {
  const InferenceModelState& model = *self;
  auto fragments = turn_fragments(thread.record.inner);
  auto values = co_await ForwardOverThread(
      model, serialize_tokenized_thread_request(model, thread.record.inner), kLogprobs, std::move(fragments));
  if (!values) co_return raise_request_error(std::move(values.error()));
  co_return py::build(positive_weight_logprobs(std::move(values->reply), values->weights));
}

py::Async score(InferenceReceiver self, TokenizedThreadArg thread) noexcept {
  const InferenceModelState& model = *self;
  auto values = co_await ForwardOverThread(
      model, serialize_tokenized_thread_request(model, thread.record.inner), kScore);
  if (!values) co_return raise_request_error(std::move(values.error()));
  co_return py::build(positive_weight_scores(std::move(values->reply), values->weights));
}

py::Async score_last_token(InferenceReceiver self, StringThreadArg thread) noexcept {
  const InferenceModelState& model = *self;
  // The serialised weights are received and not used.
  auto values =
      co_await ForwardOverThread(model, serialize_string_thread_request(model, thread.record.inner), kScore);
  if (!values) co_return raise_request_error(std::move(values.error()));
  auto last = last_token_score(values->reply);
  if (!last) co_return raise_fault(std::move(last.error()));
  co_return py::build(*last);
}

py::Async raw_logprobs(InferenceReceiver self, std::vector<std::uint32_t> tokens) noexcept {
  const InferenceModelState& model = *self;
  // Skips serialisation entirely: empty image patches and segments are sent, and the reply is
  // aligned before it is built.
  auto reply = co_await ask(model, forward_request(model, std::move(tokens), {}, kLogprobs, {}));
  if (!reply) co_return raise_request_error(std::move(reply.error()));
  co_return py::build(aligned_logprobs(std::move(*reply)));
}

py::Async embed(InferenceReceiver self, std::vector<std::uint32_t> tokens) noexcept {
  const InferenceModelState& model = *self;
  auto embedding = co_await ask(model, embedding_request(model, std::move(tokens)));
  if (!embedding) co_return raise_request_error(std::move(embedding.error()));
  co_return py::build(*embedding);
}

}  // namespace velmora
