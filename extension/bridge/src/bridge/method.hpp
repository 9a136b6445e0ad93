// Methods, static methods, module functions and constructors, each declared once.
//
// How to declare a method
// -----------------------
// Write the C++ function: its receiver first (if it has one), then one parameter per Python
// parameter in signature order, each of a type that `from_python` converts. Then name it in one
// entry of the class's method table, with the Python name and the Python signature:
//
//   // Synchronous: receiver taken first (a shared use), then the arguments converted.
//   PyObject* tool(const py::Shared<StringThreadClass>& self, std::string content,
//                  std::optional<std::string> call_id);
//   // Coroutine: arguments converted first, then the receiver taken and kept by the operation.
//   py::Async generate(py::Shared<InferenceModelClass> self, py::Copied<StringThreadClass> thread,
//                      bool return_timings);
//   // Blocking: runs with the interpreter lock given up; gets the record, not the object.
//   Expected<std::string> upload_file(const ControlPlaneClientRecord& client, std::string file_path,
//                                     std::string content_type);
//
//   using M = py::Methods<InferenceModelClass>;
//   PyMethodDef inference_model_methods[] = {
//       M::def<"generate", generate, "thread, return_timings=False">,
//       M::def<"upload_file", py::unlocked<upload_file>, R"(file_path, content_type="x/y")",
//              "Upload a file from a local path.">,
//       {},
//   };
//
// Everything else derives from the entry and the function's types:
// - the receiver: a first parameter `py::Shared<C>` or `py::Exclusive<C>` (by value for a
//   coroutine, which keeps it) is the use taken of `self`; without one the entry is a static
//   method (in `py::Functions`, a module function);
// - the kind: a function giving `py::Async` makes a coroutine method (its object is named
//   "Class.name"); `py::unlocked<f>` a blocking one (its arguments may hold no Python object);
//   anything else a synchronous one;
// - the order of receiver and arguments: synchronous methods take the receiver before converting
//   their arguments, coroutine methods after (a trailing `py::receiver_first` or
//   `py::receiver_last` overrides it);
// - the call description (names, required count, `**name` collector as a `py::Kwargs`
//   parameter), the calling convention (no arguments, fast call, or tuple and dict with `**`),
//   the defaults (None, True, False, integers, "texts", converted to the parameter's type), the
//   text signature ("$self" for methods; None, True, False and texts shown, other defaults as
//   "...") and the doc text after it;
// - the result: `PyObject*` (a new reference, or null with an exception), `py::Ref`, void (None),
//   a value `py::build` makes, or a result whose error is raised through `raise_error(error)`.
// - a record for which `usable_here(record)` exists (found by argument-dependent lookup) is asked
//   before each method runs; false (with an exception set) refuses the call. Objects that a forked
//   child inherited from its parent refuse this way, except in methods declared `py::even_inherited<f>`.
//
// Constructors: `py::Methods<C>::constructor<make, "signature">` in the class's `ClassSpec`; `make`
// gives the record (or a result of it, or the object), optionally taking the called type first.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "bridge/binding.hpp"
#include "bridge/build.hpp"
#include "bridge/coroutine.hpp"
#include "bridge/instance.hpp"
#include "bridge/lock.hpp"
#include "bridge/py.hpp"

namespace velmora::py {

/// What the function of a coroutine method gives: the operation that its coroutine object
/// drives, or nothing when the function failed with a Python exception pending.
struct Async {
  std::unique_ptr<Operation> operation;
  Async() noexcept = default;
  template <std::derived_from<Operation> Op>
  Async(std::unique_ptr<Op> op) noexcept : operation(std::move(op)) {}
};

/// `py::unlocked<f>` in a method entry: `f` runs with the interpreter lock given up.
template <auto F>
struct RunUnlocked {};
template <auto F>
inline constexpr RunUnlocked<F> unlocked{};

/// `py::even_inherited<f>` in a method entry: `f` runs also on an object that a forked child inherited
/// from its parent (it is not refused there, and sees for itself what it may touch).
template <auto F>
struct RunEvenInherited {};
template <auto F>
inline constexpr RunEvenInherited<F> even_inherited{};

/// When a method takes its receiver relative to converting its arguments.
enum class ReceiverOrder { by_kind, first, last };
inline constexpr ReceiverOrder receiver_first = ReceiverOrder::first;
inline constexpr ReceiverOrder receiver_last = ReceiverOrder::last;

/// A constructor whose class is not available in this build: refuses with NotImplementedError.
struct NotAvailable {};
inline constexpr NotAvailable not_available{};

namespace signature {

enum class DefaultKind : uint8_t { required, none, boolean, integer, text };

struct Param {
  std::string_view name;
  DefaultKind kind = DefaultKind::required;
  bool boolean = false;
  int64_t integer = 0;
  std::string_view text;
};

/// A Python signature as written in a declaration: "a, b=None, c=30, d=\"x\", **rest".
struct Parsed {
  std::array<Param, kMaxParams> params{};
  size_t count = 0;
  size_t required = 0;
  std::string_view kwargs;  // the `**` collector's name, empty when there is none
};

constexpr std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

constexpr bool is_name(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s)
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
      return false;
  return true;
}

// A malformed signature stops compilation here: a throw ends the constant evaluation, and the
// compiler shows the fault's text.
constexpr void fail(const char* fault) {
  if (fault) throw fault;
}

consteval Param parse_default(std::string_view name, std::string_view value) {
  Param p;
  p.name = name;
  if (value == "None") {
    p.kind = DefaultKind::none;
  } else if (value == "True" || value == "False") {
    p.kind = DefaultKind::boolean;
    p.boolean = value == "True";
  } else if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    p.kind = DefaultKind::text;
    p.text = value.substr(1, value.size() - 2);
    if (p.text.find('"') != std::string_view::npos || p.text.find('\\') != std::string_view::npos)
      fail("a text default holds no quotes or escapes");
  } else {
    p.kind = DefaultKind::integer;
    bool negative = value.starts_with('-');
    std::string_view digits = negative ? value.substr(1) : value;
    if (digits.empty() || digits.size() > 18) fail("unsupported default");
    for (char c : digits) {
      if (c < '0' || c > '9') fail("unsupported default");
      p.integer = p.integer * 10 + (c - '0');
    }
    if (negative) p.integer = -p.integer;
  }
  return p;
}

/// The end of the parameter that starts `text`: the first comma outside a text default.
constexpr size_t parameter_end(std::string_view text) {
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') quoted = !quoted;
    if (text[i] == ',' && !quoted) return i;
  }
  return std::string_view::npos;
}

consteval Parsed parse(std::string_view text) {
  Parsed out;
  text = trim(text);
  bool seen_default = false;
  while (!text.empty()) {
    size_t comma = parameter_end(text);
    std::string_view part = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : trim(text.substr(comma + 1));
    if (!out.kwargs.empty()) fail("`**name` comes last");
    if (part.starts_with("**")) {
      if (!is_name(part.substr(2))) fail("bad collector name");
      out.kwargs = part.substr(2);
      continue;
    }
    size_t equals = part.find('=');
    Param p;
    if (equals == std::string_view::npos)
      p.name = part;
    else
      p = parse_default(trim(part.substr(0, equals)), trim(part.substr(equals + 1)));
    if (!is_name(p.name)) fail("bad parameter name");
    if (p.kind == DefaultKind::required) {
      if (seen_default) fail("a required parameter follows one with a default");
      ++out.required;
    } else {
      seen_default = true;
    }
    if (out.count == kMaxParams) fail("too many parameters");
    out.params[out.count++] = p;
  }
  return out;
}

/// "name(params)\n--\n\ndoc", the host's form of a text signature followed by the doc proper.
constexpr std::string doc_text(std::string_view name, const Parsed& s, bool self, std::string_view doc) {
  std::string out(name);
  out += '(';
  bool first = true;
  auto separate = [&] {
    if (!first) out += ", ";
    first = false;
  };
  if (self) {
    separate();
    out += "$self";
  }
  for (size_t i = 0; i < s.count; ++i) {
    const Param& p = s.params[i];
    separate();
    out += p.name;
    switch (p.kind) {
      case DefaultKind::required:
        break;
      case DefaultKind::none:
        out += "=None";
        break;
      case DefaultKind::boolean:
        out += p.boolean ? "=True" : "=False";
        break;
      case DefaultKind::text:
        out += "=\"";
        out += p.text;
        out += '"';
        break;
      case DefaultKind::integer:
        out += "=...";
        break;
    }
  }
  if (!s.kwargs.empty()) {
    separate();
    out += "**";
    out += s.kwargs;
  }
  out += ")\n--\n\n";
  out += doc;
  return out;
}

}  // namespace signature

namespace detail {

template <class F>
struct FunctionTraits;
template <class R, class... A>
struct FunctionTraits<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<A...>;
};
template <class R, class... A>
struct FunctionTraits<R (*)(A...) noexcept> : FunctionTraits<R (*)(A...)> {};

/// The function named by an entry, and whether it runs without the interpreter lock.
template <class T, auto V>
struct TargetOf {
  static constexpr auto function = V;
  static constexpr bool unlocked = false;
  static constexpr bool even_inherited = false;
};
template <auto F, auto V>
struct TargetOf<RunUnlocked<F>, V> {
  static constexpr auto function = F;
  static constexpr bool unlocked = true;
  static constexpr bool even_inherited = false;
};
template <auto F, auto V>
struct TargetOf<RunEvenInherited<F>, V> {
  static constexpr auto function = F;
  static constexpr bool unlocked = false;
  static constexpr bool even_inherited = true;
};
template <auto V>
using Target = TargetOf<std::remove_cv_t<decltype(V)>, V>;

template <class T>
struct IsBorrowed : std::false_type {};
template <class C, Use U>
struct IsBorrowed<Borrowed<C, U>> : std::true_type {};
template <class T>
struct ReceiverClass {
  using type = void;
};
template <class C, Use U>
struct ReceiverClass<Borrowed<C, U>> {
  using type = C;
};

template <class T>
concept ResultLike = requires(T r) {
  r.has_value();
  r.error();
};

template <class>
constexpr bool always_false = false;

template <class T>
using Plain = std::remove_cvref_t<T>;

template <class T>
struct ValueOf {
  using type = T;
};
template <class T>
struct ValueOf<std::optional<T>> {
  using type = T;
};

/// The doc text of a declaration, made at compile time and kept for the process.
template <class D>
struct DocText {
  static constexpr size_t size = D::make_doc().size();
  static constexpr std::array<char, size + 1> chars = [] {
    std::array<char, size + 1> out{};
    std::string text = D::make_doc();
    for (size_t i = 0; i < size; ++i) out[i] = text[i];
    return out;
  }();
};

/// Gives a function's result to Python. `Owner::name` prefixes coroutine names.
template <class Owner, Literal Name, class R>
[[gnu::always_inline]] inline PyObject* finish(R&& result) noexcept {
  using T = Plain<R>;
  if constexpr (std::is_same_v<T, PyObject*>) {
    return result;
  } else if constexpr (std::is_same_v<T, Ref>) {
    return result.release();
  } else if constexpr (std::is_same_v<T, Async>) {
    static PyObject* name = nullptr;  // interned once per process
    if (!result.operation || (!name && !(name = intern(Name.chars)))) return nullptr;
    return new_coroutine(name, Owner::name, std::move(result.operation));
  } else if constexpr (ResultLike<T>) {
    if (!result.has_value()) return raise_error(std::move(result).error());
    if constexpr (requires { *result; } && !std::is_void_v<decltype(*result)>)
      return finish<Owner, Name>(std::move(*result));
    else
      Py_RETURN_NONE;  // a result of nothing
  } else {
    return build(std::forward<R>(result)).release();
  }
}

enum class Kind { method, function, constructor };

/// Everything derived from one declaration: `Owner` is the class (or the module functions'
/// owner), `K` whether the entry is a method, a module function or a constructor.
template <class Owner, Kind K, Literal Name, auto F, Literal Sig, Literal Doc, ReceiverOrder Order>
struct Declared {
  using Fn = Target<F>;
  using Traits = FunctionTraits<std::remove_cv_t<decltype(Fn::function)>>;
  using Args = typename Traits::Args;
  using Result = typename Traits::Result;
  static constexpr size_t arity = std::tuple_size_v<Args>;

  using Padded = std::conditional_t<arity == 0, std::tuple<void>, Args>;
  using First = Plain<std::tuple_element_t<0, Padded>>;
  static constexpr bool constructor = K == Kind::constructor;
  static constexpr bool takes_type = constructor && std::is_same_v<First, PyTypeObject*>;
  static constexpr bool blocking = Fn::unlocked;
  static constexpr bool has_receiver = [] {
    if constexpr (arity == 0 || K != Kind::method)
      return false;
    else if constexpr (blocking)
      return std::is_same_v<First, typename Owner::Record>;
    else
      return IsBorrowed<First>::value;
  }();
  static constexpr size_t skip = (has_receiver || takes_type) ? 1 : 0;
  static constexpr bool coroutine = std::is_same_v<Result, Async>;
  static constexpr bool receiver_first =
      Order == ReceiverOrder::by_kind ? !coroutine : Order == ReceiverOrder::first;

  static constexpr signature::Parsed sig = signature::parse(Sig.view());
  static constexpr bool kwargs = !sig.kwargs.empty();
  static constexpr size_t params = sig.count;
  static constexpr size_t passed = params + (kwargs ? 1 : 0);
  static constexpr bool no_arguments = passed == 0;

  static_assert(arity == skip + passed, "the signature names one parameter per argument of the function");
  static_assert(!kwargs ||
                    std::is_same_v<Plain<std::tuple_element_t<(arity > 0 ? arity - 1 : 0), Padded>>, Kwargs>,
                "a `**name` collector is a trailing py::Kwargs parameter");
  static_assert(!(coroutine && has_receiver) || !std::is_reference_v<std::tuple_element_t<0, Padded>>,
                "a coroutine method keeps its receiver: take it by value");
  static_assert(!has_receiver || blocking || std::is_same_v<typename ReceiverClass<First>::type, Owner>,
                "a method's receiver is of the class whose table declares it");

  template <size_t I>
  using Arg = Plain<std::tuple_element_t<skip + I, Args>>;

  static_assert(
      ![]<size_t... I>(std::index_sequence<I...>) {
        return (holds_python<Arg<I>> || ...);
      }(std::make_index_sequence<passed>{}) ||
          !blocking,
      "a function run without the interpreter lock takes no Python object");

  static_assert(
      ![]<size_t... I>(std::index_sequence<I...>) {
        return (std::is_same_v<Arg<I>, std::string_view> || ...);
      }(std::make_index_sequence<passed>{}) ||
          !coroutine,
      "a coroutine keeps its arguments: take texts as std::string");

  static constexpr std::array<std::string_view, params> names = [] {
    std::array<std::string_view, params> out{};
    for (size_t i = 0; i < params; ++i) out[i] = sig.params[i].name;
    return out;
  }();
  static inline PyObject* interned_names[params > 0 ? params : 1] = {};
  static inline KeywordLayout keyword_layout;
  static constexpr CallDescription description{Owner::name, Name.chars,     names,          sig.required,
                                               kwargs,      interned_names, &keyword_layout};

  static constexpr std::string make_doc() {
    // A constructor's text documents its class: "Class(signature)".
    if constexpr (constructor)
      return signature::doc_text(Owner::name, sig, false, Doc.view());
    else
      return signature::doc_text(Name.view(), sig, has_receiver, Doc.view());
  }

  template <size_t I>
  static Arg<I> initial() noexcept {
    using T = Arg<I>;
    using V = typename ValueOf<T>::type;
    using signature::DefaultKind;
    if constexpr (I == params) {
      return T{};  // the `**` collector, filled by the binder
    } else {
      constexpr signature::Param p = sig.params[I];
      if constexpr (p.kind == DefaultKind::required) {
        return T{};
      } else if constexpr (p.kind == DefaultKind::none) {
        static_assert(std::is_same_v<T, Ref> || !std::is_same_v<T, V>,
                      "a None default needs an optional or object parameter");
        if constexpr (std::is_same_v<T, Ref>)
          return Ref::borrow(Py_None);
        else
          return T{};
      } else if constexpr (p.kind == DefaultKind::boolean) {
        static_assert(std::is_same_v<V, bool>, "a True/False default needs a bool parameter");
        return T{p.boolean};
      } else if constexpr (p.kind == DefaultKind::integer) {
        if constexpr (requires(V v) { v.value; }) {
          // A checked integer kind (`py::U8`) holds its number in `value`.
          using N = decltype(V::value);
          static_assert(std::in_range<N>(p.integer), "the default does not fit the parameter");
          V v{};
          v.value = static_cast<N>(p.integer);
          return T{v};
        } else {
          static_assert(std::is_integral_v<V> && !std::is_same_v<V, bool>,
                        "an integer default needs an integer parameter");
          static_assert(std::in_range<V>(p.integer), "the default does not fit the parameter");
          return T{static_cast<V>(p.integer)};
        }
      } else {
        static_assert(std::is_same_v<V, std::string>, "a text default needs a str parameter");
        return T{std::string(p.text)};
      }
    }
  }

  template <size_t... I>
  static auto initial_values(std::index_sequence<I...>) noexcept {
    return std::tuple<Arg<I>...>{initial<I>()...};
  }
  using Values = decltype(initial_values(std::make_index_sequence<passed>{}));

  /// Converts every bound slot in parameter order; the first failure ends the call.
  template <size_t... I>
  static bool convert(PyObject* const* slots, Values& values, std::index_sequence<I...>) noexcept {
    return (convert_argument(slots[I], names[I], std::get<I>(values)) && ...);
  }

  /// Runs `call` without the interpreter lock. Once the lock is back the thread counts as inside the
  /// host until the result is made, so an exit that begins meanwhile waits for it (bridge/lock.hpp).
  template <class Call>
  static PyObject* call_unlocked(Call&& call) noexcept {
    py::Unlocked unlocked;
    if constexpr (std::is_void_v<Result>) {
      call();
      unlocked.relock();
      Py_RETURN_NONE;
    } else {
      std::optional<Result> result;
      result.emplace(call());
      unlocked.relock();
      return finish<Owner, Name>(std::move(*result));
    }
  }

  template <class R>
  static PyObject* make_object(PyTypeObject* type, R&& made) noexcept {
    using T = Plain<R>;
    if constexpr (std::is_same_v<T, PyObject*>) {
      return made;
    } else if constexpr (ResultLike<T>) {
      if (!made.has_value()) return raise_error(std::move(made).error());
      return make_object(type, std::move(*made));
    } else {
      static_assert(std::is_same_v<T, typename Owner::Record>,
                    "a constructor gives its record or the object");
      return new_instance_of_type<Owner>(type, std::forward<R>(made));
    }
  }

  /// The common body: bound slots in, the receiver and the conversions in their order, the call,
  /// the result out.
  template <size_t... I>
  [[gnu::always_inline]] static PyObject* invoke(PyTypeObject* type, PyObject* self, PyObject* const* slots,
                                                 Ref extra, std::index_sequence<I...>) noexcept {
    constexpr auto f = Fn::function;
    Values values = initial_values(std::make_index_sequence<passed>{});
    if constexpr (kwargs) std::get<params>(values).dict = std::move(extra);
    constexpr auto in_order = std::make_index_sequence<params>{};
    if constexpr (!has_receiver) {
      if (!convert(slots, values, in_order)) return nullptr;
      if constexpr (takes_type) {
        return make_object(type, f(type, std::move(std::get<I>(values))...));
      } else if constexpr (constructor) {
        return make_object(type, f(std::move(std::get<I>(values))...));
      } else if constexpr (blocking) {
        return call_unlocked([&] { return f(std::get<I>(values)...); });
      } else if constexpr (std::is_void_v<Result>) {
        f(std::move(std::get<I>(values))...);
        Py_RETURN_NONE;
      } else {
        return finish<Owner, Name>(f(std::move(std::get<I>(values))...));
      }
    } else {
      using Guard = std::conditional_t<blocking, Shared<Owner>, First>;
      Guard guard;
      if constexpr (receiver_first) {
        guard = Guard::take(self);
        if (!guard) return nullptr;
      }
      if (!convert(slots, values, in_order)) return nullptr;
      if constexpr (!receiver_first) {
        guard = Guard::take(self);
        if (!guard) return nullptr;
      }
      if constexpr (!Fn::even_inherited && requires { usable_here(*guard); })
        if (!usable_here(*guard)) return nullptr;
      if constexpr (blocking) {
        return call_unlocked([&] { return f(*guard, std::get<I>(values)...); });
      } else if constexpr (std::is_void_v<Result>) {
        f(std::move(guard), std::move(std::get<I>(values))...);
        Py_RETURN_NONE;
      } else {
        return finish<Owner, Name>(f(std::move(guard), std::move(std::get<I>(values))...));
      }
    }
  }

  [[gnu::always_inline]] static PyObject* run(PyTypeObject* type, PyObject* self, PyObject* const* slots,
                                              Ref extra) noexcept {
    return invoke(type, self, slots, std::move(extra), std::make_index_sequence<passed>{});
  }

  static PyObject* call_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) noexcept {
    PyObject* slots[params];
    if (!bind_fast(description, args, nargs, kwnames, slots)) return nullptr;
    return run(nullptr, self, slots, Ref());
  }

  /// Binds an argument tuple and keyword dict (constructors, `**` collectors).
  static PyObject* run_tuple(PyTypeObject* type, PyObject* self, PyObject* args,
                             PyObject* kwargs_dict) noexcept {
    PyObject* slots[params > 0 ? params : 1];
    Ref extra;
    if (!bind_tuple(description, args, kwargs_dict, slots, &extra)) return nullptr;
    return run(type, self, slots, std::move(extra));
  }

  static PyObject* call_tuple(PyObject* self, PyObject* args, PyObject* kwargs_dict) noexcept {
    return run_tuple(nullptr, self, args, kwargs_dict);
  }

  static PyObject* call_none(PyObject* self, PyObject*) noexcept {
    return run(nullptr, self, nullptr, Ref());
  }

  static PyObject* call_new(PyTypeObject* type, PyObject* args, PyObject* kwargs_dict) noexcept {
    return run_tuple(type, nullptr, args, kwargs_dict);
  }
};

/// A constructor of a class not available in this build: its signature is the class's doc, and
/// calling the class refuses with NotImplementedError.
template <class Owner, Literal Sig>
struct Unavailable {
  static constexpr signature::Parsed sig = signature::parse(Sig.view());
  static constexpr std::string make_doc() { return signature::doc_text(Owner::name, sig, false, ""); }
  static PyObject* call_new(PyTypeObject*, PyObject*, PyObject*) noexcept {
    PyErr_Format(PyExc_NotImplementedError, "%s() is not available in this build", Owner::name);
    return nullptr;
  }
};

template <class Owner, auto F, Literal Sig>
using ConstructorOf =
    std::conditional_t<std::is_same_v<std::remove_cv_t<decltype(F)>, NotAvailable>, Unavailable<Owner, Sig>,
                       Declared<Owner, Kind::constructor, "__new__", F, Sig, "", ReceiverOrder::by_kind>>;

}  // namespace detail

/// A method table entry; converts to the `PyMethodDef` the host reads.
template <class D, int Flags>
struct MethodEntry {
  operator PyMethodDef() const noexcept {
    const char* doc = detail::DocText<D>::chars.data();
    auto any = [](auto function) {
      return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
    };
    if constexpr (D::no_arguments)
      return {D::description.name, any(&D::call_none), METH_NOARGS | Flags, doc};
    else if constexpr (D::kwargs)
      return {D::description.name, any(&D::call_tuple), METH_VARARGS | METH_KEYWORDS | Flags, doc};
    else
      return {D::description.name, any(&D::call_fast), METH_FASTCALL | METH_KEYWORDS | Flags, doc};
  }
};

/// The declarations of class `C`: `Methods<C>::def<…>` and `Methods<C>::constructor<…>`.
template <class C>
struct Methods {
  template <Literal Name, auto F, Literal Signature = "", Literal Doc = "",
            ReceiverOrder Order = ReceiverOrder::by_kind>
  using Declared = detail::Declared<C, detail::Kind::method, Name, F, Signature, Doc, Order>;

  template <Literal Name, auto F, Literal Signature = "", Literal Doc = "",
            ReceiverOrder Order = ReceiverOrder::by_kind>
  static constexpr MethodEntry<Declared<Name, F, Signature, Doc, Order>,
                               Declared<Name, F, Signature, Doc, Order>::has_receiver ? 0 : METH_STATIC>
      def{};

  template <auto F, Literal Signature>
  static constexpr Constructor constructor{
      &detail::ConstructorOf<C, F, Signature>::call_new,
      detail::DocText<detail::ConstructorOf<C, F, Signature>>::chars.data()};
};

/// The owner of module functions: a prefix used as a class name in their messages and
/// coroutine names, or none.
template <Literal Prefix>
struct FunctionsOwner {
  static constexpr const char* name = Prefix.empty() ? nullptr : Prefix.chars;
  using Record = void;
};

/// The functions of a module: `Functions<>::def<…>`, or `Functions<"Prefix">::def<…>`.
template <Literal Prefix = "">
struct Functions {
  template <Literal Name, auto F, Literal Signature = "", Literal Doc = "">
  static constexpr MethodEntry<detail::Declared<FunctionsOwner<Prefix>, detail::Kind::function, Name, F,
                                                Signature, Doc, ReceiverOrder::by_kind>,
                               0>
      def{};
};

}  // namespace velmora::py
