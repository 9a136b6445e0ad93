// Class objects of the evaluation records.
#include "bridge/attributes.hpp"
#include "bridge/stub.hpp"
#include "classes.hpp"

namespace velmora {
namespace {

constexpr char kEvalSample[] = "EvalSample";
constexpr char kEvalSampleInteraction[] = "EvalSampleInteraction";
constexpr char kGrade[] = "Grade";
constexpr char kEvaluationArtifactBase[] = "EvaluationArtifactBase";

template <const char* Name>
PyObject* plain_repr(PyObject* self) noexcept {
  return PyUnicode_FromFormat("%s()", Name);
}

/// `EvalSample.interaction` reads a copy wrapped in a new object.
PyObject* get_interaction(PyObject* self, void*) noexcept {
  auto guard = py::Borrowed<EvalSampleClass>::take(self, py::Use::shared);
  if (!guard) return nullptr;
  return py::new_instance<EvalSampleInteractionClass>(guard->interaction);
}

int set_interaction(PyObject* self, PyObject* value, void*) noexcept {
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  py::Copied<EvalSampleInteractionClass> copy;
  if (!py::from_python(value, copy)) {
    py::argument_error("interaction");
    return -1;
  }
  auto guard = py::Borrowed<EvalSampleClass>::take(self, py::Use::exclusive);
  if (!guard) return -1;
  guard->interaction = std::move(copy.record);
  return 0;
}

/// `EvalSampleInteraction.thread` reads a copy wrapped in a new `StringThread`.
PyObject* get_thread(PyObject* self, void*) noexcept {
  auto guard = py::Borrowed<EvalSampleInteractionClass>::take(self, py::Use::shared);
  if (!guard) return nullptr;
  return py::new_instance<StringThreadClass>(guard->thread);
}

int set_thread(PyObject* self, PyObject* value, void*) noexcept {
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  py::Copied<StringThreadClass> copy;
  if (!py::from_python(value, copy)) {
    py::argument_error("thread");
    return -1;
  }
  auto guard = py::Borrowed<EvalSampleInteractionClass>::take(self, py::Use::exclusive);
  if (!guard) return -1;
  guard->thread = std::move(copy.record);
  return 0;
}

/// `EvalSample.grades` stores the list object itself.
int set_grades(PyObject* self, PyObject* value, void*) noexcept {
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  if (!PyList_Check(value)) {
    py::raise_kind_mismatch(value, "list");
    py::argument_error("grades");
    return -1;
  }
  auto guard = py::Borrowed<EvalSampleClass>::take(self, py::Use::exclusive);
  if (!guard) return -1;
  guard->grades = py::Ref::borrow(value);
  return 0;
}

PyGetSetDef eval_sample_getsets[] = {
    {"interaction", get_interaction, set_interaction, "", nullptr},
    {"grades", py::get_field<EvalSampleClass, &EvalSampleRecord::grades>, set_grades, "", nullptr},
    py::read_write<EvalSampleClass, &EvalSampleRecord::dataset_key>("dataset_key"),
    py::read_write<EvalSampleClass, &EvalSampleRecord::id>("id"),
    {},
};

PyGetSetDef eval_sample_interaction_getsets[] = {
    {"thread", get_thread, set_thread, "", nullptr},
    py::read_write<EvalSampleInteractionClass, &EvalSampleInteractionRecord::source>("source"),
    {},
};

PyGetSetDef grade_getsets[] = {
    py::read_write<GradeClass, &GradeRecord::value>("value"),
    py::read_write<GradeClass, &GradeRecord::grader_key>("grader_key"),
    py::read_write<GradeClass, &GradeRecord::reasoning>("reasoning"),
    {},
};

PyObject* artifact_kind(PyObject* self, void*) noexcept {
  auto guard = py::Borrowed<EvaluationArtifactBaseClass>::take(self, py::Use::shared);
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

const py::ClassSpec& EvalSampleClass::spec() {
  static const py::ClassSpec s{"EvalSample",
                               "EvalSample(interaction, grades, dataset_key)\n--\n\n",
                               sizeof(py::Instance<EvalSampleRecord>),
                               true,
                               false,
                               nullptr,
                               py::unavailable_new<kEvalSample>,
                               plain_repr<kEvalSample>,
                               nullptr,
                               eval_sample_getsets,
                               py::dealloc<EvalSampleRecord>};
  return s;
}

const py::ClassSpec& EvalSampleInteractionClass::spec() {
  static const py::ClassSpec s{"EvalSampleInteraction",
                               "EvalSampleInteraction(thread, source=None)\n--\n\n",
                               sizeof(py::Instance<EvalSampleInteractionRecord>),
                               true,
                               false,
                               nullptr,
                               py::unavailable_new<kEvalSampleInteraction>,
                               plain_repr<kEvalSampleInteraction>,
                               nullptr,
                               eval_sample_interaction_getsets,
                               py::dealloc<EvalSampleInteractionRecord>};
  return s;
}

const py::ClassSpec& GradeClass::spec() {
  static const py::ClassSpec s{"Grade",
                               "Grade(value, grader_key, reasoning=None)\n--\n\n",
                               sizeof(py::Instance<GradeRecord>),
                               true,
                               false,
                               nullptr,
                               py::unavailable_new<kGrade>,
                               plain_repr<kGrade>,
                               nullptr,
                               grade_getsets,
                               py::dealloc<GradeRecord>};
  return s;
}

const py::ClassSpec& EvaluationArtifactBaseClass::spec() {
  static const py::ClassSpec s{"EvaluationArtifactBase",
                               "EvaluationArtifactBase(name, uri, id, **_py_kwargs)\n--\n\n",
                               sizeof(py::Instance<EvaluationArtifactBaseRecord>),
                               true,
                               false,
                               nullptr,
                               py::unavailable_new<kEvaluationArtifactBase>,
                               plain_repr<kEvaluationArtifactBase>,
                               nullptr,
                               evaluation_artifact_getsets,
                               py::dealloc<EvaluationArtifactBaseRecord>};
  return s;
}

}  // namespace velmora
