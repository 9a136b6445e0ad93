// Conversions between Python objects and JSON values, in one pass each.
#include "bridge/host_json.hpp"

#include <cmath>
#include <string>
#include <utility>

namespace velmora::py {
namespace {

using codec::JsonNumber;
using codec::JsonObject;
using codec::JsonValue;

/// NumPy's boolean scalar, recognised by its type name so NumPy need not be loaded.
bool is_numpy_bool(PyObject* o) noexcept {
  // Either type name counts as NumPy's boolean scalar, and comparing the type's name text needs no
  // import of NumPy.
  std::string_view name = Py_TYPE(o)->tp_name;
  return name == "numpy.bool_" || name == "numpy.bool";
}

/// UTF-8 text of a str; false with UnicodeEncodeError for lone surrogates.
bool utf8_of(PyObject* text, std::string& out) noexcept {
  Py_ssize_t size = 0;
  // The returned buffer belongs to the str object, so its bytes are copied into out before the
  // caller can drop the string.
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (!data) return false;
  out.assign(data, static_cast<size_t>(size));
  return true;
}

/// The text of str(o).
bool str_text(PyObject* o, std::string& out) noexcept {
  // On failure the Ref is null and the exception from str() stays set for the caller to report.
  Ref text = Ref::steal(PyObject_Str(o));
  return text && utf8_of(text.get(), out);
}

/// Steps 3 to 5: an integer of either 64-bit range, else a float. Gives 1 when a
/// number was made, 0 when `o` is no number (the failure is not reported), -1 on
/// the NaN/Inf error.
int number_of(PyObject* o, JsonValue& out) noexcept {
  // Ints and objects with __index__ try signed 64-bit first, then unsigned on positive overflow:
  // 2**63 overflows with overflow 1 and becomes the U64 9223372036854775808, while -2**63-1
  // overflows negatively and skips the unsigned try. Both then reach the float path, so 2**64
  // becomes 1.8446744073709552e19, and an int too large for a double fails there with 0, leaving
  // the caller to stringify it.
  if (PyLong_Check(o) || PyIndex_Check(o)) {
    Ref index = Ref::steal(PyNumber_Index(o));
    if (index) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
      // A -1 with an error set is a failure other than overflow; every error here is cleared so
      // the float path can still try.
      if (!overflow && !(v == -1 && PyErr_Occurred())) {
        out = JsonValue(static_cast<int64_t>(v));
        return 1;
      }
      PyErr_Clear();
      if (overflow > 0) {
        unsigned long long u = PyLong_AsUnsignedLongLong(index.get());
        if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
          out = JsonValue(static_cast<uint64_t>(u));
          return 1;
        }
        PyErr_Clear();
      }
    } else {
      PyErr_Clear();
    }
  }
  double d = 0;
  if (PyFloat_CheckExact(o)) {
    d = PyFloat_AS_DOUBLE(o);
  } else {
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    // A type with neither __float__ nor __index__ gives 0 without touching the error state, so the
    // caller moves on to its other cases.
    if (!nb || (!nb->nb_float && !nb->nb_index)) return 0;
    d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return 0;
    }
  }
  // NaN and infinity are the only hard error here: -1 stops the conversion, where a 0 would let
  // the caller stringify the value.
  if (!std::isfinite(d)) {
    PyErr_SetString(PyExc_ValueError, "NaN/Inf not valid in JSON");
    return -1;
  }
  JsonNumber n;
  n.kind = JsonNumber::Kind::F64;
  n.f = d;
  out = JsonValue::number(n);
  return 1;
}

// Declared ahead because the container converters below recurse through it.
bool convert(PyObject* o, JsonValue& out) noexcept;

/// Calls `entry(key, value)` for each entry of `dict` in order, holding both: an entry may run
/// Python code that edits this very dict. Stops at the first entry that gives false, or, giving
/// `changed()`, once the dict's size has changed.
template <class Entry, class Changed>
bool for_each_dict_entry(PyObject* dict, Entry&& entry, Changed&& changed) noexcept {
  // The size is read once so that any insertion or deletion made by an entry's code shows up as a
  // different count afterwards.
  const Py_ssize_t size = PyDict_GET_SIZE(dict);
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    // PyDict_Next gives borrowed pointers; holding references keeps key and value alive even if
    // the entry's code deletes them from the dict.
    Ref held_key = Ref::borrow(key), held_value = Ref::borrow(value);
    if (!entry(held_key.get(), held_value.get())) return false;
    if (PyDict_GET_SIZE(dict) != size) return changed();
  }
  return true;
}

bool convert_dict(PyObject* dict, JsonValue& out) noexcept {
  JsonObject object;
  auto entry = [&](PyObject* key, PyObject* value) {
    std::string text;
    // Non-str keys take the text of str(key), so a key 1 becomes "1" and None becomes "None".
    if (PyUnicode_Check(key) ? !utf8_of(key, text) : !str_text(key, text)) return false;
    JsonValue converted;
    if (!convert(value, converted)) return false;
    object.insert(std::move(text), std::move(converted));
    return true;
  };
  // Sets the same RuntimeError message Python itself raises for a dict resized while it is being
  // iterated.
  auto changed = [] {
    PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
    return false;
  };
  if (!for_each_dict_entry(dict, entry, changed)) return false;
  out = JsonValue(std::move(object));
  return true;
}

bool convert_list(PyObject* list, JsonValue& out) noexcept {
  // The bound checks both the starting and the current size: a list that grows while converting is
  // cut at its starting length, and one that shrinks stops at its new end, so no index past the
  // end is read.
  const Py_ssize_t start = PyList_GET_SIZE(list);
  JsonValue::Array array;
  array.reserve(static_cast<size_t>(start));
  for (Py_ssize_t i = 0; i < start && i < PyList_GET_SIZE(list); ++i) {
    // Held because converting the item may run code that removes it from the list.
    Ref item = Ref::borrow(PyList_GET_ITEM(list, i));
    JsonValue converted;
    if (!convert(item.get(), converted)) return false;
    array.push_back(std::move(converted));
  }
  out = JsonValue(std::move(array));
  return true;
}

bool convert_tuple(PyObject* tuple, JsonValue& out) noexcept {
  // A tuple cannot change size, so its size is read once and its items stay owned by the tuple for
  // the whole loop.
  const Py_ssize_t size = PyTuple_GET_SIZE(tuple);
  JsonValue::Array array;
  array.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    JsonValue converted;
    if (!convert(PyTuple_GET_ITEM(tuple, i), converted)) return false;
    array.push_back(std::move(converted));
  }
  out = JsonValue(std::move(array));
  return true;
}

bool convert_inner(PyObject* o, JsonValue& out) noexcept {
  if (o == Py_None) {
    out = JsonValue(nullptr);
    return true;
  }
  // The bool singletons are tested before numbers because bool is an int subclass; otherwise True
  // would become the integer 1.
  if (o == Py_True || o == Py_False) {
    out = JsonValue(o == Py_True);
    return true;
  }
  if (is_numpy_bool(o)) {
    int truth = PyObject_IsTrue(o);
    if (truth >= 0) {
      out = JsonValue(truth != 0);
      return true;
    }
    // A NumPy boolean whose truth test fails is not refused: the error is cleared and it is tried
    // as a number.
    PyErr_Clear();
  }
  switch (number_of(o, out)) {
    case 1:
      return true;
    case -1:
      return false;
    default:
      break;
  }
  if (PyUnicode_Check(o)) {
    std::string text;
    if (utf8_of(o, text)) {
      out = JsonValue(std::move(text));
      return true;
    }
    PyErr_Clear();  // lone surrogates: str(x) below fails with the same error
  } else if (PyDict_Check(o)) {
    return convert_dict(o, out);
  } else if (PyList_Check(o)) {
    return convert_list(o, out);
  } else if (PyTuple_Check(o)) {
    return convert_tuple(o, out);
  }
  // Every other object, and a str with lone surrogates, becomes the text of str(o): b"a" becomes
  // "b'a'" and the set {1} becomes "{1}".
  std::string text;
  if (!str_text(o, text)) return false;
  out = JsonValue(std::move(text));
  return true;
}

bool convert(PyObject* o, JsonValue& out) noexcept {
  // Deep nesting ends in RecursionError rather than in the native stack.
  if (Py_EnterRecursiveCall(" while converting a Python object to JSON")) return false;
  bool ok = convert_inner(o, out);
  // Each successful enter is paired with a leave, whether or not the conversion succeeded.
  Py_LeaveRecursiveCall();
  return ok;
}

}  // namespace

bool object_to_json_value(PyObject* object, JsonValue& out) noexcept {
  // Converting into a local leaves out unchanged when the conversion fails partway.
  JsonValue value;
  if (!convert(object, value)) return false;
  out = std::move(value);
  return true;
}

// Each branch gives a new reference, or a null Ref after a failing Python call that set the
// exception.
Ref json_value_to_object(const JsonValue& value) noexcept {
  switch (value.kind()) {
    case JsonValue::Kind::Null:
      return Ref::borrow(Py_None);
    case JsonValue::Kind::Bool:
      return Ref::borrow(*value.as_bool() ? Py_True : Py_False);
    case JsonValue::Kind::Number: {
      const JsonNumber& n = *value.as_number();
      switch (n.kind) {
        case JsonNumber::Kind::U64:
          return Ref::steal(PyLong_FromUnsignedLongLong(n.u));
        case JsonNumber::Kind::I64:
          return Ref::steal(PyLong_FromLongLong(n.i));
        case JsonNumber::Kind::F64:
          return Ref::steal(PyFloat_FromDouble(n.f));
      }
      return {};
    }
    case JsonValue::Kind::String:
      return str(*value.as_string());
    case JsonValue::Kind::Array: {
      const auto& array = *value.as_array();
      // The new list's slots start empty; PyList_SET_ITEM takes the reference released from item,
      // and an early return drops the partly filled list.
      Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(array.size())));
      if (!list) return {};
      for (size_t i = 0; i < array.size(); ++i) {
        Ref item = json_value_to_object(array[i]);
        if (!item) return {};
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
      }
      return list;
    }
    case JsonValue::Kind::Object: {
      Ref dict = Ref::steal(PyDict_New());
      if (!dict) return {};
      // Items are added in the JsonObject's iteration order through PyDict_SetItem, so a later key
      // with equal text replaces an earlier one.
      for (const auto& [key, item] : *value.as_object()) {
        Ref k = str(key);
        Ref v = json_value_to_object(item);
        if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return {};
      }
      return dict;
    }
  }
  return {};
}

}  // namespace velmora::py

// ---- the stricter conversion ------------------------------------------------------

namespace velmora::py {
namespace {

// Records a refusal in one of two ways: refuse writes a description into fault_ at once, while
// python_fault keeps the raised exception in raised_ for describe_raised. Unlike the lenient
// conversion it never falls back to str().
class StrictConversion {
 public:
  explicit StrictConversion(std::string& fault) : fault_(fault) {}

  bool convert(PyObject* o, JsonValue& out) noexcept {
    // The RecursionError raised at the depth limit is kept as the refusal.
    if (Py_EnterRecursiveCall(" while converting a Python object to JSON")) return python_fault();
    bool ok = convert_inner(o, out);
    Py_LeaveRecursiveCall();
    return ok;
  }

  /// Describes a refusal by a Python exception ("Type: message") once the conversion has
  /// unwound: describing a RecursionError at the depth where it arose would fail again.
  void describe_raised() noexcept {
    // Without a raised exception, fault_ already holds refuse's text or stays untouched.
    if (!raised_) return;
    // A ValueError with message "bad" becomes "ValueError: bad"; an empty message leaves only the
    // type name.
    std::string text = type_qualname(raised_.get()), message;
    if (str_text(raised_.get(), message) && !message.empty()) text += ": " + message;
    // The kept exception was already taken off the indicator; this clears any error str_text
    // raised, so no exception remains pending.
    PyErr_Clear();
    fault_ = std::move(text);
  }

 private:
  bool refuse(std::string description) noexcept {
    fault_ = std::move(description);
    return false;
  }

  /// Takes the pending exception as the refusal.
  bool python_fault() noexcept {
    // Taking the exception also clears the indicator, so the frames that unwind after it run with
    // nothing pending.
    raised_ = Ref::steal(PyErr_GetRaisedException());
    return false;
  }
  bool convert_inner(PyObject* o, JsonValue& out) noexcept {
    if (o == Py_None) {
      out = JsonValue(nullptr);
      return true;
    }
    // Bool is checked before int, since bool is an int subclass.
    if (PyBool_Check(o)) {
      out = JsonValue(o == Py_True);
      return true;
    }
    if (PyLong_Check(o)) return integer(o, out);
    if (PyList_Check(o)) return items_of_list(o, out);
    if (PyTuple_Check(o)) return items_of_iterable(o, out);
    if (PyDict_Check(o)) return dict(o, out);
    if (PyUnicode_Check(o)) {
      std::string text;
      if (!utf8_of(o, text)) return python_fault();
      out = JsonValue(std::move(text));
      return true;
    }
    // Bytes and bytearray are refused here because they would otherwise pass the Sequence test
    // below and become arrays of small ints.
    if (PyBytes_Check(o) || PyByteArray_Check(o)) return unsupported(o);
    if (PyFloat_Check(o)) {
      out = JsonValue(PyFloat_AS_DOUBLE(o));  // NaN and the infinities become null
      return true;
    }
    // Sets and frozensets become arrays in their iteration order.
    if (PyAnySet_Check(o)) return items_of_iterable(o, out);
    // The abstract-class tests come last because they import a module and may run Python code; a
    // result of 0 falls through to the next test.
    switch (is_instance_of_abc(o, "Mapping")) {
      case 1:
        return mapping(o, out);
      case -1:
        return python_fault();
    }
    switch (is_instance_of_abc(o, "Sequence")) {
      case 1:
        return items_of_iterable(o, out);
      case -1:
        return python_fault();
    }
    return unsupported(o);
  }

  bool unsupported(PyObject* o) noexcept { return refuse("unsupported type " + type_qualname(o)); }

  bool integer(PyObject* o, JsonValue& out) noexcept {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    // This call reports out-of-range values only through overflow, so an error set here is some
    // other failure and becomes the refusal.
    if (v == -1 && PyErr_Occurred()) return python_fault();
    if (!overflow) {
      out = JsonValue(static_cast<int64_t>(v));
      return true;
    }
    if (overflow > 0) {
      unsigned long long u = PyLong_AsUnsignedLongLong(o);
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        out = JsonValue(static_cast<uint64_t>(u));
        return true;
      }
      PyErr_Clear();
    }
    // Both -2**63-1 (negative overflow) and 2**64 (too large even for uint64) end here, with the
    // error cleared so only the description remains.
    return refuse("int out of the 64-bit range");
  }

  bool items_of_list(PyObject* list, JsonValue& out) noexcept {
    JsonValue::Array array;
    array.reserve(static_cast<size_t>(PyList_GET_SIZE(list)));
    // Converting may run code (a mapping's items()) that shortens this very list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
      Ref item = Ref::borrow(PyList_GET_ITEM(list, i));
      // emplace_back adds the slot before converting into it; on failure the whole array is
      // discarded.
      if (!convert(item.get(), array.emplace_back())) return false;
    }
    out = JsonValue(std::move(array));
    return true;
  }

  bool items_of_iterable(PyObject* o, JsonValue& out) noexcept {
    Ref iterator = Ref::steal(PyObject_GetIter(o));
    if (!iterator) return python_fault();
    JsonValue::Array array;
    // PyIter_Next gives null both at the end and on error; the PyErr_Occurred check below tells
    // the two apart.
    while (Ref item = Ref::steal(PyIter_Next(iterator.get())))
      if (!convert(item.get(), array.emplace_back())) return false;
    if (PyErr_Occurred()) return python_fault();
    out = JsonValue(std::move(array));
    return true;
  }

  bool entry(PyObject* key, PyObject* value, JsonObject& object) noexcept {
    // Keys must be str, with no str() fallback: {1: 2} is refused with "dict key must be a str,
    // not int".
    if (!PyUnicode_Check(key)) return refuse("dict key must be a str, not " + type_qualname(key));
    std::string text;
    if (!utf8_of(key, text)) return python_fault();
    JsonValue converted;
    if (!convert(value, converted)) return false;
    object.insert(std::move(text), std::move(converted));
    return true;
  }

  bool dict(PyObject* dict, JsonValue& out) noexcept {
    JsonObject object;
    if (!for_each_dict_entry(
            dict, [&](PyObject* key, PyObject* value) { return entry(key, value, object); },
            [&] { return refuse("dictionary changed size during iteration"); }))
      return false;
    out = JsonValue(std::move(object));
    return true;
  }

  bool mapping(PyObject* o, JsonValue& out) noexcept {
    // The items come back as a list, which the loop reads by index; each pair must be a 2-tuple.
    Ref items = Ref::steal(PyMapping_Items(o));
    if (!items) return python_fault();
    JsonObject object;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      PyObject* pair = PyList_GET_ITEM(items.get(), i);
      if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) return refuse("mapping items must be pairs");
      if (!entry(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1), object)) return false;
    }
    out = JsonValue(std::move(object));
    return true;
  }

  /// Whether `o` is registered with the abstract class `collections.abc.<name>`; -1 on failure.
  static int is_instance_of_abc(PyObject* o, const char* name) noexcept {
    // Runs at each abstract-class test; after the first import the module is found in sys.modules.
    Ref module = Ref::steal(PyImport_ImportModule("collections.abc"));
    Ref abc = module ? Ref::steal(PyObject_GetAttrString(module.get(), name)) : Ref();
    return abc ? PyObject_IsInstance(o, abc.get()) : -1;
  }

  std::string& fault_;
  Ref raised_;
};

}  // namespace

bool strict_value_to_json(PyObject* object, JsonValue& out, std::string& fault) noexcept {
  JsonValue value;
  StrictConversion conversion(fault);
  if (!conversion.convert(object, value)) {
    // describe_raised runs only here, after the conversion has fully unwound, so describing a
    // RecursionError does not hit the depth limit again.
    conversion.describe_raised();
    return false;
  }
  out = std::move(value);
  return true;
}

}  // namespace velmora::py
