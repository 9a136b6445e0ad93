// The worker requests of the training operations.
#include "training/training_requests.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <type_traits>
#include <utility>

#include "fatal/panic.hpp"
#include "protocol/protocol_helpers.hpp"
#include "thread_text/thread_text.hpp"

namespace velmora {
namespace {

using namespace protocol;

// This is the client error that `expand_by_mask` returns when a list's length differs from the
// mask's count of set positions.
ModelFault mask_mismatch() { return ModelFault{ModelFault::ClientError{std::string(kMaskMismatch)}}; }

// Wraps a whole list as a float-array loss argument.
LossArg floats(FloatList values) { return loss_arg::Floats{FloatArray{std::move(values)}}; }
LossArg one_float(float value) { return loss_arg::Float{value}; }

// A `static_cast` narrows the size to the 32-bit counts used for `cum_lens`.
std::uint32_t token_count(std::size_t n) { return static_cast<std::uint32_t>(n); }

/// The lists of a single-thread loss laid over the serialisation's weighted positions, in order; the
/// first that does not fit ends the call.
template <std::size_t N>
FaultOr<std::array<FloatList, N>> expand_all(std::array<std::vector<float>*, N> lists,
                                             const std::shared_ptr<const PositionMask>& mask) {
  // Each list is moved out of the caller's vector, so the loss fields are left moved-from. On the
  // first failure the later lists stay untouched.
  std::array<FloatList, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    auto expanded = expand_by_mask(std::move(*lists[i]), mask);
    if (!expanded) return expanded.error();
    out[i] = std::move(*expanded);
  }
  return out;
}

/// A list the caller has checked to hold a first value.
void drop_first(std::vector<float>& values) { values.erase(values.begin()); }

/// Builds each loss's request from its serialisations.
struct LossRequestBuilder {
  // The builder lives for one `loss_request` call and holds only references to that call's
  // arguments.
  const InferenceModelState& model;
  // This is the caller's vector itself. `take` moves entries out of it, so each index may be taken
  // only once.
  std::vector<SerializedThread>& serialised;

  // Index 0 is the only thread of a single-thread loss, or the preferred thread of a pair. Index 1
  // is the rejected thread.
  SerializedThreadParts take(std::size_t i) { return serialized_thread_parts(std::move(serialised[i])); }

  /// A regression loss's request: the weights themselves are the loss target, unshifted.
  FaultOr<TrainRequest> unshifted(SerializedThreadParts parts, NamedLossArgs args,
                                  std::string_view qualifier) {
    // The weights go as the loss target unchanged: one per token, aligned with the unshifted
    // tokens.
    return train_request(model, std::move(parts.tokens), std::move(parts.image_patches),
                         std::move(parts.weights), std::move(args), qualifier);
  }

  /// The policy losses: the expanded lists and the weights (as loss target) shifted by one token.
  template <std::size_t N>
  FaultOr<TrainRequest> shifted(SerializedThreadParts parts, std::array<std::vector<float>*, N> lists,
                                const std::array<std::string_view, N>& names, NamedLossArgs tail,
                                std::string_view qualifier) {
    // The mask comes from the unshifted weights, so each list needs one value per weighted token,
    // the first token included. For example, weights [0,1,1] and logprobs [a,b] expand to [0,a,b].
    auto expanded = expand_all(lists, weighted_positions(parts.weights));
    if (!expanded) return expanded.error();
    // Every expanded list has one value per weight, so one check covers them all.
    auto target = next_token_shift(std::move(parts.weights));
    if (!target) return target.error();
    NamedLossArgs args;
    args.reserve(N + tail.size());
    for (std::size_t i = 0; i < N; ++i) {
      (*expanded)[i].drop_first();
      args.emplace_back(std::string(names[i]), floats(std::move((*expanded)[i])));
    }
    // The tail arguments follow the lists. If a name repeated, the request would keep the later
    // one.
    for (auto& arg : tail) args.push_back(std::move(arg));
    return train_request(model, std::move(parts.tokens), std::move(parts.image_patches), std::move(*target),
                         std::move(args), qualifier);
  }

  // The only input is the weights shifted by one, with no named arguments. An empty serialisation
  // fails with EmptyThread.
  FaultOr<TrainRequest> operator()(LanguageModellingLoss&&) {
    auto parts = take(0);
    auto target = next_token_shift(std::move(parts.weights));
    if (!target) return target.error();
    return train_request(model, std::move(parts.tokens), std::move(parts.image_patches), std::move(*target),
                         {}, loss_qualifier::kLanguageModelling);
  }

  // The single target becomes a one-value list, so the serialisation must have exactly one
  // weighted token or the call fails with the mask mismatch. `serialise_calls` sent this thread
  // with only its last turn weighted, using the LastToken flavor.
  FaultOr<TrainRequest> operator()(MseLoss&& loss) {
    auto parts = take(0);
    auto values = expand_by_mask({loss.target}, weighted_positions(parts.weights));
    if (!values) return values.error();
    return unshifted(std::move(parts), {{"target_value", floats(std::move(*values))}}, loss_qualifier::kMse);
  }

  // Takes one target per weighted token. The target list and the weights stay unshifted.
  FaultOr<TrainRequest> operator()(MsePerTokenLoss&& loss) {
    auto parts = take(0);
    auto values = expand_by_mask(std::move(loss.targets), weighted_positions(parts.weights));
    if (!values) return values.error();
    return unshifted(std::move(parts), {{"target_value", floats(std::move(*values))}},
                     loss_qualifier::kMsePerToken);
  }

  // `targets` is sent as "returns" and `clip_center` as "initial_values". The two are checked
  // against the mask in that order.
  FaultOr<TrainRequest> operator()(TrustRegionMseLoss&& loss) {
    auto parts = take(0);
    auto expanded = expand_all<2>({&loss.targets, &loss.clip_center}, weighted_positions(parts.weights));
    if (!expanded) return expanded.error();
    auto& [returns, initial_values] = *expanded;
    return unshifted(std::move(parts),
                     {{"returns", floats(std::move(returns))},
                      {"initial_values", floats(std::move(initial_values))},
                      {"clip_range", one_float(loss.clip_range)}},
                     loss_qualifier::kTrustRegionMse);
  }

  // Sends "trajectory_logprobs", then "advantages", then "clip_range".
  FaultOr<TrainRequest> operator()(PpoLoss&& loss) {
    return shifted<2>(take(0), {&loss.trajectory_logprobs, &loss.advantages},
                      {"trajectory_logprobs", "advantages"}, {{"clip_range", one_float(loss.clip_range)}},
                      loss_qualifier::kPpo);
  }

  // Sends the three lists in table order, then "clip_range" and "kl_beta".
  FaultOr<TrainRequest> operator()(GrpoLoss&& loss) {
    return shifted<3>(take(0), {&loss.trajectory_logprobs, &loss.reference_logprobs, &loss.advantages},
                      {"trajectory_logprobs", "reference_logprobs", "advantages"},
                      {{"clip_range", one_float(loss.clip_range)}, {"kl_beta", one_float(loss.kl_beta)}},
                      loss_qualifier::kGrpo);
  }

  FaultOr<TrainRequest> operator()(GspoLoss&& loss) {
    auto parts = take(0);
    // Counted over every token, the first included, before the shift drops it.
    const std::uint32_t completion = completion_count(parts.weights);
    // `advantage` goes in the tail, so it is neither laid over the mask nor shifted.
    return shifted<2>(std::move(parts), {&loss.trajectory_logprobs, &loss.reference_logprobs},
                      {"trajectory_logprobs", "reference_logprobs"},
                      {{"completion_lens", loss_arg::Ints{IntArray{{completion}}}},
                       {"advantage", floats(std::move(loss.advantage))},
                       {"left_clip", one_float(loss.left_clip)},
                       {"right_clip", one_float(loss.right_clip)},
                       {"kl_beta", one_float(loss.kl_beta)}},
                      loss_qualifier::kGspo);
  }

  /// The preferred thread's and the rejected thread's parts; a pair request carries no image.
  FaultOr<std::pair<SerializedThreadParts, SerializedThreadParts>> pair() {
    // Both threads are taken before the image check, so a failing pair still consumes both
    // serialisations.
    auto pos = take(0), neg = take(1);
    if (!pos.image_patches.empty() || !neg.image_patches.empty())
      return ModelFault{ModelFault::ClientError{std::string(kPairWithImages)}};
    return std::pair{std::move(pos), std::move(neg)};
  }

  FaultOr<TrainRequest> operator()(RankingLoss&&) {
    auto parts = pair();
    if (!parts) return parts.error();
    auto& [pos, neg] = *parts;
    // The rejected thread comes first. For rejected and preferred threads of 3 and 5 tokens,
    // `cum_lens` is [0,3,8], and the target is the rejected weights followed by the preferred
    // ones.
    return pairwise_train_request(model, std::move(neg.tokens), std::move(pos.tokens), std::move(neg.weights),
                                  std::move(pos.weights), {}, loss_qualifier::kRanking);
  }

  FaultOr<TrainRequest> operator()(DpoLoss&& loss) {
    auto parts = pair();
    if (!parts) return parts.error();
    auto& [pos, neg] = *parts;
    NamedLossArgs args;
    // The arguments are sent in this order. "completion_lens" lists the rejected thread's count
    // first, matching the segment order.
    args.emplace_back("ref_good_logprobs", floats({loss.ref_logprobs_pos}));
    args.emplace_back("ref_bad_logprobs", floats({loss.ref_logprobs_neg}));
    args.emplace_back(
        "completion_lens",
        loss_arg::Ints{IntArray{{completion_count(neg.weights), completion_count(pos.weights)}}});
    args.emplace_back("beta", one_float(loss.beta));
    // The thread weights serve only the counts: the loss target is one 1.0 for the pair.
    return pairwise_train_request(model, std::move(neg.tokens), std::move(pos.tokens), {}, {1.0f},
                                  std::move(args), loss_qualifier::kDpo);
  }
};

// A pair loss serialises two threads and every other loss one; `loss_request` checks `serialised`
// against this count.
template <class Loss>
constexpr std::size_t threads_of = std::is_same_v<Loss, RankingLoss> || std::is_same_v<Loss, DpoLoss> ? 2 : 1;

}  // namespace

// The mask has one position per weight, set where `is_weighted` holds. For example, [0, 0.5, -1,
// -0.0] sets positions 1 and 2, because -0.0 compares equal to 0.0.
std::shared_ptr<const PositionMask> weighted_positions(std::span<const float> weights) {
  return std::make_shared<const PositionMask>(
      PositionMask::of(weights.size(), [&](std::size_t i) { return is_weighted(weights[i]); }));
}

// The only check is the count. For example, a mask with 3 set positions and 2 values fails with
// the mask mismatch.
FaultOr<FloatList> expand_by_mask(std::vector<float> values, std::shared_ptr<const PositionMask> mask) {
  if (values.size() != mask->count()) return mask_mismatch();
  return FloatList(std::move(values), std::move(mask));
}

// For example, [0,1,1] becomes [1,1], and [] gives the EmptyThread fault.
FaultOr<std::vector<float>> next_token_shift(std::vector<float> values) {
  if (values.empty()) return ModelFault{ModelFault::EmptyThread{}};
  drop_first(values);
  return values;
}

// For example, [0, 1, -1, NaN, 0.5] counts 2. NaN fails `w > 0`, so unlike `is_weighted` it is not
// counted.
std::uint32_t completion_count(std::span<const float> weights) {
  return static_cast<std::uint32_t>(
      std::count_if(weights.begin(), weights.end(), [](float w) { return w > 0.0f; }));
}

StringThread weight_last_turn_only(StringThread thread) {
  // Returning early here also keeps `size() - 1` from wrapping on an empty list.
  if (thread.turns.empty()) return thread;
  const std::size_t last = thread.turns.size() - 1;
  // `set_weights` compares mult bit for bit, so a turn already at -0.0 still counts as changed and
  // is copied when set to 0.0.
  set_weights(
      thread.turns, [](auto& e) -> auto& { return e.second; },
      [&](std::size_t i, const WeightedTurn& e) {
        // For three turns, turns 0 and 1 keep their flavor with mult 0.0, and turn 2 becomes
        // {LastToken, 1.0}.
        return i == last ? TurnWeight{weight_flavor::LastToken{}, 1.0f} : TurnWeight{e.second.flavor, 0.0f};
      });
  return thread;
}

TrainRequest train_request(const InferenceModelState& model, std::vector<std::uint32_t> tokens,
                           std::vector<ImagePatchEntry> image_patches, std::vector<float> loss_target,
                           NamedLossArgs args, std::string_view qualifier) {
  // `cum_lens` is [0, n]: a single segment covering every token.
  const std::uint32_t n = token_count(tokens.size());
  return TrainRequest{
      model.handle->model_tag, std::move(tokens), std::move(image_patches),           std::move(loss_target),
      std::string(qualifier),  std::nullopt,      collect_loss_args(std::move(args)), {0, n}};
}

TrainRequest pairwise_train_request(const InferenceModelState& model, std::vector<std::uint32_t> first_tokens,
                                    std::vector<std::uint32_t> second_tokens, std::vector<float> first_target,
                                    std::vector<float> second_target, NamedLossArgs args,
                                    std::string_view qualifier) {
  const std::uint32_t a = token_count(first_tokens.size());
  const std::uint32_t b = token_count(second_tokens.size());
  // The second thread's tokens and targets are appended after the first's, so segment boundaries
  // exist only in `cum_lens`.
  first_tokens.insert(first_tokens.end(), second_tokens.begin(), second_tokens.end());
  first_target.insert(first_target.end(), second_target.begin(), second_target.end());
  return TrainRequest{model.handle->model_tag,
                      std::move(first_tokens),
                      {},
                      std::move(first_target),
                      std::string(qualifier),
                      std::nullopt,
                      collect_loss_args(std::move(args)),
                      {0, a, a + b}};
}

WorkerCall<reply::Result> train_call(TrainRequest request) {
  return {Request{request::TrainRequest{std::move(request)}}};
}

std::vector<WorkerCall<reply::SerializedThread>> serialise_calls(const InferenceModelState& model,
                                                                 const TrainingLoss& loss) {
  std::vector<WorkerCall<reply::SerializedThread>> calls;
  // MSE and ranking threads go with only the last turn weighted, and DPO threads go unchanged. For
  // the remaining losses, the type of `thread` chooses between string and tokenized serialisation.
  std::visit(
      [&](const auto& l) {
        using Loss = std::remove_cvref_t<decltype(l)>;
        if constexpr (std::is_same_v<Loss, MseLoss>) {
          // `l` is a const reference, so the thread is copied into `weight_last_turn_only`, and
          // the loss itself stays unchanged.
          calls.push_back(serialize_string_thread_request(model, weight_last_turn_only(l.thread)));
        } else if constexpr (std::is_same_v<Loss, RankingLoss>) {
          calls.push_back(serialize_string_thread_request(model, weight_last_turn_only(l.pos_thread)));
          calls.push_back(serialize_string_thread_request(model, weight_last_turn_only(l.neg_thread)));
        } else if constexpr (std::is_same_v<Loss, DpoLoss>) {
          calls.push_back(serialize_string_thread_request(model, l.sample_pos));
          calls.push_back(serialize_string_thread_request(model, l.sample_neg));
        } else if constexpr (std::is_same_v<decltype(l.thread), StringThread>) {
          calls.push_back(serialize_string_thread_request(model, l.thread));
        } else {
          calls.push_back(serialize_tokenized_thread_request(model, l.thread));
        }
      },
      loss);
  return calls;
}

FaultOr<TrainRequest> loss_request(const InferenceModelState& model, TrainingLoss loss,
                                   std::vector<SerializedThread> serialised) {
  // A count other than `threads_of` panics instead of returning a fault.
  const std::size_t expected =
      std::visit([](const auto& l) { return threads_of<std::remove_cvref_t<decltype(l)>>; }, loss);
  if (serialised.size() != expected)
    velmora::panic("a loss request needs one serialisation per thread it sent");
  // The loss is moved into the overload for its type. That overload moves its lists into the
  // request.
  return std::visit([&](auto&& l) { return LossRequestBuilder{model, serialised}(std::move(l)); },
                    std::move(loss));
}

WorkerCall<reply::Result> tangents_request(const InferenceModelState& model,
                                           std::vector<std::uint32_t> tokens,
                                           std::vector<ImagePatchArg> image_patches,
                                           std::vector<float> tangents, std::vector<std::uint32_t> targets) {
  std::vector<ImagePatchEntry> patches;
  patches.reserve(image_patches.size());
  // Each patch keeps its number, and its bytes are moved into an `ImagePatch` rather than copied.
  for (auto& [number, bytes] : image_patches) patches.emplace_back(number, ImagePatch(std::move(bytes)));
  return {Request{
      request::TrainTangents{TrainTangents{model.handle->model_tag, std::move(tokens), std::nullopt,
                                           std::move(patches), std::move(tangents), std::move(targets)}}}};
}

OptimStepCall optim_step_request(const TrainingModelState& model, float lr, float wd, float max_grad_norm) {
  // `fetch_add` returns the value before the increment. For example, a counter at 4 gives step 4
  // and leaves 5, even if this step is never sent.
  const std::uint64_t step = model.step_counter->fetch_add(1);
  return OptimStepCall{{Request{request::OptimStep{OptimStep{
                           lr, wd, max_grad_norm, step, model.inference.handle->model_tag, std::nullopt}}}},
                       step};
}

// The logs request carries only the model tag.
Request step_logs_request(const InferenceModelState& model) {
  return Request{request::GetLogs{GetLogsRequest{model.handle->model_tag}}};
}

}  // namespace velmora
