// The module's error enumeration and its one way into Python, `VelmoraError`.
#pragma once

#include <boost/system/result.hpp>

#include <string>
#include <variant>

#include "bridge/py.hpp"
#include "url/error.hpp"
#include "worker_client/request_error.hpp"

namespace velmora {

/// Error of one worker request; its cases and texts are the worker client's.
using RequestError = protocol::RequestError;

/// Error of opening or running a session (payload of `BuildClientError`).
struct KestrionClientError {
  std::string text;
  std::string debug;
};

struct EmptyThreadError {};
struct NonStringFragmentError {};
struct InvalidDatasetFormatError {
  std::string message;
};

/// A Python exception caught on the native side, kept until it is displayed.
struct CapturedPythonError {
  py::Ref type, value, traceback;
};

/// An error of the JSON reader (message with its position) or writer (message).
struct JsonErrorText {
  std::string text;
};

using UrlParseErrorKind = url::ParseErrorKind;

struct ModuleError {
  struct ClientError {
    RequestError error;
  };
  struct BuildClientError {
    KestrionClientError error;
  };
  struct EmptyThread {
    EmptyThreadError error;
  };
  struct NonStringFragment {
    NonStringFragmentError error;
  };
  struct HttpError {
    std::string message;
  };
  struct InvalidDatasetFormat {
    InvalidDatasetFormatError error;
  };
  struct PythonError {
    CapturedPythonError error;
  };
  struct JsonError {
    JsonErrorText error;
  };
  struct UrlParseError {
    UrlParseErrorKind kind;
  };

  std::variant<ClientError, BuildClientError, EmptyThread, NonStringFragment, HttpError, InvalidDatasetFormat,
               PythonError, JsonError, UrlParseError>
      value;

  /// Captures the pending Python exception (the interpreter lock must be held).
  static ModuleError from_python() noexcept;
};

/// The text every case shows: payload texts unchanged, or the case's fixed text/prefix.
/// Needs the interpreter lock only for `PythonError`.
std::string display_module_error(const ModuleError& error);

/// The diagnostic form of a module error ("EmptyThread(EmptyThreadError)", …). Needs the
/// interpreter lock only for `PythonError`, shown as "PythonError(PyErr { type: …, value: …,
/// traceback: None })" with the reprs of the captured exception's parts.
std::string debug_module_error(const ModuleError& error);

/// Consumes the error and raises `VelmoraError` with its text; always returns null.
PyObject* module_error_to_exception(ModuleError&& error) noexcept;

/// How a method's result-like failure reaches Python (found by the method declarations).
inline PyObject* raise_error(ModuleError&& error) noexcept {
  return module_error_to_exception(std::move(error));
}

/// A result of the module's operations.
template <class T>
using Expected = boost::system::result<T, ModuleError>;

/// The `VelmoraError` type, created on first use (a failure is fatal).
PyObject* velmora_error_type() noexcept;

/// Makes `type` the `VelmoraError` of this copy of the bridge. Another extension
/// linking the bridge (the test-only one) shares the module's type this way.
void share_velmora_error_type(PyObject* type) noexcept;

}  // namespace velmora
