// Type objects built from class descriptions.
#include "bridge/instance.hpp"

#include <string>
#include <vector>

namespace velmora::py {

// Optional slots are added only when the spec supplies them. Dealloc and the zero terminator are
// always added, since `PyType_FromSpecWithBases` reads slots up to that terminator.
PyTypeObject* build_type(const ClassSpec& spec) noexcept {
  std::vector<PyType_Slot> slots;
  if (spec.doc && *spec.doc) slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  if (spec.tp_new) slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec.tp_new)});
  if (spec.tp_repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(spec.tp_repr)});
  if (spec.methods) slots.push_back({Py_tp_methods, spec.methods});
  if (spec.getsets) slots.push_back({Py_tp_getset, spec.getsets});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.tp_dealloc)});
  slots.push_back({0, nullptr});

  // The "builtins." prefix makes the host report `builtins` as the type's module and the bare name
  // as its qualified name.
  std::string name = std::string("builtins.") + spec.name;
  unsigned int flags = Py_TPFLAGS_DEFAULT;
  if (spec.subclassable) flags |= Py_TPFLAGS_BASETYPE;
  // Without a constructor, calling the type raises TypeError instead of making an empty instance.
  if (!spec.constructible) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec type_spec{name.c_str(), static_cast<int>(spec.basic_size), 0, flags, slots.data()};

  Ref bases;
  // A failing base callback ends the build with its exception pending. Without a callback, `bases`
  // stays null and the type derives from object.
  if (spec.base) {
    PyTypeObject* base = spec.base();
    if (!base) return nullptr;
    bases = Ref::steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(base)));
    if (!bases) return nullptr;
  }
  // The host copies the name and the doc into the new type, so `name` may go.
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpecWithBases(&type_spec, bases.get()));
}

// Uses the given object's qualified type name, e.g. "'int' object cannot be converted to 'list'".
PyObject* raise_kind_mismatch(PyObject* given, std::string_view target) noexcept {
  std::string message = "'" + type_qualname(given) + "' object cannot be converted to '";
  message += target;
  message += "'";
  return raise(PyExc_TypeError, message);
}

}  // namespace velmora::py
