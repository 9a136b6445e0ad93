// Generic attribute getters and setters over record fields.
#pragma once

#include <optional>
#include <string>

#include "bridge/binding.hpp"
#include "bridge/build.hpp"
#include "bridge/instance.hpp"

namespace velmora::py {

/// A field's Python value; a stored object is given itself, an empty one as None.
template <class T>
PyObject* field_value(const T& v) noexcept {
  return build(v).release();
}
inline PyObject* field_value(const Ref& v) noexcept { return Py_NewRef(v ? v.get() : Py_None); }
template <class T>
PyObject* field_value(const std::optional<T>& v) noexcept {
  return v ? field_value(*v) : Py_NewRef(Py_None);
}

/// Reads a field under a shared use of the instance.
template <class C, auto Member>
PyObject* get_field(PyObject* self, void*) noexcept {
  auto guard = Shared<C>::take(self);
  if (!guard) return nullptr;
  return field_value((*guard).*Member);
}

/// The start of every setter: deleting a settable attribute is refused before anything else.
inline bool refuse_delete(PyObject* value) noexcept {
  if (value) return false;
  PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
  return true;
}

/// Swaps `value` into a field under an exclusive use. The old value comes back in `value` and is
/// dropped by the caller after the use is given back, so that a finalizer it runs may read the
/// object.
template <class C, class F, class T>
bool replace_field(PyObject* self, F field, T& value) noexcept {
  auto guard = Exclusive<C>::take(self);
  if (!guard) return false;
  using std::swap;
  swap(field(*guard), value);
  return true;
}

/// Replaces a field: deletion is refused first, then the value is converted, then an exclusive
/// use is taken.
template <class C, auto Member,
          class Value = std::remove_cvref_t<decltype(std::declval<typename C::Record&>().*Member)>>
int set_field(PyObject* self, PyObject* value, void* closure) noexcept {
  if (refuse_delete(value)) return -1;
  Value converted{};
  if (!from_python(value, converted)) {
    argument_error(static_cast<const char*>(closure));
    return -1;
  }
  return replace_field<C>(self, [](auto& record) -> Value& { return record.*Member; }, converted) ? 0 : -1;
}

/// Table entries: `read_only<C, &R::field>("name")`, `read_write<C, &R::field>("name")`.
template <class C, auto Member>
constexpr PyGetSetDef read_only(const char* name, const char* doc = "") {
  return PyGetSetDef{name, &get_field<C, Member>, nullptr, doc, nullptr};
}
template <class C, auto Member>
constexpr PyGetSetDef read_write(const char* name) {
  return PyGetSetDef{name, &get_field<C, Member>, &set_field<C, Member>, "", const_cast<char*>(name)};
}

}  // namespace velmora::py
