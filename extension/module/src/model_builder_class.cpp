// `ModelBuilder`: the copying setters and the settings dict.
#include <string>
#include <utility>
#include <vector>

#include "bridge/host_json.hpp"
#include "bridge/method.hpp"
#include "model_methods.hpp"
#include "model_objects.hpp"
#include "module_base/module_error.hpp"

namespace velmora {

PyObject* new_model_builder_object(ModelBuilderRecord builder) noexcept {
  return py::new_instance<ModelBuilderClass>(std::move(builder));
}

// A nested dict of the builder settings: the generate parameters sit under inf_info.create_params
// next to kv_cache_len.
py::Ref model_builder_to_dict(const ModelBuilderRecord& b) noexcept {
  const protocol::GenerateParameters& p = b.inf_info.create_params;
  py::Ref create_params = py::build_fixed_dict({
      {"stop_sequences", py::build(p.stop_sequences)},
      {"max_num_tokens", py::build(p.max_num_tokens)},
      {"min_num_tokens", py::build(p.min_num_tokens)},
      {"temperature", py::build(p.temperature)},
      {"top_p", py::build(p.top_p)},
      {"serialized_python", py::build(p.serialized_python)},
      {"max_ttft_ms", py::build(p.max_ttft_ms)},
  });
  py::Ref inf_info = py::build_fixed_dict(
      {{"kv_cache_len", py::build(b.inf_info.kv_cache_len)}, {"create_params", std::move(create_params)}});
  return py::build_fixed_dict({
      {"tp", py::build(b.tp)},
      {"path", py::build(b.path)},
      {"adapter_mode", py::build(b.adapter_mode)},
      {"inf_info", std::move(inf_info)},
      {"override_with_scalar_head", py::build(b.override_with_scalar_head)},
      {"api_key", py::build(b.api_key)},
  });
}

namespace {

using Builder = const py::Shared<ModelBuilderClass>&;

/// A copy of the receiver's record with one change, as a new builder.
template <class Change>
PyObject* changed(Builder self, Change&& change) noexcept {
  // The receiver is never changed; each setter returns a new builder made from an edited copy of
  // its record.
  ModelBuilderRecord copy = *self;
  change(copy);
  return new_model_builder_object(std::move(copy));
}

PyObject* tp(Builder self, uint32_t tp) noexcept {
  return changed(self, [&](ModelBuilderRecord& b) { b.tp = tp; });
}

PyObject* max_seqlen(Builder self, uint32_t max_seqlen) noexcept {
  return changed(self, [&](ModelBuilderRecord& b) { b.max_seqlen = max_seqlen; });
}

PyObject* tools(Builder self, std::vector<std::string> tools) noexcept {
  // The given URIs replace the earlier list.
  return changed(self, [&](ModelBuilderRecord& b) { b.inf_info.create_params.tool_uris = std::move(tools); });
}

PyObject* api_key(Builder self, std::string api_key) noexcept {
  return changed(self, [&](ModelBuilderRecord& b) { b.api_key = std::move(api_key); });
}

PyObject* into_scoring_model(Builder self) noexcept {
  // Sets the scalar-head flag; no method here clears it again.
  return changed(self, [](ModelBuilderRecord& b) { b.override_with_scalar_head = true; });
}

PyObject* with_adapter(Builder self, bool use_adapter) noexcept {
  return changed(self, [&](ModelBuilderRecord& b) { b.adapter_mode = use_adapter; });
}

PyObject* with_draft(Builder self, std::string draft_model_path, uint32_t num_draft_steps) noexcept {
  // The step count is checked before any copy is made, and a refused count raises ValueError with
  // the refusal text.
  if (auto refusal = draft_steps_refusal(num_draft_steps)) return py::raise(PyExc_ValueError, *refusal);
  return changed(self, [&](ModelBuilderRecord& b) {
    b.draft_model_path = std::move(draft_model_path);
    b.num_draft_steps = num_draft_steps;
  });
}

Expected<py::Ref> extra_params(Builder self, py::Kwargs extra_params) noexcept {
  ModelBuilderRecord copy = *self;
  // The kwargs dict is empty when the call passes no keyword arguments, and then the result is a
  // plain copy.
  if (extra_params.dict) {
    codec::JsonValue value;
    // A value that cannot be converted to JSON turns the pending Python error into the method's
    // error.
    if (!py::object_to_json_value(extra_params.dict.get(), value)) return ModuleError::from_python();
    set_extra_params(copy, std::move(*value.as_object()));
  }
  return py::Ref::steal(new_model_builder_object(std::move(copy)));
}

py::Ref to_python_dict(Builder self) noexcept { return model_builder_to_dict(*self); }

using M = py::Methods<ModelBuilderClass>;

// Each entry pairs a Python name with a body and its argument signature; with_adapter defaults to
// True. The empty entry ends the table.
PyMethodDef model_builder_methods[] = {
    M::def<"spawn_train_with_progress", spawn_train_with_progress, "name, max_batch_size">,
    M::def<"spawn_inference_with_progress", spawn_inference_with_progress, "name">,
    M::def<"tp", tp, "tp">,
    M::def<"max_seqlen", max_seqlen, "max_seqlen">,
    M::def<"tools", tools, "tools">,
    M::def<"api_key", api_key, "api_key">,
    M::def<"into_scoring_model", into_scoring_model>,
    M::def<"with_adapter", with_adapter, "use_adapter=True",
           "Configure adapter/LoRA mode for model spawning.\n"
           "\n"
           "# Arguments\n"
           "* `use_adapter` - Optional boolean to control adapter mode:\n"
           "  - `true` (default): Enable adapter mode. For FW models, creates a new adapter.\n"
           "    For LoRA models, uses the existing adapter (no-op).\n"
           "  - `false`: Disable adapter mode. For FW models, trains the full weights directly.\n"
           "    For LoRA models, this is an error (cannot fall back to FW from a LoRA).\n"
           "\n"
           "If `with_adapter()` is not called at all:\n"
           "- FW models default to training full weights (equivalent to `with_adapter(false)`)\n"
           "- LoRA models default to using the adapter (equivalent to `with_adapter(true)`)">,
    M::def<"with_draft", with_draft, "draft_model_path, num_draft_steps">,
    M::def<"extra_params", extra_params, "**extra_params">,
    M::def<"to_python_dict", to_python_dict>,
    {},
};

}  // namespace

const py::ClassSpec ModelBuilderClass::spec{.methods = model_builder_methods};

}  // namespace velmora
