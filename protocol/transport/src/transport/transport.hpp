// The transport as its users see it: the commands its write task carries out, the state shared by the
// supervisor and its tasks for the session's life, and the handle through which requests are submitted
// and the session is closed. No Asio here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/events.hpp"
#include "protocol/frames.hpp"
#include "protocol/responses.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/signal.hpp"
#include "runtime/wake.hpp"
#include "transport/config.hpp"
#include "transport/socket_writer.hpp"
#include "transport/stream_state.hpp"
#include "transport/wire.hpp"

namespace velmora::vurek {

/// A request's outcome as the worker sent it: its `Response`, or its error text.
using WorkerResult = protocol::ResponseResult;
using ReplySender = runtime::SlotSender<WorkerResult>;
using ReplyReceiver = runtime::SlotReceiver<WorkerResult>;
using ItemSender = runtime::Sender<WorkerResult>;
using ItemReceiver = runtime::Receiver<WorkerResult>;

/// One action queued for the write task.
namespace command {
struct Request {
  EncodedBody body;
  ReplySender reply;
};
struct StreamRequest {
  EncodedBody body;
  ItemSender items;
};
struct Event {
  protocol::CSE event;
};
struct Close {};
struct SendAck {
  protocol::Ack ack;
};
struct Resend {
  std::vector<std::uint64_t> seqs;
};
/// Bytes that a direct send could not finish wait in the writer: write them.
struct Flush {};
}  // namespace command

using Command = std::variant<command::Request, command::StreamRequest, command::Event, command::Close,
                             command::SendAck, command::Resend, command::Flush>;

/// What the read task hands to the session connect: a server event, or a text that is no frame.
struct SessionEvent {
  std::variant<protocol::SSE, std::string> value;  // std::string: `Raw`
};

/// The error that ended a transport for good when no reconnection could mend it (the same message refused,
/// or the same gap left open, again after a reconnection): kept for the callers, whose requests then fail
/// with it rather than with a bare closed channel.
class EndCause {
 public:
  void set(VurekError error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
  }
  std::optional<VurekError> get() const {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<VurekError> error_;
};

/// The latest acknowledgement not yet written. Acknowledgements are cumulative, so a later one replaces an
/// earlier: it goes out with the next frame written, or on its own once `kAckDelay` has passed since the
/// write task was told to watch the slot (`watched`, `watch`). The write task is told once per such
/// period, not once per acknowledgement.
struct AckSlot {
  std::mutex mutex;
  std::optional<protocol::Ack> ack;
  bool watched = false;
  runtime::Notify watch;
};

/// The longest an acknowledgement waits for a frame to go out with.
inline constexpr auto kAckDelay = std::chrono::milliseconds(5);

/// Requests queued on the writer by a thread that holds back its signals (see `send_request`). Their
/// writing is that thread's, when it raises its signals; a watcher beside the write task is told when the
/// first of them comes (`watched`, `watch`) and writes those that have waited `held_write_limit`
/// (`held_since` of the writer), so that nothing stays in the writer when the holder never raises them (an
/// event loop stopped in the turn that sent them). It looks again while requests are held, and is told
/// anew once none is.
struct HeldWrites {
  std::atomic<bool> watched{false};
  runtime::Notify watch;
};

/// The reading side of a connection (defined with the websocket).
struct ReadGate;

/// State shared by the supervisor and its tasks for the whole session, across reconnections.
struct TransportState {
  runtime::Sender<Command> commands_tx;
  runtime::Sender<SessionEvent> events_tx;
  runtime::Notify close_signal;
  /// The client's own close message has been queued: only a server's `Closed` after it confirms the close.
  /// One that comes before is the server ending that connection, and must not answer a later close.
  std::atomic<bool> closing{false};
  std::shared_ptr<EndCause> ended = std::make_shared<EndCause>();
  SessionEventObserver observe_session_event;  // set before the supervisor starts, then only read
  StreamState stream;
  std::atomic<std::uint64_t> next_seq{1};
  runtime::Receiver<Command> commands_rx;
  std::atomic<bool> commands_held{false};  // the write task of the current connection holds commands_rx
  std::vector<Command> carried;  // taken from the queue by a write task that ended before handling them
  PoisonLock<std::unordered_map<std::uint64_t, ItemSender>> streams;
  PoisonLock<std::unordered_map<std::uint64_t, ReplySender>> pending;
  std::atomic<std::size_t> pending_count{0};  // the size of `pending`, readable without its lock
  /// Replies and stream items handed to their callers, over the session: whether a connection did
  /// anything useful.
  std::atomic<std::uint64_t> delivered{0};
  /// The writer of the connection whose write task runs, for requests sent straight from the caller's
  /// thread while that task waits with nothing to do (no hand-over to a runtime thread).
  std::mutex direct_mutex;
  std::shared_ptr<SocketWriter> direct_writer;
  /// Writes what callers queued on `direct_writer` without writing it (`queued_writes`); guarded by
  /// `direct_mutex` too.
  std::shared_ptr<runtime::Signal> direct_flush;
  /// The reading side of the connection whose read task runs (plain TCP), for a caller's thread that
  /// reads the socket itself while it waits (`read_here`); guarded by `direct_mutex` too.
  std::shared_ptr<ReadGate> reading_gate;
  AckSlot acks;
  HeldWrites held_writes;
};

/// The signal that writes what callers queued on `writer` without writing it: raised by a thread that
/// held it back while it sent several requests in a row (see `send_request`).
std::shared_ptr<runtime::Signal> queued_writes(const std::shared_ptr<TransportState>& state,
                                               const std::shared_ptr<SocketWriter>& writer);

/// Puts `ack` in the session's slot, and tells the write task to watch it unless it does already.
void offer_ack(TransportState& state, protocol::Ack ack);
/// Takes the acknowledgement waiting in the slot, if any, to write it now. Every taker holds the
/// connection's writer lock meanwhile: an acknowledgement offered before a request is handed over goes
/// out no later than that request.
std::optional<protocol::Ack> take_ack(TransportState& state);

/// The state, a second sender of its command channel, and the receiver of its session events.
struct NewSessionState {
  std::shared_ptr<TransportState> state;
  runtime::Sender<Command> commands;
  runtime::Receiver<SessionEvent> events;
};
NewSessionState new_session_state();

/// The caller's handle on a running transport; releasing it cancels the session.
struct VurekClient {
  Uri uri;  // the first URI, for display
  runtime::Sender<Command> commands;
  std::weak_ptr<TransportState> state;  // for direct sends; the session's tasks own it
  runtime::CancellationToken cancel;
  std::shared_ptr<runtime::Latch> closed;  // set when the supervisor has finished
  runtime::CancelOnDrop cancel_guard;
  WireFormat wire_format = WireFormat::CompactBinary;
  std::shared_ptr<const EndCause> ended;  // why the transport ended, when a fault ended it for good
};

struct StartedTransport {
  VurekClient client;
  runtime::Receiver<SessionEvent> events;
};

/// Creates the session state and starts the connection supervisor on `runtime`; nothing waits.
StartedTransport start_transport(runtime::Runtime& runtime, VurekConfig config);

/// Hands a plain request to the session: written straight from the calling thread when the connection
/// is idle (nothing queued, nothing being written), queued for the write task otherwise. While replies are
/// outstanding and the calling thread holds back its signals (`runtime::HoldSignals`: an event loop
/// stepping several callers in one turn), the request is numbered and queued on the socket's writer from
/// this thread, and written, with every other one queued so, when the thread raises its held signals, or
/// by the write task `held_write_limit` later if that thread has not. When the session's tasks have ended
/// the body comes back.
boost::system::result<ReplyReceiver, EncodedBody> send_request(const VurekClient& client, EncodedBody body);
/// The same for a streaming request.
boost::system::result<ItemReceiver, EncodedBody> send_stream_request(const VurekClient& client,
                                                                     EncodedBody body);

/// A condition asked between reads: a reference to any callable giving bool.
class Enough {
 public:
  template <class F>
  Enough(F& f) : fn_([](void* f) { return (*static_cast<F*>(f))(); }), f_(&f) {}
  bool operator()() const { return fn_(f_); }

 private:
  bool (*fn_)(void*);
  void* f_;
};

/// Whether `read_here` may read the session's socket now, as far as can be told without waiting: the
/// connection is quiet (at most one reply outstanding), plain TCP, and has its read task.
bool may_read_here(const VurekClient& client);

/// Reads the session's socket on the calling thread and takes the messages it brings (replies delivered,
/// items, events, acknowledgements handled as the read task would), until `enough()`, `deadline`, or the
/// descriptor `interrupt` (when not -1) becomes readable: nothing goes through a runtime thread on the
/// way. Only while `may_read_here` holds and the read task waits between two messages; false when it
/// refused (nothing was read). Whatever it cannot take as a whole binary message (control frames, text,
/// a close, a message larger than one read) it leaves, with everything after it, to the read task. The
/// interpreter lock is not needed.
bool read_here(const VurekClient& client, Clock::time_point deadline, Enough enough, int interrupt = -1);

/// Where the server's numbering stands on the session: its next message to release, which moves on with
/// every message that arrives in order. Nothing once the session's tasks have ended.
std::optional<std::uint64_t> server_progress(const VurekClient& client);

/// Cancels the session and releases the handle's parts now (used when a connect fails).
void drop_session_guard(VurekClient& client);

}  // namespace velmora::vurek
