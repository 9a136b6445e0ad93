// Replies of any kind, stream items and failures of the model methods.
#include "model_calls.hpp"

namespace velmora {

boost::system::result<vurek::ItemReceiver, protocol::RequestError> submit_stream(const Session* session,
                                                                                 protocol::Request request) {
  // Without a session, or with one a forked child inherited, nothing is sent: the request comes
  // back in a disconnection error.
  if (!session || session->inherited())
    return protocol::RequestError{protocol::RequestError::WebSocketDisconnectionError{
        std::make_shared<protocol::Request>(std::move(request))}};
  return protocol::submit_stream_request(session->client, std::move(request));
}

AskAny::AskAny(const Session* session, protocol::Request request) {
  // The same refusal as for streams, stored as the outcome so the first poll finishes at once.
  if (!session || session->inherited()) {
    outcome_.emplace(protocol::RequestError{protocol::RequestError::WebSocketDisconnectionError{
        std::make_shared<protocol::Request>(std::move(request))}});
    return;
  }
  // The transport's end cause is kept so polling can tell a closed connection from a reply still
  // on its way.
  ended_ = session->client.transport.ended;
  auto slot = protocol::submit_request(session->client, request);
  // A failed submission is kept as the outcome instead of being raised here.
  if (slot)
    slot_ = std::move(*slot);
  else
    outcome_.emplace(std::move(slot.error()));
}

bool AskAny::poll(const py::WakeHandle& waker) {
  // Once an outcome exists, later polls return at once without touching the reply slot.
  if (!outcome_) {
    auto reply = protocol::poll_reply(slot_, waker, ended_.get());
    if (!reply) return false;
    outcome_.emplace(std::move(*reply));
  }
  return true;
}

bool NextItem::poll(const py::WakeHandle& waker) {
  // The latch makes a poll after completion return at once instead of receiving again.
  if (done_) return true;
  if (items_.poll_recv(waker, item_) == runtime::PollState::pending) return false;
  done_ = true;  // an item, or the end of the stream (no item)
  return true;
}

ModuleError model_fault_error(ModelFault fault) {
  using protocol::RequestError;
  // Wraps a request error as the client error that the module raises.
  auto request_error = [](RequestError error) {
    return ModuleError{ModuleError::ClientError{std::move(error)}};
  };
  // Maps each fault kind: a worker's plain text becomes an HTTP error, an empty thread keeps its
  // own kind, and any other unlisted kind becomes an unexpected reply.
  return std::visit(
      [&](auto& f) -> ModuleError {
        using F = std::remove_cvref_t<decltype(f)>;
        if constexpr (std::is_same_v<F, ModelFault::ClientError>)
          return request_error(RequestError{RequestError::ClientError{std::move(f.message)}});
        else if constexpr (std::is_same_v<F, ModelFault::WorkerText>)
          return ModuleError{ModuleError::HttpError{std::move(f.text)}};
        else if constexpr (std::is_same_v<F, ModelFault::WorkerError>)
          return request_error(RequestError{RequestError::WorkerError{std::move(f.messages)}});
        else if constexpr (std::is_same_v<F, ModelFault::EmptyThread>)
          return ModuleError{ModuleError::EmptyThread{}};
        else
          // The worker broke the protocol, as with a reply of the wrong kind: an error of this call.
          return request_error(RequestError{RequestError::UnexpectedResponse{short_reply_text(f)}});
      },
      fault.value);
}

py::Ref raise_request_error(protocol::RequestError error) noexcept {
  // Sets the Python exception and returns an empty reference, the null result a failed body ends
  // with.
  module_error_to_exception(ModuleError{ModuleError::ClientError{std::move(error)}});
  return {};
}

py::Ref raise_fault(ModelFault fault) noexcept {
  module_error_to_exception(model_fault_error(std::move(fault)));
  return {};
}

}  // namespace velmora
