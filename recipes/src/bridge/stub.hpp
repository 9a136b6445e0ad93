// Constructors of classes whose subsystem is not part of this build yet.
#pragma once

#include "bridge/py.hpp"

namespace velmora::py {

/// A `__new__` that refuses with NotImplementedError naming the class.
template <const char* Name>
PyObject* unavailable_new(PyTypeObject*, PyObject*, PyObject*) noexcept {
  PyErr_Format(PyExc_NotImplementedError, "%s() is not available in this build", Name);
  return nullptr;
}

}  // namespace velmora::py
