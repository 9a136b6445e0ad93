// Class objects of the model side: Tool, Timings, InferenceModel, TrainingModel,
// ModelBuilder and the spawn futures.
#include <fmt/format.h>

#include "bridge/attributes.hpp"
#include "bridge/binding.hpp"
#include "bridge/text.hpp"
#include "classes.hpp"

namespace velmora {
namespace {

using py::ClassSpec;

// ---- Tool -------------------------------------------------------------------------

PyObject* tool_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  static constexpr const char* params[] = {"name", "description", "parameters"};
  static const py::CallDescription desc{"Tool", "__new__", params, 3};
  PyObject* slots[3];
  if (!py::bind_tuple(desc, args, kwargs, slots, nullptr)) return nullptr;
  ToolRecord record;
  py::Ref parameters;
  if (!py::convert_arguments(desc, slots, record.name, record.description, parameters)) return nullptr;
  if (parameters.get() != Py_None) record.parameters = std::move(parameters);
  return py::new_instance_of_type(type, std::move(record));
}

PyObject* tool_repr(PyObject* self) noexcept {
  auto guard = py::Borrowed<ToolClass>::take(self, py::Use::shared);
  if (!guard) return nullptr;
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

template <std::optional<codec::Duration> TimingsRecord::* Field, bool Millis>
PyObject* optional_duration(const TimingsRecord& t) {
  if (!(t.*Field)) return Py_NewRef(Py_None);
  double seconds = seconds_of(*(t.*Field));
  return PyFloat_FromDouble(Millis ? seconds * 1000.0 : seconds);
}

template <bool Millis>
PyObject* ttft_from_creation(const TimingsRecord& t) {
  double seconds = seconds_of(t.ttft_from_creation);
  return PyFloat_FromDouble(Millis ? seconds * 1000.0 : seconds);
}

PyObject* acceptance_rate(const TimingsRecord& t) {
  return t.spec_dec_acceptance_rate ? PyFloat_FromDouble(*t.spec_dec_acceptance_rate) : Py_NewRef(Py_None);
}

template <TimingsRead Read>
PyObject* timings_getter(PyObject* self, void*) noexcept {
  auto guard = py::Borrowed<TimingsClass>::take(self, py::Use::shared);
  if (!guard) return nullptr;
  return Read(*guard);
}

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
  return d ? fmt::format("{:.3f}s", seconds_of(*d)) : std::string("None");
}

PyObject* timings_repr(PyObject* self) noexcept {
  auto guard = py::Borrowed<TimingsClass>::take(self, py::Use::shared);
  if (!guard) return nullptr;
  const TimingsRecord& t = *guard;
  std::string text = fmt::format(
      "Timings(ttft_from_creation={:.3f}s, tbt={}, kv_cache_allocated={}, "
      "ttft_from_cache_allocation={}, spec_dec_acceptance_rate={})",
      seconds_of(t.ttft_from_creation),
      t.tbt ? fmt::format("{:.3f}ms", seconds_of(*t.tbt) * 1000.0) : std::string("None"),
      seconds_text(t.kv_cache_allocated), seconds_text(t.ttft_from_cache_allocation),
      t.spec_dec_acceptance_rate ? fmt::format("{:.4f}", *t.spec_dec_acceptance_rate) : std::string("None"));
  return py::str(text).release();
}

// ---- TrainingModel ----------------------------------------------------------------

/// Releases the training record, then the `InferenceModel` part, then the object.
void training_model_dealloc(PyObject* self) noexcept {
  training_record(self).~TrainingModelRecord();
  py::dealloc<InferenceModelRecord>(self);
}

PyTypeObject* inference_model_type() noexcept { return py::try_type_of<InferenceModelClass>(); }

}  // namespace

const ClassSpec& ToolClass::spec() {
  static const ClassSpec s{"Tool",
                           "Tool(name, description, parameters)\n--\n\n",
                           sizeof(py::Instance<ToolRecord>),
                           true,
                           false,
                           nullptr,
                           tool_new,
                           tool_repr,
                           nullptr,
                           tool_getsets,
                           py::dealloc<ToolRecord>};
  return s;
}

const ClassSpec& TimingsClass::spec() {
  static const ClassSpec s{"Timings",
                           "Timing information for a request, including time to first token (TTFT)\nand time "
                           "between tokens (TBT).",
                           sizeof(py::Instance<TimingsRecord>),
                           false,
                           false,
                           nullptr,
                           nullptr,
                           timings_repr,
                           nullptr,
                           timings_getsets,
                           py::dealloc<TimingsRecord>};
  return s;
}

const ClassSpec& InferenceModelClass::spec() {
  static const ClassSpec s{"InferenceModel",
                           nullptr,
                           sizeof(py::Instance<InferenceModelRecord>),
                           false,
                           true,
                           nullptr,
                           nullptr,
                           nullptr,
                           nullptr,
                           nullptr,
                           py::dealloc<InferenceModelRecord>};
  return s;
}

const ClassSpec& TrainingModelClass::spec() {
  static const ClassSpec s{"TrainingModel",
                           nullptr,
                           sizeof(TrainingModelInstance),
                           false,
                           false,
                           inference_model_type,
                           nullptr,
                           nullptr,
                           nullptr,
                           nullptr,
                           training_model_dealloc};
  return s;
}

const ClassSpec& ModelBuilderClass::spec() {
  static const ClassSpec s{"ModelBuilder",
                           nullptr,
                           sizeof(py::Instance<ModelBuilderRecord>),
                           false,
                           false,
                           nullptr,
                           nullptr,
                           nullptr,
                           nullptr,
                           nullptr,
                           py::dealloc<ModelBuilderRecord>};
  return s;
}

const ClassSpec& SpawnTrainingFutureClass::spec() {
  static const ClassSpec s{"SpawnTrainingFuture",
                           nullptr,
                           sizeof(py::Instance<SpawnFutureRecord>),
                           false,
                           false,
                           nullptr,
                           nullptr,
                           nullptr,
                           nullptr,
                           nullptr,
                           py::dealloc<SpawnFutureRecord>};
  return s;
}

const ClassSpec& SpawnInferenceFutureClass::spec() {
  static const ClassSpec s{"SpawnInferenceFuture",
                           nullptr,
                           sizeof(py::Instance<SpawnFutureRecord>),
                           false,
                           false,
                           nullptr,
                           nullptr,
                           nullptr,
                           nullptr,
                           nullptr,
                           py::dealloc<SpawnFutureRecord>};
  return s;
}

}  // namespace velmora
