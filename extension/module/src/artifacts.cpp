// The evaluation records (`Grade`, `EvalSampleInteraction`, `EvalSample`,
// `EvaluationArtifactBase`) and their export as the platform's JSON texts.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/attributes.hpp"
#include "bridge/host_json.hpp"
#include "bridge/method.hpp"
#include "codec/api.hpp"
#include "evaluation/eval_export.hpp"
#include "module_base/classes.hpp"
#include "module_base/module_error.hpp"
#include "thread_common.hpp"
#include "utils.hpp"

namespace velmora {
namespace {

/// The shortest decimal that reads back as the same 32-bit float, written out in full: no
/// exponent, no fractional part when integral (1, 0.5, 0.1, 100000000000000000000); "NaN",
/// "inf", "-inf".
std::string plain_float_text(float value) {
  // NaN and the infinities take fixed texts before any digit handling.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[32];
  // Scientific form of the shortest digits that read back as the same float. For example, 0.1f
  // gives "1e-01" and 1234.5f gives "1.2345e+03".
  const char* end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  std::string_view text(buffer, static_cast<size_t>(end - buffer));  // [-]d[.ddd]e±dd
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  // The mantissa digits with the point removed: "1.2345" becomes "12345".
  const size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  // The exponent's digits start after the sign character that follows 'e'. They are parsed
  // unsigned, then negated when that sign is '-'.
  std::from_chars(text.data() + e + 2, text.data() + text.size(), exponent);
  if (text[e + 1] == '-') exponent = -exponent;
  // The number of digits left of the decimal point. For 0.1f, digits "1" and exponent -1 give 0,
  // so the result is "0." + "1" = "0.1". For 0.001f, exponent -3 gives -2 leading zeros after
  // "0.", so the result is "0.001".
  const int before_point = exponent + 1;
  if (before_point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-before_point), '0');
    out += digits;
  } else if (static_cast<size_t>(before_point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(before_point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(before_point));
    out += '.';
    out.append(digits, static_cast<size_t>(before_point));
  }
  return out;
}

/// "name='text'", or "name=None".
std::string optional_text_part(const char* name, const std::optional<std::string>& text) {
  // The text is placed between single quotes as it is, with no escaping.
  return text ? fmt::format("{}='{}'", name, *text) : fmt::format("{}=None", name);
}

// ---- Grade ------------------------------------------------------------------------

GradeRecord make_grade(float value, std::string grader_key, std::optional<std::string> reasoning) noexcept {
  return {value, std::move(grader_key), std::move(reasoning)};
}

// If `take` gives no guard, null is returned.
PyObject* grade_repr(PyObject* object) noexcept {
  auto self = py::Shared<GradeClass>::take(object);
  if (!self) return nullptr;
  // The value goes through `plain_float_text`, so 0.5 shows as "0.5" and 1e20 shows all its
  // digits.
  return py::str(fmt::format("Grade(value={}, grader_key='{}', {})", plain_float_text(self->value),
                             self->grader_key, optional_text_part("reasoning", self->reasoning)))
      .release();
}

// All three fields can be both read and set from Python.
PyGetSetDef grade_getsets[] = {
    py::read_write<GradeClass, &GradeRecord::value>("value"),
    py::read_write<GradeClass, &GradeRecord::grader_key>("grader_key"),
    py::read_write<GradeClass, &GradeRecord::reasoning>("reasoning"),
    {},
};

// ---- EvalSampleInteraction --------------------------------------------------------

EvalSampleInteractionRecord make_interaction(py::Copied<StringThreadClass> thread,
                                             std::optional<std::string> source) noexcept {
  // Takes over the record held by the `py::Copied` argument.
  return {std::move(thread.record), std::move(source)};
}

/// The diagnostic form of a thread record; the metadata object shows as its address.
std::string thread_debug_form(const StringThreadRecord& thread) {
  // Metadata shows as the address of the object (`Py_None`'s when empty), formatted from the
  // pointer.
  const void* metadata = thread.metadata ? thread.metadata.get() : Py_None;
  return fmt::format("StringThreadWithMetadata {{ metadata: Py({}), inner: {} }}", metadata,
                     codec::debug_form(thread.inner));
}

PyObject* interaction_repr(PyObject* object) noexcept {
  auto self = py::Shared<EvalSampleInteractionClass>::take(object);
  if (!self) return nullptr;
  return py::str(fmt::format("EvalSampleInteraction(thread={}, {})", thread_debug_form(self->thread),
                             optional_text_part("source", self->source)))
      .release();
}

/// A record-valued field (`EvalSample.interaction`, `EvalSampleInteraction.thread`) reads as a
/// copy wrapped in a new object of the field's class.
template <class C, class FieldClass, auto Member>
PyObject* get_copy(PyObject* self, void*) noexcept {
  // The returned object is a new instance holding a copy of the field. Changes made through it do
  // not reach this record.
  auto guard = py::Shared<C>::take(self);
  if (!guard) return nullptr;
  return py::new_instance<FieldClass>((*guard).*Member);
}

/// And is set from a copy of an instance of the field's class.
template <class C, class FieldClass, auto Member>
int set_copy(PyObject* self, PyObject* value, void* closure) noexcept {
  // Deleting the attribute is refused. A value that is not of the field's class raises an argument
  // error named by the closure, which `copied_field` sets to the attribute name.
  if (py::refuse_delete(value)) return -1;
  py::Copied<FieldClass> copy;
  if (!py::from_python(value, copy)) {
    py::argument_error(static_cast<const char*>(closure));
    return -1;
  }
  auto field = [](auto& record) -> auto& { return record.*Member; };
  return py::replace_field<C>(self, field, copy.record) ? 0 : -1;
}

template <class C, class FieldClass, auto Member>
constexpr PyGetSetDef copied_field(const char* name) {
  // The attribute name doubles as the closure, so `set_copy` can name the attribute in its error.
  return {name, get_copy<C, FieldClass, Member>, set_copy<C, FieldClass, Member>, "",
          const_cast<char*>(name)};
}

PyGetSetDef interaction_getsets[] = {
    copied_field<EvalSampleInteractionClass, StringThreadClass, &EvalSampleInteractionRecord::thread>(
        "thread"),
    py::read_write<EvalSampleInteractionClass, &EvalSampleInteractionRecord::source>("source"),
    {},
};

// ---- EvalSample -------------------------------------------------------------------

/// The sample holds a new list of new `Grade` objects, so that later changes to the caller's
/// grades do not reach it, and a fresh random id.
PyObject* make_sample(PyTypeObject* type, py::Copied<EvalSampleInteractionClass> interaction,
                      std::vector<py::Copied<GradeClass>> grades, std::string dataset_key) noexcept {
  // Each grade becomes a new `Grade` instance built from its record. A null list means building
  // one of them failed.
  py::Ref list = py::build_list(grades, [](const py::Copied<GradeClass>& grade) {
    return py::build_instance<GradeClass>(grade.record);
  });
  if (!list) return nullptr;
  // Built on the type the constructor was called with. The id is a fresh random text, not taken
  // from any argument.
  return py::new_instance_of_type<EvalSampleClass>(
      type, EvalSampleRecord{std::move(interaction.record), std::move(list), std::move(dataset_key),
                             uuid_v4_text()});
}

PyObject* sample_repr(PyObject* object) noexcept {
  auto self = py::Shared<EvalSampleClass>::take(object);
  if (!self) return nullptr;
  // A missing list counts as 0 grades. `PyList_GET_SIZE` does no type check, which the list-only
  // setter and the constructor's new list make sound.
  const Py_ssize_t count = self->grades ? PyList_GET_SIZE(self->grades.get()) : 0;
  return py::str(fmt::format("EvalSample(id='{}', dataset_key='{}', grades_count={})", self->id,
                             self->dataset_key, count))
      .release();
}

/// `EvalSample.grades` stores the list object itself.
int set_grades(PyObject* self, PyObject* value, void*) noexcept {
  if (py::refuse_delete(value)) return -1;
  // A non-list raises a kind mismatch, then an argument error naming "grades".
  if (!PyList_Check(value)) {
    py::raise_kind_mismatch(value, "list");
    py::argument_error("grades");
    return -1;
  }
  // The list object itself is kept, not copied, so later changes through the caller's list reach
  // the sample.
  py::Ref grades = py::Ref::borrow(value);
  return py::replace_field<EvalSampleClass>(
             self, [](EvalSampleRecord& r) -> py::Ref& { return r.grades; }, grades)
             ? 0
             : -1;
}

// "grades" pairs the plain field getter with the list-checking setter above.
PyGetSetDef sample_getsets[] = {
    copied_field<EvalSampleClass, EvalSampleInteractionClass, &EvalSampleRecord::interaction>("interaction"),
    {"grades", py::get_field<EvalSampleClass, &EvalSampleRecord::grades>, set_grades, "", nullptr},
    py::read_write<EvalSampleClass, &EvalSampleRecord::dataset_key>("dataset_key"),
    py::read_write<EvalSampleClass, &EvalSampleRecord::id>("id"),
    {},
};

// ---- the export ---------------------------------------------------------------------

/// One sample's export record, taking the sample's copy over. The grades list is read as it is
/// now; an item that is not a `Grade` ends the conversion, and so does metadata that has no
/// JSON form (a NaN, a lone surrogate, a str() that raises): it is refused rather than
/// exported as null, so that no caller's data silently goes missing.
Expected<EvalExportSample> build_eval_export(EvalSampleRecord&& sample) noexcept {
  // The list's size is read again on each pass. Grade fields are copied into the export, so the
  // `Grade` objects stay untouched.
  EvalExportSample out;
  if (PyObject* grades = sample.grades.get()) {
    out.grades.reserve(static_cast<size_t>(PyList_GET_SIZE(grades)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(grades); ++i) {
      // An item that is not a `Grade` makes `take` fail, and that exception is captured as a
      // `PythonError`.
      auto grade = py::Shared<GradeClass>::take(PyList_GET_ITEM(grades, i));
      if (!grade) return ModuleError::from_python();
      out.grades.push_back({grade->value, grade->grader_key, grade->reasoning});
    }
  }
  StringThreadRecord& thread = sample.interaction.thread;
  EvalExportInteraction interaction;
  interaction.turns = export_eval_turns(thread.inner.turns);
  // Metadata that is `None` or empty is left out of the export rather than converted.
  if (thread.metadata && thread.metadata.get() != Py_None) {
    codec::JsonValue metadata;
    if (!py::object_to_json_value(thread.metadata.get(), metadata)) return ModuleError::from_python();
    interaction.metadata = std::move(metadata);
  }
  // A missing source becomes an empty model key.
  interaction.model_key = std::move(sample.interaction.source).value_or(std::string());
  interaction.usage_id = uuid_text(thread.inner.uuid);
  // The interaction is exported as the "New" case of its tagged form.
  out.interaction = codec::Case<"New", EvalExportInteraction>{std::move(interaction)};
  out.dataset_key = std::move(sample.dataset_key);
  out.id = std::move(sample.id);
  return out;
}

// The artifact is used only for its exclusive borrow. The result list gets one slot per sample,
// and one text buffer is reused for every sample.
PyObject* samples_to_tessarin_json(const py::Exclusive<EvaluationArtifactBaseClass>&,
                                   std::vector<py::Copied<EvalSampleClass>> samples) noexcept {
  py::Ref texts = py::Ref::steal(py::require_container(PyList_New(static_cast<Py_ssize_t>(samples.size()))));
  std::string text;
  for (size_t i = 0; i < samples.size(); ++i) {
    auto sample = build_eval_export(std::move(samples[i].record));
    // A conversion failure becomes `ValueError` with the error's diagnostic form, for example
    // "Failed to convert sample: PythonError(PyErr { ... })".
    if (!sample)
      return py::raise(PyExc_ValueError, "Failed to convert sample: " + debug_module_error(sample.error()));
    text.clear();
    if (auto written = write_eval_sample(*sample, text); !written)
      return py::raise(PyExc_ValueError, "Failed to serialize sample: " + written.error().message);
    py::Ref item = py::str(text);
    if (!item) return nullptr;
    // `PyList_SET_ITEM` takes over the item's reference. If the loop returns early, the slots not
    // yet filled are still null, and releasing `texts` tolerates them.
    PyList_SET_ITEM(texts.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return texts.release();
}

// ---- EvaluationArtifactBase ---------------------------------------------------------

EvaluationArtifactBaseRecord make_artifact(std::string name, std::string uri, std::string id,
                                           py::Kwargs) noexcept {
  // Extra keyword arguments are accepted and ignored. The record's field order (id, name, uri)
  // differs from the argument order.
  return {std::move(id), std::move(name), std::move(uri)};
}

PyObject* artifact_repr(PyObject* object) noexcept {
  auto self = py::Shared<EvaluationArtifactBaseClass>::take(object);
  if (!self) return nullptr;
  return py::str(fmt::format("EvaluationArtifactBase(id='{}', name='{}', uri='{}')", self->id, self->name,
                             self->uri))
      .release();
}

// Always the text "eval". The attribute has no setter, so it cannot be assigned.
PyObject* artifact_kind(PyObject* self, void*) noexcept {
  auto guard = py::Shared<EvaluationArtifactBaseClass>::take(self);
  if (!guard) return nullptr;
  return py::str("eval").release();
}

using A = py::Methods<EvaluationArtifactBaseClass>;

// The only method, which takes the samples as a list of copies.
PyMethodDef artifact_methods[] = {
    A::def<"samples_to_tessarin_json", samples_to_tessarin_json, "samples">,
    {},
};

PyGetSetDef artifact_getsets[] = {
    py::read_write<EvaluationArtifactBaseClass, &EvaluationArtifactBaseRecord::id>("id"),
    py::read_write<EvaluationArtifactBaseClass, &EvaluationArtifactBaseRecord::name>("name"),
    py::read_write<EvaluationArtifactBaseClass, &EvaluationArtifactBaseRecord::uri>("uri"),
    {"kind", artifact_kind, nullptr, "", nullptr},
    {},
};

}  // namespace

// Construction goes through `make_sample`, so every new sample gets copied grades and its own id.
const py::ClassSpec EvalSampleClass::spec{
    .constructor = py::Methods<EvalSampleClass>::constructor<make_sample, "interaction, grades, dataset_key">,
    .repr = sample_repr,
    .getsets = sample_getsets,
};

// `source` defaults to `None`, which the repr shows as "source=None".
const py::ClassSpec EvalSampleInteractionClass::spec{
    .constructor =
        py::Methods<EvalSampleInteractionClass>::constructor<make_interaction, "thread, source=None">,
    .repr = interaction_repr,
    .getsets = interaction_getsets,
};

// `reasoning` is optional and defaults to `None`.
const py::ClassSpec GradeClass::spec{
    .constructor = py::Methods<GradeClass>::constructor<make_grade, "value, grader_key, reasoning=None">,
    .repr = grade_repr,
    .getsets = grade_getsets,
};

// The trailing `**_py_kwargs` is what lets the constructor accept and discard extra keywords.
const py::ClassSpec EvaluationArtifactBaseClass::spec{
    .constructor = A::constructor<make_artifact, "name, uri, id, **_py_kwargs">,
    .repr = artifact_repr,
    .methods = artifact_methods,
    .getsets = artifact_getsets,
};

}  // namespace velmora
