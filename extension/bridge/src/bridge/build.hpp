// Native values to new Python objects: lists, tuples, dicts and instances.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bridge/instance.hpp"
#include "bridge/py.hpp"
#include "fatal/panic.hpp"

namespace velmora::py {

inline Ref build(const std::string& v) noexcept { return str(v); }
inline Ref build(std::string_view v) noexcept { return str(v); }
inline Ref build(float v) noexcept { return Ref::steal(PyFloat_FromDouble(v)); }
inline Ref build(double v) noexcept { return Ref::steal(PyFloat_FromDouble(v)); }
inline Ref build(uint32_t v) noexcept { return Ref::steal(PyLong_FromUnsignedLong(v)); }
inline Ref build(uint64_t v) noexcept { return Ref::steal(PyLong_FromUnsignedLongLong(v)); }
inline Ref build(int64_t v) noexcept { return Ref::steal(PyLong_FromLongLong(v)); }
inline Ref build(bool v) noexcept { return Ref::borrow(v ? Py_True : Py_False); }
/// An already built object is moved in.
inline Ref build(Ref v) noexcept { return v; }
template <class T>
Ref build(const std::vector<T>& items) noexcept;

/// An absent value is None.
template <class T>
Ref build(const std::optional<T>& v) noexcept {
  return v ? build(*v) : Ref::borrow(Py_None);
}

/// A container the interpreter cannot create at all means memory is exhausted.
inline PyObject* require_container(PyObject* container) noexcept {
  if (!container) velmora::panic("failed to allocate a Python container");
  return container;
}

/// A new list built at its final length from any sized sequence, items stored in place.
template <class Items, class Builder>
Ref build_list(const Items& items, Builder&& item) noexcept {
  Ref list = Ref::steal(require_container(PyList_New(static_cast<Py_ssize_t>(items.size()))));
  Py_ssize_t i = 0;
  for (const auto& each : items) {
    Ref built = item(each);
    if (!built) return {};
    PyList_SET_ITEM(list.get(), i++, built.release());
  }
  return list;
}

template <class T>
Ref build_list(const std::vector<T>& items) noexcept {
  return build_list(items, [](const T& v) { return build(v); });
}

template <class T>
Ref build(const std::vector<T>& items) noexcept {
  return build_list(items);
}

/// A new 2-tuple of two built objects.
inline Ref build_tuple(Ref first, Ref second) noexcept {
  if (!first || !second) return {};
  Ref tuple = Ref::steal(require_container(PyTuple_New(2)));
  PyTuple_SET_ITEM(tuple.get(), 0, first.release());
  PyTuple_SET_ITEM(tuple.get(), 1, second.release());
  return tuple;
}

/// A dict from a native map; the key order is the map's own, which is not defined.
template <class Map>
Ref build_map_dict(const Map& map) noexcept {
  Ref dict = Ref::steal(require_container(PyDict_New()));
  for (const auto& [key, value] : map) {
    Ref k = build(key), v = build(value);
    if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return {};
  }
  return dict;
}

inline Ref build_text_map_dict(const std::unordered_map<std::string, std::string>& map) noexcept {
  return build_map_dict(map);
}
inline Ref build_float_map_dict(const std::unordered_map<std::string, float>& map) noexcept {
  return build_map_dict(map);
}

/// A dict with the given keys in the given order.
inline Ref build_fixed_dict(std::vector<std::pair<const char*, Ref>> entries) noexcept {
  Ref dict = Ref::steal(require_container(PyDict_New()));
  for (auto& [key, value] : entries)
    if (!value || PyDict_SetItemString(dict.get(), key, value.get()) < 0) return {};
  return dict;
}

/// A new instance of class `C` owning `record`.
template <class C>
Ref build_instance(typename C::Record record) noexcept {
  return Ref::steal(new_instance<C>(std::move(record)));
}

/// `callable(first, second)` with two texts (makes the named tuple classes).
inline Ref call_with_two_texts(PyObject* callable, std::string_view first, std::string_view second) noexcept {
  Ref a = str(first), b = str(second);
  if (!a || !b) return {};
  PyObject* args[] = {a.get(), b.get()};
  return Ref::steal(PyObject_Vectorcall(callable, args, 2, nullptr));
}

inline Ref import_module(const char* name) noexcept { return Ref::steal(PyImport_ImportModule(name)); }

}  // namespace velmora::py
