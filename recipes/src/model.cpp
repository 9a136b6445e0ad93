// Class objects of the model side: Tool, Timings, InferenceModel, TrainingModel,
// ModelBuilder and the spawn futures.
#include <fmt/format.h>

#include "bridge/attributes.hpp"
#include "bridge/method.hpp"
#include "classes.hpp"
#include "debug_text.hpp"

namespace velmora {
namespace {

// ---- Tool -------------------------------------------------------------------------

ToolRecord make_tool(std::string name, std::string description, py::Ref parameters) noexcept {
  // A Python None for `parameters` is stored as an empty reference, so later truthiness checks
  // such as the one in `tool_repr` treat None and an absent value the same.
  if (parameters.get() == Py_None) parameters = {};
  return ToolRecord{std::move(name), std::move(description), std::move(parameters)};
}

PyObject* tool_repr(PyObject* self) noexcept {
  // An empty guard means the instance could not be taken; returning nullptr passes on the error
  // the guard left set.
  auto guard = py::Shared<ToolClass>::take(self);
  if (!guard) return nullptr;
  // The parameters object is never rendered; the repr only shows whether one is present.
  std::string text = "Tool(name=" + debug_quoted(guard->name) +
                     ", description=" + debug_quoted(guard->description) +
                     ", parameters=" + (guard->parameters ? "Some(\"...\")" : "None") + ")";
  return py::str(text).release();
}

// The entries are read-only attributes mapped straight onto record fields; the empty entry ends
// the table, as CPython requires.
PyGetSetDef tool_getsets[] = {
    py::read_only<ToolClass, &ToolRecord::name>("name"),
    py::read_only<ToolClass, &ToolRecord::description>("description"),
    py::read_only<ToolClass, &ToolRecord::parameters>("parameters"),
    {},
};

// ---- Timings ----------------------------------------------------------------------

using TimingsRead = PyObject* (*)(const TimingsRecord&);

// One getter body per field and unit. An absent duration gives None; a present one is converted to
// seconds and, when `Millis` is set, scaled, so 0.25 s reads as 0.25 or 250.0.
template <std::optional<codec::Duration> TimingsRecord::* Field, bool Millis>
PyObject* optional_duration(const TimingsRecord& t) {
  if (!(t.*Field)) return Py_NewRef(Py_None);
  double seconds = seconds_of(*(t.*Field));
  return PyFloat_FromDouble(Millis ? seconds * 1000.0 : seconds);
}

// Unlike the optional fields, `ttft_from_creation` is always present, so this getter always
// returns a float.
template <bool Millis>
PyObject* ttft_from_creation(const TimingsRecord& t) {
  double seconds = seconds_of(t.ttft_from_creation);
  return PyFloat_FromDouble(Millis ? seconds * 1000.0 : seconds);
}

// The rate is returned as stored, with no scaling; absent gives None.
PyObject* acceptance_rate(const TimingsRecord& t) {
  return t.spec_dec_acceptance_rate ? PyFloat_FromDouble(*t.spec_dec_acceptance_rate) : Py_NewRef(Py_None);
}

// Adapts a plain record reader to the getset signature by taking the shared guard first, so the
// readers themselves need no error handling.
template <TimingsRead Read>
PyObject* timings_getter(PyObject* self, void*) noexcept {
  auto guard = py::Shared<TimingsClass>::take(self);
  if (!guard) return nullptr;
  return Read(*guard);
}

// Each duration is exposed twice from the same field, once in seconds and once in milliseconds, by
// instantiating the same templates with `Millis` false and true.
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

// Three decimals in seconds, for example 1.23456 s becomes "1.235s"; an absent value renders as
// None.
std::string seconds_text(const std::optional<codec::Duration>& d) {
  return d ? fmt::format("{:.3f}s", seconds_of(*d)) : std::string("None");
}

PyObject* timings_repr(PyObject* self) noexcept {
  auto guard = py::Shared<TimingsClass>::take(self);
  if (!guard) return nullptr;
  const TimingsRecord& t = *guard;
  // Within the repr, tbt is shown in milliseconds while the other durations are in seconds, and
  // the acceptance rate gets four decimals.
  std::string text = fmt::format(
      "Timings(ttft_from_creation={:.3f}s, tbt={}, kv_cache_allocated={}, "
      "ttft_from_cache_allocation={}, spec_dec_acceptance_rate={})",
      seconds_of(t.ttft_from_creation),
      t.tbt ? fmt::format("{:.3f}ms", seconds_of(*t.tbt) * 1000.0) : std::string("None"),
      seconds_text(t.kv_cache_allocated), seconds_text(t.ttft_from_cache_allocation),
      t.spec_dec_acceptance_rate ? fmt::format("{:.4f}", *t.spec_dec_acceptance_rate) : std::string("None"));
  return py::str(text).release();
}

}  // namespace

// The constructor binds `make_tool` to the parameter names given in the string.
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

// Only InferenceModel allows Python subclasses; the remaining classes here use a default spec with
// no methods or attributes of their own.
const py::ClassSpec InferenceModelClass::spec{.subclassable = true};
const py::ClassSpec TrainingModelClass::spec{};
const py::ClassSpec ModelBuilderClass::spec{};
const py::ClassSpec SpawnTrainingFutureClass::spec{};
const py::ClassSpec SpawnInferenceFutureClass::spec{};

}  // namespace velmora
