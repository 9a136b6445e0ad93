// `_velmora_testing`: a test-only extension that drives the bridge from Python the
// way the module's own callables do, and reaches paths no public call reaches yet
// (fatal reports, every module error case, borrows held across a callback).
#include <fmt/format.h>

#include <string>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

#include "bridge/attributes.hpp"
#include "bridge/binding.hpp"
#include "bridge/build.hpp"
#include "bridge/coroutine.hpp"
#include "bridge/host_json.hpp"
#include "bridge/instance.hpp"
#include "bridge/lock.hpp"
#include "bridge/method.hpp"
#include "bridge/record_value.hpp"
#include "codec/api.hpp"
#include "codec/json_value.hpp"
#include "fatal/panic.hpp"
#include "models/model_requests.hpp"
#include "module_base/classes.hpp"
#include "module_base/control_plane_values.hpp"
#include "module_base/module_error.hpp"
#include "module_base/process_setup.hpp"
#include "protocol/requests.hpp"
#include "protocol/responses.hpp"
#include "telemetry/log.hpp"
#include "testing_session.hpp"
#include "url/url.hpp"

namespace {

using namespace velmora;

/// panic(message): ends the process through the fatal-error hook.
PyObject* trigger_panic(std::string message) noexcept { velmora::panic(message); }

/// module_error(case, text): raises the module error of that case.
PyObject* module_error(std::string which, std::string text) noexcept {
  ModuleError e;
  if (which == "ClientError")
    e = {ModuleError::ClientError{{protocol::RequestError::KestrionError{text}}}};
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
Expected<py::Ref> python_error(py::Ref callable) noexcept {
  py::Ref result = py::Ref::steal(PyObject_CallNoArgs(callable.get()));
  if (result) return result;
  return ModuleError::from_python();
}

/// debug_error(case, text): the diagnostic form of a module error.
std::string debug_error(std::string which, std::string text) {
  ModuleError e;
  if (which == "EmptyThread")
    e = {ModuleError::EmptyThread{}};
  else if (which == "NonStringFragment")
    e = {ModuleError::NonStringFragment{}};
  else if (which == "HttpError")
    e = {ModuleError::HttpError{text}};
  else
    e = {ModuleError::InvalidDatasetFormat{{text}}};
  return debug_module_error(e);
}

/// thrown_and_caught(text): throws a C++ exception inside the module and catches it there; gives its
/// message.
std::string thrown_and_caught(std::string text) {
  try {
    throw std::runtime_error(text);
  } catch (const std::exception& e) {
    return e.what();
  }
}

/// hold_use(instance, exclusive, callback): calls back while a use of the instance
/// is held, as a running method or coroutine would hold it.
PyObject* hold_use(py::Ref instance, bool exclusive, py::Ref callback) noexcept {
  py::BorrowFlag& flag = py::flag_of(instance.get());
  const py::Use use = exclusive ? py::Use::exclusive : py::Use::shared;
  if (!flag.try_take(use)) return py::raise_borrow_error(use);
  py::Ref result = py::Ref::steal(PyObject_CallNoArgs(callback.get()));
  flag.give_back(use);
  return result.release();
}

/// bind(...): returns the converted values of every parameter kind.
py::Ref bind(std::string text, uint64_t count, std::optional<double> ratio, bool flag,
             std::optional<std::vector<uint32_t>> tokens,
             std::optional<std::vector<std::pair<std::string, std::string>>> pairs,
             std::optional<py::TextMap> headers, py::U8 byte, int32_t small) noexcept {
  py::Ref pair_list = py::Ref::borrow(Py_None);
  if (pairs)
    pair_list = py::build_list(
        *pairs, [](const auto& p) { return py::build_tuple(py::str(p.first), py::str(p.second)); });
  py::Ref items[] = {
      py::str(text),
      py::build(count),
      py::build(ratio),
      py::build(flag),
      py::build(tokens),
      std::move(pair_list),
      headers ? py::build_text_map_dict(*headers) : py::Ref::borrow(Py_None),
      py::build(uint32_t{byte.value}),
      py::build(int64_t{small}),
  };
  py::Ref result = py::Ref::steal(py::require_container(PyTuple_New(std::size(items))));
  for (size_t i = 0; i < std::size(items); ++i) {
    if (!items[i]) return {};
    PyTuple_SET_ITEM(result.get(), i, items[i].release());
  }
  return result;
}

/// extra(a, b, c, **kw): binds with extra keywords; returns (a, kw).
py::Ref extra(py::Ref a, py::Ref, py::Ref, py::Kwargs kw) noexcept {
  py::Ref leftovers = kw.dict ? std::move(kw.dict) : py::Ref::steal(py::require_container(PyDict_New()));
  return py::build_tuple(std::move(a), std::move(leftovers));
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

/// Completes either when the stepping thread waits for it on its own (`wait_here`), or else from another
/// thread after `fallback`: its value says which, ("here", the seconds the wait was given) or
/// ("woken", None).
class WaitedHereOperation final : public py::Operation {
 public:
  explicit WaitedHereOperation(std::chrono::milliseconds fallback) : fallback_(fallback) {}
  ~WaitedHereOperation() override {
    if (worker_.joinable()) worker_.detach();  // it only touches `shared_`, which it owns too
  }
  py::Poll poll(const py::WakeHandle& waker) override {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->here) return py::Poll::ready(py::build_tuple(py::str("here"), py::build(shared_->given)));
      if (shared_->woken) return py::Poll::ready(py::build_tuple(py::str("woken"), py::Ref::borrow(Py_None)));
      shared_->waker = waker;
    }
    if (!worker_.joinable()) {
      worker_ = std::thread([shared = shared_, fallback = fallback_] {
        std::this_thread::sleep_for(fallback);
        py::WakeHandle waker;
        {
          std::lock_guard lock(shared->mutex);
          if (shared->here) return;
          shared->woken = true;
          waker = std::move(shared->waker);
        }
        if (waker) waker->wake();
      });
    }
    return py::Poll::pending();
  }
  bool can_wait_here() const override {
    std::lock_guard lock(shared_->mutex);
    return !shared_->woken && !shared_->here;
  }
  bool wait_here(std::chrono::steady_clock::time_point deadline, int) override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->woken) return true;
    shared_->here = true;
    shared_->given = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    return true;
  }

 private:
  struct Shared {
    std::mutex mutex;
    bool here = false, woken = false;
    double given = 0;
    py::WakeHandle waker;
  };
  std::chrono::milliseconds fallback_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::thread worker_;
};

/// waited_here(fallback_ms): see `WaitedHereOperation`.
py::Async waited_here(uint32_t fallback_ms) noexcept {
  return std::make_unique<WaitedHereOperation>(std::chrono::milliseconds(fallback_ms));
}

/// ready(value): completes at once with `value` (with `...`: fails with a module error).
py::Async ready(py::Ref value) noexcept {
  if (value.get() == Py_Ellipsis) value = {};
  return std::make_unique<ReadyOperation>(std::move(value));
}

/// later(value, delay_ms, keep=None): completed from another thread.
py::Async later(py::Ref value, uint32_t delay_ms, py::Ref keep) noexcept {
  return std::make_unique<ThreadOperation>(std::move(value), std::chrono::milliseconds(delay_ms),
                                           std::move(keep));
}

int64_t wakes_delivered() noexcept { return ThreadOperation::delivered.load(); }

/// Waits, keeping the interpreter lock, until `count` wake-ups have been handed
/// over or `timeout_ms` passed; gives whether they were.
bool wait_for_wakes_holding_lock(uint32_t count, uint32_t timeout_ms) noexcept {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (ThreadOperation::delivered.load() < static_cast<int>(count)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int64_t dropped_operations() noexcept { return ThreadOperation::dropped.load(); }

/// to_json(obj): the compact JSON text of a host value.
PyObject* to_json(py::Ref object) noexcept {
  codec::JsonValue value;
  if (!py::object_to_json_value(object.get(), value)) return nullptr;
  std::string text;
  codec::JsonWriter writer(text);
  codec::write_json_value(writer, value);
  return py::str(writer.text()).release();
}

/// round_trip(obj): a host value to JSON and back to a host value.
py::Ref round_trip(py::Ref object) noexcept {
  codec::JsonValue value;
  if (!py::object_to_json_value(object.get(), value)) return {};
  return py::json_value_to_object(value);
}

/// from_json(text): a JSON text read as a value, given as host objects.
PyObject* from_json(std::string text) noexcept {
  codec::JsonValue value;
  codec::JsonReader reader(text);
  if (!codec::read_json_value(reader, value)) return py::raise(PyExc_ValueError, "bad JSON");
  return py::json_value_to_object(value).release();
}

/// init_once(message): runs the one-time set-up, then logs `message` at INFO.
void init_once(std::string message) noexcept {
  init_tracing_and_tls_once();
  VLOG_INFO("velmora_client::testing", message);
}

/// sleep_unlocked(ms): blocks the calling thread with the interpreter lock given up.
void sleep_unlocked(uint32_t ms) noexcept { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

/// built(): one object from each native-to-Python builder.
PyObject* built() noexcept {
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
PyObject* tokenized_thread(
    py::Ref type, std::vector<std::tuple<std::string, std::vector<uint32_t>, std::string, float>> entries,
    py::Ref metadata) noexcept {
  if (!PyType_Check(type.get())) return py::raise_kind_mismatch(type.get(), "type");
  TokenizedThreadRecord record;
  record.metadata = std::move(metadata);
  for (auto& [role, tokens, text, mult] : entries) {
    protocol::TokenizedTurn tokenized{role, std::move(tokens), {}, {}};
    record.inner.turns.emplace_back(std::move(tokenized), protocol::text_turn(role, text),
                                    protocol::per_token_weight(mult));
  }
  return py::new_instance_of_type<TokenizedThreadClass>(reinterpret_cast<PyTypeObject*>(type.get()),
                                                        std::move(record));
}

// ---- control-plane values ------------------------------------------------------

/// strict_json(obj, name): the text of the stricter conversion, or the control plane's
/// `VelmoraError` "Invalid {name}: …".
Expected<std::string> strict_json(py::Ref object, std::string name) noexcept {
  codec::JsonValue value;
  std::string fault;
  if (!py::strict_value_to_json(object.get(), value, fault))
    return ModuleError{ModuleError::HttpError{"Invalid " + name + ": " + fault}};
  std::string text;
  codec::JsonWriter writer(text);
  codec::write_json_value(writer, value);
  return std::move(writer.text());
}

/// model_config(model_key, id, key, url, sizes, extra_params): a `ModelConfigResponse` made from
/// the values of a reply, as the model configuration query makes it.
Expected<py::Ref> model_config(std::string model_key, std::string id, std::string key, std::string url,
                               std::optional<std::tuple<int64_t, int64_t, int64_t>> sizes,
                               std::optional<std::string> extra_params) noexcept {
  std::optional<ComputeSizes> compute;
  if (sizes) compute = ComputeSizes{std::get<0>(*sizes), std::get<1>(*sizes), std::get<2>(*sizes)};
  auto record =
      model_config_response(model_key, *codec::parse_uuid(id), key, url, compute, std::move(extra_params));
  if (!record) return ModuleError{ModuleError::HttpError{record.error()}};
  return py::build_instance<ModelConfigResponseClass>(std::move(*record));
}

/// dataset_config(dataset_id, dataset_key, name, file_path, kind): a `DatasetConfigResponse`.
py::Ref dataset_config(std::string dataset_id, std::string dataset_key, std::string name,
                       std::string file_path, std::string kind) noexcept {
  return py::build_instance<DatasetConfigResponseClass>(DatasetConfigResponseRecord{
      std::move(dataset_id), std::move(dataset_key), std::move(name), std::move(file_path), std::move(kind)});
}

/// A grader record of each configuration kind, with every optional field present or absent.
GraderRecord sample_grader(const std::string& kind, bool optionals) {
  GraderRecord grader{
      *codec::parse_uuid("0F8FAD5B-D9CB-469F-A165-70867728950E"), "asked-key", codec::Uuid{}, "Grader", {}};
  auto maybe = [&](const char* text) { return optionals ? std::optional<std::string>(text) : std::nullopt; };
  if (kind == "Judge") {
    JudgeExample example{
        *codec::parse_uuid("00000000-0000-4000-8000-000000000001"), {}, maybe("because"), "yes", true};
    example.input.push_back({"user", "Is it?", std::nullopt});
    example.input.push_back({"assistant", "It is.", codec::JsonValue(codec::JsonObject())});
    grader.config = codec::StructCase<"Judge", JudgeGraderConfig>{
        {"model://judge", "judge", "be fair", {std::move(example)}, "system", "user"}};
  } else if (kind == "Prebuilt") {
    grader.config = codec::StructCase<"Prebuilt", PrebuiltGraderConfig>{
        {codec::Case<"Faithfulness">{}, "model://judge", "judge"}};
  } else if (kind == "Remote") {
    grader.config = codec::StructCase<"Remote", RemoteGraderConfig>{{"http://grade", "v2", "remote"}};
  } else if (kind == "Custom") {
    grader.config = codec::StructCase<"Custom", CustomGraderConfig>{{maybe("custom")}};
  } else {
    grader.config = codec::StructCase<"Function", FunctionGraderConfig>{{maybe("def f(): ..."), maybe("fn")}};
  }
  return grader;
}

/// grader_value(kind, optionals): the grader record of that kind as plain Python values.
py::Ref grader_value(std::string kind, bool optionals) noexcept {
  return py::value_of(sample_grader(kind, optionals));
}

/// grader_to_host(kind, optionals): the same record given to the host package's grader model.
Expected<py::Ref> grader_host(std::string kind, bool optionals) noexcept {
  return grader_to_host(sample_grader(kind, optionals));
}

// ---- model objects without a session ---------------------------------------------

/// The module's own class object of `C`. This extension builds no class objects of the module's
/// classes: it takes their records from, and makes their objects with, the module's.
template <class C>
PyTypeObject* module_class() noexcept {
  static PyTypeObject* type = nullptr;
  if (!type) {
    py::Ref main = py::import_module("velmora_client");
    py::Ref found = main ? py::Ref::steal(PyObject_GetAttrString(main.get(), C::name)) : py::Ref();
    if (!found || !PyType_Check(found.get())) return nullptr;
    type = reinterpret_cast<PyTypeObject*>(found.release());
  }
  return type;
}

/// The record of an object of the module's class `C` (or a subclass); null with a TypeError otherwise.
template <class C>
typename C::Record* record_in(PyObject* object) noexcept {
  PyTypeObject* type = module_class<C>();
  if (!type) return nullptr;
  if (!PyObject_TypeCheck(object, type)) {
    py::raise_kind_mismatch(object, C::name);
    return nullptr;
  }
  return &py::record_of<C>(object);
}

/// model_builder(path, kv_cache_len=131072, tokens_to_generate=2048): a builder as a session's
/// `model` makes one, with no session behind it.
PyObject* model_builder(std::string path, uint32_t kv_cache_len, uint32_t tokens_to_generate) noexcept {
  PyTypeObject* type = module_class<ModelBuilderClass>();
  if (!type) return nullptr;
  return py::new_instance_of_type<ModelBuilderClass>(
      type, new_model_builder(path, nullptr, kv_cache_len, tokens_to_generate));
}

/// spawn_request(builder, name, max_batch_size=None): the worker JSON and the diagnostic text of the
/// spawn the builder sends; a training spawn when a batch size is given.
py::Ref spawn_request(py::Ref builder, std::string name, std::optional<uint32_t> max_batch_size) noexcept {
  const ModelBuilderRecord* record = record_in<ModelBuilderClass>(builder.get());
  if (!record) return {};
  protocol::Request request{protocol::request::Spawn{
      max_batch_size ? training_spawn(*record, name, *max_batch_size) : inference_spawn(*record, name)}};
  std::string json;
  if (!protocol::write_request_json(request, json))
    return py::Ref::steal(py::raise(PyExc_ValueError, "no JSON"));
  return py::build_tuple(py::str(json), py::str(protocol::request_debug_text(request)));
}

/// spawned_model(builder, name, scalar_head=False, training=False): the model a completed spawn of
/// `builder` gives.
PyObject* spawned_model(py::Ref builder, std::string name, bool scalar_head, bool training) noexcept {
  const ModelBuilderRecord* record = record_in<ModelBuilderClass>(builder.get());
  if (!record) return nullptr;
  InferenceModelState state =
      spawned_model_state(record->inf_info.create_params, scalar_head, new_model_handle(name, *record));
  if (!training) {
    PyTypeObject* type = module_class<InferenceModelClass>();
    return type ? py::new_instance_of_type<InferenceModelClass>(type, std::move(state)) : nullptr;
  }
  PyTypeObject* type = module_class<TrainingModelClass>();
  if (!type) return nullptr;
  InferenceModelState base = state;
  return py::new_instance_of_type<TrainingModelClass>(type, spawned_training_state(std::move(state)),
                                                      std::move(base));
}

/// chat_request(model, thread): the worker JSON of the request `generate` sends for `thread`.
PyObject* chat_request(py::Ref model, py::Ref thread) noexcept {
  const InferenceModelState* state = record_in<InferenceModelClass>(model.get());
  const StringThreadRecord* record = state ? record_in<StringThreadClass>(thread.get()) : nullptr;
  if (!record) return nullptr;
  std::string json;
  if (!protocol::write_request_json(velmora::chat_request(*state, record->inner).request, json))
    return py::raise(PyExc_ValueError, "no JSON");
  return py::str(json).release();
}

/// handle_id(model): the identity of the worker-side model that a model object names.
PyObject* handle_id(py::Ref model) noexcept {
  const InferenceModelState* state = record_in<InferenceModelClass>(model.get());
  if (!state) return nullptr;
  return PyLong_FromVoidPtr(state->handle.get());
}

// ---- the fake worker's side of the wire ---------------------------------------------

/// response_hex(json): a worker result written in worker JSON ({"Ok": {<Response>}} or {"Err": text})
/// in its compact binary form, as hex: a scripted reply of the fake worker.
PyObject* response_hex(std::string json) noexcept {
  auto result = protocol::deserialize_response_result_json(json);
  if (!result) return py::raise(PyExc_ValueError, result.error().text());
  auto bytes = codec::to_compact(*result);
  if (!bytes) return py::raise(PyExc_ValueError, std::string(bytes.error().text()));
  std::string hex;
  for (std::uint8_t b : *bytes) hex += fmt::format("{:02x}", b);
  return py::str(hex).release();
}

/// request_json(body_hex): the worker JSON of a request body as the fake worker received it.
PyObject* request_json(std::string body_hex) noexcept {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < body_hex.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(body_hex.substr(i, 2), nullptr, 16)));
  auto request = codec::from_compact<protocol::Request>(bytes);
  if (!request) return py::raise(PyExc_ValueError, std::string(request.error().text()));
  std::string json;
  if (!protocol::write_request_json(*request, json)) return py::raise(PyExc_ValueError, "no JSON");
  return py::str(json).release();
}

// ---- a class of every method kind -------------------------------------------------

/// `Probe(label, **options)`: exercises the kinds of method declarations that the module's own
/// classes will use (exclusive and shared receivers, coroutines, blocking methods, static
/// methods, a constructor with a `**` collector).
struct ProbeRecord {
  std::string label;
  int64_t count = 0;
  py::Ref options;  // the constructor's leftover keywords as a dict, or None
  static constexpr auto python_refs = std::tuple{&ProbeRecord::options};
};
struct ProbeClass : py::Class<"Probe", ProbeRecord> {
  static const py::ClassSpec spec;
};

ProbeRecord make_probe(std::string label, py::Kwargs options) noexcept {
  return {std::move(label), 0, options.dict ? std::move(options.dict) : py::Ref::borrow(Py_None)};
}

/// bump(by=1): adds to the count under an exclusive use; gives the new count.
int64_t bump(const py::Exclusive<ProbeClass>& self, int64_t by) noexcept { return self->count += by; }

/// echo(value): a coroutine that keeps its shared use until it ends; gives (label, value).
class EchoOperation final : public py::Operation {
 public:
  EchoOperation(py::Shared<ProbeClass> self, int64_t value) : self_(std::move(self)), value_(value) {}
  py::Poll poll(const py::WakeHandle&) override {
    py::Ref result = py::build_tuple(py::str(self_->label), py::build(value_));
    return result ? py::Poll::ready(std::move(result)) : py::Poll::failed();
  }

 private:
  py::Shared<ProbeClass> self_;
  int64_t value_;
};

py::Async echo(py::Shared<ProbeClass> self, int64_t value) noexcept {
  return std::make_unique<EchoOperation>(std::move(self), value);
}

/// wait(ms): blocks without the interpreter lock, reading the record; gives the label.
std::string wait(const ProbeRecord& probe, uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return probe.label;
}

/// named(label): a static method making a probe.
PyObject* named(std::string label) noexcept {
  return py::new_instance<ProbeClass>(ProbeRecord{std::move(label), 0, py::Ref::borrow(Py_None)});
}

using P = py::Methods<ProbeClass>;

PyMethodDef probe_methods[] = {
    P::def<"bump", bump, "by=1">,
    P::def<"echo", echo, "value", "Gives (label, value) when awaited.">,
    P::def<"wait", py::unlocked<wait>, "ms">,
    P::def<"named", named, "label">,
    {},
};

PyGetSetDef probe_getsets[] = {
    py::read_only<ProbeClass, &ProbeRecord::label>("label"),
    py::read_only<ProbeClass, &ProbeRecord::options>("options"),
    {},
};

}  // namespace

const py::ClassSpec ProbeClass::spec{
    .constructor = P::constructor<make_probe, "label, **options">,
    .methods = probe_methods,
    .getsets = probe_getsets,
};

namespace {

using F = py::Functions<>;
using T = py::Functions<"Testing">;

// ---- timings for the benchmarks in bench/ ----------------------------------------------

/// A training request shaped like a loss step: `tokens` random token ids below 150,000 and as many
/// weights in [0, 1).
protocol::Request training_body(uint32_t tokens) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> weight(0.0f, 1.0f);
  protocol::TrainRequest body;
  body.model_tag = "model-7b-train";
  body.tokens.resize(tokens);
  body.loss_target.resize(tokens);
  for (auto& token : body.tokens) token = rng() % 150000;
  for (auto& w : body.loss_target) w = weight(rng);
  body.loss_qualifier = "ppo";
  body.loss_args["clip"] = protocol::loss_arg::Float{0.2f};
  body.cum_lens = {0, tokens / 2, tokens};
  return protocol::Request{protocol::request::TrainRequest{std::move(body)}};
}

/// The best of `rounds` timings of `step`, in seconds.
template <class Step>
double best_seconds(uint32_t rounds, Step step) {
  double best = 1e30;
  for (uint32_t i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    step();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

/// train_body_json(tokens, rounds): (best seconds of one JSON write of the training body into a reused
/// text, the text as bytes).
py::Ref train_body_json(uint32_t tokens, uint32_t rounds) noexcept {
  const protocol::Request body = training_body(tokens);
  std::string text;
  double seconds = best_seconds(rounds, [&] {
    text.clear();
    if (!codec::append_json(body, text)) velmora::panic("the training body did not write");
  });
  return py::build_tuple(py::build(seconds), py::Ref::steal(PyBytes_FromStringAndSize(
                                                 text.data(), static_cast<Py_ssize_t>(text.size()))));
}

/// train_body_compact(tokens, rounds): (best seconds of one compact decode of the training body,
/// best seconds of memcpy of the same bytes, their count).
py::Ref train_body_compact(uint32_t tokens, uint32_t rounds) noexcept {
  const std::vector<std::uint8_t> bytes = codec::to_compact(training_body(tokens)).value();
  std::vector<std::uint8_t> copy(bytes.size());
  double decode = 1e30, copying = 1e30;
  // Alternating rounds, so that both see the same machine.
  for (uint32_t i = 0; i < rounds; ++i) {
    decode = std::min(decode, best_seconds(1, [&] {
                        auto decoded = codec::from_compact<protocol::Request>(bytes);
                        if (!decoded) velmora::panic("the training body did not decode");
                      }));
    copying = std::min(copying, best_seconds(1, [&] {
                         std::memcpy(copy.data(), bytes.data(), bytes.size());
                         asm volatile("" : : "r"(copy.data()) : "memory");
                       }));
  }
  return py::Ref::steal(Py_BuildValue("ddn", decode, copying, static_cast<Py_ssize_t>(bytes.size())));
}

PyMethodDef methods[] = {
    F::def<"tokenized_thread", tokenized_thread, "type, entries, metadata">,
    F::def<"built", built>,
    F::def<"init_once", init_once, "message">,
    F::def<"sleep_unlocked", py::unlocked<sleep_unlocked>, "ms">,
    F::def<"to_json", to_json, "obj">,
    F::def<"round_trip", round_trip, "obj">,
    F::def<"from_json", from_json, "text">,
    T::def<"ready", ready, "value">,
    F::def<"later", later, "value, delay_ms, keep=None">,
    F::def<"waited_here", waited_here, "fallback_ms">,
    F::def<"dropped_operations", dropped_operations>,
    F::def<"wakes_delivered", wakes_delivered>,
    F::def<"wait_for_wakes_holding_lock", wait_for_wakes_holding_lock, "count, timeout_ms">,
    F::def<"panic", trigger_panic, "message">,
    F::def<"module_error", module_error, "case, text">,
    F::def<"python_error", python_error, "callable">,
    F::def<"debug_error", debug_error, "case, text">,
    F::def<"thrown_and_caught", thrown_and_caught, "text">,
    F::def<"hold_use", hold_use, "instance, exclusive, callback">,
    T::def<"bind", bind,
           "text, count, ratio=None, flag=False, tokens=None, pairs=None, headers=None, byte=0, small=0">,
    F::def<"extra", extra, "a, b, c, **kw">,
    F::def<"strict_json", strict_json, "obj, name">,
    F::def<"model_config", model_config, "model_key, id, key, url, sizes, extra_params">,
    F::def<"dataset_config", dataset_config, "dataset_id, dataset_key, name, file_path, kind">,
    F::def<"grader_value", grader_value, "kind, optionals">,
    F::def<"grader_to_host", grader_host, "kind, optionals">,
    F::def<"model_builder", model_builder, "path, kv_cache_len=131072, tokens_to_generate=2048">,
    F::def<"spawn_request", spawn_request, "builder, name, max_batch_size=None">,
    F::def<"spawned_model", spawned_model, "builder, name, scalar_head=False, training=False">,
    F::def<"chat_request", chat_request, "model, thread">,
    F::def<"handle_id", handle_id, "model">,
    F::def<"response_hex", response_hex, "json">,
    F::def<"request_json", request_json, "body_hex">,
    F::def<"train_body_json", train_body_json, "tokens, rounds">,
    F::def<"train_body_compact", train_body_compact, "tokens, rounds">,
    F::def<"open_worker_session", velmora::testing::open_worker_session,
           "addr, num_gpus=1, reconnect_delay_ms=2000">,
    {},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_velmora_testing", nullptr, 0, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__velmora_testing() {
  velmora::install_panic_hook();
  velmora::py::Ref main = velmora::py::Ref::steal(PyImport_ImportModule("velmora_client"));
  if (!main) return nullptr;
  velmora::py::Ref error = velmora::py::Ref::steal(PyObject_GetAttrString(main.get(), "VelmoraError"));
  if (!error) return nullptr;
  velmora::share_velmora_error_type(error.get());
  velmora::py::Ref module = velmora::py::Ref::steal(PyModule_Create(&module_def));
  PyTypeObject* probe = module ? velmora::py::try_type_of<ProbeClass>() : nullptr;
  if (!probe || PyModule_AddObjectRef(module.get(), "Probe", reinterpret_cast<PyObject*>(probe)) < 0)
    return nullptr;
  PyTypeObject* session = velmora::testing::worker_session_type();
  if (!session ||
      PyModule_AddObjectRef(module.get(), "WorkerSession", reinterpret_cast<PyObject*>(session)) < 0)
    return nullptr;
  return module.release();
}
