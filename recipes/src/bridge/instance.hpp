// Instances of the module's classes: native record, borrow flag, class objects.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "bridge/py.hpp"
#include "fatal/panic.hpp"

namespace velmora::py {

enum class Use { shared, exclusive };

/// Shared uses and one exclusive use of an instance, updated atomically so that a
/// conflicting use from another thread is refused at once rather than waited for.
class BorrowFlag {
 public:
  bool try_take(Use use) noexcept {
    if (use == Use::exclusive) {
      intptr_t idle = 0;
      return state_.compare_exchange_strong(idle, kExclusive, std::memory_order_acquire);
    }
    intptr_t current = state_.load(std::memory_order_relaxed);
    do {
      if (current == kExclusive) return false;
    } while (!state_.compare_exchange_weak(current, current + 1, std::memory_order_acquire));
    return true;
  }
  void give_back(Use use) noexcept {
    if (use == Use::exclusive)
      state_.store(0, std::memory_order_release);
    else
      state_.fetch_sub(1, std::memory_order_release);
  }

 private:
  static constexpr intptr_t kExclusive = -1;
  std::atomic<intptr_t> state_{0};
};

/// The layout behind every instance: the host's header, the record, the flag.
template <class Record>
struct Instance {
  PyObject_HEAD Record record;
  BorrowFlag flag;
};

/// Static description of one class: what its type specification is made of.
struct ClassSpec {
  const char* name;  // bare class name; the type name is "builtins." + name
  const char* doc;   // null when the class has no doc text
  Py_ssize_t basic_size;
  bool constructible;  // has __new__; otherwise instantiation is refused
  bool subclassable;
  PyTypeObject* (*base)();  // null: object
  newfunc tp_new;
  reprfunc tp_repr;
  PyMethodDef* methods;  // null-terminated, may be null
  PyGetSetDef* getsets;  // null-terminated, may be null
  destructor tp_dealloc;
};

/// Builds the type object of `spec`; null with the host's exception on failure.
PyTypeObject* build_type(const ClassSpec& spec) noexcept;

/// The class object of class `C`, built on first use and kept for the process.
/// A class that cannot be built when an object of it is needed is fatal.
template <class C>
PyTypeObject* type_of() noexcept {
  if (PyTypeObject* cached = C::cell) return cached;
  PyTypeObject* built = build_type(C::spec());
  if (!built) {
    PyErr_WriteUnraisable(nullptr);
    std::string message = "failed to create type object for `";
    message += C::spec().name;
    message += '`';
    velmora::panic(message);
  }
  if (!C::cell)
    C::cell = built;  // under the interpreter lock: the first builder wins
  else
    Py_DECREF(built);
  return C::cell;
}

/// Like `type_of`, but gives the host's exception instead of ending the process;
/// used by registration at import.
template <class C>
PyTypeObject* try_type_of() noexcept {
  if (!C::cell) C::cell = build_type(C::spec());
  return C::cell;
}

/// Deallocation entry: drops the record (its host references and shared handles),
/// then frees the object and its reference to the heap type.
template <class Record>
void dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<Instance<Record>*>(self)->record.~Record();
  freefunc free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  velmora::expect(free_slot != nullptr, "type has no free slot");
  free_slot(self);
  Py_DECREF(type);
}

/// Wraps `record` in a new instance of `type` (which must lay out `Record` first).
template <class Record>
PyObject* new_instance_of_type(PyTypeObject* type, Record&& record) noexcept {
  allocfunc alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (!self) return nullptr;  // the record is dropped by the caller's copy
  auto* inst = reinterpret_cast<Instance<Record>*>(self);
  new (&inst->record) Record(std::forward<Record>(record));
  new (&inst->flag) BorrowFlag();
  return self;
}

/// Wraps `record` in a new instance of class `C`.
template <class C>
PyObject* new_instance(typename C::Record record) noexcept {
  return new_instance_of_type(type_of<C>(), std::move(record));
}

/// The record of an instance known to be of class `C` (or a subclass).
template <class C>
typename C::Record& record_of(PyObject* self) noexcept {
  return reinterpret_cast<Instance<typename C::Record>*>(self)->record;
}
template <class C>
BorrowFlag& flag_of(PyObject* self) noexcept {
  return reinterpret_cast<Instance<typename C::Record>*>(self)->flag;
}

/// The error text of a refused use: exclusive uses meet "Already borrowed",
/// shared ones "Already mutably borrowed".
inline PyObject* raise_borrow_error(Use use) noexcept {
  PyErr_SetString(PyExc_RuntimeError,
                  use == Use::exclusive ? "Already borrowed" : "Already mutably borrowed");
  return nullptr;
}

/// "'{type}' object cannot be converted to '{target}'" as a pending TypeError.
PyObject* raise_kind_mismatch(PyObject* given, std::string_view target) noexcept;

/// A use of an instance's record, given back when the guard goes. Holds a strong
/// reference so that a guard kept inside a coroutine keeps its receiver alive.
template <class C>
class Borrowed {
 public:
  Borrowed() noexcept = default;
  Borrowed(Borrowed&& other) noexcept : self_(std::exchange(other.self_, nullptr)), use_(other.use_) {}
  Borrowed& operator=(Borrowed&& other) noexcept {
    reset();
    self_ = std::exchange(other.self_, nullptr);
    use_ = other.use_;
    return *this;
  }
  ~Borrowed() { reset(); }

  /// Checks the class and takes the use; an empty guard with an exception set on failure.
  static Borrowed take(PyObject* object, Use use) noexcept {
    Borrowed guard;
    if (!PyObject_TypeCheck(object, type_of<C>())) {
      raise_kind_mismatch(object, C::spec().name);
      return guard;
    }
    if (!flag_of<C>(object).try_take(use)) {
      raise_borrow_error(use);
      return guard;
    }
    Py_INCREF(object);
    guard.self_ = object;
    guard.use_ = use;
    return guard;
  }

  explicit operator bool() const noexcept { return self_ != nullptr; }
  typename C::Record& operator*() const noexcept { return record_of<C>(self_); }
  typename C::Record* operator->() const noexcept { return &record_of<C>(self_); }
  PyObject* object() const noexcept { return self_; }

  /// Gives the use back; must run with the interpreter lock held.
  void reset() noexcept {
    if (PyObject* self = std::exchange(self_, nullptr)) {
      flag_of<C>(self).give_back(use_);
      Py_DECREF(self);
    }
  }

 private:
  PyObject* self_ = nullptr;
  Use use_ = Use::shared;
};

}  // namespace velmora::py
