// Binding positional and keyword arguments to parameters, and scalar conversions.
#include "bridge/binding.hpp"

#include <climits>
#include <cstring>
#include <utility>

#include "fatal/panic.hpp"

namespace velmora::py {
namespace {

// A sequence's reported length is only a hint; beyond this many items the list
// grows as the iteration produces them.
constexpr size_t kMaxReserve = size_t{1} << 20;

// Each parameter owns one bit of `KeywordLayout::named`, a uint32_t, so a callable with more than
// 32 parameters could not be described; `leading` also relies on this bound.
static_assert(kMaxParams <= 32, "a keyword layout keeps one bit per parameter");

PyObject* type_error(const std::string& message) noexcept { return raise(PyExc_TypeError, message); }

// Joins the missing parameter names in English list form. For params (a, b, c) and missing {0, 2}
// it gives "'a' and 'c'"; for all three it gives "'a', 'b', and 'c'".
std::string quoted_names(const CallDescription& d, const std::vector<size_t>& missing) {
  std::string out;
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) {
      if (missing.size() == 2)
        out += " and ";
      else if (i + 1 == missing.size())
        out += ", and ";
      else
        out += ", ";
    }
    out += '\'';
    out += d.params[missing[i]];
    out += '\'';
  }
  return out;
}

// Only checks for too many positional arguments, because too few are reported by `check_required`.
// For example, required 1, three params and nargs 4 give "f() takes from 1 to 3 positional
// arguments but 4 were given".
bool place_positional(const CallDescription& d, Py_ssize_t nargs) noexcept {
  const size_t count = d.params.size();
  if (static_cast<size_t>(nargs) <= count) return true;
  std::string message = d.full_name() + " takes ";
  if (d.required == count) {
    message += std::to_string(count);
  } else {
    message += "from " + std::to_string(d.required) + " to " + std::to_string(count);
  }
  message +=
      " positional arguments but " + std::to_string(nargs) + (nargs == 1 ? " was given" : " were given");
  type_error(message);
  return false;
}

/// The parameter index whose interned name is `key` itself, or the count of parameters.
size_t interned_index(const CallDescription& d, PyObject* key) noexcept {
  const size_t count = d.params.size();
  if (!d.interned || count == 0) return count;
  // A null first slot means the interned names have not been made yet, so the table is filled in
  // one pass at the first keyword call.
  if (!d.interned[0]) {
    for (size_t i = 0; i < count; ++i) {
      PyObject* name =
          PyUnicode_FromStringAndSize(d.params[i].data(), static_cast<Py_ssize_t>(d.params[i].size()));
      if (!name) {
        PyErr_Clear();
        return count;  // names compare as text instead
      }
      // Interning may replace `name` with the str already interned under that text, which is what
      // makes the identity comparison below match keyword names from calls.
      PyUnicode_InternInPlace(&name);
      d.interned[i] = name;  // kept for the process
    }
  }
  // This compares pointers only; an equal but uninterned str falls through to the text comparison
  // in `keyword_index`.
  for (size_t i = 0; i < count; ++i)
    if (d.interned[i] == key) return i;
  return count;
}

/// The parameter index named by `key`, matched by identity first and then by text, or the count
/// of parameters.
size_t keyword_index(const CallDescription& d, PyObject* key) noexcept {
  const size_t count = d.params.size();
  if (size_t i = interned_index(d, key); i < count) return i;
  Py_ssize_t size = 0;
  // A non-str key, possible in a `**` dict, or one that cannot be encoded, matches no parameter.
  // The error is cleared so that `place_keyword` reports it as unexpected.
  const char* name = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &size) : nullptr;
  if (!name) {
    PyErr_Clear();
    return count;
  }
  const std::string_view wanted(name, static_cast<size_t>(size));
  for (size_t i = 0; i < count; ++i)
    if (wanted == d.params[i]) return i;
  return count;
}

/// Places one keyword argument. `extra` may be null (no extra keywords).
bool place_keyword(const CallDescription& d, PyObject* key, PyObject* value, PyObject** slots,
                   Ref* extra) noexcept {
  if (size_t i = keyword_index(d, key); i < d.params.size()) {
    // A slot that is already filled was bound by position or by an earlier keyword.
    if (slots[i]) {
      type_error(d.full_name() + " got multiple values for argument '" + std::string(d.params[i]) + "'");
      return false;
    }
    slots[i] = value;
    return true;
  }
  if (extra) {
    // The extras dict is made only at the first leftover keyword. If it cannot be made, `*extra`
    // stays empty and false is returned with the host's error.
    if (!*extra) *extra = Ref::steal(PyDict_New());
    return *extra && PyDict_SetItem(extra->get(), key, value) == 0;
  }
  Ref shown = Ref::steal(PyObject_Str(key));
  const char* text = shown ? PyUnicode_AsUTF8(shown.get()) : nullptr;
  // If the key cannot be shown as text, the error from that step is left pending instead.
  if (!text) return false;
  type_error(d.full_name() + " got an unexpected keyword argument '" + text + "'");
  return false;
}

/// Makes `kwnames` the layout's tuple when each of its names binds a distinct parameter; a call
/// naming an unknown or repeated parameter leaves the layout as it was (such calls fail, or collect
/// extra keywords, through `place_keyword`).
bool learn_layout(const CallDescription& d, PyObject* kwnames, KeywordLayout& layout) noexcept {
  const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
  uint32_t named = 0;
  uint8_t slot[kMaxParams];
  // More names than parameters cannot all bind distinct ones.
  if (static_cast<size_t>(nkw) > d.params.size()) return false;
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    const size_t index = keyword_index(d, PyTuple_GET_ITEM(kwnames, i));
    // An unknown or repeated name returns before anything is written, so the old layout stays
    // whole. For params (a, b, c) and kwnames ('c', 'a') the result is named 0b101 and slot {2,
    // 0}.
    if (index == d.params.size() || (named >> index & 1u)) return false;
    named |= uint32_t{1} << index;
    slot[i] = static_cast<uint8_t>(index);
  }
  // The new tuple is held before the old one is released. This keeps the stored pointer from ever
  // naming a freed tuple that a later tuple could reuse.
  PyObject* previous = std::exchange(layout.kwnames, Py_NewRef(kwnames));
  layout.named = named;
  std::copy_n(slot, nkw, layout.slot);
  Py_XDECREF(previous);
  return true;
}

/// The bits of the first `n` parameters.
constexpr uint32_t leading(size_t n) noexcept { return n >= 32 ? ~uint32_t{0} : (uint32_t{1} << n) - 1; }

// Only the first `d.required` slots are required. Two empty ones give "f() missing 2 required
// positional arguments: 'a' and 'b'".
bool check_required(const CallDescription& d, PyObject** slots) noexcept {
  std::vector<size_t> missing;
  for (size_t i = 0; i < d.required; ++i)
    if (!slots[i]) missing.push_back(i);
  if (missing.empty()) return true;
  type_error(d.full_name() + " missing " + std::to_string(missing.size()) + " required positional argument" +
             (missing.size() == 1 ? ": " : "s: ") + quoted_names(d, missing));
  return false;
}

/// The value of an exact int of at most one digit (most ints passed), without a call into the host.
bool small_int(PyObject* o, Py_ssize_t& out) noexcept {
  // Subclasses of int and ints too large for one digit take the `__index__` path instead.
  if (!PyLong_CheckExact(o)) return false;
  const auto* number = reinterpret_cast<const PyLongObject*>(o);
  if (!PyUnstable_Long_IsCompact(number)) return false;
  out = PyUnstable_Long_CompactValue(number);
  return true;
}

/// Reads an int through `__index__` as a C long long; false with the host's error.
bool index_as_long_long(PyObject* o, long long& out) noexcept {
  if (Py_ssize_t value = 0; small_int(o, value)) {
    out = value;
    return true;
  }
  // `__index__` refuses floats and other non-integers with the host's TypeError.
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) return false;
  out = PyLong_AsLongLong(index.get());
  // -1 is a valid result, so only a pending error marks failure, such as an OverflowError for
  // values beyond long long.
  return !(out == -1 && PyErr_Occurred());
}

// It always returns false, so callers can write `return out_of_range();`.
bool out_of_range() noexcept {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  return false;
}

}  // namespace

std::string CallDescription::full_name() const {
  std::string out;
  if (class_name) {
    out += class_name;
    out += '.';
  }
  out += name;
  out += "()";
  return out;
}

bool bind_fast_general(const CallDescription& d, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       PyObject** slots) noexcept {
  const size_t given = static_cast<size_t>(nargs);
  // With more positionals than parameters, `place_positional` always fails here and sets the
  // error.
  if (given > d.params.size()) return place_positional(d, nargs);
  std::copy_n(args, given, slots);
  // Slots after the positionals are cleared, so a missing argument shows as null.
  std::fill(slots + given, slots + d.params.size(), nullptr);
  // Positional arguments fill the leading slots, so only a short call can miss a required one.
  if (!kwnames) return given >= d.required || check_required(d, slots);
  if (KeywordLayout* layout = d.layout;
      layout && (kwnames == layout->kwnames || learn_layout(d, kwnames, *layout))) {
    const uint32_t positional = leading(given), required = leading(d.required);
    // The fast path needs no keyword naming a positional slot and every required bit covered. For
    // example, given 1, required 2 and named 0b110: 0b110 & 0b001 is 0, and 0b111 & 0b011 is
    // 0b011, so the call binds. A clash falls through to the name path, which reports it.
    if ((layout->named & positional) == 0 && ((layout->named | positional) & required) == required) {
      const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
      // In a vectorcall the keyword values follow the positional ones in `args`.
      for (Py_ssize_t i = 0; i < nkw; ++i) slots[layout->slot[i]] = args[nargs + i];
      return true;
    }
  }
  // By names, which also finds the fault of a call that does not bind.
  const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t i = 0; i < nkw; ++i)
    if (!place_keyword(d, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], slots, nullptr)) return false;
  return check_required(d, slots);
}

// Dict keywords arrive in the dict's insertion order. Leftovers are collected only when the
// callable declares extra keywords; otherwise they are errors.
bool bind_tuple(const CallDescription& d, PyObject* args, PyObject* kwargs, PyObject** slots,
                Ref* extra) noexcept {
  std::fill_n(slots, d.params.size(), nullptr);
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (!place_positional(d, nargs)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value))
      if (!place_keyword(d, key, value, slots, d.extra_keywords ? extra : nullptr)) return false;
  }
  return check_required(d, slots);
}

void argument_error(std::string_view name) noexcept {
  // Only exactly TypeError is rewritten; other errors, and no error, are left as they are.
  if (!PyErr_Occurred() || !PyErr_ExceptionMatches(PyExc_TypeError)) return;
  // Taking the exception clears the error indicator, so it must be restored or replaced on every
  // path below.
  PyObject* raised = PyErr_GetRaisedException();
  if (Py_TYPE(raised) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    PyErr_SetRaisedException(raised);  // a subclass of TypeError passes unchanged
    return;
  }
  Ref original = Ref::steal(raised);
  Ref text = Ref::steal(PyObject_Str(original.get()));
  // If building the new message fails, that failure's error is left pending and the original
  // exception is dropped.
  if (!text) return;
  Ref message = Ref::steal(
      PyUnicode_FromFormat("argument '%.*s': %U", static_cast<int>(name.size()), name.data(), text.get()));
  if (!message) return;
  Ref wrapped = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!wrapped) return;
  // `PyException_GetCause` returns a new reference, which `PyException_SetCause` takes over.
  if (PyObject* cause = PyException_GetCause(original.get())) PyException_SetCause(wrapped.get(), cause);
  PyErr_SetRaisedException(wrapped.release());
}

bool from_python(PyObject* o, std::string_view& out) noexcept {
  if (!PyUnicode_Check(o)) {
    raise_kind_mismatch(o, "str");
    return false;
  }
  Py_ssize_t size = 0;
  // A str holding lone surrogates cannot be encoded and fails here. The view points into the str's
  // cached UTF-8 text.
  const char* text = PyUnicode_AsUTF8AndSize(o, &size);
  if (!text) return false;
  out = std::string_view(text, static_cast<size_t>(size));
  return true;
}

bool from_python(PyObject* o, std::string& out) noexcept {
  std::string_view text;
  if (!from_python(o, text)) return false;
  out.assign(text);
  return true;
}

bool from_python(PyObject* o, int64_t& out) noexcept {
  long long value = 0;
  if (!index_as_long_long(o, value)) return false;
  out = value;
  return true;
}

bool from_python(PyObject* o, uint64_t& out) noexcept {
  // A negative small int falls through, so the host raises OverflowError for it below.
  if (Py_ssize_t value = 0; small_int(o, value) && value >= 0) {
    out = static_cast<uint64_t>(value);
    return true;
  }
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) return false;
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // UINT64_MAX is a valid result, so only a pending error marks failure.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool from_python(PyObject* o, uint32_t& out) noexcept {
  uint64_t wide = 0;
  if (!from_python(o, wide)) return false;
  // Values above UINT32_MAX get the fixed overflow text; negative ones already failed with the
  // host's text.
  if (wide > UINT32_MAX) return out_of_range();
  out = static_cast<uint32_t>(wide);
  return true;
}

bool from_python(PyObject* o, int32_t& out) noexcept {
  long long value = 0;
  if (!index_as_long_long(o, value)) return false;
  // The message matches the host's text for a C int overflow.
  if (value < INT32_MIN || value > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
    return false;
  }
  out = static_cast<int32_t>(value);
  return true;
}

bool from_python(PyObject* o, U8& out) noexcept {
  int32_t value = 0;
  if (!from_python(o, value)) return false;
  // 256 up to INT32_MAX get the fixed text; larger values keep the int32 message.
  if (value < 0 || value > 255) return out_of_range();
  out.value = static_cast<uint8_t>(value);
  return true;
}

bool from_python(PyObject* o, double& out) noexcept {
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  // Objects with `__float__` or `__index__`, ints among them, are accepted here.
  double value = PyFloat_AsDouble(o);
  if (value == -1.0 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool from_python(PyObject* o, float& out) noexcept {
  double value = 0;
  if (!from_python(o, value)) return false;
  out = static_cast<float>(value);
  return true;
}

bool from_python(PyObject* o, bool& out) noexcept {
  // Only the two bool singletons are accepted; ints such as 0 and 1 are refused.
  if (o == Py_True || o == Py_False) {
    out = o == Py_True;
    return true;
  }
  // NumPy's boolean scalar, recognised by name so that NumPy need not be imported.
  PyTypeObject* type = Py_TYPE(o);
  std::string_view name = type->tp_name;
  if (name == "numpy.bool_" || name == "numpy.bool") {
    if (!type->tp_as_number || !type->tp_as_number->nb_bool) {
      type_error("object of type '" + type_qualname(o) + "' does not define a '__bool__' conversion");
      return false;
    }
    int truth = type->tp_as_number->nb_bool(o);
    // A negative result from `nb_bool` is an error already set by the type.
    if (truth < 0) return false;
    out = truth != 0;
    return true;
  }
  raise_kind_mismatch(o, "bool");
  return false;
}

bool from_python(PyObject* o, TextMap& out) noexcept {
  if (!PyDict_Check(o)) {
    raise_kind_mismatch(o, "dict");
    return false;
  }
  TextMap map;
  map.reserve(static_cast<size_t>(PyDict_GET_SIZE(o)));
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(o, &pos, &key, &value)) {
    std::string k, v;
    // Keys and values must both be str. On failure `out` is untouched, since the map is built
    // locally.
    if (!from_python(key, k) || !from_python(value, v)) return false;
    map.insert_or_assign(std::move(k), std::move(v));
  }
  out = std::move(map);
  return true;
}

namespace {

/// The bytes of a C-contiguous buffer of unsigned bytes, copied once; false (nothing set) for any other
/// object, which is then read as a sequence.
bool from_byte_buffer(PyObject* o, std::vector<uint8_t>& out) noexcept {
  if (!PyObject_CheckBuffer(o)) return false;
  Py_buffer view;
  // PyBUF_ND asks for a buffer without strides, so a non-contiguous exporter refuses and is read
  // item by item instead.
  if (PyObject_GetBuffer(o, &view, PyBUF_ND | PyBUF_FORMAT) != 0) {
    PyErr_Clear();  // not contiguous: read item by item
    return false;
  }
  // A null format means unsigned bytes. Signed 'b' items or wider items take the sequence path,
  // where each value is range-checked.
  const bool bytes = view.itemsize == 1 && (!view.format || std::string_view(view.format) == "B");
  if (bytes) {
    const auto* data = static_cast<const uint8_t*>(view.buf);
    out.assign(data, data + view.len);
  }
  // The buffer is released on both outcomes.
  PyBuffer_Release(&view);
  return bytes;
}

}  // namespace

bool from_python(PyObject* o, std::vector<uint8_t>& out) noexcept {
  if (from_byte_buffer(o, out)) return true;
  Ref iterator;
  size_t hint = 0;
  if (!begin_sequence(o, iterator, hint)) return false;
  std::vector<uint8_t> bytes;
  bytes.reserve(hint);
  // A null from `PyIter_Next` means either the end or an error; the check after the loop tells
  // which.
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    U8 value;
    if (!from_python(item.get(), value)) return false;
    bytes.push_back(value.value);
  }
  if (PyErr_Occurred()) return false;
  out = std::move(bytes);
  return true;
}

bool begin_sequence(PyObject* o, Ref& iterator, size_t& hint) noexcept {
  // A str passes `PySequence_Check` but is refused, so it is not read character by character.
  if (PyUnicode_Check(o)) {
    type_error("a str cannot be extracted into a list");
    return false;
  }
  if (!PySequence_Check(o)) {
    raise_kind_mismatch(o, "Sequence");
    return false;
  }
  // A failed or missing length only costs the reserve, so its error is cleared and the hint
  // becomes 0.
  Py_ssize_t length = PySequence_Size(o);
  if (length < 0) {
    PyErr_Clear();
    length = 0;
  }
  // A huge reported length reserves at most 2^20 items.
  hint = std::min(static_cast<size_t>(length), kMaxReserve);
  iterator = Ref::steal(PyObject_GetIter(o));
  return static_cast<bool>(iterator);
}

bool check_tuple(PyObject* o, Py_ssize_t length) noexcept {
  // Tuple subclasses, such as named tuples, also pass.
  if (!PyTuple_Check(o)) {
    raise_kind_mismatch(o, "tuple");
    return false;
  }
  if (PyTuple_GET_SIZE(o) != length) {
    raise(PyExc_ValueError, "expected tuple of length " + std::to_string(length) +
                                ", but got tuple of length " + std::to_string(PyTuple_GET_SIZE(o)));
    return false;
  }
  return true;
}

}  // namespace velmora::py
