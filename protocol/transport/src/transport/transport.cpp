// Session state, request submission and the handle's release.
#include "transport/transport.hpp"

#include "fatal/panic.hpp"

namespace velmora::vurek {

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

namespace {

/// Writes what callers queued on one connection's writer without writing it, unless a write under way
/// takes it along; what the socket does not take at once is left to the write task.
class QueuedWrites final : public runtime::Signal {
 public:
  QueuedWrites(std::weak_ptr<TransportState> state, std::weak_ptr<SocketWriter> writer)
      : state_(std::move(state)), writer_(std::move(writer)) {}

  void raise() noexcept override {
    auto writer = writer_.lock();
    if (!writer) return;  // the connection is gone: its kept frames go again on the next one
    SendNow outcome = SendNow::sent;
    {
      std::lock_guard lock(writer->mutex);
      writer->held_since.reset();  // written now, or by the write under way, or by the write task
      if (writer->writing || writer->closed) return;
      if (writer->fd < 0 || writer->error)
        outcome = SendNow::failed;
      else if (!writer->idle())
        outcome = send_queued_without_waiting(*writer);
    }
    if (outcome == SendNow::sent) return;
    if (auto state = state_.lock()) (void)state->commands_tx.send(Command{command::Flush{}});
  }

 private:
  std::weak_ptr<TransportState> state_;
  std::weak_ptr<SocketWriter> writer_;
};

/// Sends a request from the calling thread, doing what the write task would do with it (number,
/// registration, kept frame) under the writer's lock, as the write task does: frames keep the order of
/// their numbers, and none overtakes a command queued before it. While the connection is quiet the frame
/// goes straight into a free socket, a large one masked a piece at a time, without a hand-over to a
/// runtime thread; the acknowledgement waiting to be written goes with it (acknowledgements need no
/// order). While replies are outstanding, only a thread that holds back its signals sends so: the frame
/// waits in the writer, and the thread writes every frame it queued at once when it raises them (one
/// socket write for a turn of its event loop, instead of a runtime thread woken to write them).
///
/// False when the caller must queue it instead: replies are outstanding and the thread does not hold
/// back its signals, other commands are queued, or the write task does not take direct sends (no plain
/// open connection, or commands of a past connection still to send); also when a registry is poisoned
/// (the write task reports that). `body` and `entry` (the reply slot or item sender) are taken only on
/// success.
template <class Entry>
bool send_directly(const VurekClient& client, ClientKind kind, EncodedBody& body,
                   PoisonLock<std::unordered_map<std::uint64_t, Entry>> TransportState::* registry,
                   Entry& entry) {
  auto owned = client.state.lock();
  if (!owned) return false;  // the session's tasks have ended
  TransportState& state = *owned;
  // Cheap checks first, without any lock: under load this is where a request turns to the queue.
  const bool holding = runtime::holding_signals();
  if (!holding && state.pending_count.load(std::memory_order_relaxed) != 0) return false;
  std::shared_ptr<SocketWriter> writer;
  std::shared_ptr<runtime::Signal> flush;
  {
    std::lock_guard lock(state.direct_mutex);
    writer = state.direct_writer;
    if (holding) flush = state.direct_flush;
  }
  if (!writer) return false;
  SendNow outcome = SendNow::sent;
  bool held = false;
  {
    std::lock_guard lock(writer->mutex);
    if (!writer->takes_direct_sends || writer->fd < 0 || writer->closed || writer->error) return false;
    // Registrations happen under the writer's lock: the count is exact here.
    held = state.pending_count.load(std::memory_order_relaxed) != 0;
    if (held && !flush) return false;
    auto registered = (state.*registry).lock();
    if (!registered) return false;
    thread_local std::vector<Command> acks;
    acks.clear();
    auto is_ack = [](const Command& c) { return std::holds_alternative<command::SendAck>(c); };
    if (!client.commands.take_all_if(is_ack, acks)) return false;
    const std::uint64_t seq = state.next_seq.fetch_add(1);
    if (!(*registered)->try_emplace(seq, std::move(entry)).second)
      velmora::panic("a sequence number was handed out twice");
    if (kind == ClientKind::Request) state.pending_count.fetch_add(1, std::memory_order_relaxed);
    registered.reset();
    auto frame =
        std::make_shared<const Frame>(encode_request_frame(kind, seq, std::move(body), client.wire_format));
    // A poisoned send side is reported by the write task at its next message.
    (void)state.stream.store_sent_frame(seq, frame);
    // Of several acknowledgements the latest covers the others: the queued ones in their order, the one
    // in the slot after them unless one of them is later still.
    std::optional<protocol::Ack> ack = take_ack(state);
    if (!acks.empty()) {
      protocol::Ack& queued = std::get<command::SendAck>(acks.back()).ack;
      if (!ack || queued.rx_contig > ack->rx_contig) ack = std::move(queued);
    }
    if (ack) {
      thread_local std::vector<std::uint8_t> ack_bytes;  // kept: an acknowledgement goes with most requests
      ack_bytes.clear();
      encode_ack_frame(*ack, client.wire_format, ack_bytes);
      append_client_frame(writer->outgoing, ack_bytes);
    }
    const bool was_writing = writer->writing;
    writer->queue(frame);
    if (held && !was_writing && !writer->held_since) writer->held_since = std::chrono::steady_clock::now();
    // A write under way goes on with these; a rest of an earlier send is flushed by the write task.
    if (was_writing)
      held = false;
    else if (!held && writer->ahead.size() + writer->outgoing.size() > 0)
      outcome = send_queued_without_waiting(*writer);
  }
  if (held) {
    (void)runtime::hold_signal(flush);
    if (!state.held_writes.watched.exchange(true, std::memory_order_acq_rel))
      state.held_writes.watch.notify_one();
  }
  // The rest waits in the writer: the write task starts its asynchronous write. (A failing socket ends
  // the connection; the frame is kept and sent again on the next one.)
  if (outcome != SendNow::sent) (void)client.commands.send(Command{command::Flush{}});
  return true;
}

}  // namespace

std::shared_ptr<runtime::Signal> queued_writes(const std::shared_ptr<TransportState>& state,
                                               const std::shared_ptr<SocketWriter>& writer) {
  return std::make_shared<QueuedWrites>(state, writer);
}

boost::system::result<ReplyReceiver, EncodedBody> send_request(const VurekClient& client, EncodedBody body) {
  auto [tx, rx] = runtime::oneshot<WorkerResult>();
  if (send_directly(client, ClientKind::Request, body, &TransportState::pending, tx)) return std::move(rx);
  auto back = client.commands.send(Command{command::Request{std::move(body), std::move(tx)}});
  if (!back) return std::move(rx);
  auto* request = std::get_if<command::Request>(&*back);
  if (!request) velmora::panic("unreachable");
  EncodedBody returned = std::move(request->body);
  request->reply.reset();
  rx.reset();
  return returned;
}

boost::system::result<ItemReceiver, EncodedBody> send_stream_request(const VurekClient& client,
                                                                     EncodedBody body) {
  auto [tx, rx] = runtime::channel<WorkerResult>();
  if (send_directly(client, ClientKind::StreamRequest, body, &TransportState::streams, tx))
    return std::move(rx);
  auto back = client.commands.send(Command{command::StreamRequest{std::move(body), std::move(tx)}});
  if (!back) return std::move(rx);
  auto* request = std::get_if<command::StreamRequest>(&*back);
  if (!request) velmora::panic("unreachable");
  EncodedBody returned = std::move(request->body);
  request->items.reset();
  rx.close();
  return returned;
}

std::optional<std::uint64_t> server_progress(const VurekClient& client) {
  auto state = client.state.lock();
  if (!state) return std::nullopt;
  return state->stream.next_expected();
}

void drop_session_guard(VurekClient& client) {
  client.cancel_guard.cancel_now();
  client.commands.reset();
  client.state.reset();
  client.closed.reset();
}

}  // namespace velmora::vurek
