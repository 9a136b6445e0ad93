// Instances of the module's classes: class tags, instance layout, borrow flag, class objects.
//
// How to declare a class
// ----------------------
// A class is a tag naming its Python name and its native record, and a `spec` of named fields:
//
//   struct ToolRecord {
//     std::string name, description;
//     py::Ref parameters;
//     // Python objects the record holds, for the host's cycle collector.
//     static constexpr auto python_refs = std::tuple{&ToolRecord::parameters};
//   };
//   struct ToolClass : py::Class<"Tool", ToolRecord> {
//     static const py::ClassSpec spec;
//   };
//
//   const py::ClassSpec ToolClass::spec{
//       .constructor = py::Methods<ToolClass>::constructor<make_tool, "name, description, parameters">,
//       .repr = tool_repr,
//       .getsets = tool_getsets,
//   };
//
// The type name ("builtins.Tool"), the instance size, deallocation, the disallow-instantiation
// flag (no constructor), the class doc (the constructor's signature) and cycle collection (a
// record that declares `python_refs`; nested records, optionals and vectors of them count too)
// all derive from the tag and the record. A subclass names its base as the third argument,
// `py::Class<"TrainingModel", TrainingModelRecord, InferenceModelClass>`: its instances hold the
// base's records first, then their own, under the one borrow flag of the whole object.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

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

/// The start of every instance: the host's header, then the borrow flag of the whole object.
struct ObjectHead {
  PyObject object;
  BorrowFlag flag;
};

/// The borrow flag of any instance of the module's classes.
inline BorrowFlag& flag_of(PyObject* self) noexcept { return reinterpret_cast<ObjectHead*>(self)->flag; }

struct NoBase {};

/// What a constructor declaration gives the class: its `__new__` and its doc text.
struct Constructor {
  newfunc function = nullptr;
  const char* doc = nullptr;  // "Name(signature)\n--\n\n"
};

/// The parts of a class object that are the class's own choice, by name.
struct ClassSpec {
  const char* doc = nullptr;  // when there is no constructor to take the doc from; null: no doc
  Constructor constructor{};  // absent: calling the class is refused
  reprfunc repr = nullptr;
  PyMethodDef* methods = nullptr;  // null-terminated
  PyGetSetDef* getsets = nullptr;  // null-terminated
  bool subclassable = false;
};

/// Base of every class tag (see the top of this file).
template <Literal Name, class R, class B = NoBase>
struct Class {
  static constexpr const char* name = Name.chars;
  using Record = R;
  using Base = B;
  static inline PyTypeObject* cell = nullptr;  // the class object, once built
};

template <class C>
constexpr bool is_root_class = std::is_same_v<typename C::Base, NoBase>;

/// The layout of an instance of class `C`: the base class's layout (or the head), then the record.
template <class C, bool Root = is_root_class<C>>
struct InstanceOf;
template <class C>
struct InstanceOf<C, true> {
  ObjectHead head;
  typename C::Record record;
};
template <class C>
struct InstanceOf<C, false> {
  InstanceOf<typename C::Base> base;
  typename C::Record record;
};

/// The record of class `C` in an instance of `C` or of a subclass.
template <class C>
typename C::Record& record_of(PyObject* self) noexcept {
  return reinterpret_cast<InstanceOf<C>*>(self)->record;
}

// ---- Python objects held by records -------------------------------------------------

/// A record declares the Python objects it holds as `static constexpr auto python_refs =
/// std::tuple{&Record::field, …}`; a field may be a `Ref`, a record declaring its own, or an
/// optional or vector of either.
template <class T>
concept DeclaresPythonRefs = requires { T::python_refs; };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

/// Whether a value of type `T` may hold Python objects (which only the lock holder may drop).
template <class T>
constexpr bool holds_python = std::is_same_v<T, Ref> || DeclaresPythonRefs<T>;
template <class T>
constexpr bool holds_python<std::optional<T>> = holds_python<T>;
template <class T, class A>
constexpr bool holds_python<std::vector<T, A>> = holds_python<T>;
template <class A, class B>
constexpr bool holds_python<std::pair<A, B>> = holds_python<A> || holds_python<B>;
template <class... T>
constexpr bool holds_python<std::tuple<T...>> = (holds_python<T> || ...);

/// Calls `f(ref)` on every `Ref` that `value` declares, in declaration order; stops at the
/// first non-zero result and gives it.
template <class T, class F>
int visit_python_refs(T& value, F& f) {
  if constexpr (std::is_same_v<T, Ref>) {
    return f(value);
  } else if constexpr (DeclaresPythonRefs<T>) {
    return std::apply(
        [&](auto... member) {
          int result = 0;
          ((result = result ? result : visit_python_refs(value.*member, f)), ...);
          return result;
        },
        T::python_refs);
  } else if constexpr (IsOptional<T>::value) {
    return value ? visit_python_refs(*value, f) : 0;
  } else {
    static_assert(IsVector<T>::value, "python_refs names a field that cannot hold Python objects");
    for (auto& item : value)
      if (int result = visit_python_refs(item, f)) return result;
    return 0;
  }
}

template <class C>
constexpr bool class_holds_python() {
  if constexpr (is_root_class<C>)
    return DeclaresPythonRefs<typename C::Record>;
  else
    return DeclaresPythonRefs<typename C::Record> || class_holds_python<typename C::Base>();
}

/// Visits the Python objects of every record of an instance of `C`, base records first.
template <class C, class F>
int visit_instance_refs(PyObject* self, F& f) {
  int result = 0;
  if constexpr (!is_root_class<C>) result = visit_instance_refs<typename C::Base>(self, f);
  if constexpr (DeclaresPythonRefs<typename C::Record>)
    if (!result) result = visit_python_refs(record_of<C>(self), f);
  return result;
}

// ---- class objects -----------------------------------------------------------------

/// Everything `build_type` needs of one class.
struct TypeParts {
  const char* name;
  const ClassSpec& spec;
  Py_ssize_t basic_size;
  destructor dealloc;
  traverseproc traverse;  // null: the class takes no part in cycle collection
  inquiry clear;
  PyTypeObject* base;  // null: object
};

/// Builds a type object; null with the host's exception on failure.
PyTypeObject* build_type(const TypeParts& parts) noexcept;

template <class C>
void destroy_records(PyObject* self) noexcept {
  using Record = typename C::Record;
  record_of<C>(self).~Record();
  if constexpr (!is_root_class<C>) destroy_records<typename C::Base>(self);
}

/// Deallocation: drops the records (their Python references and shared handles), then frees
/// the object and its reference to the heap type.
template <class C>
void dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  if constexpr (class_holds_python<C>()) PyObject_GC_UnTrack(self);
  destroy_records<C>(self);
  freefunc free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  velmora::expect(free_slot != nullptr, "type has no free slot");
  free_slot(self);
  Py_DECREF(type);
}

template <class C>
int traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(Py_TYPE(self));  // instances of heap types own a reference to their type
  auto each = [&](Ref& ref) { return ref ? visit(ref.get(), arg) : 0; };
  return visit_instance_refs<C>(self, each);
}

template <class C>
int clear(PyObject* self) noexcept {
  // Each field is emptied before its object goes, so code run by that object's finalizer
  // finds None (an empty reference reads as None), never a freed object.
  auto each = [](Ref& ref) {
    Ref gone = std::move(ref);
    return 0;
  };
  visit_instance_refs<C>(self, each);
  return 0;
}

template <class C>
PyTypeObject* try_type_of() noexcept;

template <class C>
PyTypeObject* build_type() noexcept {
  PyTypeObject* base = nullptr;
  if constexpr (!is_root_class<C>) {
    base = try_type_of<typename C::Base>();
    if (!base) return nullptr;
  }
  constexpr bool gc = class_holds_python<C>();
  return build_type(TypeParts{C::name, C::spec, sizeof(InstanceOf<C>), &dealloc<C>,
                              gc ? &traverse<C> : nullptr, gc ? &clear<C> : nullptr, base});
}

/// Like `type_of`, but gives the host's exception instead of ending the process; used by
/// registration at import.
template <class C>
PyTypeObject* try_type_of() noexcept {
  if (!C::cell) C::cell = build_type<C>();
  return C::cell;
}

/// The class object of class `C`, built on first use and kept for the process.
/// A class that cannot be built when an object of it is needed is fatal.
template <class C>
PyTypeObject* type_of() noexcept {
  if (PyTypeObject* cached = C::cell) return cached;
  if (PyTypeObject* built = try_type_of<C>()) return built;
  PyErr_WriteUnraisable(nullptr);
  std::string message = "failed to create type object for `";
  message += C::name;
  message += '`';
  velmora::panic(message);
}

template <class C, class Record, class... Rest>
void construct_records(PyObject* self, Record&& own, Rest&&... rest) noexcept {
  if constexpr (!is_root_class<C>) {
    construct_records<typename C::Base>(self, std::forward<Rest>(rest)...);
  } else {
    static_assert(sizeof...(Rest) == 0, "one record per class, from the class to its root");
  }
  new (&record_of<C>(self)) typename C::Record(std::forward<Record>(own));
}

/// Wraps records in a new instance of `type` (class `C` or a subclass): the class's own
/// record first, then its base's, up to the root's.
template <class C, class... Records>
PyObject* new_instance_of_type(PyTypeObject* type, Records&&... records) noexcept {
  allocfunc alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (!self) return nullptr;  // the records are dropped by the caller
  new (&flag_of(self)) BorrowFlag();
  construct_records<C>(self, std::forward<Records>(records)...);
  return self;
}

/// Wraps records in a new instance of class `C`.
template <class C, class... Records>
PyObject* new_instance(Records&&... records) noexcept {
  return new_instance_of_type<C>(type_of<C>(), std::forward<Records>(records)...);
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
template <class C, Use U>
class Borrowed {
 public:
  using Class = C;
  static constexpr Use use = U;

  Borrowed() noexcept = default;
  Borrowed(Borrowed&& other) noexcept : self_(std::exchange(other.self_, nullptr)) {}
  Borrowed& operator=(Borrowed&& other) noexcept {
    reset();
    self_ = std::exchange(other.self_, nullptr);
    return *this;
  }
  ~Borrowed() { reset(); }

  /// Checks the class and takes the use; an empty guard with an exception set on failure.
  static Borrowed take(PyObject* object) noexcept {
    Borrowed guard;
    if (!PyObject_TypeCheck(object, type_of<C>())) {
      raise_kind_mismatch(object, C::name);
      return guard;
    }
    if (!flag_of(object).try_take(U)) {
      raise_borrow_error(U);
      return guard;
    }
    guard.self_ = Py_NewRef(object);
    return guard;
  }

  explicit operator bool() const noexcept { return self_ != nullptr; }
  typename C::Record& operator*() const noexcept { return record_of<C>(self_); }
  typename C::Record* operator->() const noexcept { return &record_of<C>(self_); }
  /// The record of a base class `B` of `C`.
  template <class B>
  typename B::Record& part() const noexcept {
    return record_of<B>(self_);
  }
  PyObject* object() const noexcept { return self_; }

  /// Gives the use back; must run with the interpreter lock held.
  void reset() noexcept {
    if (PyObject* self = std::exchange(self_, nullptr)) {
      flag_of(self).give_back(U);
      Py_DECREF(self);
    }
  }

 private:
  PyObject* self_ = nullptr;
};

/// The receivers of methods: a shared use (reads) or an exclusive one (writes).
template <class C>
using Shared = Borrowed<C, Use::shared>;
template <class C>
using Exclusive = Borrowed<C, Use::exclusive>;

}  // namespace velmora::py
