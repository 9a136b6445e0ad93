// Host helpers that every bridge file shares.
#include "bridge/py.hpp"

namespace velmora::py {

// Falls back to `tp_name` when the qualified name cannot be fetched or encoded as UTF-8. The error
// is cleared first so none stays pending.
std::string type_qualname(PyObject* object) {
  Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(object)));
  if (!name) {
    PyErr_Clear();
    return Py_TYPE(object)->tp_name;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (!text) {
    PyErr_Clear();
    return Py_TYPE(object)->tp_name;
  }
  return std::string(text, static_cast<size_t>(size));
}

// Ensures a failure return always carries an exception, without replacing one already set.
void ensure_error_set() noexcept {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
}

}  // namespace velmora::py
