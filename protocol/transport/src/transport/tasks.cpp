// The session's tasks: the connection supervisor, and per connection a read task and a write task.
// Both tasks of a connection run on the connection's strand, so the websocket is never used by two
// threads at once; the supervisor runs beside them and talks to them through the shared state.
#include <algorithm>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <iterator>
#include "transport/overloaded.hpp"

#include "fatal/panic.hpp"
#include "telemetry/log.hpp"
#include "text/ascii.hpp"
#include "transport/delivery.hpp"
#include "transport/transport.hpp"
#include "transport/websocket.hpp"

namespace velmora::vurek {
namespace {

constexpr std::string_view kTarget = "vurek::client";

VurekError ws_error(const boost::system::error_code& ec) {
  auto kind = ec == beast::websocket::error::message_too_big          ? WebSocketFailure::Kind::Capacity
              : ec == beast::websocket::condition::protocol_violation ? WebSocketFailure::Kind::Protocol
                                                                      : WebSocketFailure::Kind::Io;
  return VurekError{VurekError::WebSocketError{WebSocketFailure{kind, ec.message(), std::nullopt}}};
}

/// b"..." with quotes, backslashes and unprintable bytes escaped.
std::string byte_string(std::string_view bytes) {
  std::string out = "b\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c >= 32 && c < 127) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      text::append_hex(out, c);
    }
  }
  return out + "\"";
}

/// One connection: its websocket and the token that stops both of its tasks.
struct Connection {
  runtime::HeldSignals held;  // wake-ups of the read task's deliveries, raised before each socket read
  std::unique_ptr<Websocket> ws;
  runtime::CancellationToken token;
  bool heartbeat_lost = false;
  bool overdue = false;
  std::optional<VurekError> control_error;  // set by the control callback, ends the read task

  void drop() { ws->next_layer().close_socket(); }
  ReadGate& gate() { return *ws->next_layer().gate(); }
};

struct TaskContext {
  std::shared_ptr<TransportState> state;
  std::shared_ptr<Connection> connection;
  std::shared_ptr<runtime::Core> core;
  WireFormat format;
  TransportTimings timings;
};

// ------------------------------------------------------------------ read task

/// Closes the connection when its token is cancelled or the server stays silent too long.
asio::awaitable<void> watch_connection(std::shared_ptr<Connection> connection,
                                       std::shared_ptr<runtime::Core> core, std::shared_ptr<bool> finished,
                                       std::chrono::milliseconds timeout,
                                       std::shared_ptr<runtime::AsyncWake> wake) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  runtime::Waker waker = wake;
  for (;;) {
    wake->reset();
    if (*finished) break;
    if (connection->token.poll(waker) == runtime::PollState::ready) {
      connection->drop();
      break;
    }
    auto deadline = connection->gate().last_heard() + timeout;
    if (Clock::now() >= deadline) {
      connection->heartbeat_lost = true;
      connection->drop();
      break;
    }
    runtime::wake_at(timer, deadline, wake);
    co_await wake->wait();
  }
  connection->token.unregister(wake.get());
}

asio::awaitable<TaskOutcome> read_loop(TaskContext& ctx) {
  Connection& conn = *ctx.connection;
  TransportState& state = *ctx.state;
  beast::flat_buffer buffer;
  for (;;) {
    boost::system::error_code ec;
    buffer.clear();
    // A message larger than the usual reads leaves its room behind: given back, not kept for the session.
    if (buffer.capacity() > kReadBufferBytes) buffer.shrink_to_fit();
    co_await conn.ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (conn.token.is_cancelled()) {
      VLOG_INFO(kTarget, "read task gt cancelled");
      co_return std::nullopt;
    }
    if (conn.control_error) co_return std::move(conn.control_error);
    {
      // A message that a caller's thread reading the socket could not deliver.
      std::lock_guard lock(conn.gate().mutex);
      if (conn.gate().failure) co_return std::exchange(conn.gate().failure, std::nullopt);
      if (conn.gate().server_closed) co_return std::nullopt;  // as for a close this task delivers
    }
    if (conn.heartbeat_lost) co_return VurekError{VurekError::HeartbeatLoss{}};
    if (ec == beast::websocket::error::closed) {
      const auto& reason = conn.ws->reason();
      if (reason.code == beast::websocket::close_code::none) {
        VLOG_INFO(kTarget, "somehow sent close message without CloseFrame. Dropping connection");
      } else {
        VLOG_INFO(kTarget, "close received with code " + std::to_string(reason.code) + " and reason `" +
                               std::string(reason.reason.data(), reason.reason.size()) +
                               "`. Dropping connection");
      }
      co_return std::nullopt;
    }
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
      VLOG_INFO(kTarget, "stream ended");
      co_return std::nullopt;
    }
    if (ec) co_return ws_error(ec);
    conn.gate().heard_from();

    auto data = buffer.cdata();
    std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()), data.size());
    protocol::ServerFrame frame;
    if (conn.ws->got_text()) {
      frame = read_text_message(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } else {
      auto decoded = read_binary_message(bytes, ctx.format);
      if (!decoded)
        co_return VurekError{VurekError::SerializationDeserializationError{std::move(decoded.error())}};
      frame = std::move(*decoded);
    }
    bool done = false;
    std::optional<VurekError> error;
    {
      runtime::HoldSignals hold(conn.held);
      error = handle_frame(state, frame, bytes.size(), done);
    }
    if (error) co_return std::move(error);
    if (done) co_return std::nullopt;
  }
}

asio::awaitable<TaskOutcome> run_read_task(TaskContext ctx) {
  Connection& conn = *ctx.connection;
  auto finished = std::make_shared<bool>(false);
  auto watch_wake = runtime::AsyncWake::make(ctx.core);
  conn.ws->control_callback([&conn, state = ctx.state, limit = ctx.timings.missing_seq_limit](
                                beast::websocket::frame_type kind, beast::string_view payload) {
    if (kind == beast::websocket::frame_type::close) return;
    conn.gate().heard_from();
    auto overdue = state->stream.missing_seq_overdue(limit);
    if (!overdue || *overdue) {
      if (!overdue) {
        conn.control_error = lock_error();
      } else {
        VLOG_ERROR(kTarget, kMissingMessagesOverdueText);
        conn.control_error = VurekError{VurekError::MissingMessagesOverdue{}};
      }
      conn.drop();
      return;
    }
    VLOG_TRACE(kTarget, std::string(kind == beast::websocket::frame_type::ping ? "ping" : "pong") +
                            " received with value " +
                            byte_string(std::string_view(payload.data(), payload.size())));
  });
  asio::co_spawn(
      co_await asio::this_coro::executor,
      watch_connection(ctx.connection, ctx.core, finished, ctx.timings.heartbeat_timeout, watch_wake),
      asio::detached);
  conn.ws->next_layer().raise_before_reads(&conn.held);
  {
    std::lock_guard lock(ctx.state->direct_mutex);
    ctx.state->reading_gate = conn.ws->next_layer().gate();
  }
  TaskOutcome outcome = co_await read_loop(ctx);
  {
    std::lock_guard lock(ctx.state->direct_mutex);
    ctx.state->reading_gate.reset();
  }
  conn.ws->next_layer().raise_before_reads(nullptr);
  conn.held.raise_all();
  *finished = true;
  watch_wake->wake();
  conn.ws->control_callback();
  co_return outcome;
}

// ------------------------------------------------------------------ write task

/// The most commands the write task takes, and writes, at a time.
constexpr std::size_t kBatchMax = 64;
/// A session this busy (replies outstanding) lets requests gather before it writes ...
constexpr std::size_t kGatherFrom = 32;
/// ... for this long at most: a few large writes instead of many small ones, each of which costs a system
/// call here and a wake-up and a read at the peer. Nothing gathers while the session is quieter.
constexpr auto kGatherFor = std::chrono::microseconds(50);
// Commands are taken from the queue, numbered and framed under the writer's lock, which a caller sending
// directly takes too: frames enter the socket in the order of their numbers, and none overtakes a
// command queued before it.

/// Queues one message without a number on the writer as a client frame (the writer's lock held).
void queue_message(WriteState& writer, std::span<const std::uint8_t> message) {
  append_client_frame(writer.outgoing, message);
}

/// Numbers, registers, encodes, keeps and queues one data message (the writer's lock held).
TaskOutcome queue_numbered(TaskContext& ctx, WriteState& writer, Command& cmd) {
  TransportState& state = *ctx.state;
  std::uint64_t seq = state.next_seq.fetch_add(1);
  Frame frame;
  if (auto* request = std::get_if<command::Request>(&cmd)) {
    auto pending = state.pending.lock();
    if (!pending) return lock_error();  // the slot goes with the command
    auto [it, inserted] = (*pending)->try_emplace(seq, std::move(request->reply));
    if (!inserted) {
      ReplySender old = std::move(it->second);
      (*pending)->erase(it);
      state.pending_count.fetch_sub(1, std::memory_order_relaxed);
      return VurekError{VurekError::CriticalDoubleRegistrationError{seq}};
    }
    state.pending_count.fetch_add(1, std::memory_order_relaxed);
    pending.reset();
    frame = encode_request_frame(ClientKind::Request, seq, std::move(request->body), ctx.format);
  } else if (auto* stream = std::get_if<command::StreamRequest>(&cmd)) {
    auto streams = state.streams.lock();
    if (!streams) return lock_error();
    auto [it, inserted] = (*streams)->try_emplace(seq, std::move(stream->items));
    if (!inserted) {
      ItemSender old = std::move(it->second);
      (*streams)->erase(it);
      return VurekError{VurekError::CriticalDoubleRegistrationError{seq}};
    }
    streams.reset();
    frame = encode_request_frame(ClientKind::StreamRequest, seq, std::move(stream->body), ctx.format);
  } else if (auto* event = std::get_if<command::Event>(&cmd)) {
    frame.head = encode_event_frame(seq, event->event, ctx.format);
  } else {
    VLOG_INFO(kTarget, "sending final close message");
    frame.head = encode_closed_frame(seq, ctx.format);
  }
  auto kept = std::make_shared<const Frame>(std::move(frame));
  if (!state.stream.store_sent_frame(seq, kept)) return lock_error();
  writer.queue(kept);
  return std::nullopt;
}

/// Queues what one command sends (the writer's lock held); the socket write follows the batch.
TaskOutcome queue_command(TaskContext& ctx, WriteState& writer, Command& cmd) {
  if (std::holds_alternative<command::Flush>(cmd)) return std::nullopt;  // the write follows anyway
  if (auto* resend = std::get_if<command::Resend>(&cmd)) {
    auto frames = ctx.state->stream.bodies_for_missing(resend->seqs);
    if (!frames) return lock_error();
    for (const auto& frame : *frames) writer.queue(frame);
    return std::nullopt;
  }
  if (auto* ack = std::get_if<command::SendAck>(&cmd)) {
    queue_message(writer, encode_ack_frame(ack->ack, ctx.format));
    return std::nullopt;
  }
  return queue_numbered(ctx, writer, cmd);
}

/// How a batch of commands went.
struct BatchEnd {
  TaskOutcome failure;      // the command at `stopped` failed
  bool cancelled = false;   // the connection was cancelled after the command before `stopped`
  std::size_t stopped = 0;  // the first command not handled
};

/// Queues the commands of `batch` in order (the writer's lock held), then starts the socket write. Of
/// several acknowledgements taken together, the last suffices: it covers everything before it; so does
/// the one waiting in the session's slot, which goes first with any batch that writes (it was offered
/// before the batch's requests were handed over), unless the batch carries a later one.
BatchEnd queue_batch(TaskContext& ctx, AnyStream& stream, std::vector<Command>& batch) {
  WriteState& writer = *stream.writer();
  std::size_t last_ack = batch.size();
  for (std::size_t i = 0; i < batch.size(); ++i)
    if (std::holds_alternative<command::SendAck>(batch[i])) last_ack = i;
  std::optional<protocol::Ack> waiting = batch.empty() ? std::nullopt : take_ack(*ctx.state);
  if (waiting && last_ack < batch.size()) {
    if (std::get<command::SendAck>(batch[last_ack]).ack.rx_contig > waiting->rx_contig)
      waiting.reset();
    else
      last_ack = batch.size() + 1;  // none of the batch's own
  }
  if (waiting) queue_message(writer, encode_ack_frame(*waiting, ctx.format));
  BatchEnd end{std::nullopt, false, batch.size()};
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i != last_ack && std::holds_alternative<command::SendAck>(batch[i])) continue;
    if (auto failure = queue_command(ctx, writer, batch[i])) {
      end = BatchEnd{std::move(failure), false, i + 1};
      break;
    }
    if (ctx.connection->token.is_cancelled()) {
      // Stopped between two commands: the rest waits for the next connection.
      end = BatchEnd{std::nullopt, true, i + 1};
      break;
    }
  }
  // What the batch leaves for the next connection goes before any later request: none is sent directly
  // on this one any more. Otherwise callers may send directly behind this batch.
  writer.takes_direct_sends = !end.failure && !end.cancelled;
  stream.write_queued();  // the batch's messages leave together
  return end;
}

/// Waits until the bytes of a queued batch are written. Gives the task's outcome when it must end: the
/// batch stopped early (what it did not handle waits for the next connection), or the write failed.
asio::awaitable<std::optional<TaskOutcome>> write_batch(TransportState& state, AnyStream& stream,
                                                        std::vector<Command>& batch, BatchEnd& end) {
  if (end.failure || end.cancelled) {
    state.carried.assign(std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(end.stopped)),
                         std::make_move_iterator(batch.end()));
    (void)co_await stream.flush();
    if (end.cancelled) VLOG_INFO(kTarget, "write task got cancelled");
    co_return std::move(end.failure);
  }
  if (auto flushed = co_await stream.flush()) co_return TaskOutcome(ws_error(flushed));
  for (const auto& cmd : batch)
    if (const auto* resend = std::get_if<command::Resend>(&cmd)) state.stream.resend_written(resend->seqs);
  co_return std::nullopt;
}

/// `resend`: the numbers of the frames the server had not acknowledged when the connection opened.
asio::awaitable<TaskOutcome> write_loop(TaskContext& ctx, std::chrono::seconds period,
                                        std::vector<std::uint64_t> resend) {
  Connection& conn = *ctx.connection;
  TransportState& state = *ctx.state;
  AnyStream& stream = conn.ws->next_layer();
  WriteState& writer = *stream.writer();
  auto wake = runtime::AsyncWake::make(ctx.core);
  runtime::Waker waker = wake;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  asio::steady_timer gather(timer.get_executor());
  auto next_tick = Clock::now();  // the first tick is due at once
  Clock::time_point timer_set_for{};
  // When the acknowledgement in the session's slot is written unless a frame going out takes it first.
  std::optional<Clock::time_point> ack_due;
  {
    std::lock_guard lock(state.acks.mutex);
    if (state.acks.watched) ack_due = Clock::now() + kAckDelay;  // told to the last connection's task
  }
  // The frames kept for the server go first, in the order of their numbers; then the commands that the
  // last write task had taken but not handled, in their order; then the queue. Anything numbered later
  // reaching the server first would show it a gap, which it answers by asking for the kept frames: they
  // would go twice. Direct sends wait for this batch too.
  std::vector<Command> batch;
  batch.reserve(state.carried.size() + 1);
  if (!resend.empty()) batch.emplace_back(command::Resend{std::move(resend)});
  std::move(state.carried.begin(), state.carried.end(), std::back_inserter(batch));
  state.carried.clear();
  BatchEnd first;
  {
    std::lock_guard lock(writer.mutex);
    first = queue_batch(ctx, stream, batch);
  }
  if (auto ended = co_await write_batch(state, stream, batch, first)) co_return std::move(*ended);
  for (;;) {
    wake->reset();
    if (conn.token.poll(waker) == runtime::PollState::ready) {
      VLOG_INFO(kTarget, "write task got cancelled");
      co_return std::nullopt;
    }
    if (Clock::now() >= next_tick) {
      next_tick += period;  // ticks that fell behind follow one another at once
      boost::system::error_code ec;
      co_await conn.ws->async_ping(beast::websocket::ping_data("ping"),
                                   asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) ec = co_await stream.flush();  // the ping is only queued until then
      if (ec) {
        VLOG_ERROR(kTarget,
                   "Unable to send ping (server might have dropped). Dropping the connection. Error: " +
                       ws_error(ec).debug());
        co_return std::nullopt;
      }
      continue;
    }
    if (state.acks.watch.poll(waker) == runtime::PollState::ready && !ack_due)
      ack_due = Clock::now() + kAckDelay;
    if (ack_due && Clock::now() >= *ack_due) {
      // No frame went out to take it: the acknowledgement goes on its own. It is taken from its slot
      // under the writer's lock, as a caller sending directly takes it: whichever of the two comes first
      // writes it, before the caller's request.
      ack_due.reset();
      bool queued = false;
      {
        std::lock_guard lock(writer.mutex);
        std::optional<protocol::Ack> ack;
        {
          std::lock_guard acks(state.acks.mutex);
          ack = std::exchange(state.acks.ack, std::nullopt);
          state.acks.watched = false;
        }
        if (ack) {
          queue_message(writer, encode_ack_frame(*ack, ctx.format));
          stream.write_queued();
          queued = true;
        }
      }
      if (queued)
        if (auto flushed = co_await stream.flush()) co_return TaskOutcome(ws_error(flushed));
      continue;
    }
    if (state.pending_count.load(std::memory_order_relaxed) >= kGatherFrom) {
      std::size_t queued = state.commands_rx.size();
      if (queued > 0 && queued < kBatchMax) {
        gather.expires_after(kGatherFor);
        boost::system::error_code ignored;
        co_await gather.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
    }
    batch.clear();
    BatchEnd end;
    // Woken for an acknowledgement that a caller's direct send has taken meanwhile, the task finds the
    // queue empty and waits again without queueing behind that caller on the writer's lock, which it
    // holds across its socket write.
    runtime::PollState polled = state.commands_rx.poll_ready(waker);
    if (polled == runtime::PollState::ready) {
      std::lock_guard lock(writer.mutex);
      polled = state.commands_rx.poll_drain(waker, batch, kBatchMax);
      if (polled == runtime::PollState::ready) end = queue_batch(ctx, stream, batch);
    }
    if (polled == runtime::PollState::closed) co_return std::nullopt;
    if (polled == runtime::PollState::ready) {
      if (auto ended = co_await write_batch(state, stream, batch, end)) co_return std::move(*ended);
      continue;
    }
    const auto wake_time = ack_due ? std::min(next_tick, *ack_due) : next_tick;
    if (timer_set_for != wake_time) {  // re-arming costs a system call: only when the time moved
      runtime::wake_at(timer, wake_time, wake);
      timer_set_for = wake_time;
    }
    co_await wake->wait();
  }
}

/// Writes the requests that their sender has held back (`send_request`) for longer than the limit without
/// writing them: a request held for the end of an event loop's turn leaves whatever becomes of the loop.
/// Told when requests begin to be held, it looks again while they are, until none is, for the connection's
/// life. It runs beside the write task, off the connection's strand, so that the read task never waits
/// for it.
asio::awaitable<void> watch_held_writes(std::shared_ptr<TransportState> state,
                                        std::shared_ptr<Connection> connection,
                                        std::shared_ptr<runtime::Signal> write_held,
                                        std::chrono::milliseconds limit, std::shared_ptr<runtime::AsyncWake> wake) {
  SocketWriter& writer = *connection->ws->next_layer().writer();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  runtime::Waker waker = wake;
  std::optional<Clock::time_point> due, timer_set_for;
  // The last connection's watcher may have been told, and ended, before it looked.
  if (state->held_writes.watched.load(std::memory_order_acquire)) due = Clock::now() + limit;
  for (;;) {
    wake->reset();
    if (connection->token.poll(waker) == runtime::PollState::ready) break;
    if (state->held_writes.watch.poll(waker) == runtime::PollState::ready && !due) due = Clock::now() + limit;
    if (due && Clock::now() >= *due) {
      due.reset();
      bool overdue = false;
      {
        std::lock_guard lock(writer.mutex);
        if (writer.held_since && Clock::now() - *writer.held_since < limit) {
          due = *writer.held_since + limit;  // held since, by a later turn
        } else {
          overdue = writer.held_since.has_value();
          writer.held_since.reset();
          state->held_writes.watched.store(false, std::memory_order_release);
        }
      }
      if (overdue) write_held->raise();
      continue;
    }
    if (due && timer_set_for != due) {  // re-arming costs a system call: only when the time moved
      runtime::wake_at(timer, *due, wake);
      timer_set_for = due;
    }
    co_await wake->wait();
  }
  state->held_writes.watch.unregister(wake.get());  // the next connection's watcher may wait already
  connection->token.unregister(wake.get());
}

asio::awaitable<TaskOutcome> run_write_task(TaskContext ctx, std::chrono::seconds period,
                                            std::vector<std::uint64_t> resend) {
  if (ctx.state->commands_held.exchange(true))
    velmora::panic("command receiver already held by a write task");
  {
    std::lock_guard lock(ctx.state->direct_mutex);
    ctx.state->direct_writer = ctx.connection->ws->next_layer().writer();
    ctx.state->direct_flush = queued_writes(ctx.state, ctx.state->direct_writer);
    asio::co_spawn(ctx.core->executor(),
                   watch_held_writes(ctx.state, ctx.connection, ctx.state->direct_flush,
                                     ctx.timings.held_write_limit, runtime::AsyncWake::make(ctx.core)),
                   asio::detached);
  }
  TaskOutcome outcome = co_await write_loop(ctx, period, std::move(resend));
  ctx.state->acks.watch.unregister();
  {
    std::lock_guard lock(ctx.state->direct_mutex);
    ctx.state->direct_writer.reset();
    ctx.state->direct_flush.reset();
  }
  {
    WriteState& writer = *ctx.connection->ws->next_layer().writer();
    std::lock_guard lock(writer.mutex);
    writer.takes_direct_sends = false;
  }
  ctx.state->commands_rx.unregister();
  // The queue is given back before the end is reported, so the next write task always finds it free.
  ctx.state->commands_held.store(false);
  co_return outcome;
}

// ------------------------------------------------------------------ supervisor

/// A task's end as the supervisor sees it: its outcome, or nothing when it was dropped unfinished.
using JoinResult = std::optional<TaskOutcome>;
using JoinSlot = runtime::SlotReceiver<TaskOutcome>;

std::string join_debug(const JoinResult& joined) {
  if (!joined) return "Err(JoinError::Cancelled)";
  return "Ok(" + outcome_debug(*joined) + ")";
}

/// A connection ended by what the server sent at a point of its numbering: a message this client cannot
/// take (too large, undecodable, breaking the websocket protocol, a number or an acknowledgement no honest
/// server sends), or a gap the server left open too long. The next connection brings the same message, or
/// leaves the same gap, again.
bool refused_at_the_servers_numbering(const TaskOutcome& outcome) {
  if (!outcome) return false;
  if (std::holds_alternative<VurekError::MissingMessagesOverdue>(outcome->kind) ||
      std::holds_alternative<VurekError::SerializationDeserializationError>(outcome->kind) ||
      std::holds_alternative<VurekError::ProtocolViolation>(outcome->kind))
    return true;
  const auto* ws = std::get_if<VurekError::WebSocketError>(&outcome->kind);
  return ws && (ws->failure.kind == WebSocketFailure::Kind::Capacity ||
                ws->failure.kind == WebSocketFailure::Kind::Protocol);
}

/// How long a close lets a connection attempt under way go on, so that the connection it opens can carry
/// the close to the server. An attempt to a healthy worker takes a few round trips (milliseconds; a
/// fraction of a second across the world with TLS); one still not through a second after the close is
/// no longer worth the caller's wait.
constexpr auto kAttemptGraceOnClose = std::chrono::seconds(1);

/// The pause after a connection that did nothing useful doubles with each such connection in a row, up to
/// this many times the reconnection pause (16 s by default): a worker that keeps taking connections and
/// dropping them costs a connection per that time, and one that works again is found within it.
constexpr int kIdlePauseGrowth = 8;

struct Supervisor {
  runtime::Runtime& runtime;
  VurekConfig config;
  std::shared_ptr<TransportState> state;
  runtime::CancellationToken session_token;
  std::shared_ptr<runtime::Latch> closed;
  std::chrono::seconds heartbeat_period;
  std::shared_ptr<runtime::AsyncWake> wake;
  std::optional<Clock::time_point> close_by;  // set when the supervisor first sees the session cancelled
  /// Where the server's numbering stood when a connection last ended refusing it.
  std::optional<std::uint64_t> refused_at;
  /// The pause before the next attempt when the connection that just ended did nothing useful: it grows
  /// with each such connection in a row (`kIdlePauseGrowth`); nothing while connections work.
  std::optional<std::chrono::milliseconds> idle_pause;

  /// The pause after a connection that did nothing useful, the next one's grown.
  std::chrono::milliseconds next_idle_pause() {
    const auto base = config.timings.reconnect_delay;
    const auto pause = idle_pause.value_or(base);
    idle_pause = std::min(pause * 2, base * kIdlePauseGrowth);
    return pause;
  }

  /// The one deadline of the close: the server's close time-out from when the cancellation was seen. The
  /// last connection attempt and the wait for the server's confirmation both end by it.
  Clock::time_point close_deadline() {
    if (!close_by) close_by = Clock::now() + config.timings.server_close_timeout;
    return *close_by;
  }

  /// Waits until the session is cancelled (true) or `deadline` passes (false).
  asio::awaitable<bool> cancelled_before(Clock::time_point deadline) {
    asio::steady_timer timer(runtime.core()->executor());
    runtime::Waker waker = wake;
    for (;;) {
      wake->reset();
      if (session_token.poll(waker) == runtime::PollState::ready) co_return true;
      if (Clock::now() >= deadline) {
        session_token.unregister(wake.get());
        co_return false;
      }
      runtime::wake_at(timer, deadline, wake);
      co_await wake->wait();
    }
  }

  /// Waits for a task's end.
  asio::awaitable<JoinResult> join(JoinSlot& slot) {
    runtime::Waker waker = wake;
    for (;;) {
      wake->reset();
      std::optional<TaskOutcome> outcome;
      auto polled = slot.poll(waker, outcome);
      if (polled == runtime::PollState::ready) co_return JoinResult(std::move(outcome));
      if (polled == runtime::PollState::closed) co_return JoinResult();
      co_await wake->wait();
    }
  }

  using Attempt = boost::system::result<std::unique_ptr<Websocket>, VurekError>;

  /// Runs one attempt, for the heartbeat-loss time at most: a server that takes the connection and never
  /// answers it gets a failed attempt, timed out, after which the session tries again. A close that comes
  /// meanwhile lets the attempt go on for `kAttemptGraceOnClose` at most (and not past the close's
  /// deadline), so that the connection it opens can carry the close to the server: nothing when that
  /// passes first. An attempt given up is told to end, and closes what it has opened.
  asio::awaitable<std::optional<Attempt>> attempt(asio::any_io_executor strand) {
    auto [tx, rx] = runtime::oneshot<Attempt>();
    auto shared_config = std::make_shared<VurekConfig>(config);
    auto abort = std::make_shared<AttemptAbort>(strand);
    auto task = [](runtime::Runtime& rt, asio::any_io_executor strand, std::shared_ptr<VurekConfig> config,
                   std::shared_ptr<AttemptAbort> abort) -> asio::awaitable<Attempt> {
      Attempt result = co_await connect_websocket(rt, strand, *config, std::move(abort));
      co_return result;
    };
    runtime::spawn_into(strand, task(runtime, strand, shared_config, abort), std::move(tx));
    runtime::Waker waker = wake;
    asio::steady_timer timer(runtime.core()->executor());
    auto give_up = Clock::now() + config.timings.heartbeat_timeout;
    std::optional<Clock::time_point> timer_set_for;
    bool closing = false;
    for (;;) {
      wake->reset();
      std::optional<Attempt> result;
      auto polled = rx.poll(waker, result);
      if (polled == runtime::PollState::ready) {
        session_token.unregister(wake.get());
        co_return std::move(result);
      }
      if (polled == runtime::PollState::closed) velmora::panic("connection attempt dropped");
      if (!closing && session_token.poll(waker) == runtime::PollState::ready) {
        closing = true;
        give_up = std::min({give_up, Clock::now() + kAttemptGraceOnClose, close_deadline()});
      }
      if (Clock::now() >= give_up) {
        session_token.unregister(wake.get());
        abort->abort();  // it ends soon, giving back what it has opened; its outcome is not waited for
        if (closing) co_return std::nullopt;
        co_return Attempt(attempt_timed_out());
      }
      if (timer_set_for != give_up) {
        runtime::wake_at(timer, give_up, wake);
        timer_set_for = give_up;
      }
      co_await wake->wait();
    }
  }

  void queue(Command cmd) { (void)state->commands_tx.send(std::move(cmd)); }

  asio::awaitable<void> run() {
    if (heartbeat_period.count() == 0) velmora::panic("`period` must be non-zero.");
    co_await loop();
    closed->set();
  }

  // A close (the session cancelled) never waits for a pause to end: the pause is cut short and one more
  // attempt is made, whose connection is then closed through the normal steps, so that the server hears
  // of the close. That attempt, like one under way at the close, gets a short grace (`attempt`). A failed
  // attempt after the close ends the supervisor.
  asio::awaitable<void> loop() {
    for (;;) {
      VLOG_INFO(kTarget, "Client trying to connect to " + config.uri.display());
      // A strand of the io_context's own executor type fits inside an any_io_executor: copying it,
      // as every operation does, allocates nothing.
      asio::any_io_executor strand = asio::make_strand(runtime.core()->io());
      auto attempted = co_await attempt(strand);
      if (!attempted) co_return;  // closed, and the attempt did not open its connection in time
      if (!*attempted) {
        const VurekError& error = attempted->error();
        VLOG_ERROR(kTarget, describe_connect_failure(error));
        if (is_http_client_error(error) || session_token.is_cancelled()) co_return;
        (void)co_await cancelled_before(Clock::now() + config.timings.reconnect_delay);
        continue;
      }
      auto connection = std::make_shared<Connection>();
      connection->ws = std::move(attempted->value());

      // What the server has not acknowledged goes again, before anything else the write task sends.
      auto missing = state->stream.list_missing_seqs();
      if (!missing) {
        VLOG_ERROR(kTarget, "poison lock error");
        co_return;
      }
      // A gap left by the last connection: tell the server at once what is still missing.
      auto gaps = state->stream.ack_for_open_gaps();
      if (gaps && *gaps) queue(Command{command::SendAck{std::move(**gaps)}});

      const auto opened_at = Clock::now();
      const auto delivered_before = state->delivered.load(std::memory_order_relaxed);
      TaskContext ctx{state, connection, runtime.core(), config.wire_format, config.timings};
      auto [read_tx, read_rx] = runtime::oneshot<TaskOutcome>();
      auto [write_tx, write_rx] = runtime::oneshot<TaskOutcome>();
      runtime::spawn_into(strand, run_read_task(ctx), std::move(read_tx));
      runtime::spawn_into(strand, run_write_task(ctx, heartbeat_period, std::move(*missing)),
                          std::move(write_tx));

      std::optional<JoinResult> read_joined, write_joined;
      bool cancelled = false;
      runtime::Waker waker = wake;
      for (;;) {
        wake->reset();
        if (session_token.poll(waker) == runtime::PollState::ready) {
          cancelled = true;
          break;
        }
        std::optional<TaskOutcome> outcome;
        auto polled = read_rx.poll(waker, outcome);
        if (polled != runtime::PollState::pending) {
          read_joined = polled == runtime::PollState::ready ? JoinResult(std::move(outcome)) : JoinResult();
          break;
        }
        polled = write_rx.poll(waker, outcome);
        if (polled != runtime::PollState::pending) {
          write_joined = polled == runtime::PollState::ready ? JoinResult(std::move(outcome)) : JoinResult();
          break;
        }
        co_await wake->wait();
      }
      session_token.unregister(wake.get());

      if (cancelled) {
        co_await close_gracefully(*connection, read_rx, write_rx);
        co_return;
      }
      JoinResult finished;
      if (read_joined) {
        connection->token.cancel();
        VLOG_INFO(kTarget,
                  "read task returned with value: " + join_debug(*read_joined) + ". canceling write task");
        co_await join(write_rx);
        VLOG_INFO(kTarget, "done canceling write task");
        finished = std::move(*read_joined);
      } else {
        connection->token.cancel();
        VLOG_INFO(kTarget,
                  "write task returned with value: " + join_debug(*write_joined) + ". canceling read task");
        co_await join(read_rx);
        VLOG_INFO(kTarget, "done canceling read task");
        finished = std::move(*write_joined);
      }
      // Useful: it handed a reply or a stream item to a caller, or it lasted longer than the pause. What a
      // server sends besides (its greeting, a log line, the pong that any websocket server sends by
      // itself) does not make it so.
      const bool useful = state->delivered.load(std::memory_order_relaxed) != delivered_before ||
                          Clock::now() - opened_at >= config.timings.reconnect_delay;
      connection.reset();

      if (!finished) {
        VLOG_ERROR(kTarget, "critical join error");
        co_return;
      }
      const TaskOutcome& outcome = *finished;
      if (refused_at_the_servers_numbering(outcome)) {
        // Refused again at the same place after a reconnection, with nothing received in between: no
        // further connection can mend it. The transport ends as after a refused reconnection, and callers
        // fail with the error instead of waiting for ever.
        auto at = state->stream.next_expected();
        if (at && at == refused_at) {
          VLOG_ERROR(kTarget, "exiting client with reason `" + outcome_debug(outcome) +
                                  "`: the same again after a reconnection, with nothing received in between");
          state->ended->set(*outcome);
          co_return;
        }
        refused_at = at;
      }
      if (!config.reconnect_filter || !config.reconnect_filter(outcome)) {
        VLOG_INFO(kTarget, "exiting client with reason `" + outcome_debug(outcome) + "`");
        co_return;
      }
      if (outcome) VLOG_WARN(kTarget, "client error: " + outcome->debug() + ". will attempt reconnection");
      if (!config.reconnect_policy) co_return;
      VLOG_INFO(kTarget, "on reconnect policy found");
      auto rebuilt = config.reconnect_policy(config);
      if (!rebuilt) {
        VLOG_ERROR(kTarget, "error while building new config for reconnection: " + rebuilt.error());
        co_return;
      }
      // A connection that was useful is replaced at once. One that was not is followed by a pause, as a
      // failed attempt, and a longer one after each such connection in a row: a server that takes every
      // connection and drops it gets no busy loop, whatever it sends first.
      if (useful) {
        idle_pause.reset();
      } else {
        (void)co_await cancelled_before(Clock::now() + next_idle_pause());
      }
    }
  }

  asio::awaitable<void> close_gracefully(Connection& connection, JoinSlot& read_rx, JoinSlot& write_rx) {
    VLOG_INFO(kTarget, "Closing connection because of cancellation");
    state->closing.store(true, std::memory_order_release);
    queue(Command{command::Close{}});
    auto deadline = close_deadline();
    asio::steady_timer timer(runtime.core()->executor());
    runtime::Waker waker = wake;
    bool confirmed = false;
    bool read_ended = false;
    for (;;) {
      wake->reset();
      if (state->close_signal.poll(waker) == runtime::PollState::ready) {
        confirmed = true;
        break;
      }
      // The confirmation can only come through the read task: once it has ended, none will.
      std::optional<TaskOutcome> outcome;
      if (read_rx.poll(waker, outcome) != runtime::PollState::pending) {
        read_ended = true;
        confirmed = state->close_signal.poll(waker) == runtime::PollState::ready;
        break;
      }
      if (Clock::now() >= deadline) break;
      runtime::wake_at(timer, deadline, wake);
      co_await wake->wait();
    }
    state->close_signal.unregister();
    if (!confirmed) VLOG_WARN(kTarget, "did not receive graceful close message from the server");
    connection.token.cancel();
    co_await join(write_rx);
    if (!read_ended) co_await join(read_rx);
    VLOG_INFO(kTarget, "done canceling read and write task");
  }
};

}  // namespace

StartedTransport start_transport(runtime::Runtime& runtime, VurekConfig config) {
  auto fresh = new_session_state();
  fresh.state->observe_session_event = std::move(config.session_event_observer);
  runtime::CancellationToken token;
  Uri uri = config.uri;
  auto period = std::chrono::seconds(config.heartbeat_interval_secs.value_or(kHeartbeatIntervalSecs));
  auto closed = std::make_shared<runtime::Latch>();
  WireFormat format = config.wire_format;
  auto supervisor =
      std::make_shared<Supervisor>(Supervisor{runtime, std::move(config), fresh.state, token, closed, period,
                                              runtime::AsyncWake::make(runtime.core())});
  auto task = [](std::shared_ptr<Supervisor> s) -> asio::awaitable<void> { co_await s->run(); };
  asio::co_spawn(runtime.core()->executor(), task(std::move(supervisor)), asio::detached);
  StartedTransport started{VurekClient{std::move(uri), std::move(fresh.commands), fresh.state, token, closed,
                                       runtime::CancelOnDrop(token), format, fresh.state->ended},
                           std::move(fresh.events)};
  return started;
}

}  // namespace velmora::vurek
