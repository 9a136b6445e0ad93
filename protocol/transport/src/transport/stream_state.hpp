// Reliable delivery bookkeeping: numbered server messages held back until their turn and the
// acknowledgement to send, and the client's sent frames kept until the server acknowledges them.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "codec/small_vector.hpp"
#include "protocol/frames.hpp"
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

/// The server's numbering as this client has received it.
struct ReceiveState {
  /// How far ahead of the next expected number a message may come: further on is refused. A server numbers
  /// its messages as it sends them, in order, and sends again what is unacknowledged, oldest first, on
  /// every connection; so a message comes early only past messages of its own that were lost in flight,
  /// and no server has tens of thousands of them in flight unacknowledged (this client acknowledges within
  /// milliseconds). A number beyond is none the server sent honestly, and taking it would mark every number
  /// up to it missing: an entry each here, and all of them in every acknowledgement.
  static constexpr std::uint64_t kWindow = 65536;

  std::uint64_t next_expected = 1;
  std::map<std::uint64_t, protocol::ServerMessage> received;
  std::map<std::uint64_t, Clock::time_point> gaps;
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
};

/// Messages released in sequence order and the acknowledgement to send (none for a duplicate). One
/// message, the usual case, is held in place. A message beyond the receive window is refused: nothing
/// released, held or acknowledged, and the error ends the connection.
struct Accepted {
  codec::SmallVector<protocol::ServerMessage, 1> released;
  std::optional<protocol::Ack> ack;
  std::optional<VurekError> refused;
};

class StreamState {
 public:
  // Receive side.
  std::optional<Accepted> accept_data_seq(std::uint64_t seq, protocol::ServerMessage message,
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
  std::optional<std::vector<std::uint64_t>> apply_ack(const protocol::Ack& ack);
  std::optional<std::vector<FrameBytes>> bodies_for_missing(const std::vector<std::uint64_t>& seqs);
  std::optional<std::vector<std::uint64_t>> list_missing_seqs();

  PoisonLock<ReceiveState>& receive() { return receive_; }
  PoisonLock<SendState>& send() { return send_; }

 private:
  PoisonLock<ReceiveState> receive_;
  PoisonLock<SendState> send_;
};

/// Stamps every number from `first` to `last` with `now`.
void mark_missing_seqs(std::map<std::uint64_t, Clock::time_point>& gaps, std::uint64_t first,
                       std::uint64_t last, Clock::time_point now);

template <class Map>
std::vector<std::uint64_t> collect_seq_keys(const Map& map) {
  std::vector<std::uint64_t> keys;
  keys.reserve(map.size());
  for (const auto& entry : map) keys.push_back(entry.first);
  return keys;
}

}  // namespace velmora::vurek
