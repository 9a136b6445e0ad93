// Opening a session: the endpoint URL and headers, the transport, the job request, the protocol check
// and the session id; the reconnect policy; the graceful close.
#include <mutex>

#include "runtime/asio.hpp"
#include "telemetry/log.hpp"
#include "transport/protocol_hash.hpp"
#include "worker_client/client.hpp"

namespace velmora::protocol {
namespace {

namespace asio = boost::asio;
// Target under which this file's log lines are written: the server's log events relayed during a
// connect, and the close warning.
constexpr std::string_view kTarget = "kestrion_shared::client";

/// The first session id the server sent, for the reconnect policy.
struct SessionIdSlot {
  // Guards id, which the transport's session-event observer writes and the reconnect policy reads,
  // possibly at the same time.
  std::mutex mutex;
  // Set once, by the first SessionId event; later ids never replace it, so every reconnection
  // names the first session.
  std::optional<std::string> id;
};

/// Rewrites the URL before a reconnection so that the server reattaches this client to its session.
struct ReconnectConfig {
  // The URL built by connect_url, used as the base of every reconnection URL so that all the
  // original query pairs are kept.
  url::Url url;
  std::shared_ptr<SessionIdSlot> slot;
  // Whether the caller gave a job id; if not, the session id is also sent as job_id.
  bool job_id_given;

  // Called before each reconnection. Until an id has arrived, the config is left untouched and the
  // attempt reuses the original URI. With id X and no job id, the base URL gains
  // "&session_id=X&job_id=X".
  boost::system::result<void, std::string> operator()(vurek::VurekConfig& config) const {
    std::lock_guard lock(slot->mutex);
    if (!slot->id) return {};
    // A fresh copy of the base each time, so repeated reconnections don't pile up session_id
    // pairs.
    url::Url next = url;
    next.append_query_pair("session_id", *slot->id);
    if (!job_id_given) next.append_query_pair("job_id", *slot->id);
    auto uri = vurek::parse_uri(next.href());
    // A URI that fails to parse is handed to the transport as a text error.
    if (!uri) return uri_error_debug(uri.error());
    config.set_config_uri(std::move(*uri));
    return {};
  }
};

/// Waits for the next session event; nothing when the channel has ended.
asio::awaitable<std::optional<vurek::SessionEvent>> next_event(runtime::Receiver<vurek::SessionEvent>& events,
                                                               std::shared_ptr<runtime::AsyncWake> wake) {
  // Maps the channel state into a nested optional. An outer nullopt means pending and keeps
  // await_poll waiting. An inner empty optional means the channel closed.
  auto poll = [&events](const runtime::Waker& waker) -> std::optional<std::optional<vurek::SessionEvent>> {
    std::optional<vurek::SessionEvent> event;
    switch (events.poll_recv(waker, event)) {
      case runtime::PollState::ready:
        return std::optional<std::optional<vurek::SessionEvent>>(std::move(event));
      case runtime::PollState::closed:
        return std::optional<std::optional<vurek::SessionEvent>>(std::optional<vurek::SessionEvent>());
      default:
        return std::nullopt;
    }
  };
  std::optional<vurek::SessionEvent> event = co_await runtime::await_poll(wake, poll);
  co_return event;
}

KestrionClientError closed_error() { return KestrionClientError{KestrionClientError::ConnectionClosed{}}; }

// Builds the transport config, starts the transport and sends the job request. It then checks the
// first message's protocol hash before waiting for the session id. Every early failure returns an
// error instead of a client.
asio::awaitable<ConnectResult> connect_kestrion_client(runtime::Runtime& runtime, ConnectParams params) {
  auto slot = std::make_shared<SessionIdSlot>();
  auto url = connect_url(params);
  if (!url) co_return KestrionClientError{KestrionClientError::InvalidUrl{url.error()}};
  auto uri = vurek::parse_uri(url->href());
  if (!uri) co_return KestrionClientError{KestrionClientError::InvalidUri{uri.error()}};

  vurek::VurekConfig config(std::move(*uri), vurek::WireFormat::CompactBinary);
  config.timings = params.timings;
  config.heartbeat_interval_secs = params.heartbeat_interval_secs;
  // Taken by reference into params so that a default user-agent can be appended and then moved
  // into the config.
  auto& headers = params.default_headers;
  bool has_user_agent = false;
  // Only the exact lowercase name "user-agent" counts, so a differently cased one still gets the
  // default added as well.
  for (const auto& [name, value] : headers) has_user_agent |= name == "user-agent";
  if (!has_user_agent) headers.emplace_back("user-agent", "velmora-client/0.1.0");
  for (auto& [name, value] : headers) {
    // Refused here rather than failing every attempt without end.
    if (!vurek::valid_header_name(name) || !vurek::valid_header_value(value))
      co_return KestrionClientError{KestrionClientError::CriticalError{"invalid handshake header " + name}};
    config.push_handshake_header(std::move(name), std::move(value));
  }
  // The key is checked with the same header-value rule, so a bad key fails the connect once
  // instead of on every attempt.
  if (params.api_key) {
    if (!vurek::valid_header_value(*params.api_key))
      co_return KestrionClientError{
          KestrionClientError::CriticalError{"invalid handshake header Authorization"}};
    config.add_bearer_authorization(*params.api_key);
  }
  // The id is kept as the connection takes it in: a connection that ends right behind it is replaced
  // at once, maybe before this connect has read it, and the replacement must name the session.
  config.session_event_observer = [slot](const SSE& event) {
    const auto* id = std::get_if<sse::SessionId>(&event);
    if (!id) return;
    std::lock_guard lock(slot->mutex);
    if (!slot->id) slot->id = codec::uuid_text(id->value);
  };
  // The policy shares slot with the observer, so it sees the id as soon as the transport receives
  // it, before this coroutine does.
  config.set_reconnect_policy(ReconnectConfig{*url, slot, params.job_id.has_value()});
  config.set_reconnect_filter(vurek::always_true);

  // The transport starts connecting here; its events come back through the receiver moved out
  // below.
  auto started = vurek::start_transport(runtime, std::move(config));
  vurek::VurekClient transport = std::move(started.client);
  auto events = std::move(started.events);
  // A truthy result from send is taken as the command channel being closed already, so no client
  // can be made.
  if (transport.commands.send(vurek::Command{vurek::command::Event{CSE{cse::JobRequest{{params.num_gpus}}}}}))
    co_return closed_error();
  // Compared with the hash derived from the first raw text the server sends.
  std::string client_hash = vurek::compute_protocol_hash();

  // One wake serves every next_event call of this connect.
  auto wake = runtime::AsyncWake::make(runtime.core());
  auto first = co_await next_event(events, wake);
  // The channel ended before any message came; this is reported as a closed connection.
  if (!first) co_return closed_error();
  auto* raw = std::get_if<std::string>(&first->value);
  // The first event must be raw text; an SSE arriving first is a protocol-order error.
  if (!raw) co_return KestrionClientError{KestrionClientError::CriticalError{kProtocolOrderError}};
  std::string server_hash = vurek::protocol_hash_of(*raw);
  if (server_hash != client_hash)
    co_return KestrionClientError{KestrionClientError::ProtocolVersionMismatch{client_hash, server_hash}};

  // After the hash check, raw texts are skipped and Log events are relayed. This continues until
  // an Error ends the connect or the session id arrives.
  for (;;) {
    auto event = co_await next_event(events, wake);
    if (!event) co_return closed_error();
    auto* sse = std::get_if<SSE>(&event->value);
    if (!sse) continue;  // another raw text
    if (auto* log = std::get_if<sse::Log>(sse)) {
      VLOG_INFO(kTarget, log->value);
      continue;
    }
    if (auto* error = std::get_if<sse::Error>(sse)) {
      // The session guard is dropped before the error is returned, since no client will take this
      // transport.
      vurek::drop_session_guard(transport);
      co_return KestrionClientError{KestrionClientError::CriticalError{error->value}};
    }
    auto& id = std::get<sse::SessionId>(*sse).value;  // kept for reconnections already, as it came
    VLOG_INFO(kTarget, "Resource acquired: session id = " + codec::uuid_text(id));
    co_return KestrionClient{id, std::move(transport)};
  }
}

// Cancels the transport, then polls the closed latch until it is ready or the deadline passes,
// re-arming a timer each round. Returns true either way; a missed deadline only logs a warning.
asio::awaitable<bool> close_gracefully(std::shared_ptr<runtime::Core> core, runtime::CancellationToken cancel,
                                       std::shared_ptr<runtime::Latch> closed,
                                       vurek::Clock::time_point deadline) {
  cancel.cancel();
  auto wake = runtime::AsyncWake::make(core);
  runtime::Waker waker = wake;
  asio::steady_timer timer(core->executor());
  for (;;) {
    // Reset before polling, so that a wake arriving between the poll and the wait is not lost.
    wake->reset();
    // A null latch counts as already closed.
    if (!closed || closed->poll(waker) == runtime::PollState::ready) co_return true;
    if (vurek::Clock::now() >= deadline) break;
    // The timer wakes the same wake at the deadline, so the loop checks the clock again.
    runtime::wake_at(timer, deadline, wake);
    co_await wake->wait();
  }
  // The latch may still hold this waker; it is unregistered before wake goes out of scope.
  closed->unregister(wake.get());
  VLOG_WARN(kTarget, "unable to gracefully close the client (the server did not reply)");
  co_return true;
}

}  // namespace

// Appends the optional query pairs in a fixed order, with num_gpus always last. A parse failure of
// addr plus the path is returned as it is.
url::ParseResult connect_url(const ConnectParams& params) {
  auto url = url::Url::parse(params.addr + "/api/v1/recipe");
  if (!url) return url;
  if (params.project) url->append_query_pair("project", *params.project);
  if (params.compute_pool) url->append_query_pair("compute_pool", *params.compute_pool);
  if (params.job_id) url->append_query_pair("job_id", *params.job_id);
  if (params.ttl_after_disconnect_s)
    url->append_query_pair("ttl_after_disconnect_s", std::to_string(*params.ttl_after_disconnect_s));
  if (params.name) url->append_query_pair("name", *params.name);
  url->append_query_pair("num_gpus", std::to_string(params.num_gpus));
  return url;
}

// Spawns the connect onto the runtime's executor and returns at once; the result arrives through
// the oneshot receiver.
ConnectSlot start_connect(runtime::Runtime& runtime, ConnectParams params) {
  auto [tx, rx] = runtime::oneshot<ConnectResult>();
  runtime::spawn_into(runtime.core()->executor(), connect_kestrion_client(runtime, std::move(params)),
                      std::move(tx));
  return std::move(rx);
}

// Shared by the client's blocking waits. The deadline is renewed to now plus close_timeout only
// when none is set or the server's progress has changed. With a close_timeout of 3 s and no
// progress, successive waits all end at the first wait's start plus 3 s.
std::chrono::steady_clock::time_point blocking_deadline(const KestrionClient& client) {
  const auto progress = vurek::server_progress(client.transport);
  SharedDeadline& shared = *client.blocking_waits;
  std::lock_guard lock(shared.mutex);
  if (!shared.deadline || shared.progress != progress) {
    shared.deadline = std::chrono::steady_clock::now() + client.close_timeout;
    shared.progress = progress;
  }
  return *shared.deadline;
}

// Blocks the calling thread until the close finishes or the shared deadline passes. The bool is
// discarded, since close_gracefully only returns true.
void block_on_client_close(runtime::Runtime& runtime, const KestrionClient& client) {
  (void)runtime::block_on(*runtime.core(), close_gracefully(runtime.core(), client.transport.cancel,
                                                            client.transport.closed, blocking_deadline(client)));
}

}  // namespace velmora::protocol
