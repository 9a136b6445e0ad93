// Module initialisation: the only exported symbol and the fixed order of additions.
#include <atomic>

#include "bridge/instance.hpp"
#include "client.hpp"
#include "fatal/panic.hpp"
#include "module_base/classes.hpp"
#include "module_base/module_error.hpp"
#include "utils.hpp"

namespace velmora {
namespace {

// Exposed to Python as DEFAULT_MAX_DRAFT_STEPS, built with PyLong_FromUnsignedLong in init_module.
constexpr unsigned long kDefaultMaxDraftSteps = 1024;

// ID of the first interpreter that imported the module, or -1 before any import;
// PyInit_velmora_client sets it once and checks it against every later import.
std::atomic<int64_t> g_interpreter_id{-1};
// The initialised module, with one reference of its own kept for the life of the process, so a
// repeated init in the same interpreter can return the same object.
PyObject* g_module = nullptr;

// Single-phase definition with state size 0 and no method table; init_module adds every member.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "velmora_client", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

/// Appends `name` to the module's `__all__`, then sets the attribute. Steals `object`.
bool add_module_object(PyObject* module, const char* name, PyObject* object) noexcept {
  // Ownership is taken first, so the object belongs to owned on every return path, and a null
  // object from a failed constructor call reports failure with its Python error already set.
  py::Ref owned = py::Ref::steal(object);
  if (!owned) return false;
  PyObject* dict = PyModule_GetDict(module);
  // Borrowed lookup that gives null, with no error set, when the module has no __all__ yet; in
  // that case an empty list is created and stored.
  PyObject* all = PyDict_GetItemString(dict, "__all__");
  py::Ref created;
  if (!all) {
    created = py::Ref::steal(PyList_New(0));
    if (!created || PyDict_SetItemString(dict, "__all__", created.get()) < 0) return false;
    all = created.get();
  } else if (!PyList_Check(all)) {
    py::raise_kind_mismatch(all, "list");
    return false;
  }
  py::Ref text = py::str(name);
  // A failed append is not returned to the caller; it ends the process through panic.
  if (!text || PyList_Append(all, text.get()) < 0) velmora::panic("could not append __name__ to __all__");
  // Names reach __all__ in call order, so the chain in init_module also fixes the order of
  // __all__.
  return PyObject_SetAttrString(module, name, owned.get()) == 0;
}

template <class C>
bool register_class(PyObject* module) noexcept {
  // A null type means building the class failed with a Python error pending.
  PyTypeObject* type = py::try_type_of<C>();
  if (!type) {
    // The pending exception is taken, a RuntimeError naming the class is raised, and the first
    // exception becomes its __cause__, so the import error shows both.
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s", C::name);
    PyObject* raised = PyErr_GetRaisedException();
    PyException_SetCause(raised, cause);
    PyErr_SetRaisedException(raised);
    return false;
  }
  // add_module_object steals its argument, so a new reference to the type is made for it.
  return add_module_object(module, C::name, Py_NewRef(reinterpret_cast<PyObject*>(type)));
}

/// Adds a function bound to `module` under its own `__name__`.
bool add_function(PyObject* module, PyMethodDef* def) noexcept {
  // The module's name becomes the function's __module__, and the module itself is bound as its
  // self.
  py::Ref name = py::Ref::steal(PyModule_GetNameObject(module));
  if (!name) return false;
  py::Ref function = py::Ref::steal(PyCFunction_NewEx(def, module, name.get()));
  if (!function) return false;
  // The attribute name is read back from the built function, which takes it from the method
  // definition.
  py::Ref function_name = py::Ref::steal(PyObject_GetAttrString(function.get(), "__name__"));
  const char* text = function_name ? PyUnicode_AsUTF8(function_name.get()) : nullptr;
  if (!text) return false;
  return add_module_object(module, text, function.release());
}

bool add_utils_submodule(PyObject* module) noexcept {
  // PyModule_New does not enter the submodule in sys.modules, so it is reached as the utils
  // attribute of the parent module.
  py::Ref utils = py::Ref::steal(PyModule_New("utils"));
  if (!utils || !add_function(utils.get(), &uuid_v7_def)) return false;
  return add_module_object(module, "utils", utils.release());
}

bool init_module(PyObject* module) noexcept {
  // The panic hook is installed before any class is built.
  install_panic_hook();
  // The && chain stops at the first failed addition and leaves its Python error pending.
  return add_module_object(module, "VelmoraError", Py_NewRef(velmora_error_type())) &&
         register_class<ToolClass>(module) && register_class<InferenceModelClass>(module) &&
         register_class<TrainingModelClass>(module) && register_class<VelmoraClientClass>(module) &&
         register_class<ModelBuilderClass>(module) && register_class<StringThreadClass>(module) &&
         register_class<TokenizedThreadClass>(module) && add_function(module, &get_client_def) &&
         register_class<EvalSampleClass>(module) && register_class<EvalSampleInteractionClass>(module) &&
         register_class<GradeClass>(module) && register_class<EvaluationArtifactBaseClass>(module) &&
         register_class<TimingsClass>(module) && register_class<ControlPlaneClientClass>(module) &&
         add_module_object(module, "DEFAULT_MAX_DRAFT_STEPS",
                           PyLong_FromUnsignedLong(kDefaultMaxDraftSteps)) &&
         add_utils_submodule(module);
}

}  // namespace
}  // namespace velmora

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_velmora_client() {
  using namespace velmora;
  // A negative ID means the lookup failed with an error set.
  const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) return nullptr;
  int64_t expected = -1;
  // On success the slot held -1 and now holds this ID. On failure, expected receives the stored
  // ID, so an import from the same interpreter still passes. Example: the first import, from
  // interpreter 0, stores 0; a later import from interpreter 3 reads 0, which is not 3, so it is
  // refused.
  if (!g_interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "velmora_client does not support sub-interpreters: this native module can "
                    "only be imported once per process");
    return nullptr;
  }
  // A repeated init in the same interpreter gets the module built the first time instead of a
  // second one.
  if (g_module) return Py_NewRef(g_module);
  py::Ref module = py::Ref::steal(PyModule_Create2(&g_module_def, PYTHON_API_VERSION));
  if (!module) return nullptr;
  if (!init_module(module.get())) {
    // Module init must return null with an exception set, and this makes sure one is.
    py::ensure_error_set();
    return nullptr;
  }
  g_module = Py_NewRef(module.get());
  return module.release();
}
