// Generic attribute getters and setters over record fields.
#pragma once

#include <optional>
#include <string>

#include "bridge/binding.hpp"
#include "bridge/instance.hpp"

namespace velmora::py {

inline PyObject* to_python(const std::string& v) noexcept { return str(v).release(); }
inline PyObject* to_python(uint32_t v) noexcept { return PyLong_FromUnsignedLong(v); }
inline PyObject* to_python(float v) noexcept { return PyFloat_FromDouble(v); }
inline PyObject* to_python(double v) noexcept { return PyFloat_FromDouble(v); }
inline PyObject* to_python(const Ref& v) noexcept {
  PyObject* o = v ? v.get() : Py_None;
  return Py_NewRef(o);
}
template <class T>
PyObject* to_python(const std::optional<T>& v) noexcept {
  return v ? to_python(*v) : Py_NewRef(Py_None);
}

/// Reads a field under a shared use of the instance.
template <class C, auto Member>
PyObject* get_field(PyObject* self, void*) noexcept {
  auto guard = Borrowed<C>::take(self, Use::shared);
  if (!guard) return nullptr;
  return to_python((*guard).*Member);
}

/// Replaces a field: deletion is refused first, then the value is converted, then
/// an exclusive use is taken.
template <class C, auto Member,
          class Value = std::remove_cvref_t<decltype(std::declval<typename C::Record&>().*Member)>>
int set_field(PyObject* self, PyObject* value, void* closure) noexcept {
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  Value converted{};
  if (!from_python(value, converted)) {
    argument_error(static_cast<const char*>(closure));
    return -1;
  }
  auto guard = Borrowed<C>::take(self, Use::exclusive);
  if (!guard) return -1;
  (*guard).*Member = std::move(converted);
  return 0;
}

/// Table entries: `getter<C, &R::field>("name")`, `settable<C, &R::field>("name")`.
template <class C, auto Member>
constexpr PyGetSetDef read_only(const char* name, const char* doc = "") {
  return PyGetSetDef{name, &get_field<C, Member>, nullptr, doc, nullptr};
}
template <class C, auto Member>
constexpr PyGetSetDef read_write(const char* name) {
  return PyGetSetDef{name, &get_field<C, Member>, &set_field<C, Member>, "", const_cast<char*>(name)};
}

}  // namespace velmora::py
