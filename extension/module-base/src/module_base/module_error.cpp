// Display texts of module errors and their conversion to `VelmoraError`.
#include "module_base/module_error.hpp"

#include "codec/debug_text.hpp"
#include "fatal/panic.hpp"

namespace velmora {

namespace {

// Lets `std::visit` take one lambda per variant case by pulling every lambda's `operator()` into a
// single overload set.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

/// "TypeName: str(value)", or the fixed fallback when str() itself raises.
std::string python_error_text(const CapturedPythonError& e) {
  // With no captured type, `text` stays empty and the result starts with ": ".
  std::string text;
  if (PyObject* type = e.type.get()) {
    // Prefers the type's qualified name. If getting it or encoding it as UTF-8 raises, that error
    // is cleared and the type's `tp_name` is used instead.
    py::Ref name = py::Ref::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type)));
    const char* utf8 = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
    if (!utf8) PyErr_Clear();
    text = utf8 ? utf8 : reinterpret_cast<PyTypeObject*>(type)->tp_name;
  }
  // A missing value shows as "None". If `str()` or its UTF-8 encoding raises, that error is
  // cleared and a fixed text is used. For example, a captured `ValueError` whose value prints as
  // "bad" gives "ValueError: bad".
  py::Ref value_str = e.value ? py::Ref::steal(PyObject_Str(e.value.get())) : py::str("None");
  const char* utf8 = value_str ? PyUnicode_AsUTF8(value_str.get()) : nullptr;
  if (!utf8) {
    PyErr_Clear();
    return text + ": <exception str() failed>";
  }
  return text + ": " + utf8;
}

/// repr(o), or a fixed text when repr itself raises.
std::string repr_text(PyObject* o) {
  // The failure is cleared, so no exception is left pending behind a plain string result.
  py::Ref text = py::Ref::steal(PyObject_Repr(o));
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (!utf8) PyErr_Clear();
  return utf8 ? utf8 : "<unprintable object>";
}

/// The captured exception as a record of its type, value and traceback, each by its repr.
std::string python_error_debug(const CapturedPythonError& e) {
  // An absent type or value is shown as the repr of `None`. The traceback is wrapped as
  // "Some(...)" or written as "None".
  std::string text = "PyErr { type: " + repr_text(e.type ? e.type.get() : Py_None);
  text += ", value: " + repr_text(e.value ? e.value.get() : Py_None);
  text += ", traceback: ";
  text += e.traceback ? "Some(" + repr_text(e.traceback.get()) + ")" : std::string("None");
  return text + " }";
}

}  // namespace

// `PyErr_Fetch` takes the pending exception and clears the indicator. When nothing is pending,
// `py::ensure_error_set` is asked to set an error and the fetch is repeated. Normalizing turns a
// raw value into an instance of its type before the three references are owned by the capture.
ModuleError ModuleError::from_python() noexcept {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (!type) {
    py::ensure_error_set();
    PyErr_Fetch(&type, &value, &traceback);
  }
  PyErr_NormalizeException(&type, &value, &traceback);
  return ModuleError{PythonError{
      CapturedPythonError{py::Ref::steal(type), py::Ref::steal(value), py::Ref::steal(traceback)}}};
}

// Display form: payload texts pass through unchanged, and the other cases get a fixed text or
// prefix.
std::string display_module_error(const ModuleError& error) {
  return std::visit(
      Overloaded{
          [](const ModuleError::ClientError& e) { return e.error.display(); },
          [](const ModuleError::BuildClientError& e) { return e.error.text; },
          [](const ModuleError::EmptyThread&) { return std::string("Empty thread error"); },
          [](const ModuleError::NonStringFragment&) { return std::string("Non-string fragment error"); },
          [](const ModuleError::HttpError& e) { return e.message; },
          [](const ModuleError::InvalidDatasetFormat& e) {
            return "Invalid dataset format: " + e.error.message;
          },
          [](const ModuleError::PythonError& e) { return "Python error: " + python_error_text(e.error); },
          [](const ModuleError::JsonError& e) { return "JSON error: " + e.error.text; },
          [](const ModuleError::UrlParseError& e) {
            return "URL parse error: " + std::string(url::parse_error_text(e.kind));
          },
      },
      error.value);
}

// Diagnostic form: each case is wrapped in its own name, and string payloads go through
// `debug_quoted`.
std::string debug_module_error(const ModuleError& error) {
  return std::visit(
      Overloaded{
          [](const ModuleError::ClientError& e) { return "ClientError(" + e.error.debug() + ")"; },
          [](const ModuleError::BuildClientError& e) { return "BuildClientError(" + e.error.debug + ")"; },
          [](const ModuleError::EmptyThread&) { return std::string("EmptyThread(EmptyThreadError)"); },
          [](const ModuleError::NonStringFragment&) {
            return std::string("NonStringFragment(NonStringFragmentError)");
          },
          [](const ModuleError::HttpError& e) { return "HttpError(" + debug_quoted(e.message) + ")"; },
          [](const ModuleError::InvalidDatasetFormat& e) {
            return "InvalidDatasetFormat(InvalidDatasetFormatError { message: " +
                   debug_quoted(e.error.message) + " })";
          },
          [](const ModuleError::PythonError& e) {
            return "PythonError(" + python_error_debug(e.error) + ")";
          },
          [](const ModuleError::JsonError& e) { return "JsonError(" + debug_quoted(e.error.text) + ")"; },
          [](const ModuleError::UrlParseError& e) {
            return "UrlParseError(" + std::string(url::parse_error_name(e.kind)) + ")";
          },
      },
      error.value);
}

namespace {
// Filled under the interpreter lock, which the host does not give up while making
// an exception type: the first caller fills the cell, and it is never emptied.
PyObject* g_error_type = nullptr;
}  // namespace

// Created on the first call and kept afterwards. A failure to create it panics instead of
// returning null, so callers can hand the result straight to `py::raise`.
PyObject* velmora_error_type() noexcept {
  if (!g_error_type) {
    g_error_type = PyErr_NewExceptionWithDoc("velmora_client.VelmoraError", nullptr, nullptr, nullptr);
    if (!g_error_type) velmora::panic("Failed to initialize new exception type.");
  }
  return g_error_type;
}

// Fills only an empty cell, so a type that was already made or shared stays in place. `Py_NewRef`
// gives the cell its own reference, which is never released.
void share_velmora_error_type(PyObject* type) noexcept {
  if (!g_error_type) g_error_type = Py_NewRef(type);
}

// The text is built first. Then the error is moved into a local that is destroyed at the end of
// the block. This releases its captured Python references before the new exception is set, not
// after it.
PyObject* module_error_to_exception(ModuleError&& error) noexcept {
  std::string text = display_module_error(error);
  {
    ModuleError dropped = std::move(error);
  }
  return py::raise(velmora_error_type(), text);
}

}  // namespace velmora
