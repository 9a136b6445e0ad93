// The class object of TrainingModel: its method table and the methods that answer without a worker.
#include "bridge/method.hpp"
#include "model_methods.hpp"
#include "model_objects.hpp"
#include "module_base/classes.hpp"

namespace velmora {
namespace {

using Model = const py::Shared<TrainingModelClass>&;

/// A copy of the receiver with one change to its sampling settings; the copy shares the worker-side
/// model and the optimizer-step counter.
template <class Change>
PyObject* changed(Model self, Change&& change) noexcept {
  // The copy keeps the same step counter and worker-side handle, and `change` edits only its
  // inference settings; the receiver is left unchanged.
  TrainingModelState copy = *self;
  change(copy.inference);
  return new_training_model_object(std::move(copy));
}

py::Ref get_builder_args(Model self) noexcept {
  // Reads the settings that the shared handle was built with, so every copy made by `changed`
  // reports the same builder args.
  return model_builder_to_dict(self->inference.handle->settings);
}

// The counter is held through a pointer that `changed` and `tools` copy, so every model derived
// from one receiver reads the same count.
std::uint64_t get_optim_step(Model self) noexcept { return self->step_counter->load(); }

// Setting the count here moves it for every model that shares this counter, including copies made
// earlier.
void set_optim_step(Model self, std::uint64_t step) noexcept { self->step_counter->store(step); }

/// A plain inference model over the same worker-side model; it does not take part in optimizer steps.
PyObject* inf(Model self) noexcept { return new_inference_model_object(self->inference); }

// Like the other setters below, this returns a new model and does not change the receiver.
PyObject* top_p(Model self, float top_p) noexcept {
  return changed(self, [&](InferenceModelState& m) { m.create_params.top_p = top_p; });
}

PyObject* temperature(Model self, float temperature) noexcept {
  return changed(self, [&](InferenceModelState& m) { m.create_params.temperature = temperature; });
}

PyObject* max_gen_len(Model self, std::uint32_t max_num_tokens) noexcept {
  // Sets the limit on generated tokens; `min_gen_len` sets the lower limit the same way.
  return changed(self, [&](InferenceModelState& m) { m.create_params.max_num_tokens = max_num_tokens; });
}

PyObject* min_gen_len(Model self, std::uint32_t min_num_tokens) noexcept {
  return changed(self, [&](InferenceModelState& m) { m.create_params.min_num_tokens = min_num_tokens; });
}

PyObject* tools(Model self, std::vector<py::Copied<ToolClass>> tools) noexcept {
  // `model_with_tools` builds a new inference state from the given tools; if it gives nothing, the
  // method returns null.
  auto state = model_with_tools(self->inference, tools);
  if (!state) return nullptr;
  // The tool copy is rebuilt around the same step counter, so it still takes part in the
  // receiver's optimizer steps.
  return new_training_model_object(TrainingModelState{std::move(*state), self->step_counter});
}

using TM = py::Methods<TrainingModelClass>;

// In the order the class declares its methods.
PyMethodDef training_model_methods[] = {
    TM::def<"clone_inf", clone_inf>,
    TM::def<"get_builder_args", get_builder_args>,
    TM::def<"optim_step", optim_step, "lr, wd, max_grad_norm, skip_nan_gradients">,
    TM::def<"save", save, "model_name, inference_only, draft_target=None, num_draft_steps=None">,
    TM::def<"get_optim_step", get_optim_step>,
    TM::def<"set_optim_step", set_optim_step, "step">,
    TM::def<"inf", inf>,
    TM::def<"train_language_modelling", train_language_modelling, "thread">,
    TM::def<"train_ppo", train_ppo, "thread, trajectory_logprobs, advantages, clip_range">,
    TM::def<"train_grpo", train_grpo,
            "thread, trajectory_logprobs, reference_logprobs, advantages, clip_range, kl_beta">,
    TM::def<"train_gspo", train_gspo,
            "thread, trajectory_logprobs, reference_logprobs, advantage, left_clip, right_clip, kl_beta">,
    TM::def<"train_trust_region_mse", train_trust_region_mse, "thread, targets, clip_center, clip_range">,
    TM::def<"train_mse_per_token", train_mse_per_token, "thread, targets">,
    TM::def<"train_mse", train_mse, "thread, target">,
    TM::def<"train_ranking", train_ranking, "pos_thread, neg_thread">,
    TM::def<"train_dpo", train_dpo, "sample_pos, sample_neg, ref_logprobs_pos, ref_logprobs_neg, beta">,
    TM::def<"train_tangents", train_tangents, "tokens, image_patches, tangents, targets">,
    TM::def<"top_p", top_p, "top_p">,
    TM::def<"temperature", temperature, "temperature">,
    TM::def<"max_gen_len", max_gen_len, "max_num_tokens">,
    TM::def<"min_gen_len", min_gen_len, "min_num_tokens">,
    TM::def<"tools", tools, "tools">,
    {},
};

}  // namespace

// Only a method table is given; the class has no getsets or repr of its own here.
const py::ClassSpec TrainingModelClass::spec{.methods = training_model_methods};

}  // namespace velmora
