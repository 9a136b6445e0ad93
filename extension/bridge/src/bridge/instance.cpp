// Type objects built from class descriptions.
#include "bridge/instance.hpp"

#include <string>
#include <vector>

namespace velmora::py {

// Collects only the slots the class supplies (dealloc always), ending with the zero slot the host
// reads as the list's end; the constructor's doc, its text signature, takes precedence over the
// class's own doc.
PyTypeObject* build_type(const TypeParts& parts) noexcept {
  const ClassSpec& spec = parts.spec;
  const char* doc = spec.constructor.doc ? spec.constructor.doc : spec.doc;
  std::vector<PyType_Slot> slots;
  if (doc && *doc) slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
  if (spec.constructor.function)
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec.constructor.function)});
  if (spec.repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(spec.repr)});
  if (spec.methods) slots.push_back({Py_tp_methods, spec.methods});
  if (spec.getsets) slots.push_back({Py_tp_getset, spec.getsets});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(parts.dealloc)});
  // Traverse and clear go in together, and the same test sets the collector flag below, so a class
  // tracked by the collector can always be cleared.
  if (parts.traverse) {
    slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(parts.traverse)});
    slots.push_back({Py_tp_clear, reinterpret_cast<void*>(parts.clear)});
  }
  slots.push_back({0, nullptr});

  std::string name = std::string("builtins.") + parts.name;
  unsigned int flags = Py_TPFLAGS_DEFAULT;
  if (parts.traverse) flags |= Py_TPFLAGS_HAVE_GC;
  if (spec.subclassable) flags |= Py_TPFLAGS_BASETYPE;
  // Without a tp_new slot this flag makes calling the class raise TypeError.
  if (!spec.constructor.function) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec type_spec{name.c_str(), static_cast<int>(parts.basic_size), 0, flags, slots.data()};

  Ref bases;
  // Only a subclass passes a bases tuple; with none the host takes object as base.
  if (parts.base) {
    bases = Ref::steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(parts.base)));
    if (!bases) return nullptr;
  }
  // The host copies the name and the doc into the new type, so `name` may go.
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpecWithBases(&type_spec, bases.get()));
}

PyObject* raise_kind_mismatch(PyObject* given, std::string_view target) noexcept {
  std::string message = "'" + type_qualname(given) + "' object cannot be converted to '";
  message += target;
  message += "'";
  return raise(PyExc_TypeError, message);
}

}  // namespace velmora::py
