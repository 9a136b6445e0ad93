// Handing what the server sends to whoever waits for it, and the acknowledgement slot.
#include "transport/delivery.hpp"

#include "telemetry/log.hpp"
#include "transport/overloaded.hpp"

namespace velmora::vurek {
namespace {

constexpr std::string_view kTarget = "vurek::client";

/// Hands one released server message to whoever waits for it; an error ends the task.
std::optional<VurekError> deliver(TransportState& state, protocol::ServerMessage& message, bool& closed) {
  using namespace protocol::server_message;
  return std::visit(Overloaded{
                        [&](Response& r) -> std::optional<VurekError> {
                          ReplySender slot;
                          {
                            auto pending = state.pending.lock();
                            if (!pending) return lock_error();
                            auto it = (*pending)->find(r.value.body.req_id);
                            if (it == (*pending)->end())
                              return VurekError{VurekError::CriticalMissingResponseReceiver{r.value.seq}};
                            slot = std::move(it->second);
                            (*pending)->erase(it);
                            state.pending_count.fetch_sub(1, std::memory_order_relaxed);
                          }
                          state.delivered.fetch_add(1, std::memory_order_relaxed);
                          if (slot.send(std::move(r.value.body.resp)))
                            VLOG_TRACE(kTarget, "Unable to send back response to the caller for id=" +
                                                    std::to_string(r.value.seq) + ". Channel dropped");
                          return std::nullopt;
                        },
                        [&](StreamResponse& r) -> std::optional<VurekError> {
                          auto streams = state.streams.lock();
                          if (!streams) return lock_error();
                          auto it = (*streams)->find(r.value.body.req_id);
                          if (it == (*streams)->end())
                            return VurekError{VurekError::CriticalMissingResponseReceiver{r.value.seq}};
                          state.delivered.fetch_add(1, std::memory_order_relaxed);
                          if (auto* item = std::get_if<protocol::Case<"Item", protocol::ResponseResult>>(
                                  &r.value.body.item)) {
                            if (it->second.send(std::move(item->value)))
                              VLOG_TRACE(kTarget, "Unable to send back response to the caller for id=" +
                                                      std::to_string(r.value.seq) + ". Channel dropped");
                          } else {
                            ItemSender finished = std::move(it->second);
                            (*streams)->erase(it);
                          }
                          return std::nullopt;
                        },
                        [&](Event& e) -> std::optional<VurekError> {
                          if (state.observe_session_event) state.observe_session_event(e.value.body);
                          (void)state.events_tx.send(SessionEvent{std::move(e.value.body)});
                          return std::nullopt;
                        },
                        [&](Raw& r) -> std::optional<VurekError> {
                          (void)state.events_tx.send(SessionEvent{std::move(r.value)});
                          return std::nullopt;
                        },
                        [&](Closed&) -> std::optional<VurekError> {
                          if (state.closing.load(std::memory_order_acquire)) state.close_signal.notify_one();
                          closed = true;
                          return std::nullopt;
                        },
                    },
                    static_cast<protocol::ServerMessage::variant&>(message));
}

}  // namespace

std::optional<VurekError> handle_frame(TransportState& state, protocol::ServerFrame& frame, std::size_t bytes,
                                       bool& done) {
  if (auto* ack = std::get_if<protocol::ServerFrame::AckCase>(&frame)) {
    // A number is handed out before its frame is written: the server has seen none beyond the last one. An
    // acknowledgement beyond it would free frames the server never had, which nothing would send again.
    const std::uint64_t last_sent = state.next_seq.load() - 1;
    if (ack->value.rx_contig > last_sent)
      return VurekError{
          VurekError::ProtocolViolation{"acknowledgement of " + std::to_string(ack->value.rx_contig) +
                                        " beyond the last message sent (" + std::to_string(last_sent) + ")"}};
    auto resend = state.stream.apply_ack(ack->value);
    if (!resend) return lock_error();
    if (!resend->empty() && state.commands_tx.send(Command{command::Resend{std::move(*resend)}}))
      return VurekError{VurekError::WriterReceiverClosed{}};
    return std::nullopt;
  }
  auto& message = std::get<protocol::ServerFrame::Data>(frame).value;
  std::uint64_t seq = 0;
  bool numbered = std::visit(Overloaded{[&](protocol::server_message::Raw&) { return false; },
                                        [&](auto& m) {
                                          seq = m.value.seq;
                                          return true;
                                        }},
                             static_cast<protocol::ServerMessage::variant&>(message));
  if (!numbered) return deliver(state, message, done);
  auto accepted = state.stream.accept_data_seq(seq, std::move(message), bytes);
  if (!accepted) return lock_error();
  if (accepted->refused) return std::move(accepted->refused);
  // Replies first: their callers wake before the acknowledgement is offered. Every released message counts
  // as received (the acknowledgement covers them all, and the server never sends them again), so none is
  // left behind: one that cannot be delivered does not take the others with it, nor does the server's
  // close; the first failure, or the close, ends the task afterwards.
  std::optional<VurekError> error;
  for (auto& released : accepted->released) {
    if (auto failed = deliver(state, released, done); failed && !error) error = std::move(failed);
  }
  // The acknowledgement waits for the next frame going out, or for its deadline.
  if (accepted->ack) offer_ack(state, std::move(*accepted->ack));
  return error;
}

VurekError lock_error() { return VurekError{VurekError::LockErrorCase{}}; }

void offer_ack(TransportState& state, protocol::Ack ack) {
  bool tell;
  {
    std::lock_guard lock(state.acks.mutex);
    state.acks.ack = std::move(ack);
    tell = !std::exchange(state.acks.watched, true);
  }
  if (tell) state.acks.watch.notify_one();
}

std::optional<protocol::Ack> take_ack(TransportState& state) {
  std::lock_guard lock(state.acks.mutex);
  return std::exchange(state.acks.ack, std::nullopt);
}

}  // namespace velmora::vurek
