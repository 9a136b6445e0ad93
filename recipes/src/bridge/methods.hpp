// Method table entries: C function pointers of the host's calling conventions.
#pragma once

#include "bridge/py.hpp"

namespace velmora::py {

/// Any of the host's method signatures as the `PyCFunction` a table entry stores.
template <class F>
constexpr PyCFunction as_cfunction(F* function) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

/// A method without parameters: "name($self)".
constexpr PyMethodDef no_args(const char* name, PyCFunction function, const char* doc) noexcept {
  return PyMethodDef{name, function, METH_NOARGS, doc};
}

/// A method with parameters in the fast calling form.
template <class F>
constexpr PyMethodDef fast(const char* name, F* function, const char* doc) noexcept {
  return PyMethodDef{name, as_cfunction(function), METH_FASTCALL | METH_KEYWORDS, doc};
}

/// A static method with parameters in the fast calling form.
template <class F>
constexpr PyMethodDef fast_static(const char* name, F* function, const char* doc) noexcept {
  return PyMethodDef{name, as_cfunction(function), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, doc};
}

}  // namespace velmora::py
