// The training operations against the worker: the loss methods (serialise, then one loss request),
// tangents, and the optimizer step with its logs.
#include "model_calls.hpp"
#include "model_methods.hpp"
#include "training/training_requests.hpp"
#include "training/training_results.hpp"

namespace velmora {
namespace {

using Training = TrainingReceiver;

// `()` is what every unit-result training call resolves to in Python.
py::Ref empty_tuple() noexcept { return py::Ref::steal(PyTuple_New(0)); }

/// The end of a call whose request the worker answers with a unit result: `()`, or its failure raised.
py::Ref unit_outcome(Ask<protocol::reply::Result>::Outcome reply) noexcept {
  // A reply that never came back, or came back unreadable, is raised as a request error.
  if (!reply) return raise_request_error(std::move(reply.error()));
  // A delivered reply can still carry a worker-side failure, which is converted and raised the
  // same way; only a clean result gives `()`.
  if (auto error = protocol::worker_result_to_request_result(std::move(*reply)))
    return raise_request_error(std::move(*error));
  return empty_tuple();
}

/// Every loss: the worker serialises the thread (or the two threads of a pair, one after the other),
/// then one loss request built from the serialisations goes; nothing more is sent after a failure.
py::Async train(Training self, TrainingLoss loss) noexcept {
  const InferenceModelState& model = self->inference;
  std::vector<protocol::SerializedThread> serialised;
  // One serialise call per thread: a single-thread loss gives one call, and a pair loss such as
  // ranking or DPO gives two, positive first.
  auto calls = serialise_calls(model, loss);
  for (auto& call : calls) {
    // Each call is awaited before the next is sent, so the serialisations come back in the same
    // order as the threads; the first failure returns at once and the loss request is never sent.
    auto thread = co_await ask(model, std::move(call));
    if (!thread) co_return raise_request_error(std::move(thread.error()));
    serialised.push_back(std::move(*thread));
  }
  // The moved-from calls would otherwise live in the coroutine frame across the next suspension,
  // so they are dropped here.
  calls.clear();
  // Building the request from the loss and its serialisations can fail locally; that failure is
  // raised as a fault, not a request error, and nothing reaches the worker.
  auto request = loss_request(model, std::move(loss), std::move(serialised));
  if (!request) co_return raise_fault(std::move(request.error()));
  auto reply = co_await ask(model, train_call(std::move(*request)));
  co_return unit_outcome(std::move(reply));
}

}  // namespace

py::Async optim_step(Training self, float lr, float wd, float max_grad_norm,
                     bool skip_nan_gradients) noexcept {
  // The state is read through the receiver; the step number is taken in `optim_step_request` on
  // the first run, before any suspension.
  const TrainingModelState& model = *self;
  // The number is taken here, when the coroutine first runs, and the step goes in the same run.
  OptimStepCall step = optim_step_request(model, lr, wd, max_grad_norm);
  auto stepped = co_await ask(model.inference, std::move(step.call));
  // `judge_optim_step` decides whether the worker's answer counts as success, given
  // `skip_nan_gradients`; a failed verdict ends the call before any logs are asked for.
  auto verdict = judge_optim_step(std::move(stepped), skip_nan_gradients);
  if (!verdict) co_return raise_request_error(std::move(verdict.error()));
  // The logs are fetched only after a successful step, with `ask_any`, and their reply is read by
  // `read_step_logs_reply`.
  auto answer = co_await ask_any(model.inference, step_logs_request(model.inference));
  auto logs = read_step_logs_reply(std::move(answer));
  if (!logs) co_return raise_request_error(std::move(logs.error()));
  // The call resolves to a dict of names to floats built from the logs.
  co_return py::build_float_map_dict(*logs);
}

py::Async train_language_modelling(Training self, StringThreadArg thread) noexcept {
  // Each loss method only moves the thread out of its argument into a loss value; `train` handles
  // serialising and sending.
  return train(std::move(self), LanguageModellingLoss{std::move(thread.record.inner)});
}

py::Async train_ppo(Training self, TokenizedThreadArg thread, std::vector<float> trajectory_logprobs,
                    std::vector<float> advantages, float clip_range) noexcept {
  return train(std::move(self), PpoLoss{std::move(thread.record.inner), std::move(trajectory_logprobs),
                                        std::move(advantages), clip_range});
}

py::Async train_grpo(Training self, TokenizedThreadArg thread, std::vector<float> trajectory_logprobs,
                     std::vector<float> reference_logprobs, std::vector<float> advantages, float clip_range,
                     float kl_beta) noexcept {
  return train(std::move(self),
               GrpoLoss{std::move(thread.record.inner), std::move(trajectory_logprobs),
                        std::move(reference_logprobs), std::move(advantages), clip_range, kl_beta});
}

py::Async train_gspo(Training self, TokenizedThreadArg thread, std::vector<float> trajectory_logprobs,
                     std::vector<float> reference_logprobs, std::vector<float> advantage, float left_clip,
                     float right_clip, float kl_beta) noexcept {
  return train(std::move(self),
               GspoLoss{std::move(thread.record.inner), std::move(trajectory_logprobs),
                        std::move(reference_logprobs), std::move(advantage), left_clip, right_clip, kl_beta});
}

py::Async train_trust_region_mse(Training self, TokenizedThreadArg thread, std::vector<float> targets,
                                 std::vector<float> clip_center, float clip_range) noexcept {
  return train(std::move(self), TrustRegionMseLoss{std::move(thread.record.inner), std::move(targets),
                                                   std::move(clip_center), clip_range});
}

py::Async train_mse_per_token(Training self, TokenizedThreadArg thread, std::vector<float> targets) noexcept {
  return train(std::move(self), MsePerTokenLoss{std::move(thread.record.inner), std::move(targets)});
}

py::Async train_mse(Training self, StringThreadArg thread, float target) noexcept {
  return train(std::move(self), MseLoss{std::move(thread.record.inner), target});
}

py::Async train_ranking(Training self, StringThreadArg pos_thread, StringThreadArg neg_thread) noexcept {
  // The positive thread is placed first, so it is serialised and sent before the negative one.
  return train(std::move(self),
               RankingLoss{std::move(pos_thread.record.inner), std::move(neg_thread.record.inner)});
}

py::Async train_dpo(Training self, StringThreadArg sample_pos, StringThreadArg sample_neg,
                    float ref_logprobs_pos, float ref_logprobs_neg, float beta) noexcept {
  // Both samples are serialised before the DPO request carries the reference logprobs and beta.
  return train(std::move(self),
               DpoLoss{std::move(sample_pos.record.inner), std::move(sample_neg.record.inner),
                       ref_logprobs_pos, ref_logprobs_neg, beta});
}

py::Async train_tangents(Training self, std::vector<std::uint32_t> tokens,
                         std::vector<ImagePatchArg> image_patches, std::vector<float> tangents,
                         std::vector<std::uint32_t> targets) noexcept {
  // Tangents skip serialising: the tokens and patches go to the worker in a single request.
  const InferenceModelState& model = self->inference;
  auto reply = co_await ask(model, tangents_request(model, std::move(tokens), std::move(image_patches),
                                                    std::move(tangents), std::move(targets)));
  co_return unit_outcome(std::move(reply));
}

}  // namespace velmora
