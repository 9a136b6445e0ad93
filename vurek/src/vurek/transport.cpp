// Session state, request submission and the handle's release.
#include "vurek/transport.hpp"

#include "fatal/panic.hpp"

namespace velmora::vurek {

// The command sender is copied: one copy stays in the shared state and the other goes to the
// caller. The state also keeps the command receiver and the event sender, while the caller gets
// the event receiver.
NewSessionState new_session_state() {
  auto [commands_tx, commands_rx] = runtime::channel<Command>();
  auto [events_tx, events_rx] = runtime::channel<SessionEvent>();
  auto state = std::make_shared<TransportState>();
  runtime::Sender<Command> second = commands_tx;
  state->commands_tx = std::move(commands_tx);
  state->events_tx = std::move(events_tx);
  state->commands_rx = std::move(commands_rx);
  return {std::move(state), std::move(second), std::move(events_rx)};
}

// A successful send returns nothing; otherwise the channel hands the refused command back. Its
// body is then returned to the caller, and both ends of the oneshot are dropped.
boost::system::result<ReplyReceiver, EncodedBody> send_request(const VurekClient& client, EncodedBody body) {
  auto [tx, rx] = runtime::oneshot<WorkerResult>();
  auto back = client.commands.send(Command{command::Request{std::move(body), std::move(tx)}});
  if (!back) return std::move(rx);
  auto* request = std::get_if<command::Request>(&*back);
  // The channel returns the same command it was given, so no other alternative can come back.
  if (!request) velmora::panic("unreachable");
  EncodedBody returned = std::move(request->body);
  request->reply.reset();
  rx.reset();
  return returned;
}

// The same as send_request, except that replies arrive as several items on a channel instead of
// one oneshot.
boost::system::result<ItemReceiver, EncodedBody> send_stream_request(const VurekClient& client,
                                                                     EncodedBody body) {
  auto [tx, rx] = runtime::channel<WorkerResult>();
  auto back = client.commands.send(Command{command::StreamRequest{std::move(body), std::move(tx)}});
  if (!back) return std::move(rx);
  auto* request = std::get_if<command::StreamRequest>(&*back);
  if (!request) velmora::panic("unreachable");
  EncodedBody returned = std::move(request->body);
  request->items.reset();
  rx.close();
  return returned;
}

// The guard is cancelled first; the command sender and closed handle are released after it.
void drop_session_guard(VurekClient& client) {
  client.cancel_guard.cancel_now();
  client.commands.reset();
  client.closed.reset();
}

}  // namespace velmora::vurek
