// Class objects of the model side: Tool, Timings, InferenceModel, TrainingModel and the spawn
// futures.
#include <fmt/format.h>

#include "bridge/attributes.hpp"
#include "bridge/host_json.hpp"
#include "bridge/method.hpp"
#include "module_base/classes.hpp"
#include "codec/debug_text.hpp"
#include "model_methods.hpp"
#include "model_objects.hpp"
#include "models/model_results.hpp"
#include "thread_common.hpp"

namespace velmora {
namespace {

// ---- Tool -------------------------------------------------------------------------

ToolRecord make_tool(std::string name, std::string description, py::Ref parameters) noexcept {
  // A None parameters value is stored as an empty reference, so the repr prints None and
  // convert_tool sends the tool without a schema.
  if (parameters.get() == Py_None) parameters = {};
  return ToolRecord{std::move(name), std::move(description), std::move(parameters)};
}

PyObject* tool_repr(PyObject* self) noexcept {
  // If taking the shared record fails, the method returns null.
  auto guard = py::Shared<ToolClass>::take(self);
  if (!guard) return nullptr;
  // Only the presence of parameters is shown, never their contents.
  std::string text = "Tool(name=" + debug_quoted(guard->name) +
                     ", description=" + debug_quoted(guard->description) +
                     ", parameters=" + (guard->parameters ? "Some(\"...\")" : "None") + ")";
  return py::str(text).release();
}

PyGetSetDef tool_getsets[] = {
    py::read_only<ToolClass, &ToolRecord::name>("name"),
    py::read_only<ToolClass, &ToolRecord::description>("description"),
    py::read_only<ToolClass, &ToolRecord::parameters>("parameters"),
    {},
};

// ---- Timings ----------------------------------------------------------------------

using TimingsRead = PyObject* (*)(const TimingsRecord&);

// One reader for each optional duration field, with the unit chosen at compile time. An absent
// field reads as None; with Millis set, 0.25 s reads as 250.0.
template <std::optional<codec::Duration> TimingsRecord::* Field, bool Millis>
PyObject* optional_duration(const TimingsRecord& t) {
  if (!(t.*Field)) return Py_NewRef(Py_None);
  double seconds = seconds_of(*(t.*Field));
  return PyFloat_FromDouble(Millis ? seconds * 1000.0 : seconds);
}

template <bool Millis>
PyObject* ttft_from_creation(const TimingsRecord& t) {
  // This field is not optional, so both units always give a float.
  double seconds = seconds_of(t.ttft_from_creation);
  return PyFloat_FromDouble(Millis ? seconds * 1000.0 : seconds);
}

PyObject* acceptance_rate(const TimingsRecord& t) {
  // None when the request did not use speculative decoding; otherwise the stored rate as a float.
  return t.spec_dec_acceptance_rate ? PyFloat_FromDouble(*t.spec_dec_acceptance_rate) : Py_NewRef(Py_None);
}

template <TimingsRead Read>
PyObject* timings_getter(PyObject* self, void*) noexcept {
  auto guard = py::Shared<TimingsClass>::take(self);
  if (!guard) return nullptr;
  return Read(*guard);
}

// Each timing is exposed twice, in seconds and in milliseconds, from the same field.
PyGetSetDef timings_getsets[] = {
    {"kv_cache_allocated_sec", timings_getter<optional_duration<&TimingsRecord::kv_cache_allocated, false>>,
     nullptr, "Time taken to allocate KV cache in seconds (if available)", nullptr},
    {"ttft_from_creation_sec", timings_getter<ttft_from_creation<false>>, nullptr,
     "Time to first token from request creation in seconds", nullptr},
    {"ttft_from_cache_allocation_sec",
     timings_getter<optional_duration<&TimingsRecord::ttft_from_cache_allocation, false>>, nullptr,
     "Time to first token from cache allocation in seconds (if available)", nullptr},
    {"tbt_sec", timings_getter<optional_duration<&TimingsRecord::tbt, false>>, nullptr,
     "Average time between tokens in seconds (if available)\nReturns None for single-token "
     "responses where TBT is not well-defined",
     nullptr},
    {"kv_cache_allocated_ms", timings_getter<optional_duration<&TimingsRecord::kv_cache_allocated, true>>,
     nullptr, "Time taken to allocate KV cache in milliseconds (if available)", nullptr},
    {"ttft_from_creation_ms", timings_getter<ttft_from_creation<true>>, nullptr,
     "Time to first token from request creation in milliseconds", nullptr},
    {"ttft_from_cache_allocation_ms",
     timings_getter<optional_duration<&TimingsRecord::ttft_from_cache_allocation, true>>, nullptr,
     "Time to first token from cache allocation in milliseconds (if available)", nullptr},
    {"tbt_ms", timings_getter<optional_duration<&TimingsRecord::tbt, true>>, nullptr,
     "Average time between tokens in milliseconds (if available)\nReturns None for "
     "single-token responses where TBT is not well-defined",
     nullptr},
    {"spec_dec_acceptance_rate", timings_getter<acceptance_rate>, nullptr,
     "Speculative decoding acceptance rate (0.0 to 1.0), None if not using spec dec", nullptr},
    {},
};

std::string seconds_text(const std::optional<codec::Duration>& d) {
  // Three decimals with an s suffix, so 1.5 s prints as "1.500s"; an absent value prints None.
  return d ? fmt::format("{:.3f}s", seconds_of(*d)) : std::string("None");
}

PyObject* timings_repr(PyObject* self) noexcept {
  auto guard = py::Shared<TimingsClass>::take(self);
  if (!guard) return nullptr;
  const TimingsRecord& t = *guard;
  // Time between tokens is printed in milliseconds while the other durations are in seconds: a tbt
  // of 0.0125 s prints as "12.500ms". The acceptance rate has four decimals.
  std::string text = fmt::format(
      "Timings(ttft_from_creation={:.3f}s, tbt={}, kv_cache_allocated={}, "
      "ttft_from_cache_allocation={}, spec_dec_acceptance_rate={})",
      seconds_of(t.ttft_from_creation),
      t.tbt ? fmt::format("{:.3f}ms", seconds_of(*t.tbt) * 1000.0) : std::string("None"),
      seconds_text(t.kv_cache_allocated), seconds_text(t.ttft_from_cache_allocation),
      t.spec_dec_acceptance_rate ? fmt::format("{:.4f}", *t.spec_dec_acceptance_rate) : std::string("None"));
  return py::str(text).release();
}

// ---- InferenceModel ------------------------------------------------------------------

using Model = const py::Shared<InferenceModelClass>&;

/// A copy of the receiver's state with one change, as a new `InferenceModel`.
template <class Change>
PyObject* changed(Model self, Change&& change) noexcept {
  // The receiver is never changed; each setter builds a new InferenceModel from an edited copy of
  // its state.
  InferenceModelState copy = *self;
  change(copy);
  return new_inference_model_object(std::move(copy));
}

bool is_scalar(Model self) noexcept { return self->is_scalar; }

// Reads the settings held by the model's handle, so models copied from one another report the same
// dict.
py::Ref get_builder_args(Model self) noexcept { return model_builder_to_dict(self->handle->settings); }

PyObject* top_p(Model self, float top_p) noexcept {
  return changed(self, [&](InferenceModelState& m) { m.create_params.top_p = top_p; });
}

PyObject* temperature(Model self, float temperature) noexcept {
  return changed(self, [&](InferenceModelState& m) { m.create_params.temperature = temperature; });
}

PyObject* max_gen_len(Model self, uint32_t max_num_tokens) noexcept {
  return changed(self, [&](InferenceModelState& m) { m.create_params.max_num_tokens = max_num_tokens; });
}

PyObject* min_gen_len(Model self, uint32_t min_num_tokens) noexcept {
  return changed(self, [&](InferenceModelState& m) { m.create_params.min_num_tokens = min_num_tokens; });
}

PyObject* tools(Model self, std::vector<py::Copied<ToolClass>> tools) noexcept {
  // Conversion of the tools can fail with a Python error raised, in which case null is returned.
  auto state = model_with_tools(*self, tools);
  return state ? new_inference_model_object(std::move(*state)) : nullptr;
}

PyObject* constrained_decoding(Model self, std::string schema_json, std::string format) noexcept {
  // The schema and its format are always set together.
  return changed(self, [&](InferenceModelState& m) {
    m.create_params.constrained_decoding =
        protocol::ConstrainedDecoding{std::move(schema_json), std::move(format)};
  });
}

using IM = py::Methods<InferenceModelClass>;

// Each entry pairs a Python name with a body and its argument signature; the empty entry ends the
// table.
PyMethodDef inference_model_methods[] = {
    IM::def<"generate", generate, "thread, return_timings=False">,
    IM::def<"is_scalar", is_scalar>,
    IM::def<"dealloc", dealloc>,
    IM::def<"load", load, "path">,
    IM::def<"generate_tokens", generate_tokens, "thread">,
    IM::def<"tokenize_thread", tokenize_thread, "thread">,
    IM::def<"detokenize_thread", detokenize_thread, "thread">,
    IM::def<"serialize_thread", serialize_thread, "thread">,
    IM::def<"serialize_tokenized_thread", serialize_tokenized_thread, "thread">,
    IM::def<"logprobs", logprobs, "thread">,
    IM::def<"logprobs_per_token", logprobs_per_token, "thread">,
    IM::def<"score", score, "thread">,
    IM::def<"score_last_token", score_last_token, "thread">,
    IM::def<"raw_string_create", raw_string_create, "prompt">,
    IM::def<"raw_token_create", raw_token_create, "prompt">,
    IM::def<"thread_with_tools", thread_with_tools, "thread, tool_uris">,
    IM::def<"tokenize", tokenize, "data">,
    IM::def<"detokenize", detokenize, "data">,
    IM::def<"char_to_token_rewards", char_to_token_rewards, "text, char_rewards">,
    IM::def<"raw_logprobs", raw_logprobs, "tokens">,
    IM::def<"embed", embed, "tokens">,
    IM::def<"get_builder_args", get_builder_args>,
    IM::def<"top_p", top_p, "top_p">,
    IM::def<"temperature", temperature, "temperature">,
    IM::def<"max_gen_len", max_gen_len, "max_num_tokens">,
    IM::def<"min_gen_len", min_gen_len, "min_num_tokens">,
    IM::def<"tools", tools, "tools">,
    IM::def<"constrained_decoding", constrained_decoding, "schema_json, format">,
    {},
};


/// The tool definition a model sends: the parameters object read as a schema.
std::optional<protocol::Tool> convert_tool(const ToolRecord& tool) noexcept {
  // A tool without parameters is sent with no schema.
  protocol::Tool out{tool.name, tool.description, std::nullopt};
  if (!tool.parameters) return out;
  codec::JsonValue value;
  // A value that cannot be read as JSON leaves the conversion's Python error pending.
  if (!py::object_to_json_value(tool.parameters.get(), value)) return std::nullopt;
  auto schema = protocol::schema_from_json_value(value);
  if (!schema) {
    // The ValueError names the tool and carries the schema parser's message.
    py::raise(PyExc_ValueError, "Tool '" + tool.name +
                                    "': parameters schema is not a valid Schema (unsupported fields like "
                                    "additionalProperties, anyOf, etc.): " +
                                    schema.error());
    return std::nullopt;
  }
  out.parameters = std::move(*schema);
  return out;
}

}  // namespace

PyObject* new_inference_model_object(InferenceModelState state) noexcept {
  return py::new_instance<InferenceModelClass>(std::move(state));
}

PyObject* new_training_model_object(TrainingModelState state) noexcept {
  // The inference part is copied before the call because the state itself is moved into the first
  // argument, and argument evaluation order is unspecified.
  InferenceModelState base = state.inference;
  return py::new_instance<TrainingModelClass>(std::move(state), std::move(base));
}

std::optional<InferenceModelState> model_with_tools(
    const InferenceModelState& state, const std::vector<py::Copied<ToolClass>>& tools) noexcept {
  std::vector<protocol::Tool> converted;
  converted.reserve(tools.size());
  // All or nothing: the first tool that fails to convert returns nullopt, and the input state is
  // left unchanged.
  for (const auto& tool : tools) {
    auto definition = convert_tool(tool.record);
    if (!definition) return std::nullopt;
    converted.push_back(std::move(*definition));
  }
  InferenceModelState copy = state;
  // The converted list replaces any earlier tools instead of adding to them; an empty list gives a
  // model without tools.
  copy.tools = std::move(converted);
  return copy;
}

// Python constructs Tool(name, description, parameters) through make_tool.
const py::ClassSpec ToolClass::spec{
    .constructor = py::Methods<ToolClass>::constructor<make_tool, "name, description, parameters">,
    .repr = tool_repr,
    .getsets = tool_getsets,
};

const py::ClassSpec TimingsClass::spec{
    .doc =
        "Timing information for a request, including time to first token (TTFT)\nand time between "
        "tokens (TBT).",
    .repr = timings_repr,
    .getsets = timings_getsets,
};

// Python classes may derive from InferenceModel.
const py::ClassSpec InferenceModelClass::spec{.methods = inference_model_methods, .subclassable = true};

}  // namespace velmora
