// What the bodies of the model methods wait for: a worker request's one reply, the next item of a
// streamed reply, and the failures of either raised as `VelmoraError`.
#pragma once

#include <optional>
#include <utility>

#include "bridge/task.hpp"
#include "models/model_requests.hpp"
#include "models/model_results.hpp"
#include "models/session.hpp"
#include "module_base/module_error.hpp"
#include "worker_client/client.hpp"

namespace velmora {

/// `co_await ask(model, call)`: the request goes to the model's session when the expression runs; the
/// result is the expected reply's payload or the request's error. A model without a session (made by
/// tests) fails as a closed session does, and so does one whose session a forked child inherited (an
/// operation made in the parent and awaited in the child): nothing goes out on the parent's socket.
template <class Reply>
class Ask final : public py::Awaitable {
 public:
  using Outcome = typename protocol::TypedReply<Reply>::Outcome;

  // Taken by reference: a request is large, and each move of it on the way costs more than its encoding.
  Ask(const Session* session, protocol::Request&& request) : session_(session) {
    if (session && !session->inherited())
      reply_.emplace(session->client, std::move(request));
    else
      outcome_.emplace(protocol::RequestError{protocol::RequestError::WebSocketDisconnectionError{
          std::make_shared<protocol::Request>(std::move(request))}});
  }

  bool poll(const py::WakeHandle& waker) override {
    if (!outcome_) outcome_ = reply_->poll(waker);
    return outcome_.has_value();
  }
  bool can_wait_here() const override { return !outcome_ && reply_ && reply_->can_wait_here(session_->client); }
  bool wait_here(std::chrono::steady_clock::time_point deadline, int interrupt) override {
    return !outcome_ && reply_ && reply_->wait_here(session_->client, deadline, interrupt);
  }
  Outcome await_resume() { return std::move(*outcome_); }

 private:
  const Session* session_;
  std::optional<protocol::TypedReply<Reply>> reply_;
  std::optional<Outcome> outcome_;
};

template <class Reply>
Ask<Reply> ask(const ModelHandle& handle, WorkerCall<Reply>&& call) {
  return Ask<Reply>(handle.client.get(), std::move(call.request));
}
template <class Reply>
Ask<Reply> ask(const InferenceModelState& model, WorkerCall<Reply>&& call) {
  return ask(*model.handle, std::move(call));
}

/// `co_await ask_any(model, request)`: the worker's reply of whatever kind it is, for a caller that sorts
/// the kinds itself; or the request's error.
class AskAny final : public py::Awaitable {
 public:
  using Outcome = boost::system::result<protocol::Response, protocol::RequestError>;

  AskAny(const Session* session, protocol::Request request);
  bool poll(const py::WakeHandle& waker) override;
  Outcome await_resume() { return std::move(*outcome_); }

 private:
  std::shared_ptr<const vurek::EndCause> ended_;
  vurek::ReplyReceiver slot_;
  std::optional<Outcome> outcome_;
};

inline AskAny ask_any(const InferenceModelState& model, protocol::Request request) {
  return AskAny(model.handle->client.get(), std::move(request));
}

/// Hands a streaming request to a session (none, or one a forked child inherited: as a closed one): its
/// item channel, or the request's error.
boost::system::result<vurek::ItemReceiver, protocol::RequestError> submit_stream(const Session* session,
                                                                                 protocol::Request request);

/// `co_await NextItem{items}`: the next item of a streamed reply; nothing once the stream has ended.
class NextItem final : public py::Awaitable {
 public:
  explicit NextItem(vurek::ItemReceiver& items) : items_(items) {}
  bool poll(const py::WakeHandle& waker) override;
  std::optional<protocol::ResponseResult> await_resume() { return std::move(item_); }

 private:
  vurek::ItemReceiver& items_;
  std::optional<protocol::ResponseResult> item_;
  bool done_ = false;
};

/// The module error a fault found in the worker's answers stands for.
ModuleError model_fault_error(ModelFault fault);

/// Raise the failure as `VelmoraError` and give the null object with which a failed body ends.
py::Ref raise_request_error(protocol::RequestError error) noexcept;
py::Ref raise_fault(ModelFault fault) noexcept;

}  // namespace velmora
