// New builder and model objects, and the conversions their methods share (builder settings as a dict,
// tools given to a model).
#pragma once

#include <optional>
#include <vector>

#include "bridge/binding.hpp"
#include "module_base/classes.hpp"

namespace velmora {

/// A new `ModelBuilder` owning `builder`.
PyObject* new_model_builder_object(ModelBuilderRecord builder) noexcept;

/// The dict of `to_python_dict` and `get_builder_args`: "tp", "path", "adapter_mode", "inf_info" (with
/// "kv_cache_len" and "create_params"), "override_with_scalar_head", "api_key".
py::Ref model_builder_to_dict(const ModelBuilderRecord& builder) noexcept;

/// A new object of exactly the class `InferenceModel` (never a subclass).
PyObject* new_inference_model_object(InferenceModelState state) noexcept;

/// A new `TrainingModel`: its `InferenceModel` part a copy of the state's inference state, its own part
/// the state (sharing its step counter).
PyObject* new_training_model_object(TrainingModelState state) noexcept;

/// A copy of `state` whose tools are `tools` converted in order (present, even when empty); nothing with
/// the Python exception of the first tool that does not convert.
std::optional<InferenceModelState> model_with_tools(const InferenceModelState& state,
                                                    const std::vector<py::Copied<ToolClass>>& tools) noexcept;

}  // namespace velmora
