// The worker client: opening a session (connect, protocol check, session id), submitting requests,
// typed replies and the graceful close. Model operations build on this header; it needs no Asio.
//
// A Python coroutine method submits a request and polls its reply:
//
//   TypedReply<protocol::reply::IntArray> reply(client, std::move(request));   // encodes, submits
//   ...in Operation::poll(waker):
//   auto r = reply.poll(waker);            // nullopt: pending, the waker is called on progress
//   if (r) { r->has_value() ? payload : RequestError }
#pragma once

#include <boost/system/result.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/requests.hpp"
#include "protocol/responses.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "transport/transport.hpp"
#include "url/url.hpp"
#include "worker_client/request_error.hpp"

namespace velmora::protocol {

/// A failure while opening a session.
struct KestrionClientError {
  struct WebSocketClientError {
    vurek::VurekError error;
  };
  struct ConnectionClosed {};
  struct ProtocolVersionMismatch {
    std::string client;
    std::string server;
  };
  struct CriticalError {
    std::string text;
  };
  struct InvalidUri {
    vurek::UriError error;
  };
  struct InvalidUrl {
    url::ParseErrorKind error;
  };
  std::variant<WebSocketClientError, ConnectionClosed, ProtocolVersionMismatch, CriticalError, InvalidUri,
               InvalidUrl>
      kind;

  std::string display() const;
  std::string debug() const;
};

inline constexpr const char* kProtocolOrderError =
    "protocol error: the server should first send its version of the protocol. Something different was "
    "received";

/// An unchecked `value()` of a failed result is a broken invariant.
[[noreturn]] void throw_exception_from_error(const KestrionClientError& e,
                                             const boost::source_location& where);

/// `InvalidUri(<kind>)`: the structural form of a transport URI error.
std::string uri_error_debug(const vurek::UriError& error);

/// Ok gives nothing; Error gives `WorkerError` with the worker's messages.
std::optional<RequestError> worker_result_to_request_result(UnitResult result);

/// The deadline that the session's blocking waits (its close, the drop-time deallocations) share: a wait
/// that starts while nothing has arrived from the server since the deadline was set ends by that same
/// deadline. So a process that exits with many models on a session whose worker has gone waits one close
/// time-out in all, not one per model; once the server has sent anything, the next wait gets a new one.
struct SharedDeadline {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::optional<std::uint64_t> progress;  // the server's numbering when it was set
};

/// An open session: the id the server assigned and the transport handle (releasing it cancels the session).
struct KestrionClient {
  codec::Uuid session_id;
  vurek::VurekClient transport;
  std::chrono::milliseconds close_timeout{32000};
  std::shared_ptr<SharedDeadline> blocking_waits = std::make_shared<SharedDeadline>();
};

/// The deadline of a blocking wait on the session that starts now: at most the close time-out away, and
/// the one an earlier wait set when nothing has arrived from the server since.
std::chrono::steady_clock::time_point blocking_deadline(const KestrionClient& client);

/// The parameters of a connect, completed by the caller.
struct ConnectParams {
  std::string addr;
  std::uint64_t num_gpus = 0;
  std::optional<std::string> api_key;
  std::optional<std::string> project;
  std::optional<std::string> compute_pool;
  std::optional<std::string> job_id;
  std::vector<std::pair<std::string, std::string>> default_headers;  // in the caller's order
  std::optional<std::uint64_t> ttl_after_disconnect_s;
  std::optional<std::string> name;
  vurek::TransportTimings timings;  // the protocol's waits; tests shorten them
  std::optional<std::uint64_t> heartbeat_interval_secs;
};

using ConnectResult = boost::system::result<KestrionClient, KestrionClientError>;
using ConnectSlot = runtime::SlotReceiver<ConnectResult>;

/// The connect URL: address + "/api/v1/recipe" and the query pairs, or the URL parser's error.
url::ParseResult connect_url(const ConnectParams& params);

/// Starts the connect on `runtime`; the slot receives its result, or closes if the runtime goes first.
ConnectSlot start_connect(runtime::Runtime& runtime, ConnectParams params);

/// Hands a request to the session: the reply slot, or `WebSocketDisconnectionError` (owning a copy of
/// the request) when the session's tasks have ended, or `EncodeError` when its body cannot be encoded.
boost::system::result<vurek::ReplyReceiver, RequestError> submit_request(const KestrionClient& client,
                                                                         const Request& request);
/// The same for a request whose reply is a stream of items.
boost::system::result<vurek::ItemReceiver, RequestError> submit_stream_request(const KestrionClient& client,
                                                                               Request request);

/// Polls a reply slot: nothing while pending; the `Response`, or `KestrionError` for the worker's error
/// text, or, when the slot was released without a reply, `TransportEnded` if `ended` (the session's) holds
/// the fault that ended the transport, else `WebSocketReceiveError`.
std::optional<boost::system::result<Response, RequestError>> poll_reply(
    vurek::ReplyReceiver& slot, const runtime::Waker& waker, const vurek::EndCause* ended = nullptr);

/// The payload of `Expected` (a `reply::` case), or `UnexpectedResponse` naming the request and the reply.
template <class Expected>
boost::system::result<typename Expected::payload_type, RequestError> expect(
    const Request& request, boost::system::result<Response, RequestError> reply) {
  if (!reply) return std::move(reply.error());
  if (auto* wanted = std::get_if<Expected>(&*reply)) return std::move(wanted->value);
  return RequestError{RequestError::UnexpectedResponse{
      "did not receive the expected response type " + request_debug_text(request) + " " +
      response_result_debug_text(ResponseResult{Case<"Ok", Response>{*reply}})}};
}

/// One request in flight that expects the reply case `Expected`. Dropping it releases the reply slot.
///
/// It keeps the request until the reply is in: the request's structural text names it only in the
/// error of an unexpected reply, so the text is made then, not for every request.
template <class Expected>
class TypedReply {
 public:
  using Payload = typename Expected::payload_type;
  using Outcome = boost::system::result<Payload, RequestError>;

  /// Encodes and submits the request.
  TypedReply(const KestrionClient& client, Request&& request)
      : request_(std::move(request)), ended_(client.transport.ended) {
    auto slot = submit_request(client, request_);
    if (slot)
      slot_ = std::move(*slot);
    else
      failed_ = std::move(slot.error());
  }
  TypedReply(const KestrionClient& client, const Request& request) : TypedReply(client, Request(request)) {}

  /// Nothing while the reply is pending.
  std::optional<Outcome> poll(const runtime::Waker& waker) {
    if (failed_) return Outcome(std::move(*failed_));
    auto reply = poll_reply(slot_, waker, ended_.get());
    if (!reply) return std::nullopt;
    return expect<Expected>(request_, std::move(*reply));
  }

  /// Whether `wait_here` may read the session's socket now (`vurek::may_read_here`).
  bool can_wait_here(const KestrionClient& client) const {
    return !failed_ && slot_ && vurek::may_read_here(client.transport);
  }
  /// Reads the session's socket on this thread until the reply is in, `deadline` passes or `interrupt`
  /// becomes readable (`vurek::read_here`): true when a poll now finds the reply; false when it does not,
  /// or when the session does not let this thread read (then the reply comes as usual).
  bool wait_here(const KestrionClient& client, std::chrono::steady_clock::time_point deadline, int interrupt) {
    if (failed_ || !slot_) return false;
    auto settled = [this] { return slot_.settled(); };
    return vurek::read_here(client.transport, deadline, settled, interrupt) && slot_.settled();
  }

 private:
  Request request_;
  std::shared_ptr<const vurek::EndCause> ended_;
  vurek::ReplyReceiver slot_;
  std::optional<RequestError> failed_;
};

/// Blocks the calling thread until the reply is in, or for at most `limit`: nothing when the limit
/// passed first (the reply slot stays with `reply`; a reply coming later is dropped with it).
/// The interpreter lock, if the caller holds it, stays held: the session's threads never take it.
template <class Expected>
std::optional<typename TypedReply<Expected>::Outcome> block_on_reply(
    TypedReply<Expected>& reply, std::chrono::steady_clock::time_point deadline) {
  return runtime::block_until([&reply](const runtime::Waker& waker) { return reply.poll(waker); }, deadline);
}
template <class Expected>
std::optional<typename TypedReply<Expected>::Outcome> block_on_reply(TypedReply<Expected>& reply,
                                                                     std::chrono::milliseconds limit) {
  return block_on_reply(reply, std::chrono::steady_clock::now() + limit);
}

/// The typed requests that more than one model operation sends.
TypedReply<reply::CreateResponse> worker_request_chat(const KestrionClient& client,
                                                      RecipeChatRequest request);
TypedReply<reply::Result> worker_request_train(const KestrionClient& client, TrainRequest request);
TypedReply<reply::ModelInfoResponse> worker_request_model_info(const KestrionClient& client,
                                                               GetModelInfoRequest request);
TypedReply<reply::FloatArray> worker_request_forward(const KestrionClient& client, Forward request);

/// Cancels the session and blocks the calling thread until the supervisor has finished, at most until the
/// session's blocking deadline (then a warning is logged). Returns at once on a session already closed.
/// The interpreter lock, if the caller holds it, stays held.
void block_on_client_close(runtime::Runtime& runtime, const KestrionClient& client);

}  // namespace velmora::protocol
