// `_velmora_testing`: a test-only extension that drives the bridge from Python the
// way the module's own callables do, and reaches paths no public call reaches yet
// (fatal reports, every module error case, borrows held across a callback).
#include <string>

#include <atomic>
#include <chrono>
#include <thread>

#include "bridge/binding.hpp"
#include "bridge/blocking.hpp"
#include "bridge/build.hpp"
#include "bridge/coroutine.hpp"
#include "bridge/errors.hpp"
#include "bridge/host_json.hpp"
#include "bridge/instance.hpp"
#include "classes.hpp"
#include "codec/json_value.hpp"
#include "fatal/panic.hpp"
#include "telemetry/log.hpp"
#include "url/url.hpp"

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
  if (which == "ClientError")
    e = {ModuleError::ClientError{{text, text}}};
  else if (which == "BuildClientError")
    e = {ModuleError::BuildClientError{{text, text}}};
  else if (which == "EmptyThread")
    e = {ModuleError::EmptyThread{}};
  else if (which == "NonStringFragment")
    e = {ModuleError::NonStringFragment{}};
  else if (which == "HttpError")
    e = {ModuleError::HttpError{text}};
  else if (which == "InvalidDatasetFormat")
    e = {ModuleError::InvalidDatasetFormat{{text}}};
  else if (which == "JsonError")
    e = {ModuleError::JsonError{{text}}};
  else if (which == "UrlParseError") {
    auto parsed = url::Url::parse(text);  // the kind of the text's refusal
    if (parsed) return py::raise(PyExc_ValueError, "the URL parses");
    e = {ModuleError::UrlParseError{parsed.error()}};
  } else
    return py::raise(PyExc_ValueError, "unknown case");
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
  if (nargs != 2 || !py::from_python(args[0], which) || !py::from_python(args[1], text)) return nullptr;
  ModuleError e;
  if (which == "EmptyThread")
    e = {ModuleError::EmptyThread{}};
  else if (which == "NonStringFragment")
    e = {ModuleError::NonStringFragment{}};
  else if (which == "HttpError")
    e = {ModuleError::HttpError{text}};
  else
    e = {ModuleError::InvalidDatasetFormat{{text}}};
  return py::str(debug_module_error(e)).release();
}

/// hold_use(instance, exclusive, callback): calls back while a use of the instance
/// is held, as a running method or coroutine would hold it.
PyObject* hold_use(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  if (nargs != 3) return py::raise(PyExc_TypeError, "hold_use(instance, exclusive, callback)");
  // Every instance ends with its borrow flag (8-byte aligned, so no padding after it).
  auto* flag = reinterpret_cast<py::BorrowFlag*>(reinterpret_cast<char*>(args[0]) +
                                                 Py_TYPE(args[0])->tp_basicsize - sizeof(py::BorrowFlag));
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
  if (!py::convert_arguments(desc, slots, text, count, ratio, flag, tokens, pairs, headers, byte, small))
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
                      Py_BuildValue("(s#s#)", (*pairs)[i].first.data(), (Py_ssize_t)(*pairs)[i].first.size(),
                                    (*pairs)[i].second.data(), (Py_ssize_t)(*pairs)[i].second.size()));
  }
  py::Ref header_dict = py::Ref::borrow(Py_None);
  if (headers) {
    header_dict = py::Ref::steal(PyDict_New());
    for (auto& [k, v] : *headers) PyDict_SetItem(header_dict.get(), py::str(k).get(), py::str(v).get());
  }
  py::Ref ratio_obj = ratio ? py::Ref::steal(PyFloat_FromDouble(*ratio)) : py::Ref::borrow(Py_None);
  return Py_BuildValue("(s#KOOOOOii)", text.data(), (Py_ssize_t)text.size(), (unsigned long long)count,
                       ratio_obj.get(), flag ? Py_True : Py_False, token_list.get(), pair_list.get(),
                       header_dict.get(), (int)byte.value, (int)small);
}

/// extra(a, b, c, **kw): binds with extra keywords; returns (a, kw).
PyObject* extra(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  static constexpr const char* params[] = {"a", "b", "c"};
  static const py::CallDescription desc{nullptr, "extra", params, 3, true};
  PyObject* slots[3];
  py::Ref leftovers;
  if (!py::bind_tuple(desc, args, kwargs, slots, &leftovers)) return nullptr;
  if (!leftovers) leftovers = py::Ref::steal(PyDict_New());
  return Py_BuildValue("(OO)", slots[0], leftovers.get());
}

// ---- asynchronous operations ------------------------------------------------------

/// Completes at the first poll with its value (or with a module error).
class ReadyOperation final : public py::Operation {
 public:
  explicit ReadyOperation(py::Ref value) : value_(std::move(value)) {}
  py::Poll poll(const py::WakeHandle&) override {
    if (!value_) {
      module_error_to_exception(ModuleError{ModuleError::EmptyThread{}});
      return py::Poll::failed();
    }
    return py::Poll::ready(value_);
  }

 private:
  py::Ref value_;
};

/// Completes once another thread has woken it after `delay`; with a zero delay the
/// wake-up comes while the first poll is still running (an early wake). Like a
/// reply slot, it wakes whichever waker the latest poll handed it.
class ThreadOperation final : public py::Operation {
 public:
  ThreadOperation(py::Ref value, std::chrono::milliseconds delay, py::Ref guard_object)
      : value_(std::move(value)),
        delay_(delay),
        guard_object_(std::move(guard_object)),
        shared_(std::make_shared<Shared>()) {}
  ~ThreadOperation() override {
    if (worker_.joinable()) worker_.detach();  // it only touches `shared_`, which it owns too
    ++dropped;
  }
  py::Poll poll(const py::WakeHandle& waker) override {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->done) return py::Poll::ready(value_);
      shared_->waker = waker;
    }
    if (started_) return py::Poll::pending();
    started_ = true;
    auto complete = [shared = shared_, delay = delay_] {
      std::this_thread::sleep_for(delay);
      py::WakeHandle waker;
      {
        std::lock_guard lock(shared->mutex);
        shared->done = true;
        waker = std::move(shared->waker);
      }
      if (waker) waker->wake();
      ++delivered;
    };
    if (delay_.count() == 0) {
      std::thread t(complete);
      py::Unlocked unlocked;
      t.join();
    } else {
      worker_ = std::thread(complete);
    }
    return py::Poll::pending();
  }
  static inline std::atomic<int> dropped{0};
  static inline std::atomic<int> delivered{0};

 private:
  struct Shared {
    std::mutex mutex;
    bool done = false;
    py::WakeHandle waker;
  };
  py::Ref value_;
  std::chrono::milliseconds delay_;
  py::Ref guard_object_;
  std::shared_ptr<Shared> shared_;
  std::thread worker_;
  bool started_ = false;
};

PyObject* ready(PyObject*, PyObject* value) noexcept {
  static PyObject* name = py::intern("ready");
  py::Ref held = value == Py_Ellipsis ? py::Ref() : py::Ref::borrow(value);
  return py::new_coroutine(name, "Testing", std::make_unique<ReadyOperation>(std::move(held)));
}

/// later(value, delay_ms, keep=None): completed from another thread.
PyObject* later(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  static PyObject* name = py::intern("later");
  if (nargs < 2) return py::raise(PyExc_TypeError, "later(value, delay_ms, keep=None)");
  uint32_t delay = 0;
  if (!py::from_python(args[1], delay)) return nullptr;
  py::Ref keep = nargs > 2 ? py::Ref::borrow(args[2]) : py::Ref();
  return py::new_coroutine(name, nullptr,
                           std::make_unique<ThreadOperation>(
                               py::Ref::borrow(args[0]), std::chrono::milliseconds(delay), std::move(keep)));
}

PyObject* wakes_delivered(PyObject*, PyObject*) noexcept {
  return PyLong_FromLong(ThreadOperation::delivered.load());
}

/// Waits, keeping the interpreter lock, until `count` wake-ups have been handed
/// over or `timeout_ms` passed; gives whether they were.
PyObject* wait_for_wakes_holding_lock(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  uint32_t count = 0, timeout_ms = 0;
  if (nargs != 2 || !py::from_python(args[0], count) || !py::from_python(args[1], timeout_ms)) return nullptr;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (ThreadOperation::delivered.load() < static_cast<int>(count)) {
    if (std::chrono::steady_clock::now() > deadline) Py_RETURN_FALSE;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Py_RETURN_TRUE;
}

PyObject* dropped_operations(PyObject*, PyObject*) noexcept {
  return PyLong_FromLong(ThreadOperation::dropped.load());
}

/// to_json(obj): the compact JSON text of a host value.
PyObject* to_json(PyObject*, PyObject* object) noexcept {
  codec::JsonValue value;
  if (!py::object_to_json_value(object, value)) return nullptr;
  std::string text;
  codec::JsonWriter writer(text);
  codec::write_json_value(writer, value);
  return py::str(text).release();
}

/// round_trip(obj): a host value to JSON and back to a host value.
PyObject* round_trip(PyObject*, PyObject* object) noexcept {
  codec::JsonValue value;
  if (!py::object_to_json_value(object, value)) return nullptr;
  return py::json_value_to_object(value).release();
}

/// from_json(text): a JSON text read as a value, given as host objects.
PyObject* from_json(PyObject*, PyObject* arg) noexcept {
  std::string text;
  if (!py::from_python(arg, text)) return nullptr;
  codec::JsonValue value;
  codec::JsonReader reader(text);
  if (!codec::read_json_value(reader, value)) return py::raise(PyExc_ValueError, "bad JSON");
  return py::json_value_to_object(value).release();
}

/// init_once(message): runs the one-time set-up, then logs `message` at INFO.
PyObject* init_once(PyObject*, PyObject* arg) noexcept {
  std::string message;
  if (!py::from_python(arg, message)) return nullptr;
  init_tracing_and_tls_once();
  VLOG_INFO("velmora_client::testing", message);
  Py_RETURN_NONE;
}

/// sleep_unlocked(ms): blocks the calling thread with the interpreter lock given up.
PyObject* sleep_unlocked(PyObject*, PyObject* arg) noexcept {
  uint32_t ms = 0;
  if (!py::from_python(arg, ms)) return nullptr;
  block_unlocked([ms] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
  Py_RETURN_NONE;
}

/// built(): one object from each native-to-Python builder.
PyObject* built(PyObject*, PyObject*) noexcept {
  std::vector<float> floats = {0.5f, 0.1f};
  std::vector<uint32_t> tokens = {1, 4294967295u};
  std::vector<std::string> empty;
  std::unordered_map<std::string, std::string> texts = {{"a", "1"}, {"b", "2"}};
  std::unordered_map<std::string, float> logs = {{"loss", 0.25f}};
  py::Ref named = py::import_module("collections");
  py::Ref namedtuple = named ? py::Ref::steal(PyObject_GetAttrString(named.get(), "namedtuple")) : py::Ref();
  py::Ref turn_class =
      namedtuple ? py::call_with_two_texts(namedtuple.get(), "StringTurn", "role content") : py::Ref();
  py::Ref turn =
      turn_class ? py::Ref::steal(PyObject_CallFunction(turn_class.get(), "ss", "user", "hi")) : py::Ref();
  py::Ref items[] = {
      py::build_list(floats),
      py::build_list(tokens),
      py::build_list(empty),
      py::build_tuple(py::str("role"), py::build_list(empty)),
      py::build_fixed_dict({{"z", py::build(uint32_t{1})}, {"a", py::build(true)}, {"m", py::str("x")}}),
      py::build_text_map_dict(texts),
      py::build_float_map_dict(logs),
      std::move(turn),
  };
  py::Ref result = py::Ref::steal(PyTuple_New(std::size(items)));
  for (size_t i = 0; i < std::size(items); ++i) {
    if (!items[i]) return nullptr;
    PyTuple_SET_ITEM(result.get(), i, items[i].release());
  }
  return result.release();
}

/// tokenized_thread(type, [(role, tokens, text, mult)], metadata): a TokenizedThread
/// of the module's class, as an inference operation would make it.
PyObject* tokenized_thread(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  std::vector<std::tuple<std::string, std::vector<uint32_t>, std::string, float>> entries;
  if (nargs != 3 || !PyType_Check(args[0]) || !py::from_python(args[1], entries))
    return PyErr_Occurred() ? nullptr
                            : py::raise(PyExc_TypeError, "tokenized_thread(type, entries, metadata)");
  TokenizedThreadRecord record;
  record.metadata = py::Ref::borrow(args[2]);
  for (auto& [role, tokens, text, mult] : entries) {
    protocol::TokenizedTurn tokenized{role, std::move(tokens), {}, {}};
    record.inner.turns.emplace_back(std::move(tokenized), protocol::text_turn(role, text),
                                    protocol::per_token_weight(mult));
  }
  return py::new_instance_of_type(reinterpret_cast<PyTypeObject*>(args[0]), std::move(record));
}

PyMethodDef methods[] = {
    {"tokenized_thread", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tokenized_thread)),
     METH_FASTCALL, nullptr},
    {"built", built, METH_NOARGS, nullptr},
    {"init_once", init_once, METH_O, nullptr},
    {"sleep_unlocked", sleep_unlocked, METH_O, nullptr},
    {"to_json", to_json, METH_O, nullptr},
    {"round_trip", round_trip, METH_O, nullptr},
    {"from_json", from_json, METH_O, nullptr},
    {"ready", ready, METH_O, nullptr},
    {"later", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(later)), METH_FASTCALL, nullptr},
    {"dropped_operations", dropped_operations, METH_NOARGS, nullptr},
    {"wakes_delivered", wakes_delivered, METH_NOARGS, nullptr},
    {"wait_for_wakes_holding_lock",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wait_for_wakes_holding_lock)), METH_FASTCALL,
     nullptr},
    {"panic", trigger_panic, METH_O, nullptr},
    {"module_error", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(module_error)), METH_FASTCALL,
     nullptr},
    {"python_error", python_error, METH_O, nullptr},
    {"debug_error", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(debug_error)), METH_FASTCALL,
     nullptr},
    {"hold_use", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(hold_use)), METH_FASTCALL,
     nullptr},
    {"bind", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bind)), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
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
