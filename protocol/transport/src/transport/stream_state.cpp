// Reliable delivery bookkeeping: each operation takes the one lock it needs and holds it only for its work.
#include "transport/stream_state.hpp"

#include <algorithm>

#include "telemetry/log.hpp"

namespace velmora::vurek {

void mark_missing_seqs(std::map<std::uint64_t, Clock::time_point>& gaps, std::uint64_t first,
                       std::uint64_t last, Clock::time_point now) {
  for (std::uint64_t seq = first; seq <= last && first <= last; ++seq) {
    gaps.insert_or_assign(seq, now);
    if (seq == last) break;  // last may be the largest number
  }
}

std::optional<Accepted> StreamState::accept_data_seq(std::uint64_t seq, protocol::ServerMessage message,
                                                     Clock::time_point now) {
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
      out.released.emplace_back(std::move(held->second));
      rx.received.erase(held);
    }
    rx.gaps.erase(rx.gaps.lower_bound(seq), rx.gaps.lower_bound(rx.next_expected));
  } else {
    if (seq - rx.next_expected >= ReceiveState::kWindow) {
      out.refused = VurekError{VurekError::ProtocolViolation{
          "message " + std::to_string(seq) + " is beyond the receive window (next expected " +
          std::to_string(rx.next_expected) + ", window " + std::to_string(ReceiveState::kWindow) + ")"}};
      return out;
    }
    if (rx.received.emplace(seq, std::move(message)).second) {
      mark_missing_seqs(rx.gaps, rx.next_expected, seq - 1, now);
    }
  }
  out.ack = protocol::Ack{rx.next_expected - 1, collect_seq_keys(rx.gaps)};
  return out;
}

std::optional<bool> StreamState::missing_seq_overdue(std::chrono::nanoseconds limit, Clock::time_point now) {
  auto state = receive_.lock();
  if (!state) return std::nullopt;
  for (const auto& [seq, marked] : (*state)->gaps) {
    if (now - marked > limit) return true;
  }
  return false;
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
  for (auto& [seq, marked] : rx.gaps) marked = now;
  return std::optional<protocol::Ack>(protocol::Ack{rx.next_expected - 1, collect_seq_keys(rx.gaps)});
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
    for (std::uint64_t seq : ack.missing) {
      if (seq > tx.acknowledged && tx.sent.count(seq)) {
        resend.push_back(seq);
      } else {
        VLOG_TRACE("vurek::client", "missing " + std::to_string(seq) + " not found in history");
      }
    }
  }
  return resend;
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
  std::vector<std::uint64_t> keys;
  for (auto it = sent.upper_bound((*state)->acknowledged); it != sent.end(); ++it) keys.push_back(it->first);
  return keys;
}

}  // namespace velmora::vurek
