// The session class and the module function that opens a session.
#include "client.hpp"

#include "bridge/method.hpp"
#include "codec/debug_writer.hpp"
#include "codec/values.hpp"
#include "model_objects.hpp"
#include "models/model_builder.hpp"
#include "models/session.hpp"
#include "module_base/classes.hpp"
#include "module_base/module_error.hpp"
#include "module_base/process_setup.hpp"
#include "telemetry/environment.hpp"
#include "telemetry/log.hpp"

namespace velmora {
namespace {

// Worker thread count of the runtime that each session starts in GetClientOperation::start. The
// runtime goes into the Session and lives as long as that session does.
constexpr unsigned kClientWorkerThreads = 3;

// Copies both the display text and the debug text of the protocol error into a BuildClientError,
// which module_error_to_exception turns into the raised Python exception.
ModuleError build_client_error(const protocol::KestrionClientError& error) {
  return ModuleError{ModuleError::BuildClientError{KestrionClientError{error.display(), error.debug()}}};
}

/// The `get_client` coroutine: its first step starts the session's runtime and the connect on it;
/// later steps look whether the connect has finished.
class GetClientOperation final : public py::Operation {
 public:
  explicit GetClientOperation(protocol::ConnectParams params) : params_(std::move(params)) {}

  // Each poll drives the connect. The first poll starts it, and a pending poll leaves the waker
  // with the connect slot. The poll that sees it ready either raises the connect error or wraps
  // project, runtime and connection into a shared Session inside a new client object.
  py::Poll poll(const py::WakeHandle& waker) override {
    // connect_ is empty only before the first poll, so start runs once; it must come before
    // connect_ is dereferenced below.
    if (!connect_) start();
    std::optional<protocol::ConnectResult> result;
    switch (connect_->poll(waker, result)) {
      case runtime::PollState::pending:
        return py::Poll::pending();
      case runtime::PollState::closed:
        // closed means the connect task ended without giving a result; this is made fatal instead
        // of becoming a Python exception.
        velmora::panic("unrecoverable join error");
      case runtime::PollState::ready:
        break;
    }
    // A false result means the connect failed; after the exception is set, returning failed tells
    // the caller to propagate it.
    if (!*result) {
      module_error_to_exception(build_client_error(result->error()));
      return py::Poll::failed();
    }
    // project_ and runtime_ are moved out here, so this step runs once per operation. Because the
    // session owns the runtime, its worker threads stay alive while any client or model builder
    // still shares the session.
    auto session = share_session(Session{std::move(project_), std::move(runtime_), std::move(result->value())});
    py::Ref object =
        py::Ref::steal(py::new_instance<VelmoraClientClass>(VelmoraClientRecord{std::move(session)}));
    // Creating the instance failed; the failure is reported as is.
    if (!object) return py::Poll::failed();
    return py::Poll::ready(std::move(object));
  }

 private:
  // Fills unset connection parameters from the process environment, and arguments given explicitly
  // win. Example: project=None with no project variable set becomes "default", and so does
  // compute_pool; api_key and job_id may stay unset.
  void start() {
    // Runs before the runtime starts, so tracing and TLS are set up before the first network work
    // of the connect.
    init_tracing_and_tls_once();
    runtime_ =
        runtime::Runtime::start({.thread_name = "velmora-client", .worker_threads = kClientWorkerThreads});
    const auto& env = telemetry::process_environment();
    if (!params_.api_key) params_.api_key = env.get_unicode("TESSARIN_API_KEY");
    if (!params_.project) params_.project = env.get_unicode("TESSARIN_PROJECT").value_or("default");
    if (!params_.compute_pool)
      params_.compute_pool = env.get_unicode("TESSARIN_COMPUTE_POOL").value_or("default");
    if (!params_.job_id) params_.job_id = env.get_unicode("TESSARIN_JOB_ID");
    // A token found in the environment replaces any cf-access-token header the caller passed.
    // Erasing before adding leaves exactly one such header.
    if (auto token = env.get_unicode("CF_ACCESS_TOKEN")) {
      VLOG_INFO("velmora_client::client", "CF_ACCESS_TOKEN found, adding to headers");
      auto& headers = params_.default_headers;
      std::erase_if(headers, [](const auto& h) { return h.first == "cf-access-token"; });
      headers.emplace_back("cf-access-token", *token);
    }
    // project always holds a value here, since the step above fills it. It is copied out because
    // params_ is handed to the connect.
    project_ = *params_.project;
    // Setting connect_ is what marks the operation as started for every later poll.
    connect_ = protocol::start_connect(*runtime_, params_);
  }

  protocol::ConnectParams params_;
  std::string project_;
  std::shared_ptr<runtime::Runtime> runtime_;
  std::optional<protocol::ConnectSlot> connect_;
};

// Only packs the arguments. Nothing connects and no runtime starts until the returned coroutine is
// first polled.
py::Async get_client(std::string addr, uint64_t num_gpus, std::optional<std::string> api_key,
                     std::optional<std::string> project, std::optional<std::string> compute_pool,
                     std::optional<std::string> job_id, std::optional<py::TextMap> default_headers,
                     std::optional<uint64_t> ttl_after_disconnect_s,
                     std::optional<std::string> name) noexcept {
  protocol::ConnectParams params;
  params.addr = std::move(addr);
  params.num_gpus = num_gpus;
  params.api_key = std::move(api_key);
  params.project = std::move(project);
  params.compute_pool = std::move(compute_pool);
  params.job_id = std::move(job_id);
  // Each header value is moved out of the map and its key is copied, one entry per map item.
  if (default_headers)
    for (auto& [key, value] : *default_headers) params.default_headers.emplace_back(key, std::move(value));
  params.ttl_after_disconnect_s = ttl_after_disconnect_s;
  params.name = std::move(name);
  return std::make_unique<GetClientOperation>(std::move(params));
}

using Client = const py::Shared<VelmoraClientClass>&;

/// Cancels the session and waits (at most the close time-out) for its end; the lock stays held. In a
/// forked child the session is the parent's: closing it there does nothing, so that a child leaving its
/// parent's `with` block touches nothing of the parent's and keeps its own exit status.
void close(Client self) noexcept {
  const Session& session = *self->session;
  // Checked before the runtime is touched, since in a forked child the session's runtime belongs
  // to the parent.
  if (session.inherited()) return;
  protocol::block_on_client_close(*session.runtime, session.client);
}

// Returns a new reference to the same object, so `with get_client(...) as c` binds the client
// itself.
PyObject* enter(Client self) noexcept { return Py_NewRef(self.object()); }

// Does the same as close but through the exclusive handle; the three exception arguments are
// ignored.
void exit(const py::Exclusive<VelmoraClientClass>& self, py::Ref, py::Ref, py::Ref) noexcept {
  const Session& session = *self->session;
  if (session.inherited()) return;
  protocol::block_on_client_close(*session.runtime, session.client);
}

// Formats the UUID with codec::uuid_text, the same text that the repr shows.
std::string session_id(Client self) noexcept { return codec::uuid_text(self->session->client.session_id); }

PyObject* model(Client self, std::string path, uint32_t kv_cache_len, uint32_t tokens_to_generate) noexcept {
  // The builder shares the session, so the runtime outlives the client object while the builder
  // exists.
  return new_model_builder_object(new_model_builder(path, self->session, kv_cache_len, tokens_to_generate));
}

PyObject* velmora_client_repr(PyObject* object) noexcept {
  auto self = py::Shared<VelmoraClientClass>::take(object);
  // A null handle makes the repr slot return nullptr, its failure signal.
  if (!self) return nullptr;
  const Session& session = *self->session;
  return py::str("VelmoraClient(uri=" + session.client.transport.uri.display() +
                 ", session_id=" + codec::uuid_text(session.client.session_id) + ")")
      .release();
}

using M = py::Methods<VelmoraClientClass>;
// close and __exit__ are the only entries wrapped in py::even_inherited, so they stay callable on
// an inherited session and their own inherited() check returns at once. The empty entry ends the
// table.
PyMethodDef velmora_client_methods[] = {
    M::def<"close", py::even_inherited<close>>,
    M::def<"__enter__", enter>,
    M::def<"__exit__", py::even_inherited<exit>, "_exc_type, _exc_value, _traceback">,
    M::def<"session_id", session_id>,
    M::def<"model", model, "path, kv_cache_len=131072, tokens_to_generate=2048">,
    {},
};

}  // namespace

// Binds the repr and the method table to the client class.
const py::ClassSpec VelmoraClientClass::spec{.repr = velmora_client_repr, .methods = velmora_client_methods};

// The argument text gives the defaults: ttl_after_disconnect_s is 30, and the other optional
// arguments are None until start fills them.
PyMethodDef get_client_def = py::Functions<>::def<
    "get_client", get_client,
    "addr, num_gpus, api_key=None, project=None, compute_pool=None, job_id=None, default_headers=None, "
    "ttl_after_disconnect_s=30, name=None">;

}  // namespace velmora
