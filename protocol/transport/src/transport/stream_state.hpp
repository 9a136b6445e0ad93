// Reliable delivery bookkeeping: numbered server messages held back until their turn and the
// acknowledgement to send, and the client's sent frames kept until the server acknowledges them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "codec/small_vector.hpp"
#include "protocol/frames.hpp"
#include "transport/config.hpp"
#include "transport/errors.hpp"
#include "transport/wire.hpp"

namespace velmora::vurek {

using Clock = std::chrono::steady_clock;

/// A mutex around a value that marks itself poisoned when a holder leaves by an exception;
/// a poisoned lock is refused from then on.
template <class T>
class PoisonLock {
 public:
  class Guard {
   public:
    Guard(PoisonLock& owner) : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&&) noexcept = default;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    PoisonLock* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  /// The guard, or nothing when the lock is poisoned.
  std::optional<Guard> lock() {
    Guard guard(*this);
    if (poisoned_) return std::nullopt;
    return std::optional<Guard>(std::move(guard));
  }

  /// Marks the lock poisoned as a failed holder would.
  void poison() {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

/// The numbers known to be missing from the server's messages, each with when it was last marked so. Every
/// mark starts at the next number to release: a message that comes ahead marks every number between, and
/// asking again for what is missing marks all of them. So the marked numbers are one run from the next
/// number to release up, and a number's mark is never older than that of a higher one: the run is kept as
/// a few ranges, lowest (and newest) first, each with its mark. Marking, releasing and asking cost the same
/// whatever the run's length.
class MissingRun {
 public:
  bool empty() const { return ranges_.empty(); }
  /// Marks every number from `first`, the next number to release, to `last` with `now` (nothing when
  /// `first` is greater than `last`).
  void mark(std::uint64_t first, std::uint64_t last, Clock::time_point now);
  /// Forgets the numbers below `next`, released now.
  void release_below(std::uint64_t next);
  /// Marks every number anew with `now`.
  void mark_all(Clock::time_point now);
  /// Whether some number was last marked longer ago than `limit`.
  bool overdue(std::chrono::nanoseconds limit, Clock::time_point now) const;
  /// The lowest `count` numbers at most, ascending.
  std::vector<std::uint64_t> lowest(std::size_t count) const;

 private:
  struct Range {
    std::uint64_t last;  // from the previous range's last + 1 (the first range: from `first_`)
    Clock::time_point marked;
  };
  std::uint64_t first_ = 0;
  std::deque<Range> ranges_;
};

/// The server's numbering as this client has received it.
struct ReceiveState {
  /// How far ahead of the next expected number a message may come: further on is refused. A server numbers
  /// its messages as it sends them, in order, and sends again what is unacknowledged, oldest first, on
  /// every connection; so a message comes early only past messages of its own that were lost in flight,
  /// and no server has tens of thousands of them in flight unacknowledged (this client acknowledges within
  /// milliseconds). A number beyond is none the server sent honestly, and taking it would mark every number
  /// up to it missing.
  static constexpr std::uint64_t kWindow = 65536;
  /// The most bytes of messages held ahead of a gap: the largest message accepted. A message that would
  /// go beyond is not held: it is marked missing, with everything before it, and asked for again (oldest
  /// first) once the messages before it have come. Ending the connection instead would cost an honest
  /// server with a lost message and large replies behind it its connection, and perhaps the session,
  /// where asking again costs only the bytes sent again.
  static constexpr std::size_t kHeldBytes = kMaxMessageSize;
  /// The most missing numbers an acknowledgement names: the lowest, which the server sends again first
  /// (the next acknowledgement names the next ones). An acknowledgement stays small (a few kilobytes)
  /// however long the gap, and so does the work of making one.
  static constexpr std::size_t kAckMissing = 1024;

  struct Held {
    protocol::ServerMessage message;
    std::size_t bytes;  // as it came on the wire
  };

  std::uint64_t next_expected = 1;
  std::map<std::uint64_t, Held> received;
  std::size_t held_bytes = 0;  // of the messages in `received`
  MissingRun gaps;

  /// The acknowledgement of the state as it stands.
  protocol::Ack ack() const { return protocol::Ack{next_expected - 1, gaps.lowest(kAckMissing)}; }
};

/// An encoded client frame, shared between the send buffer and the write that sends it.
using FrameBytes = std::shared_ptr<const Frame>;

struct SendState {
  /// Frames kept until the server acknowledges them. Those up to `acknowledged` are dropped by the next
  /// frame stored: the thread that sends frees what it allocated (instead of the reading thread taking the
  /// sender's allocator lock for each), and an acknowledgement holds the lock only for a moment. Large
  /// frames (`kLargeFrame` bytes and more) go with their acknowledgement: a session that sends nothing
  /// more after a large request does not keep it.
  static constexpr std::size_t kLargeFrame = 64 * 1024;
  std::map<std::uint64_t, FrameBytes> sent;
  std::vector<std::uint64_t> large;  // the numbers of the large frames in `sent`, in ascending order
  std::uint64_t acknowledged = 0;    // the server's latest `rx_contig`
  /// The frames that an acknowledgement asked for again and that are not yet written: asked for again
  /// meanwhile (in the same acknowledgement or the next), they are not queued a second time. So what waits
  /// to be sent again is never more than one copy of what is kept, however often a server names it.
  std::set<std::uint64_t> resending;
};

/// Messages released in sequence order and the acknowledgement to send (none for a duplicate, nor for a
/// message not held for want of room). One message, the usual case, is held in place. A message beyond the
/// receive window is refused: nothing released, held or acknowledged, and the error ends the connection.
struct Accepted {
  codec::SmallVector<protocol::ServerMessage, 1> released;
  std::optional<protocol::Ack> ack;
  std::optional<VurekError> refused;
};

class StreamState {
 public:
  // Receive side. `bytes`: the message's size as it came.
  std::optional<Accepted> accept_data_seq(std::uint64_t seq, protocol::ServerMessage message, std::size_t bytes,
                                          Clock::time_point now = Clock::now());
  /// True when some gap was marked longer ago than `limit`; nothing on a poisoned lock.
  std::optional<bool> missing_seq_overdue(std::chrono::nanoseconds limit,
                                          Clock::time_point now = Clock::now());
  /// The next number of the server's that is still to be released; nothing on a poisoned lock.
  std::optional<std::uint64_t> next_expected();
  /// The acknowledgement of the current receive state when a gap is open, marking the gaps anew:
  /// sent at the start of a connection to ask for what is missing. Nothing on a poisoned lock.
  std::optional<std::optional<protocol::Ack>> ack_for_open_gaps(Clock::time_point now = Clock::now());

  // Send side.
  bool store_sent_frame(std::uint64_t seq, FrameBytes bytes);
  /// Frees what `ack` acknowledges and gives the kept frames it names that are not already to be sent
  /// again, each once, in the order named.
  std::optional<std::vector<std::uint64_t>> apply_ack(const protocol::Ack& ack);
  std::optional<std::vector<FrameBytes>> bodies_for_missing(const std::vector<std::uint64_t>& seqs);
  /// The frames of `seqs`, which `apply_ack` gave, are written: a later acknowledgement may ask for them
  /// again.
  void resend_written(const std::vector<std::uint64_t>& seqs);
  /// Every kept frame, all of which a new connection sends again.
  std::optional<std::vector<std::uint64_t>> list_missing_seqs();

  PoisonLock<ReceiveState>& receive() { return receive_; }
  PoisonLock<SendState>& send() { return send_; }

 private:
  PoisonLock<ReceiveState> receive_;
  PoisonLock<SendState> send_;
};

}  // namespace velmora::vurek
