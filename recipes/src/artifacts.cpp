// Class objects of the evaluation records.
#include "bridge/attributes.hpp"
#include "bridge/method.hpp"
#include "classes.hpp"

namespace velmora {
namespace {

// Formats `C::name` followed by empty parentheses. The instance is ignored, so every instance of
// one class has the same repr whatever its fields hold.
template <class C>
PyObject* plain_repr(PyObject*) noexcept {
  return PyUnicode_FromFormat("%s()", C::name);
}

/// A record-valued field (`EvalSample.interaction`, `EvalSampleInteraction.thread`) reads as a
/// copy wrapped in a new object of the field's class.
template <class C, class FieldClass, auto Member>
PyObject* get_copy(PyObject* self, void*) noexcept {
  // The take only checks the class and gates the read. On failure it returns null with its
  // exception pending.
  auto guard = py::Shared<C>::take(self);
  if (!guard) return nullptr;
  // `new_instance` takes its record by value, so the field is copied into the new object. Changes
  // made through the returned object never reach this record.
  return py::new_instance<FieldClass>((*guard).*Member);
}

/// And is set from a copy of an instance of the field's class.
template <class C, class FieldClass, auto Member>
int set_copy(PyObject* self, PyObject* value, void* closure) noexcept {
  // Deletion is refused before anything else, so `del obj.thread` leaves the field as it was.
  if (py::refuse_delete(value)) return -1;
  py::Copied<FieldClass> copy;
  // Conversion runs before the field is touched. A value of the wrong class returns -1 with the
  // record unchanged.
  if (!py::from_python(value, copy)) {
    // The closure carries the attribute name that `copied_field` put there, e.g. "interaction", so
    // the error names the attribute.
    py::argument_error(static_cast<const char*>(closure));
    return -1;
  }
  // Picks the member out of whichever record `replace_field` hands it.
  auto field = [](auto& record) -> auto& { return record.*Member; };
  return py::replace_field<C>(self, field, copy.record) ? 0 : -1;
}

// Builds a get/set entry with an empty doc. The attribute name doubles as the closure that
// `set_copy` uses in its error.
template <class C, class FieldClass, auto Member>
constexpr PyGetSetDef copied_field(const char* name) {
  return {name, get_copy<C, FieldClass, Member>, set_copy<C, FieldClass, Member>, "",
          const_cast<char*>(name)};
}

/// `EvalSample.grades` stores the list object itself.
int set_grades(PyObject* self, PyObject* value, void*) noexcept {
  if (py::refuse_delete(value)) return -1;
  // `PyList_Check` also accepts list subclasses. A tuple fails here with "'tuple' object cannot be
  // converted to 'list'", then `argument_error` adds the attribute name.
  if (!PyList_Check(value)) {
    py::raise_kind_mismatch(value, "list");
    py::argument_error("grades");
    return -1;
  }
  // No copy is made, so later changes to the caller's list show through `grades`.
  py::Ref grades = py::Ref::borrow(value);
  return py::replace_field<EvalSampleClass>(
             self, [](EvalSampleRecord& r) -> py::Ref& { return r.grades; }, grades)
             ? 0
             : -1;
}

// Each table ends with an empty entry. A `grades` that was never set reads as None, because
// `to_python` maps a null `Ref` to None.
PyGetSetDef eval_sample_getsets[] = {
    copied_field<EvalSampleClass, EvalSampleInteractionClass, &EvalSampleRecord::interaction>("interaction"),
    {"grades", py::get_field<EvalSampleClass, &EvalSampleRecord::grades>, set_grades, "", nullptr},
    py::read_write<EvalSampleClass, &EvalSampleRecord::dataset_key>("dataset_key"),
    py::read_write<EvalSampleClass, &EvalSampleRecord::id>("id"),
    {},
};

PyGetSetDef eval_sample_interaction_getsets[] = {
    copied_field<EvalSampleInteractionClass, StringThreadClass, &EvalSampleInteractionRecord::thread>(
        "thread"),
    py::read_write<EvalSampleInteractionClass, &EvalSampleInteractionRecord::source>("source"),
    {},
};

PyGetSetDef grade_getsets[] = {
    py::read_write<GradeClass, &GradeRecord::value>("value"),
    py::read_write<GradeClass, &GradeRecord::grader_key>("grader_key"),
    py::read_write<GradeClass, &GradeRecord::reasoning>("reasoning"),
    {},
};

// Returns the text "eval" for every instance. The record is never read; the guard only rejects
// objects of other classes.
PyObject* artifact_kind(PyObject* self, void*) noexcept {
  auto guard = py::Shared<EvaluationArtifactBaseClass>::take(self);
  if (!guard) return nullptr;
  return py::str("eval").release();
}

PyGetSetDef evaluation_artifact_getsets[] = {
    py::read_write<EvaluationArtifactBaseClass, &EvaluationArtifactBaseRecord::id>("id"),
    py::read_write<EvaluationArtifactBaseClass, &EvaluationArtifactBaseRecord::name>("name"),
    py::read_write<EvaluationArtifactBaseClass, &EvaluationArtifactBaseRecord::uri>("uri"),
    {"kind", artifact_kind, nullptr, "", nullptr},
    {},
};

}  // namespace

// `id` has a getter and setter but is not in the constructor's parameter text.
const py::ClassSpec EvalSampleClass::spec{
    .constructor =
        py::Methods<EvalSampleClass>::constructor<py::not_available, "interaction, grades, dataset_key">,
    .repr = plain_repr<EvalSampleClass>,
    .getsets = eval_sample_getsets,
};

const py::ClassSpec EvalSampleInteractionClass::spec{
    .constructor =
        py::Methods<EvalSampleInteractionClass>::constructor<py::not_available, "thread, source=None">,
    .repr = plain_repr<EvalSampleInteractionClass>,
    .getsets = eval_sample_interaction_getsets,
};

const py::ClassSpec GradeClass::spec{
    .constructor =
        py::Methods<GradeClass>::constructor<py::not_available, "value, grader_key, reasoning=None">,
    .repr = plain_repr<GradeClass>,
    .getsets = grade_getsets,
};

// The parameter text ends in `**_py_kwargs`, so extra keyword arguments are part of the signature.
const py::ClassSpec EvaluationArtifactBaseClass::spec{
    .constructor = py::Methods<EvaluationArtifactBaseClass>::constructor<py::not_available,
                                                                         "name, uri, id, **_py_kwargs">,
    .repr = plain_repr<EvaluationArtifactBaseClass>,
    .getsets = evaluation_artifact_getsets,
};

}  // namespace velmora
