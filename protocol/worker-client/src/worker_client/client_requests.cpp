// Request submission and reply waits of the worker client.
#include "worker_client/client.hpp"

namespace velmora::protocol {

namespace {

/// The error of a request that found the session's tasks ended: why they ended, when a fault ended
/// them for good, else the closed channel.
RequestError not_sent(const KestrionClient& client, Request request) {
  // With no end record, or one whose cause is not set yet, the request is handed back inside
  // WebSocketDisconnectionError.
  if (client.transport.ended)
    if (auto cause = client.transport.ended->get()) return RequestError{RequestError::TransportEnded{*cause}};
  return RequestError{RequestError::WebSocketDisconnectionError{std::make_shared<Request>(std::move(request))}};
}

}  // namespace

// Encodes the body with the transport's wire format, then queues it. The returned receiver yields
// the single reply.
boost::system::result<vurek::ReplyReceiver, RequestError> submit_request(const KestrionClient& client,
                                                                         const Request& request) {
  // Encoded before it takes a number or a slot: a body that cannot be encoded fails only itself.
  auto body = vurek::encode_request_body(request, client.transport.wire_format);
  if (!body) return RequestError{RequestError::EncodeError{std::move(body.error())}};
  // An empty slot means the session's tasks have ended, and not_sent picks the error.
  auto slot = vurek::send_request(client.transport, std::move(*body));
  // The request is copied into the error, since it is taken by const reference here.
  if (!slot) return not_sent(client, request);
  return std::move(*slot);
}

// Works like submit_request, but the receiver yields a stream of items. The request is taken by
// value so it can be moved into the error.
boost::system::result<vurek::ItemReceiver, RequestError> submit_stream_request(const KestrionClient& client,
                                                                               Request request) {
  auto body = vurek::encode_request_body(request, client.transport.wire_format);
  if (!body) return RequestError{RequestError::EncodeError{std::move(body.error())}};
  auto items = vurek::send_stream_request(client.transport, std::move(*body));
  if (!items) return not_sent(client, std::move(request));
  return std::move(*items);
}

// Returns nullopt while the reply is pending. On a closed slot, it returns the transport's end
// cause if one is set, else WebSocketReceiveError. On ready, Ok becomes the Response and Err
// becomes a KestrionError.
std::optional<boost::system::result<Response, RequestError>> poll_reply(vurek::ReplyReceiver& slot,
                                                                        const runtime::Waker& waker,
                                                                        const vurek::EndCause* ended) {
  std::optional<ResponseResult> result;
  switch (slot.poll(waker, result)) {
    case runtime::PollState::pending:
      return std::nullopt;
    case runtime::PollState::closed:
      if (ended)
        if (auto cause = ended->get())
          return boost::system::result<Response, RequestError>(
              RequestError{RequestError::TransportEnded{std::move(*cause)}});
      return boost::system::result<Response, RequestError>(
          RequestError{RequestError::WebSocketReceiveError{}});
    case runtime::PollState::ready:
      break;
  }
  if (auto* ok = std::get_if<Case<"Ok", Response>>(&*result))
    return boost::system::result<Response, RequestError>(std::move(ok->value));
  // Any reply that is not Ok is read as the Err case.
  auto& err = std::get<Case<"Err", std::string>>(*result);
  return boost::system::result<Response, RequestError>(
      RequestError{RequestError::KestrionError{std::move(err.value)}});
}

// Each worker_request_ function wraps its request in a Request and hands it to TypedReply, whose
// parameter names the reply type expected. Chat and model info go through model_request with a
// tagged front request; train and forward are wrapped directly.
TypedReply<reply::CreateResponse> worker_request_chat(const KestrionClient& client,
                                                      RecipeChatRequest request) {
  return TypedReply<reply::CreateResponse>(
      client, Request{model_request(
                  FrontRequestWithTag{Case<"ChatRequest", RecipeChatRequest>{std::move(request)}})});
}

TypedReply<reply::Result> worker_request_train(const KestrionClient& client, TrainRequest request) {
  return TypedReply<reply::Result>(client, Request{request::TrainRequest{std::move(request)}});
}

TypedReply<reply::ModelInfoResponse> worker_request_model_info(const KestrionClient& client,
                                                               GetModelInfoRequest request) {
  return TypedReply<reply::ModelInfoResponse>(
      client, Request{model_request(FrontRequestWithTag{
                  Case<"GetModelInfoRequest", GetModelInfoRequest>{std::move(request)}})});
}

TypedReply<reply::FloatArray> worker_request_forward(const KestrionClient& client, Forward request) {
  return TypedReply<reply::FloatArray>(client, Request{request::Forward{std::move(request)}});
}

}  // namespace velmora::protocol
