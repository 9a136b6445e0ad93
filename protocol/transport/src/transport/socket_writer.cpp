// Client websocket frames and the sends that a caller makes without waiting.
#include "transport/socket_writer.hpp"

#include <openssl/rand.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>

#include "fatal/panic.hpp"

namespace velmora::vurek {
namespace {

/// Bumped in a child after fork: the parent's unused random bytes must not serve the child too.
std::atomic<unsigned> fork_generation{0};

/// A masking key nobody can foresee (a client's keys must be unpredictable). Drawn from a per-thread
/// store of random bytes, refilled from OpenSSL's generator a page at a time: one call per key costs
/// more than the rest of a small frame.
std::uint32_t random_mask_key() {
  struct Store {
    unsigned char bytes[4096];
    std::size_t used = sizeof bytes;
    unsigned generation = 0;
  };
  thread_local Store store;
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  const unsigned generation = fork_generation.load(std::memory_order_relaxed);
  if (store.used + 4 > sizeof store.bytes || store.generation != generation) {
    if (RAND_bytes(store.bytes, sizeof store.bytes) != 1)
      velmora::panic("unable to draw websocket masking keys");
    store.used = 0;
    store.generation = generation;
  }
  std::uint32_t key;
  std::memcpy(&key, store.bytes + store.used, 4);
  store.used += 4;
  return key;
}

/// Copies `n` bytes from `src` to `dst`, XORed with the repeated 4-byte `key` as if they began `offset`
/// bytes into a message, eight bytes at a time.
void copy_masked(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::uint32_t key,
                 std::size_t offset) {
  // The key's first byte in memory masks the message's first byte: start at byte `offset % 4` of it.
  const int turn = static_cast<int>(8 * (offset % 4));
  if constexpr (std::endian::native == std::endian::little)
    key = std::rotr(key, turn);
  else
    key = std::rotl(key, turn);
  const std::uint64_t wide = (static_cast<std::uint64_t>(key) << 32) | key;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, src + i, 8);
    word ^= wide;
    std::memcpy(dst + i, &word, 8);
  }
  std::uint8_t k[4];
  std::memcpy(k, &key, 4);
  for (; i < n; ++i) dst[i] = src[i] ^ k[i % 4];
}

/// Appends the head of a final binary client frame of `n` payload bytes masked with `key`.
void append_header(std::vector<std::uint8_t>& out, std::size_t n, std::uint32_t key) {
  std::uint8_t header[14];
  std::size_t h = 0;
  header[h++] = 0x82;  // final fragment, binary
  if (n < 126) {
    header[h++] = static_cast<std::uint8_t>(0x80 | n);
  } else if (n <= 0xFFFF) {
    header[h++] = 0x80 | 126;
    header[h++] = static_cast<std::uint8_t>(n >> 8);
    header[h++] = static_cast<std::uint8_t>(n);
  } else {
    header[h++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) header[h++] = static_cast<std::uint8_t>(n >> shift);
  }
  std::memcpy(header + h, &key, 4);
  h += 4;
  out.insert(out.end(), header, header + h);
}

/// Appends bytes `from` .. `from + n` of `frame` (its head, body and tail as one run), masked.
void append_masked(std::vector<std::uint8_t>& out, const Frame& frame, std::size_t from, std::size_t n,
                   std::uint32_t key) {
  std::size_t at = out.size();
  out.resize(at + n);
  std::size_t offset = 0;  // of the current part within the frame
  for (const auto* part : {&frame.head, &frame.body, &frame.tail}) {
    const std::size_t size = part->size();
    const std::size_t begin = std::max(from, offset), end = std::min(from + n, offset + size);
    if (begin < end) {
      copy_masked(out.data() + at, part->data() + (begin - offset), end - begin, key, begin);
      at += end - begin;
    }
    offset += size;
  }
}

}  // namespace

void append_client_frame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> payload) {
  const std::uint32_t key = random_mask_key();
  append_header(out, payload.size(), key);
  const std::size_t at = out.size();
  out.resize(at + payload.size());
  copy_masked(out.data() + at, payload.data(), payload.size(), key, 0);
}

void append_client_frame(std::vector<std::uint8_t>& out, const Frame& frame) {
  const std::uint32_t key = random_mask_key();
  append_header(out, frame.size(), key);
  append_masked(out, frame, 0, frame.size(), key);
}

void SocketWriter::queue(const std::shared_ptr<const Frame>& frame) {
  if (frame->size() <= kWriteBufferBytes) {
    append_client_frame(outgoing, *frame);
    return;
  }
  const std::uint32_t key = random_mask_key();
  append_header(outgoing, frame->size(), key);
  // What came before leaves first; what comes after goes behind the large message.
  ahead.push_back(Part{std::move(outgoing), std::nullopt});
  outgoing = {};
  ahead.push_back(Part{{}, LargeMessage{frame, key, 0}});
}

void SocketWriter::take_next(std::vector<std::uint8_t>& out) {
  out.clear();
  const bool inside_a_frame = !ahead.empty() && ahead.front().large && ahead.front().large->done > 0;
  if (!pong.empty() && !inside_a_frame) {
    out.assign(pong.begin(), pong.end());  // copied: each buffer keeps its capacity
    pong.clear();
    return;
  }
  if (ahead.empty()) {
    out.swap(outgoing);
    return;
  }
  Part& next = ahead.front();
  if (!next.large) {
    out.swap(next.bytes);
    ahead.pop_front();
    return;
  }
  LargeMessage& large = *next.large;
  const std::size_t n = std::min(kWriteBufferBytes, large.frame->size() - large.done);
  append_masked(out, *large.frame, large.done, n, large.key);
  large.done += n;
  if (large.done == large.frame->size()) ahead.pop_front();
}

namespace {

/// Writes what the socket takes of `bytes` now, and gives the count. A failing socket makes `fd` -1 (an
/// asynchronous write then reports the error).
std::size_t write_without_waiting(SocketWriter& writer, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(writer.fd, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // Full (EAGAIN), or failing: then no more of these writes; the asynchronous one reports the error.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) writer.fd = -1;
      break;
    }
  }
  return done;
}

}  // namespace

SendNow send_queued_without_waiting(SocketWriter& writer) {
  // The pieces pass through here one at a time: at most one piece's room stays with the thread.
  thread_local std::vector<std::uint8_t> piece;
  SendNow outcome = SendNow::sent;
  for (;;) {
    writer.take_next(piece);
    if (piece.empty()) break;
    const std::size_t done = write_without_waiting(writer, piece);
    if (done < piece.size()) {
      // The rest goes first when the socket takes more.
      writer.ahead.push_front(SocketWriter::Part{
          std::vector<std::uint8_t>(piece.begin() + static_cast<std::ptrdiff_t>(done), piece.end()),
          std::nullopt});
      outcome = writer.fd < 0 ? SendNow::failed : SendNow::partial;
      break;
    }
  }
  piece.clear();
  if (piece.capacity() > kWriteBufferBytes) piece.shrink_to_fit();
  return outcome;
}

}  // namespace velmora::vurek
