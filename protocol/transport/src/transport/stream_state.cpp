// Reliable delivery bookkeeping: each operation takes the one lock it needs and holds it only for its work.
#include "transport/stream_state.hpp"

#include <algorithm>

#include "telemetry/log.hpp"

namespace velmora::vurek {

void MissingRun::mark(std::uint64_t first, std::uint64_t last, Clock::time_point now) {
  if (first > last) return;
  // The ranges up to `last` take the new mark, as one; a range reaching beyond keeps its own for the rest.
  while (!ranges_.empty() && ranges_.front().last <= last) ranges_.pop_front();
  ranges_.push_front(Range{last, now});
  first_ = first;
}

void MissingRun::release_below(std::uint64_t next) {
  while (!ranges_.empty() && ranges_.front().last < next) ranges_.pop_front();
  first_ = next;
}

void MissingRun::mark_all(Clock::time_point now) {
  if (ranges_.empty()) return;
  const std::uint64_t last = ranges_.back().last;
  ranges_.clear();
  ranges_.push_back(Range{last, now});
}

bool MissingRun::overdue(std::chrono::nanoseconds limit, Clock::time_point now) const {
  // The highest range carries the oldest mark.
  return !ranges_.empty() && now - ranges_.back().marked > limit;
}

std::vector<std::uint64_t> MissingRun::lowest(std::size_t count) const {
  std::vector<std::uint64_t> out;
  if (ranges_.empty()) return out;
  const std::uint64_t last = ranges_.back().last;
  const std::uint64_t n = std::min<std::uint64_t>(count, last - first_ + 1);
  out.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(first_ + i);
  return out;
}

std::optional<Accepted> StreamState::accept_data_seq(std::uint64_t seq, protocol::ServerMessage message,
                                                     std::size_t bytes, Clock::time_point now) {
  auto state = receive_.lock();
  if (!state) return std::nullopt;
  ReceiveState& rx = **state;
  Accepted out;
  if (seq < rx.next_expected) return out;  // released before: a duplicate
  if (seq == rx.next_expected) {
    out.released.emplace_back(std::move(message));
    for (;;) {
      ++rx.next_expected;
      auto held = rx.received.find(rx.next_expected);
      if (held == rx.received.end()) break;
      out.released.emplace_back(std::move(held->second.message));
      rx.held_bytes -= held->second.bytes;
      rx.received.erase(held);
    }
    rx.gaps.release_below(rx.next_expected);
  } else {
    if (seq - rx.next_expected >= ReceiveState::kWindow) {
      out.refused = VurekError{VurekError::ProtocolViolation{
          "message " + std::to_string(seq) + " is beyond the receive window (next expected " +
          std::to_string(rx.next_expected) + ", window " + std::to_string(ReceiveState::kWindow) + ")"}};
      return out;
    }
    if (rx.received.count(seq)) {
      // A duplicate held back: dropped, the acknowledgement given again.
    } else if (rx.held_bytes + bytes > ReceiveState::kHeldBytes) {
      // No room: missing, with everything before it, until it comes again. Nothing new for the server
      // to hear now: the acknowledgements that follow name it.
      rx.gaps.mark(rx.next_expected, seq, now);
      return out;
    } else {
      rx.received.emplace(seq, ReceiveState::Held{std::move(message), bytes});
      rx.held_bytes += bytes;
      rx.gaps.mark(rx.next_expected, seq - 1, now);
    }
  }
  out.ack = rx.ack();
  return out;
}

std::optional<bool> StreamState::missing_seq_overdue(std::chrono::nanoseconds limit, Clock::time_point now) {
  auto state = receive_.lock();
  if (!state) return std::nullopt;
  return (*state)->gaps.overdue(limit, now);
}

std::optional<std::uint64_t> StreamState::next_expected() {
  auto state = receive_.lock();
  if (!state) return std::nullopt;
  return (*state)->next_expected;
}

std::optional<std::optional<protocol::Ack>> StreamState::ack_for_open_gaps(Clock::time_point now) {
  auto state = receive_.lock();
  if (!state) return std::nullopt;
  ReceiveState& rx = **state;
  if (rx.gaps.empty()) return std::optional<protocol::Ack>();
  rx.gaps.mark_all(now);
  return std::optional<protocol::Ack>(rx.ack());
}

bool StreamState::store_sent_frame(std::uint64_t seq, FrameBytes bytes) {
  std::map<std::uint64_t, FrameBytes> freed;  // released after the lock
  {
    auto state = send_.lock();
    if (!state) return false;
    SendState& tx = **state;
    const auto end = tx.sent.upper_bound(tx.acknowledged);
    for (auto it = tx.sent.begin(); it != end;) freed.insert(freed.end(), tx.sent.extract(it++));
    // Numbers only grow, except for a frame stored again: it is found where it is.
    if (bytes && bytes->size() >= SendState::kLargeFrame &&
        !std::binary_search(tx.large.begin(), tx.large.end(), seq))
      tx.large.insert(std::upper_bound(tx.large.begin(), tx.large.end(), seq), seq);
    if (freed.empty()) {
      tx.sent.insert_or_assign(seq, std::move(bytes));
    } else {
      // An acknowledged frame's node carries the new one: no node allocated for it, one fewer freed. Its
      // old frame goes out with `bytes`, after the lock.
      auto node = freed.extract(freed.begin());
      node.key() = seq;
      std::swap(node.mapped(), bytes);
      auto kept = tx.sent.insert(tx.sent.end(), std::move(node));
      if (node) kept->second = std::move(node.mapped());  // stored again: it replaces the frame kept
    }
  }
  return true;
}

std::optional<std::vector<std::uint64_t>> StreamState::apply_ack(const protocol::Ack& ack) {
  std::vector<std::uint64_t> resend;
  codec::SmallVector<FrameBytes, 2> freed;  // large frames, released after the lock
  {
    auto state = send_.lock();
    if (!state) return std::nullopt;
    SendState& tx = **state;
    tx.acknowledged = std::max(tx.acknowledged, ack.rx_contig);
    auto large_end = std::upper_bound(tx.large.begin(), tx.large.end(), tx.acknowledged);
    for (auto it = tx.large.begin(); it != large_end; ++it) {
      auto found = tx.sent.find(*it);
      if (found == tx.sent.end()) continue;
      freed.emplace_back(std::move(found->second));
      tx.sent.erase(found);
    }
    tx.large.erase(tx.large.begin(), large_end);
    tx.resending.erase(tx.resending.begin(), tx.resending.upper_bound(tx.acknowledged));
    for (std::uint64_t seq : ack.missing) {
      if (seq > tx.acknowledged && tx.sent.count(seq)) {
        if (tx.resending.insert(seq).second) resend.push_back(seq);
      } else {
        VLOG_TRACE("vurek::client", "missing " + std::to_string(seq) + " not found in history");
      }
    }
  }
  return resend;
}

void StreamState::resend_written(const std::vector<std::uint64_t>& seqs) {
  auto state = send_.lock();
  if (!state) return;
  for (std::uint64_t seq : seqs) (*state)->resending.erase(seq);
}

std::optional<std::vector<FrameBytes>> StreamState::bodies_for_missing(
    const std::vector<std::uint64_t>& seqs) {
  auto state = send_.lock();
  if (!state) return std::nullopt;
  std::vector<FrameBytes> out;
  out.reserve(seqs.size());
  for (std::uint64_t seq : seqs) {
    if (seq <= (*state)->acknowledged) continue;
    auto it = (*state)->sent.find(seq);
    if (it != (*state)->sent.end()) out.push_back(it->second);
  }
  return out;
}

std::optional<std::vector<std::uint64_t>> StreamState::list_missing_seqs() {
  auto state = send_.lock();
  if (!state) return std::nullopt;
  const auto& sent = (*state)->sent;
  (*state)->resending.clear();  // they all go again
  std::vector<std::uint64_t> keys;
  for (auto it = sent.upper_bound((*state)->acknowledged); it != sent.end(); ++it) keys.push_back(it->first);
  return keys;
}

}  // namespace velmora::vurek
