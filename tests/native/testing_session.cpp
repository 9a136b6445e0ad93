// Test hooks of the worker client (see testing_session.hpp).
#include "testing_session.hpp"

#include "fatal/panic.hpp"
#include "module_base/module_error.hpp"
#include "module_base/process_setup.hpp"
#include "worker_client/client.hpp"

namespace velmora::testing {
namespace {

// The record owns the runtime through a shared pointer, so a session can keep the runtime running
// after the open operation that started it is gone; close() also runs its blocking close on this
// runtime.
struct WorkerSessionRecord {
  std::shared_ptr<runtime::Runtime> runtime;  // before the client: the client goes first
  protocol::KestrionClient client;
};
struct WorkerSessionClass : py::Class<"WorkerSession", WorkerSessionRecord> {
  static const py::ClassSpec spec;
};

class OpenOperation final : public py::Operation {
 public:
  explicit OpenOperation(protocol::ConnectParams params) : params_(std::move(params)) {}
  // An empty slot_ means nothing has started yet, so the first poll initialises tracing and TLS,
  // starts a runtime and begins connecting, and every later poll only drives that same slot.
  py::Poll poll(const py::WakeHandle& waker) override {
    if (!slot_) {
      init_tracing_and_tls_once();
      runtime_ = runtime::Runtime::start({.thread_name = "velmora-client"});
      slot_ = protocol::start_connect(*runtime_, params_);
    }
    std::optional<protocol::ConnectResult> result;
    // result is filled only once the slot reports it is finished; a closed state means the connect
    // task could not be joined, which is treated as fatal.
    auto state = slot_->poll(waker, result);
    if (state == runtime::PollState::pending) return py::Poll::pending();
    if (state == runtime::PollState::closed) velmora::panic("unrecoverable join error");
    // A failed connect becomes a Python exception carrying both the display and debug text of the
    // error, and the operation then reports failure.
    if (!*result) {
      module_error_to_exception(ModuleError{ModuleError::BuildClientError{
          KestrionClientError{result->error().display(), result->error().debug()}}});
      return py::Poll::failed();
    }
    // The runtime moves into the new session along with the client; a null object from
    // new_instance turns into a failed poll.
    PyObject* object = py::new_instance<WorkerSessionClass>(
        WorkerSessionRecord{std::move(runtime_), std::move(result->value())});
    return object ? py::Poll::ready(py::Ref::steal(object)) : py::Poll::failed();
  }

 private:
  protocol::ConnectParams params_;
  std::shared_ptr<runtime::Runtime> runtime_;
  std::optional<protocol::ConnectSlot> slot_;
};

class TokenizeOperation final : public py::Operation {
 public:
  // self_ is declared before reply_, so it is built first and self_->client is valid when reply_
  // is built; holding self_ also keeps the session alive while the request is in flight.
  TokenizeOperation(py::Shared<WorkerSessionClass> self, std::string text)
      : self_(std::move(self)),
        reply_(self_->client, protocol::Request{protocol::model_request(protocol::FrontRequestWithTag{
                                  protocol::Case<"Tokenize", protocol::TokenizeRequest>{
                                      protocol::TokenizeRequest{"m", std::move(text)}}})}) {}
  py::Poll poll(const py::WakeHandle& waker) override {
    // An empty outcome means no reply yet; a present outcome holding an error is turned into a
    // ClientError exception.
    auto outcome = reply_.poll(waker);
    if (!outcome) return py::Poll::pending();
    if (!*outcome) {
      module_error_to_exception(ModuleError{ModuleError::ClientError{std::move(outcome->error())}});
      return py::Poll::failed();
    }
    // The integer array reply becomes a Python list; a null list fails the poll.
    py::Ref list = py::build(**outcome);
    return list ? py::Poll::ready(std::move(list)) : py::Poll::failed();
  }

 private:
  py::Shared<WorkerSessionClass> self_;
  protocol::TypedReply<protocol::reply::IntArray> reply_;
};

py::Async tokenize(py::Shared<WorkerSessionClass> self, std::string text) noexcept {
  return std::make_unique<TokenizeOperation>(std::move(self), std::move(text));
}

// Blocks the calling thread until the client's close finishes on the session's own runtime.
void close(const py::Shared<WorkerSessionClass>& self) noexcept {
  protocol::block_on_client_close(*self->runtime, self->client);
}

using W = py::Methods<WorkerSessionClass>;
// The empty entry ends the table, as CPython requires for method arrays.
PyMethodDef worker_session_methods[] = {
    W::def<"tokenize", tokenize, "text">,
    W::def<"close", close>,
    {},
};

}  // namespace

const py::ClassSpec WorkerSessionClass::spec{.methods = worker_session_methods};

// Fields not set here keep ConnectParams' defaults; for example, a reconnect_delay_ms of 250
// becomes a reconnect delay of 250 milliseconds.
py::Async open_worker_session(std::string addr, uint64_t num_gpus, uint32_t reconnect_delay_ms) noexcept {
  protocol::ConnectParams params;
  params.addr = std::move(addr);
  params.num_gpus = num_gpus;
  params.timings.reconnect_delay = std::chrono::milliseconds(reconnect_delay_ms);
  return std::make_unique<OpenOperation>(std::move(params));
}

PyTypeObject* worker_session_type() noexcept { return py::try_type_of<WorkerSessionClass>(); }

}  // namespace velmora::testing
