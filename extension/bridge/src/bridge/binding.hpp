// Argument binding: one rule for every function, method and constructor.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bridge/instance.hpp"
#include "bridge/py.hpp"

namespace velmora::py {

/// The most parameters a callable may have.
constexpr size_t kMaxParams = 32;

/// The keyword names of a callable's latest keyword call and the parameter each one binds. A call
/// site passes the same constant tuple of names every time, so its calls bind after one pointer
/// comparison. The tuple is held, so the pointer cannot come to name another tuple.
struct KeywordLayout {
  PyObject* kwnames = nullptr;
  uint32_t named = 0;  // bit i: parameter i given by keyword
  uint8_t slot[kMaxParams] = {};
};

/// The constant description of one callable's parameters (made by the method declarations of
/// bridge/method.hpp).
struct CallDescription {
  const char* class_name;  // null for module functions
  const char* name;
  std::span<const std::string_view> params;
  size_t required;
  bool extra_keywords = false;
  /// The parameter names as interned str objects, made at the first keyword call (one slot per
  /// parameter); keyword names in calls are interned too, so most match by identity.
  PyObject** interned = nullptr;
  /// Learnt at keyword calls; null binds every keyword call by names.
  KeywordLayout* layout = nullptr;

  /// "{class}.{name}()" or "{name}()", as every binding message names the callable.
  std::string full_name() const;
};

/// `bind_fast` for calls that are not all positional, or that fail.
bool bind_fast_general(const CallDescription& d, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       PyObject** slots) noexcept;

/// Binds a fast call (positional array + keyword names). `slots` has one entry per
/// parameter and receives borrowed references (null where nothing was given).
inline bool bind_fast(const CallDescription& d, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      PyObject** slots) noexcept {
  if (kwnames || static_cast<size_t>(nargs) != d.params.size())
    return bind_fast_general(d, args, nargs, kwnames, slots);
  std::copy_n(args, nargs, slots);  // every parameter given by position
  return true;
}

/// Binds a tuple-and-dict call. With extra keywords, leftovers go into a new dict
/// stored in `*extra` (insertion order kept).
bool bind_tuple(const CallDescription& d, PyObject* args, PyObject* kwargs, PyObject** slots,
                Ref* extra) noexcept;

/// Replaces a pending TypeError (exactly TypeError) by "argument '{name}': …",
/// keeping the original's cause. Other exceptions pass unchanged.
void argument_error(std::string_view name) noexcept;

// ---------------------------------------------------------------------------
// Conversions from Python. Each `from_python` gives false with an exception set.

/// A text map read from a dict; keeps no order.
using TextMap = std::unordered_map<std::string, std::string>;

/// Integer kinds whose overflow text is the fixed one rather than the host's.
struct U8 {
  uint8_t value = 0;
};

bool from_python(PyObject* o, std::string& out) noexcept;
/// A str's UTF-8 text without a copy, valid while the argument lives: for the duration of a synchronous
/// call. Coroutine methods keep their arguments and take std::string.
bool from_python(PyObject* o, std::string_view& out) noexcept;
bool from_python(PyObject* o, int64_t& out) noexcept;
bool from_python(PyObject* o, uint64_t& out) noexcept;
bool from_python(PyObject* o, uint32_t& out) noexcept;
bool from_python(PyObject* o, int32_t& out) noexcept;
bool from_python(PyObject* o, U8& out) noexcept;
bool from_python(PyObject* o, double& out) noexcept;
bool from_python(PyObject* o, float& out) noexcept;
bool from_python(PyObject* o, bool& out) noexcept;
inline bool from_python(PyObject* o, Ref& out) noexcept {
  out = Ref::borrow(o);
  return true;
}
bool from_python(PyObject* o, TextMap& out) noexcept;

/// The bytes of an image patch: a bytes-like object of unsigned bytes, copied once through the buffer
/// protocol, or any sequence of 8-bit values (a str refused).
bool from_python(PyObject* o, std::vector<uint8_t>& out) noexcept;

template <class T>
bool from_python(PyObject* o, std::optional<T>& out) noexcept;
template <class T>
bool from_python(PyObject* o, std::vector<T>& out) noexcept;
template <class... T>
bool from_python(PyObject* o, std::tuple<T...>& out) noexcept;
template <class A, class B>
bool from_python(PyObject* o, std::pair<A, B>& out) noexcept;

/// Steps shared by every sequence reader: refuses str and non-sequences, gives an
/// iterator and a (bounded) length hint.
bool begin_sequence(PyObject* o, Ref& iterator, size_t& hint) noexcept;
/// Steps shared by every tuple reader: kind and length checks.
bool check_tuple(PyObject* o, Py_ssize_t length) noexcept;

template <class T>
bool from_python(PyObject* o, std::optional<T>& out) noexcept {
  if (o == Py_None) {
    out.reset();
    return true;
  }
  T value{};
  if (!from_python(o, value)) return false;
  out = std::move(value);
  return true;
}

template <class T>
bool from_python(PyObject* o, std::vector<T>& out) noexcept {
  Ref iterator;
  size_t hint = 0;
  if (!begin_sequence(o, iterator, hint)) return false;
  std::vector<T> items;
  items.reserve(hint);
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    T value{};
    if (!from_python(item.get(), value)) return false;
    items.push_back(std::move(value));
  }
  if (PyErr_Occurred()) return false;
  out = std::move(items);
  return true;
}

template <class... T>
bool from_python(PyObject* o, std::tuple<T...>& out) noexcept {
  if (!check_tuple(o, sizeof...(T))) return false;
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return (from_python(PyTuple_GET_ITEM(o, I), std::get<I>(out)) && ...);
  }(std::index_sequence_for<T...>{});
}

template <class A, class B>
bool from_python(PyObject* o, std::pair<A, B>& out) noexcept {
  if (!check_tuple(o, 2)) return false;
  return from_python(PyTuple_GET_ITEM(o, 0), out.first) && from_python(PyTuple_GET_ITEM(o, 1), out.second);
}

/// A copy of an instance's record taken as an argument (`copy_instance`).
template <class C>
struct Copied {
  typename C::Record record;
};
template <class C>
constexpr bool holds_python<Copied<C>> = holds_python<typename C::Record>;

template <class C>
bool from_python(PyObject* o, Copied<C>& out) noexcept {
  auto guard = Shared<C>::take(o);
  if (!guard) return false;
  out.record = *guard;
  return true;
}

/// The `**name` collector of a callable: the leftover keyword arguments in call order, or
/// null when there were none.
struct Kwargs {
  Ref dict;
  static constexpr auto python_refs = std::tuple{&Kwargs::dict};
};

/// Converts a bound slot into `out`, wrapping a TypeError with the parameter's name.
/// An empty slot leaves `out` as the caller initialised it (the default).
template <class T>
bool convert_argument(PyObject* slot, std::string_view name, T& out) noexcept {
  if (!slot) return true;
  if (from_python(slot, out)) return true;
  argument_error(name);
  return false;
}

}  // namespace velmora::py
