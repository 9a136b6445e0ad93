// `_velmora_testing`: a test-only extension that drives the bridge from Python the
// way the module's own callables do, and reaches paths no public call reaches yet
// (fatal reports, every module error case, borrows held across a callback).
#include <string>

#include "bridge/binding.hpp"
#include "bridge/errors.hpp"
#include "bridge/instance.hpp"
#include "fatal/panic.hpp"

namespace {

using namespace velmora;

/// panic(message): ends the process through the fatal-error hook.
PyObject* trigger_panic(PyObject*, PyObject* arg) noexcept {
  std::string message;
  if (!py::from_python(arg, message)) return nullptr;
  velmora::panic(message);
}

/// module_error(case, text): raises the module error of that case.
PyObject* module_error(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  std::string which, text;
  if (nargs != 2 || !py::from_python(args[0], which) || !py::from_python(args[1], text)) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "module_error(case, text)");
    return nullptr;
  }
  ModuleError e;
  if (which == "ClientError") e = {ModuleError::ClientError{{text, text}}};
  else if (which == "BuildClientError") e = {ModuleError::BuildClientError{{text, text}}};
  else if (which == "EmptyThread") e = {ModuleError::EmptyThread{}};
  else if (which == "NonStringFragment") e = {ModuleError::NonStringFragment{}};
  else if (which == "HttpError") e = {ModuleError::HttpError{text}};
  else if (which == "InvalidDatasetFormat") e = {ModuleError::InvalidDatasetFormat{{text}}};
  else if (which == "JsonError") e = {ModuleError::JsonError{{text}}};
  else if (which == "UrlParseError") e = {ModuleError::UrlParseError{UrlParseErrorKind::EmptyHost}};
  else return py::raise(PyExc_ValueError, "unknown case");
  return module_error_to_exception(std::move(e));
}

/// python_error(callable): calls it, captures what it raised as a module error.
PyObject* python_error(PyObject*, PyObject* callable) noexcept {
  py::Ref result = py::Ref::steal(PyObject_CallNoArgs(callable));
  if (result) return result.release();
  return module_error_to_exception(ModuleError::from_python());
}

/// debug_error(case, text): the diagnostic form of a module error.
PyObject* debug_error(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  std::string which, text;
  if (nargs != 2 || !py::from_python(args[0], which) || !py::from_python(args[1], text))
    return nullptr;
  ModuleError e;
  if (which == "EmptyThread") e = {ModuleError::EmptyThread{}};
  else if (which == "NonStringFragment") e = {ModuleError::NonStringFragment{}};
  else if (which == "HttpError") e = {ModuleError::HttpError{text}};
  else e = {ModuleError::InvalidDatasetFormat{{text}}};
  return py::str(debug_module_error(e)).release();
}

/// hold_use(instance, exclusive, callback): calls back while a use of the instance
/// is held, as a running method or coroutine would hold it.
PyObject* hold_use(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  if (nargs != 3) return py::raise(PyExc_TypeError, "hold_use(instance, exclusive, callback)");
  // Every instance ends with its borrow flag (8-byte aligned, so no padding after it).
  auto* flag = reinterpret_cast<py::BorrowFlag*>(reinterpret_cast<char*>(args[0]) +
                                                 Py_TYPE(args[0])->tp_basicsize -
                                                 sizeof(py::BorrowFlag));
  const py::Use use = PyObject_IsTrue(args[1]) ? py::Use::exclusive : py::Use::shared;
  if (!flag->try_take(use)) return py::raise_borrow_error(use);
  py::Ref result = py::Ref::steal(PyObject_CallNoArgs(args[2]));
  flag->give_back(use);
  return result.release();
}

/// bind(*args, **kwargs): binds against (text, count, ratio=None, flag=False,
/// tokens=None, pairs=None, headers=None, byte=0, small=0) and returns the converted values.
PyObject* bind(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  static constexpr const char* params[] = {"text",  "count",   "ratio", "flag", "tokens",
                                           "pairs", "headers", "byte",  "small"};
  static const py::CallDescription desc{"Testing", "bind", params, 2};
  PyObject* slots[std::size(params)];
  if (!py::bind_fast(desc, args, nargs, kwnames, slots)) return nullptr;
  std::string text;
  uint64_t count = 0;
  std::optional<double> ratio;
  bool flag = false;
  std::optional<std::vector<uint32_t>> tokens;
  std::optional<std::vector<std::pair<std::string, std::string>>> pairs;
  std::optional<py::TextMap> headers;
  py::U8 byte;
  int32_t small = 0;
  if (!py::convert_arguments(desc, slots, text, count, ratio, flag, tokens, pairs, headers, byte,
                             small))
    return nullptr;
  py::Ref token_list = py::Ref::borrow(Py_None);
  if (tokens) {
    token_list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(tokens->size())));
    for (size_t i = 0; i < tokens->size(); ++i)
      PyList_SET_ITEM(token_list.get(), i, PyLong_FromUnsignedLong((*tokens)[i]));
  }
  py::Ref pair_list = py::Ref::borrow(Py_None);
  if (pairs) {
    pair_list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(pairs->size())));
    for (size_t i = 0; i < pairs->size(); ++i)
      PyList_SET_ITEM(pair_list.get(), i,
                      Py_BuildValue("(s#s#)", (*pairs)[i].first.data(),
                                    (Py_ssize_t)(*pairs)[i].first.size(),
                                    (*pairs)[i].second.data(),
                                    (Py_ssize_t)(*pairs)[i].second.size()));
  }
  py::Ref header_dict = py::Ref::borrow(Py_None);
  if (headers) {
    header_dict = py::Ref::steal(PyDict_New());
    for (auto& [k, v] : *headers)
      PyDict_SetItem(header_dict.get(), py::str(k).get(), py::str(v).get());
  }
  py::Ref ratio_obj = ratio ? py::Ref::steal(PyFloat_FromDouble(*ratio)) : py::Ref::borrow(Py_None);
  return Py_BuildValue("(s#KOOOOOii)", text.data(), (Py_ssize_t)text.size(),
                       (unsigned long long)count, ratio_obj.get(), flag ? Py_True : Py_False,
                       token_list.get(), pair_list.get(), header_dict.get(), (int)byte.value,
                       (int)small);
}

/// extra(a, **kw): binds with extra keywords; returns (a, kw).
PyObject* extra(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  static constexpr const char* params[] = {"a"};
  static const py::CallDescription desc{nullptr, "extra", params, 1, true};
  PyObject* slots[1];
  py::Ref leftovers;
  if (!py::bind_tuple(desc, args, kwargs, slots, &leftovers)) return nullptr;
  if (!leftovers) leftovers = py::Ref::steal(PyDict_New());
  return Py_BuildValue("(OO)", slots[0], leftovers.get());
}

PyMethodDef methods[] = {
    {"panic", trigger_panic, METH_O, nullptr},
    {"module_error", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(module_error)),
     METH_FASTCALL, nullptr},
    {"python_error", python_error, METH_O, nullptr},
    {"debug_error", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(debug_error)),
     METH_FASTCALL, nullptr},
    {"hold_use", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(hold_use)),
     METH_FASTCALL, nullptr},
    {"bind", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bind)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"extra", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(extra)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_velmora_testing", nullptr, 0, methods};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__velmora_testing() {
  velmora::install_panic_hook();
  velmora::py::Ref main = velmora::py::Ref::steal(PyImport_ImportModule("velmora_client"));
  if (!main) return nullptr;
  velmora::py::Ref error = velmora::py::Ref::steal(PyObject_GetAttrString(main.get(), "VelmoraError"));
  if (!error) return nullptr;
  velmora::share_velmora_error_type(error.get());
  return PyModule_Create(&module_def);
}
