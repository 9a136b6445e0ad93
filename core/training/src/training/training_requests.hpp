// The worker requests of the training operations: the loss requests built from the worker's serialisation
// of the threads and the caller's per-token values, the tangent request, and the optimizer step with its
// logs request. Each request owns what it carries. No Python here.
//
// A loss call runs in three steps, each after the previous answer:
//
//   auto calls = serialise_calls(model, loss);        // one or two serialise requests, sent in order
//   ...the worker's SerializedThread for each, same order...
//   FaultOr<TrainRequest> train = loss_request(model, std::move(loss), std::move(serialised));
//   ...sent with worker_request_train; its unit result is the call's outcome.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "models/model_requests.hpp"
#include "models/model_results.hpp"
#include "models/model_state.hpp"
#include "protocol/requests.hpp"
#include "protocol/responses.hpp"
#include "protocol/turns.hpp"

namespace velmora {

/// The loss each loss method asks the worker for.
namespace loss_qualifier {
inline constexpr std::string_view kLanguageModelling = "tessarin.loss/cross_entropy_loss";
inline constexpr std::string_view kPpo = "tessarin.loss/ppo_loss";
inline constexpr std::string_view kGrpo = "tessarin.loss/grpo_loss";
inline constexpr std::string_view kGspo = "tessarin.loss/gspo_loss";
inline constexpr std::string_view kTrustRegionMse = "tessarin.loss/tr_mse_loss";
inline constexpr std::string_view kMsePerToken = "tessarin.loss/mse_loss_no_mask";
inline constexpr std::string_view kMse = "tessarin.loss/mse_loss";
inline constexpr std::string_view kRanking = "tessarin.loss/ranking_loss";
inline constexpr std::string_view kDpo = "tessarin.loss/dpo_loss";
}  // namespace loss_qualifier

/// The message of a list that does not have one value per weighted token.
inline constexpr std::string_view kMaskMismatch = "Vector doesn't match mask";
/// The message of a pair of threads whose serialisation holds images, which a pair request cannot carry.
inline constexpr std::string_view kPairWithImages = "Pairwise losses do not support threads with images";

// ---- the road every loss takes --------------------------------------------------------

/// A token whose weight is not 0.0 takes one of the caller's values: NaN and negative weights do,
/// -0.0 does not.
inline bool is_weighted(float weight) { return weight != 0.0f; }

/// The weighted positions of `weights`, shared by the lists laid over them.
std::shared_ptr<const protocol::PositionMask> weighted_positions(std::span<const float> weights);

/// `values` laid over the set positions of `mask`, in order, with 0.0 everywhere else: one value per
/// position. Fails with the mask mismatch unless there is exactly one value per set position. The list
/// keeps the buffer of `values` as it is and shares the mask: it is written out as the full list
/// without ever being built.
FaultOr<protocol::FloatList> expand_by_mask(std::vector<float> values,
                                            std::shared_ptr<const protocol::PositionMask> mask);

/// The next-token shift: the list without its first value, in its own buffer. A list without values has
/// no first token to drop: the empty-thread fault.
FaultOr<std::vector<float>> next_token_shift(std::vector<float> values);

/// The number of weights strictly greater than 0.0 (NaN, zero and negative weights are not counted).
std::uint32_t completion_count(std::span<const float> weights);

/// `thread` with only its last turn weighted: every turn keeps its flavor with mult 0.0, then the last
/// one becomes {LastToken, 1.0}. A thread without turns stays as it is; the uuid is kept.
protocol::StringThread weight_last_turn_only(protocol::StringThread thread);

/// Named loss arguments in the order a loss builds them; the request keeps the last of a repeated name.
using NamedLossArgs = std::vector<std::pair<std::string, protocol::LossArg>>;

/// The loss request for one thread: its tokens unshifted, `cum_lens` [0, n], no adapter.
protocol::TrainRequest train_request(const InferenceModelState& model, std::vector<std::uint32_t> tokens,
                                     std::vector<protocol::ImagePatchEntry> image_patches,
                                     std::vector<float> loss_target, NamedLossArgs args,
                                     std::string_view qualifier);

/// The loss request for two threads: tokens and loss targets joined, first segment first, `cum_lens`
/// [0, a, a + b] from the two token counts, no image patches, no adapter.
protocol::TrainRequest pairwise_train_request(const InferenceModelState& model,
                                              std::vector<std::uint32_t> first_tokens,
                                              std::vector<std::uint32_t> second_tokens,
                                              std::vector<float> first_target,
                                              std::vector<float> second_target, NamedLossArgs args,
                                              std::string_view qualifier);

/// The loss request as the call that sends it; the worker answers with a unit result.
WorkerCall<protocol::reply::Result> train_call(protocol::TrainRequest request);

// ---- the losses -------------------------------------------------------------------------

/// The arguments of each loss method as the call copied them (threads without their metadata).
struct LanguageModellingLoss {
  protocol::StringThread thread;
};
struct MseLoss {
  protocol::StringThread thread;
  float target = 0;
};
struct MsePerTokenLoss {
  protocol::TokenizedThread thread;
  std::vector<float> targets;
};
struct TrustRegionMseLoss {
  protocol::TokenizedThread thread;
  std::vector<float> targets;
  std::vector<float> clip_center;
  float clip_range = 0;
};
struct PpoLoss {
  protocol::TokenizedThread thread;
  std::vector<float> trajectory_logprobs;
  std::vector<float> advantages;
  float clip_range = 0;
};
struct GrpoLoss {
  protocol::TokenizedThread thread;
  std::vector<float> trajectory_logprobs;
  std::vector<float> reference_logprobs;
  std::vector<float> advantages;
  float clip_range = 0;
  float kl_beta = 0;
};
struct GspoLoss {
  protocol::TokenizedThread thread;
  std::vector<float> trajectory_logprobs;
  std::vector<float> reference_logprobs;
  /// Sent as given: any length, neither laid over the weights nor shifted.
  std::vector<float> advantage;
  float left_clip = 0;
  float right_clip = 0;
  float kl_beta = 0;
};
struct RankingLoss {
  protocol::StringThread pos_thread;
  protocol::StringThread neg_thread;
};
struct DpoLoss {
  protocol::StringThread sample_pos;
  protocol::StringThread sample_neg;
  float ref_logprobs_pos = 0;
  float ref_logprobs_neg = 0;
  float beta = 0;
};

using TrainingLoss = std::variant<LanguageModellingLoss, MseLoss, MsePerTokenLoss, TrustRegionMseLoss,
                                  PpoLoss, GrpoLoss, GspoLoss, RankingLoss, DpoLoss>;

/// The serialise requests of a loss call, in the order they are sent: the thread, or for a pair the
/// preferred thread and then the rejected one. `train_mse` and `train_ranking` send their threads with
/// only the last turn weighted; the others send them unchanged.
std::vector<WorkerCall<protocol::reply::SerializedThread>> serialise_calls(const InferenceModelState& model,
                                                                           const TrainingLoss& loss);

/// The loss request from the worker's serialisations, in the order of `serialise_calls`; or the fault
/// that ends the call before anything more is sent (a list that does not fit the weighted positions, an
/// empty serialisation where the next-token shift needs a token, a pair with images).
FaultOr<protocol::TrainRequest> loss_request(const InferenceModelState& model, TrainingLoss loss,
                                             std::vector<protocol::SerializedThread> serialised);

// ---- tangents ---------------------------------------------------------------------------

/// An image patch as `train_tangents` takes it: its number and its bytes.
using ImagePatchArg = std::pair<std::uint32_t, std::vector<std::uint8_t>>;

/// `TrainTangents` with the lists as given (no length is compared), each patch's bytes moved into
/// shared storage once.
WorkerCall<protocol::reply::Result> tangents_request(const InferenceModelState& model,
                                                     std::vector<std::uint32_t> tokens,
                                                     std::vector<ImagePatchArg> image_patches,
                                                     std::vector<float> tangents,
                                                     std::vector<std::uint32_t> targets);

// ---- optimizer steps --------------------------------------------------------------------

/// One optimizer step: its request and the number it was given.
struct OptimStepCall {
  WorkerCall<protocol::reply::Result> call;
  std::uint64_t step = 0;
};

/// Takes the next step number from the counter that the model's copies share (the value before the
/// increment; never given back, whatever happens to the step) and builds its request.
OptimStepCall optim_step_request(const TrainingModelState& model, float lr, float wd, float max_grad_norm);

/// The logs request sent after a step; its answer is read without an expected kind
/// (`read_step_logs_reply`).
protocol::Request step_logs_request(const InferenceModelState& model);

}  // namespace velmora
