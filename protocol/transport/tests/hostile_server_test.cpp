// What a server cannot send honestly, as the transport's pieces take it: numbers beyond the receive window,
// acknowledgements of messages never sent, frame lengths that would wrap; and a reply released behind the
// server's close.
#include <gtest/gtest.h>

#include <limits>

#include "protocol/frames.hpp"
#include "protocol/responses.hpp"
#include "transport/delivery.hpp"
#include "transport/errors.hpp"
#include "transport/server_stream.hpp"
#include "transport/stream_state.hpp"
#include "transport/transport.hpp"

namespace velmora::vurek {
namespace {

using protocol::Ack;
using protocol::ServerFrame;
using protocol::ServerMessage;
// The largest 64-bit value: it serves as a message number far past any window, as an
// acknowledgement far past anything sent, and as the extended length 2^64-1.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A server Closed message that carries nothing but its number, so each receive-window case depends
// on the number alone.
ServerMessage closed_message(std::uint64_t seq) {
  return ServerMessage{protocol::server_message::Closed{{seq, {}}}};
}

// A successful reply with one IntArray value, numbered `seq` on the server's stream and answering
// request `req_id`; the two are apart so a test can number the reply out of order while it still
// answers request 2.
ServerMessage reply_message(std::uint64_t seq, std::uint64_t req_id, std::uint32_t value) {
  return ServerMessage{protocol::server_message::Response{
      {seq, protocol::ResponseWithId{protocol::ResponseResult{protocol::Case<"Ok", protocol::Response>{
                                         protocol::reply::IntArray{{value}}}},
                                     req_id}}}};
}

ServerFrame data(ServerMessage message) { return ServerFrame{ServerFrame::Data{std::move(message)}}; }

std::string violation(const std::optional<VurekError>& error) {
  if (!error) return "<none>";
  const auto* v = std::get_if<VurekError::ProtocolViolation>(&error->kind);
  return v ? v->description : "<" + error->debug() + ">";
}

TEST(ReceiveWindow, ANumberBeyondTheWindowIsRefusedAndNothingIsHeldOrMarkedForIt) {
  StreamState state;
  auto t = Clock::now();
  // With 1 accepted, 2 is next and the window runs from 2 to 2 + kWindow - 1. With the window of
  // 65536 named in the texts, 65538 is the first number refused.
  ASSERT_TRUE(state.accept_data_seq(1, closed_message(1), 8, t));  // 2 is next
  struct Case {
    std::uint64_t seq;
    const char* refused;  // nullptr: held
  };
  // Three numbers are refused: one just past the edge, one far past it, and the top of the 64-bit
  // range. The held case comes last, so every refused case meets a receive state that still holds
  // only message 1.
  const Case cases[] = {
      {2 + ReceiveState::kWindow,
       "message 65538 is beyond the receive window (next expected 2, window 65536)"},
      {2 + 10'000'000, "message 10000002 is beyond the receive window (next expected 2, window 65536)"},
      {kMax, "message 18446744073709551615 is beyond the receive window (next expected 2, window 65536)"},
      {2 + ReceiveState::kWindow - 1, nullptr},  // the furthest a message may come
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seq);
    auto accepted = state.accept_data_seq(c.seq, closed_message(c.seq), 8, t);
    ASSERT_TRUE(accepted);
    if (!c.refused) {
      EXPECT_FALSE(accepted->refused);
      ASSERT_TRUE(accepted->ack);
      // The held number sits kWindow - 1 ahead, with 65534 numbers missing between it and 2, but
      // the acknowledgement names only kAckMissing of them.
      EXPECT_EQ(accepted->ack->missing.size(), ReceiveState::kAckMissing);
      continue;
    }
    EXPECT_EQ(violation(accepted->refused), c.refused);
    EXPECT_TRUE(accepted->released.empty());
    EXPECT_FALSE(accepted->ack);
    // The receive side sits behind a lock whose lock() can fail (see the poisoned-lock test), so
    // the result is checked before it is read.
    auto rx = state.receive().lock();
    ASSERT_TRUE(rx);
    EXPECT_EQ((*rx)->next_expected, 2u);
    EXPECT_TRUE((*rx)->received.empty());
    EXPECT_TRUE((*rx)->gaps.empty());
  }
  // Refused numbers left no trace: the one held is the only one, and 2 still releases it only with the rest.
  auto accepted = state.accept_data_seq(2, closed_message(2), 8, t);
  ASSERT_TRUE(accepted);
  // Only 2 comes out: the message held at the window's edge still waits behind the gap from 3 on.
  EXPECT_EQ(accepted->released.size(), 1u);
}

/// A session state whose client has sent its messages 1 and 2, both kept, with a caller waiting for the
/// reply to 2.
struct Session {
  // `state` is a reference into `made`, so it has to be declared after it: members are built in
  // the order they are declared.
  NewSessionState made = new_session_state();
  TransportState& state = *made.state;
  ReplyReceiver reply;

  Session() {
    // The sending half waits in `pending` under request id 2; the receiving half stays here, so a
    // test can see whether a reply reached the caller.
    auto [tx, rx] = runtime::oneshot<WorkerResult>();
    reply = std::move(rx);
    (*state.pending.lock())->emplace(2, std::move(tx));
    // The count and the next number agree with the one pending request and the two messages stored
    // below, so 2 is the last message sent and any acknowledgement above it is dishonest.
    state.pending_count = 1;
    state.next_seq = 3;
    for (std::uint64_t seq : {1, 2})
      state.stream.store_sent_frame(seq, std::make_shared<const Frame>(Frame{{std::uint8_t(seq)}, {}, {}}));
  }
  // `done` is set once a server close has ended the connection, as the close test shows.
  std::optional<VurekError> take(ServerFrame frame, bool& done) { return handle_frame(state, frame, 16, done); }
};

TEST(HostileServer, AnAcknowledgementBeyondTheLastMessageSentEndsTheConnectionAndFreesNothing) {
  Session s;
  bool done = false;
  // 3 is the first number past the last message sent, and kMax is the furthest. Each is refused,
  // and frames 1 and 2 stay kept for sending again.
  for (std::uint64_t rx_contig : {kMax, std::uint64_t{3}}) {
    SCOPED_TRACE(rx_contig);
    EXPECT_EQ(violation(s.take(ServerFrame{ServerFrame::AckCase{Ack{rx_contig, {}}}}, done)),
              "acknowledgement of " + std::to_string(rx_contig) + " beyond the last message sent (2)");
    EXPECT_EQ(s.state.stream.list_missing_seqs(), (std::vector<std::uint64_t>{1, 2}));
  }
  // Up to the last one sent is honest.
  EXPECT_FALSE(s.take(ServerFrame{ServerFrame::AckCase{Ack{2, {}}}}, done));
  // An honest acknowledgement of 2 frees both kept frames at once.
  EXPECT_EQ(s.state.stream.list_missing_seqs(), std::vector<std::uint64_t>{});
  EXPECT_FALSE(done);
}

TEST(HostileServer, ANumberBeyondTheWindowEndsTheConnectionWithoutAnAcknowledgement) {
  Session s;
  bool done = false;
  // 1u << 20 is 1048576. Nothing has been received yet, so 1 is next and the number is far past
  // the 65536-wide window.
  EXPECT_EQ(violation(s.take(data(reply_message(1u << 20, 2, 5)), done)),
            "message 1048576 is beyond the receive window (next expected 1, window 65536)");
  // A refused message queues no acknowledgement, and the caller waiting for request 2 gets
  // nothing.
  EXPECT_FALSE(take_ack(s.state));
  EXPECT_FALSE(s.reply.settled());
}

TEST(HostileServer, AReplyReleasedBehindTheServersCloseIsDeliveredAndTheCloseEndsTheConnectionAfterIt) {
  Session s;
  bool done = false;
  // The reply, numbered 2, comes first and is held back; the close, numbered 1, releases both.
  EXPECT_FALSE(s.take(data(reply_message(2, 2, 7)), done));
  EXPECT_FALSE(done);
  // Close 1 fills the gap: 1 and the held reply 2 are released together, and `done` turns true
  // only after both have been handled.
  EXPECT_FALSE(s.take(data(closed_message(1)), done));
  EXPECT_TRUE(done);
  std::optional<WorkerResult> got;
  // The reply is already there, so a poll with an empty waker finds it ready at once.
  ASSERT_EQ(s.reply.poll(runtime::Waker(), got), runtime::PollState::ready);
  EXPECT_EQ(protocol::response_result_debug_text(*got), "Ok(IntArray([7]))");
  auto ack = take_ack(s.state);
  ASSERT_TRUE(ack);
  // The acknowledgement counts both released messages as received in order, up to 2.
  EXPECT_EQ(*ack, (Ack{2, {}}));
}

TEST(HostileServer, FrameLengthsNear2To64NeverFitAndLongerFormsThanNeededAreNotPlainMessages) {
  /// A binary frame head from the server with `len` in the 7-bit field and `extended` after it.
  auto head = [](std::uint8_t len, std::uint64_t extended) {
    std::vector<std::uint8_t> out = {0x82, len};
    // A 7-bit length of 126 is followed by 2 extended-length bytes, and 127 by 8; the loop writes
    // them most significant first.
    const int bytes = len == 126 ? 2 : len == 127 ? 8 : 0;
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(extended >> (8 * i)));
    return out;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::uint64_t payload;
    bool plain_binary;
    bool fits;  // in 65,536 bytes
  };
  // A head of 10 bytes plus a payload of kMax - 8 is 2^64 + 1, which wraps to 1; kMax - 9 wraps to
  // 0. In the 64-bit form, 65526 + 10 fills 65536 exactly; in the 16-bit form, 65532 + 4 does, and
  // 65535 + 4 is 3 over. A length given in a longer form than it needs (125 in 16 bits, 65526 or 0
  // in 64 bits) is not a plain binary message.
  const Case cases[] = {
      {"2^64-1", head(127, kMax), kMax, true, false},
      {"2^64-9 (head and payload wrap to 1)", head(127, kMax - 8), kMax - 8, true, false},
      {"2^64-10 (wrap to 0)", head(127, kMax - 9), kMax - 9, true, false},
      {"2^63 (the top bit)", head(127, std::uint64_t{1} << 63), std::uint64_t{1} << 63, true, false},
      {"65,526: head and payload fill the room", head(127, 65526), 65526, false, true},
      {"65,536", head(127, 65536), 65536, true, false},
      {"65,535 in the 16-bit form", head(126, 65535), 65535, true, false},
      {"65,532 in the 16-bit form fits", head(126, 65532), 65532, true, true},
      {"125 in the 16-bit form", head(126, 125), 125, false, true},
      {"126 in the 16-bit form", head(126, 126), 126, true, true},
      {"0 in the 64-bit form", head(127, 0), 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = frame_head(c.bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->head_size, c.bytes.size());
    EXPECT_EQ(parsed->payload_size, c.payload);
    EXPECT_EQ(parsed->plain_binary, c.plain_binary);
    // fits_in weighs the head and the payload together against the room, and the wrapping rows
    // must not fit.
    EXPECT_EQ(parsed->fits_in(65536), c.fits);
  }
  EXPECT_FALSE((FrameHead{10, 0}.fits_in(9)));  // a head alone larger than the room
}

TEST(HostileServer, TheProtocolViolationTexts) {
  const VurekError error{VurekError::ProtocolViolation{"acknowledgement of \"7\""}};
  // display() shows the description as it is; debug() quotes it and escapes its inner quotes, and
  // outcome_debug wraps that in Err(...).
  EXPECT_EQ(error.display(), "ProtocolViolation: acknowledgement of \"7\"");
  EXPECT_EQ(error.debug(), "ProtocolViolation(\"acknowledgement of \\\"7\\\"\")");
  EXPECT_EQ(outcome_debug(error), "Err(ProtocolViolation(\"acknowledgement of \\\"7\\\"\"))");
}

}  // namespace
}  // namespace velmora::vurek
