// The class object of TrainingModel: its method table and the methods that answer without a worker.
#include "bridge/method.hpp"
#include "classes.hpp"
#include "model_methods.hpp"
#include "model_objects.hpp"

namespace velmora {
namespace {

using Model = const py::Shared<TrainingModelClass>&;

/// A copy of the receiver with one change to its sampling settings; the copy shares the worker-side
/// model and the optimizer-step counter.
template <class Change>
PyObject* changed(Model self, Change&& change) noexcept {
  TrainingModelState copy = *self;
  change(copy.inference);
  return new_training_model_object(std::move(copy));
}

py::Ref get_builder_args(Model self) noexcept {
  return model_builder_to_dict(self->inference.handle->settings);
}

std::uint64_t get_optim_step(Model self) noexcept { return self->step_counter->load(); }

void set_optim_step(Model self, std::uint64_t step) noexcept { self->step_counter->store(step); }

/// A plain inference model over the same worker-side model; it does not take part in optimizer steps.
PyObject* inf(Model self) noexcept { return new_inference_model_object(self->inference); }

PyObject* top_p(Model self, float top_p) noexcept {
  return changed(self, [&](InferenceModelState& m) { m.create_params.top_p = top_p; });
}

PyObject* temperature(Model self, float temperature) noexcept {
  return changed(self, [&](InferenceModelState& m) { m.create_params.temperature = temperature; });
}

PyObject* max_gen_len(Model self, std::uint32_t max_num_tokens) noexcept {
  return changed(self, [&](InferenceModelState& m) { m.create_params.max_num_tokens = max_num_tokens; });
}

PyObject* min_gen_len(Model self, std::uint32_t min_num_tokens) noexcept {
  return changed(self, [&](InferenceModelState& m) { m.create_params.min_num_tokens = min_num_tokens; });
}

PyObject* tools(Model self, std::vector<py::Copied<ToolClass>> tools) noexcept {
  auto state = model_with_tools(self->inference, tools);
  if (!state) return nullptr;
  return new_training_model_object(TrainingModelState{std::move(*state), self->step_counter});
}

using TM = py::Methods<TrainingModelClass>;

// In the order the class declares its methods. The coroutine methods take their slots between these
// once their operations are in: optim_step before save; the ten loss and tangent methods,
// train_language_modelling to train_tangents, before top_p.
PyMethodDef training_model_methods[] = {
    TM::def<"clone_inf", clone_inf>,
    TM::def<"get_builder_args", get_builder_args>,
    TM::def<"save", save, "model_name, inference_only, draft_target=None, num_draft_steps=None">,
    TM::def<"get_optim_step", get_optim_step>,
    TM::def<"set_optim_step", set_optim_step, "step">,
    TM::def<"inf", inf>,
    TM::def<"top_p", top_p, "top_p">,
    TM::def<"temperature", temperature, "temperature">,
    TM::def<"max_gen_len", max_gen_len, "max_num_tokens">,
    TM::def<"min_gen_len", min_gen_len, "min_num_tokens">,
    TM::def<"tools", tools, "tools">,
    {},
};

}  // namespace

const py::ClassSpec TrainingModelClass::spec{.methods = training_model_methods};

}  // namespace velmora
