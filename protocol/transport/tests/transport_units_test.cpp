// Reliable delivery bookkeeping, transport error texts, connect-failure texts, the transport URI, the
// client frame bytes, the websocket frames the connection's writer puts out, and where the bytes handed
// to the websocket stand in the server's stream.
#include <gtest/gtest.h>

#include <numeric>

#include "protocol/frames.hpp"
#include "transport/config.hpp"
#include "transport/errors.hpp"
#include "transport/server_stream.hpp"
#include "transport/socket_writer.hpp"
#include "transport/stream_state.hpp"
#include "transport/wire.hpp"

namespace velmora::vurek {
namespace {

using namespace std::chrono_literals;
using protocol::Ack;

// A server Closed message with nothing but its number: the bookkeeping tests below track numbers
// only.
protocol::ServerMessage closed_message(std::uint64_t seq) {
  return protocol::ServerMessage{protocol::server_message::Closed{{seq, {}}}};
}

// The numbers of the released messages, in release order. std::get throws on any message that is
// not Closed, so this fits only tests that feed closed_message alone.
template <class Released>
std::vector<std::uint64_t> seqs(const Released& released) {
  std::vector<std::uint64_t> out;
  for (const auto& m : released) out.push_back(std::get<protocol::server_message::Closed>(m).value.seq);
  return out;
}

TEST(ReceiveSide, ReleasesInOrderAndAcknowledgesGaps) {
  StreamState state;
  auto t = Clock::now();
  struct Step {
    std::uint64_t seq;
    std::vector<std::uint64_t> released;
    std::optional<Ack> ack;
  };
  // After 1, 3 and 5, the missing list is 2, 3, 4: 3 is held, yet it is still named, up to the
  // number below 5. A second 3 changes nothing. 2 releases 2 and 3, and 4 releases 4 and 5, so
  // rx_contig jumps to 3 and then to 5.
  const Step steps[] = {
      {1, {1}, Ack{1, {}}},       {3, {}, Ack{1, {2}}},    {5, {}, Ack{1, {2, 3, 4}}},
      {3, {}, Ack{1, {2, 3, 4}}},  // a repeated 3 held back: dropped, still acknowledged
      {2, {2, 3}, Ack{3, {4}}},   {4, {4, 5}, Ack{5, {}}}, {1, {}, std::nullopt},  // released before: no ack
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.seq);
    auto accepted = state.accept_data_seq(s.seq, closed_message(s.seq), 8, t);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(seqs(accepted->released), s.released);
    EXPECT_EQ(accepted->ack, s.ack);
  }
}

TEST(ReceiveSide, AGapIsOverdueOnlyWhenItsLastMarkIsOlderThanTheLimit) {
  StreamState state;
  auto t = Clock::now();
  // 3 leaves 2 missing, marked at t. 5 marks 2 again at t + 100 s, and 3 and 4 with it.
  state.accept_data_seq(1, closed_message(1), 8, t);
  state.accept_data_seq(3, closed_message(3), 8, t);
  state.accept_data_seq(5, closed_message(5), 8, t + 100s);  // marks 2 again
  // With a limit of 120 s, a mark made at t + 100 s is 50 s old at t + 150 s. At t + 220 s + 1 ns
  // it is just over the limit.
  EXPECT_EQ(state.missing_seq_overdue(120s, t + 150s), std::optional<bool>(false));
  EXPECT_EQ(state.missing_seq_overdue(120s, t + 220s + 1ns), std::optional<bool>(true));
  // Asking again for what is missing renews the marks.
  auto ack = state.ack_for_open_gaps(t + 300s);
  ASSERT_TRUE(ack && *ack);
  EXPECT_EQ(**ack, (Ack{1, {2, 3, 4}}));
  EXPECT_EQ(state.missing_seq_overdue(120s, t + 400s), std::optional<bool>(false));
}

TEST(ReceiveSide, AGapNamesItsLowestNumbersAndEachKeepsTheMarkItWasLastGiven) {
  StreamState state;
  auto t = Clock::now();
  state.accept_data_seq(1, closed_message(1), 8, t);
  // Far ahead: the acknowledgement names the lowest numbers missing, and only so many of them.
  auto far = state.accept_data_seq(1 + 60000, closed_message(1 + 60000), 8, t);
  ASSERT_TRUE(far && far->ack);
  std::vector<std::uint64_t> lowest(ReceiveState::kAckMissing);
  std::iota(lowest.begin(), lowest.end(), 2);
  EXPECT_EQ(far->ack, (Ack{1, lowest}));
  // 10 at t + 100 s marks 2 to 9 anew; 11 onward keep the mark of t.
  auto near = state.accept_data_seq(10, closed_message(10), 8, t + 100s);
  ASSERT_TRUE(near && near->ack);
  EXPECT_EQ(near->ack, (Ack{1, lowest}));
  // At t + 120 s the marks of 11 onward, left at t, are exactly 120 s old, which is not yet
  // overdue; the limit is passed only when a mark is strictly older.
  EXPECT_EQ(state.missing_seq_overdue(120s, t + 120s), std::optional<bool>(false));
  EXPECT_EQ(state.missing_seq_overdue(120s, t + 120s + 1ns), std::optional<bool>(true));
  // 2 to 9 released: the next acknowledgement names the next lowest, from 11.
  for (std::uint64_t seq = 2; seq < 10; ++seq) state.accept_data_seq(seq, closed_message(seq), 8, t + 100s);
  // Once 2 to 9 are in, 11 completes the run from 1, so rx_contig becomes 11 and the list begins
  // at 12.
  auto released = state.accept_data_seq(11, closed_message(11), 8, t + 100s);
  ASSERT_TRUE(released && released->ack);
  std::iota(lowest.begin(), lowest.end(), 12);
  EXPECT_EQ(released->ack, (Ack{11, lowest}));
  EXPECT_EQ(state.missing_seq_overdue(120s, t + 120s + 1ns), std::optional<bool>(true));  // 12 onward: t
  // Asking again marks them all anew.
  auto asked = state.ack_for_open_gaps(t + 200s);
  ASSERT_TRUE(asked && *asked);
  EXPECT_EQ(**asked, (Ack{11, lowest}));
  // The marks renewed at t + 200 s are exactly 120 s old at t + 320 s, so nothing is overdue.
  EXPECT_EQ(state.missing_seq_overdue(120s, t + 320s), std::optional<bool>(false));
}

TEST(ReceiveSide, MessagesHeldAheadAreBoundedInBytesAndOneWithoutRoomIsAskedForAgain) {
  StreamState state;
  auto t = Clock::now();
  // Three thirds of kHeldBytes is the room for messages held ahead of a gap, so two thirds held
  // leave room for at most one more third.
  const std::size_t third = ReceiveState::kHeldBytes / 3;
  struct Step {
    std::uint64_t seq;
    std::size_t bytes;
    std::vector<std::uint64_t> released;
    std::optional<Ack> ack;
  };
  // 3 and 5 take two thirds. 6 wants two more, is dropped with no acknowledgement, and from then
  // on is counted as missing. 4 fits with 100 bytes. 2 is dropped for want of room. 1 needs no
  // room, since it is released at once. A third 2 then frees everything held, and 6 finds the room
  // empty. rx_contig stays 0 until 1 arrives.
  const Step steps[] = {
      {3, third, {}, Ack{0, {1, 2}}},
      {5, third, {}, Ack{0, {1, 2, 3, 4}}},
      {6, 2 * third, {}, std::nullopt},         // no room: not held, and missing from now on
      {4, 100, {}, Ack{0, {1, 2, 3, 4, 5, 6}}},  // room for a small one
      {2, 2 * third, {}, std::nullopt},         // no room again
      {1, third, {1}, Ack{1, {2, 3, 4, 5, 6}}},
      {2, third, {2, 3, 4, 5}, Ack{5, {6}}},    // asked for again, and then there is room
      {6, 2 * third, {6}, Ack{6, {}}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.seq);
    auto accepted = state.accept_data_seq(s.seq, closed_message(s.seq), s.bytes, t);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(seqs(accepted->released), s.released);
    EXPECT_EQ(accepted->ack, s.ack);
  }
  auto rx = state.receive().lock();
  ASSERT_TRUE(rx);
  // Each released message gives back its bytes, so once all are out the held count is back to
  // zero.
  EXPECT_EQ((*rx)->held_bytes, 0u);
}

TEST(SendSide, AcknowledgementsDropFramesAndNameWhatToSendAgain) {
  StreamState state;
  std::vector<FrameBytes> kept;
  for (std::uint64_t seq : {7, 11, 12}) {
    // Each kept frame carries its own number as its first head byte, so the frames handed back
    // below can be told apart.
    kept.push_back(std::make_shared<const Frame>(Frame{{static_cast<std::uint8_t>(seq)}, {}, {}}));
    state.store_sent_frame(seq, kept.back());
  }
  EXPECT_EQ(state.list_missing_seqs(), (std::vector<std::uint64_t>{7, 11, 12}));
  // rx_contig 10 covers 7, so 7 is dropped and its place in the missing list ignored; only 12 is
  // left to send again, and 11, above 10, stays kept.
  EXPECT_EQ(state.apply_ack(Ack{10, {7, 12}}), (std::vector<std::uint64_t>{12}));  // 7 went first
  EXPECT_EQ(state.list_missing_seqs(), (std::vector<std::uint64_t>{11, 12}));
  // Frames come back in the order asked, and numbers not kept (3, and 7 now gone) are skipped.
  auto bodies = state.bodies_for_missing({3, 7, 12, 11});
  ASSERT_TRUE(bodies);
  ASSERT_EQ(bodies->size(), 2u);
  EXPECT_EQ((*bodies)[0]->head.at(0), 12);
  EXPECT_EQ((*bodies)[1]->head.at(0), 11);
  bodies.reset();
  // The acknowledged frame goes with the next frame stored, on the storing thread.
  EXPECT_EQ(kept[0].use_count(), 2);
  state.store_sent_frame(13, std::make_shared<const Frame>());
  EXPECT_EQ(kept[0].use_count(), 1);
  EXPECT_EQ(kept[1].use_count(), 2);
  EXPECT_EQ(state.list_missing_seqs(), (std::vector<std::uint64_t>{11, 12, 13}));
  EXPECT_EQ(StreamState().list_missing_seqs(), std::vector<std::uint64_t>{});
}

TEST(SendSide, AKeptFrameWaitsToBeSentAgainOnceHoweverOftenItIsNamed) {
  StreamState state;
  for (std::uint64_t seq : {1, 2, 3}) state.store_sent_frame(seq, std::make_shared<const Frame>());
  // 20000 copies of 2 come down to one resend.
  EXPECT_EQ(state.apply_ack(Ack{0, std::vector<std::uint64_t>(20000, 2)}), std::vector<std::uint64_t>{2});
  // The answer follows the order in which numbers are first named, each at most once. 2 waits to
  // be written, so naming it again adds nothing.
  EXPECT_EQ(state.apply_ack(Ack{0, {3, 2, 3, 1}}), (std::vector<std::uint64_t>{3, 1}));  // 2 is not written yet
  // Once 2 and 3 are written they can be named again; 1 still waits, so the next acknowledgement
  // returns only 2 and 3.
  state.resend_written({2, 3});
  EXPECT_EQ(state.apply_ack(Ack{0, {1, 2, 3, 2}}), (std::vector<std::uint64_t>{2, 3}));
  // A new connection sends them all again, and they may be asked for again after that.
  EXPECT_EQ(state.list_missing_seqs(), (std::vector<std::uint64_t>{1, 2, 3}));
  // list_missing_seqs gives every kept frame, for a new connection to send again, and clears the
  // waits; so after rx_contig 1 drops frame 1, 2 and 3 can be returned again.
  EXPECT_EQ(state.apply_ack(Ack{1, {1, 2, 3}}), (std::vector<std::uint64_t>{2, 3}));
}

TEST(SendSide, ALargeFrameGoesWithItsAcknowledgement) {
  // A session that sends nothing after a large request must not keep it until it ends.
  StreamState state;
  // A 1 MiB body stored under both 4 and 6 checks that each number's reference is let go on its
  // own.
  auto large = std::make_shared<const Frame>(Frame{{}, std::vector<std::uint8_t>(1 << 20), {}});
  auto small = std::make_shared<const Frame>(Frame{{1}, {}, {}});
  state.store_sent_frame(4, large);
  state.store_sent_frame(5, small);
  state.store_sent_frame(6, large);
  // Acknowledging 5 drops 4 and 5, but 6 still holds the large frame, and the small one waits for
  // the next store.
  EXPECT_EQ(state.apply_ack(Ack{5, {}}), std::vector<std::uint64_t>{});
  EXPECT_EQ(large.use_count(), 2);  // 6 is not acknowledged yet
  EXPECT_EQ(small.use_count(), 2);  // a small one waits for the next frame stored
  EXPECT_EQ(state.list_missing_seqs(), std::vector<std::uint64_t>{6});
  // Acknowledging 6 lets the large frame go at once, with nothing stored after it.
  EXPECT_EQ(state.apply_ack(Ack{6, {}}), std::vector<std::uint64_t>{});
  EXPECT_EQ(large.use_count(), 1);
  EXPECT_EQ(state.list_missing_seqs(), std::vector<std::uint64_t>{});
  state.store_sent_frame(7, std::make_shared<const Frame>());
  EXPECT_EQ(small.use_count(), 1);
}

TEST(StreamState, APoisonedLockChangesNothingAndReportsIt) {
  StreamState state;
  // Both locks are poisoned, so every call below fails on its lock and changes nothing.
  state.receive().poison();
  state.send().poison();
  EXPECT_FALSE(state.accept_data_seq(1, closed_message(1), 8));
  EXPECT_FALSE(state.missing_seq_overdue(120s));
  EXPECT_FALSE(state.store_sent_frame(1, nullptr));
  EXPECT_FALSE(state.apply_ack(Ack{}));
  EXPECT_FALSE(state.list_missing_seqs());
  EXPECT_EQ(VurekError{VurekError::LockErrorCase{}}.display(), "Lock error: critical poison mutex error");
}

TEST(TransportErrors, DisplayAndStructuralTexts) {
  struct Row {
    VurekError error;
    const char* display;
    const char* debug;
  };
  // A ConnectionError shows its status with the reason phrase, or "<unknown status code>" for a
  // status such as 499. A UTF-8 failure with a known length says how many bytes were bad; one
  // without a length is called incomplete.
  const Row rows[] = {
      {{VurekError::CriticalDoubleRegistrationError{5}},
       "CriticalDoubleRegistrationError: id=5",
       "CriticalDoubleRegistrationError(5)"},
      {{VurekError::CriticalMissingResponseReceiver{9}},
       "CriticalMissingResponseReceiver: id=9",
       "CriticalMissingResponseReceiver(9)"},
      {{VurekError::ConnectionError{404}}, "ConnectionError: 404 Not Found", "ConnectionError(404)"},
      {{VurekError::ConnectionError{499}},
       "ConnectionError: 499 <unknown status code>",
       "ConnectionError(499)"},
      {{VurekError::WriterReceiverClosed{}}, "Writer receiver closed", "WriterReceiverClosed"},
      {{VurekError::HeartbeatLoss{}}, "lost the heartbeat from the server", "HeartbeatLoss"},
      {{VurekError::SerializationDeserializationError{
           CodecError{CodecError::Binary{codec::CompactError{codec::CompactErrorKind::UnexpectedEnd}}}}},
       "SerializationDeserializationError: BinaryCodecError: Hit the end of buffer, expected more data",
       "SerializationDeserializationError(BinaryCodecError(UnexpectedEnd))"},
      {{VurekError::SerializationDeserializationError{CodecError{CodecError::Utf8{{3, 2}}}}},
       "SerializationDeserializationError: BinaryCodecError: invalid utf-8 sequence of 2 bytes from index 3",
       "SerializationDeserializationError(Utf8Error(Utf8Error { valid_up_to: 3, error_len: Some(2) }))"},
      {{VurekError::SerializationDeserializationError{CodecError{CodecError::Utf8{{4, std::nullopt}}}}},
       "SerializationDeserializationError: BinaryCodecError: incomplete utf-8 byte sequence from index 4",
       "SerializationDeserializationError(Utf8Error(Utf8Error { valid_up_to: 4, error_len: None }))"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.error.display(), r.display);
    EXPECT_EQ(r.error.debug(), r.debug);
  }
  // No error at all reads as Ok(()).
  EXPECT_EQ(outcome_debug(std::nullopt), "Ok(())");
  EXPECT_EQ(outcome_debug(VurekError{VurekError::HeartbeatLoss{}}), "Err(HeartbeatLoss)");
}

// A websocket failure for an HTTP refusal during the handshake, with the status, the headers in
// order and the body if any.
VurekError refusal(std::uint16_t status, std::vector<std::pair<std::string, std::string>> headers,
                   std::optional<std::string> body) {
  return VurekError{VurekError::WebSocketError{WebSocketFailure{
      WebSocketFailure::Kind::Http, "", HttpRefusal{status, std::move(headers), std::move(body)}}}};
}

TEST(ConnectFailures, TextsAndWhichRefusalsEndTheSession) {
  struct Row {
    VurekError error;
    const char* text;
    bool client_error;
  };
  // In these rows a detail shows only when an x-error-message header (in any letter case) is not
  // empty, and then a body, when there is one, takes its place (404 shows "no such pool"; 401,
  // whose header is empty, shows nothing). A client error is any status from 400 to 499 here; 5xx,
  // 399 and an IO failure are not.
  const Row rows[] = {
      {refusal(403, {{"X-Error-Message", "invalid api key"}}, std::nullopt),
       "connection failed with HTTP 403 Forbidden: invalid api key", true},
      {refusal(404, {{"x-error-message", "caf\xc3\xa9"}}, "no such pool"),
       "connection failed with HTTP 404 Not Found: no such pool", true},
      {refusal(401, {{"x-error-message", ""}}, "denied"), "connection failed with HTTP 401 Unauthorized",
       true},
      {refusal(502, {}, ""), "connection failed with HTTP 502 Bad Gateway", false},
      {refusal(502, {}, "\xff\xfe"), "connection failed with HTTP 502 Bad Gateway", false},
      {refusal(499, {}, std::nullopt), "connection failed with HTTP 499 <unknown status code>", true},
      {refusal(400, {{"x-error-message", "a\tb"}}, std::nullopt),
       "connection failed with HTTP 400 Bad Request: a\tb", true},
      {refusal(500, {{"x-error-message", "a\nb"}}, "line1\nline2"),
       "connection failed with HTTP 500 Internal Server Error: line1\nline2", false},
      {refusal(399, {}, std::nullopt), "connection failed with HTTP 399 <unknown status code>", false},
      {VurekError{VurekError::WebSocketError{
           WebSocketFailure{WebSocketFailure::Kind::Io, "Connection refused", {}}}},
       "error while trying to connect: WebSocketError: IO error: Connection refused", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(describe_connect_failure(r.error), r.text);
    EXPECT_EQ(is_http_client_error(r.error), r.client_error);
  }
}

TEST(TransportUri, PartsAndParserErrors) {
  // The host keeps no brackets, the user goes into neither host nor path, and the fragment is
  // dropped from both the path and text().
  auto uri = parse_uri("wss://user@[::1]:9000/api/v1/recipe?a=1#frag");
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->scheme, "wss");
  EXPECT_EQ(uri->host, "::1");
  EXPECT_EQ(uri->port, std::optional<std::uint16_t>(9000));
  EXPECT_EQ(uri->path_and_query, "/api/v1/recipe?a=1");
  EXPECT_EQ(uri->text(), "wss://user@[::1]:9000/api/v1/recipe?a=1");
  struct Row {
    std::string text;
    const char* error;
  };
  // 70000 characters are over the length limit, and a 65-character scheme is over the scheme's own
  // limit.
  const Row rows[] = {
      {"", "empty string"},
      {"ws://h/a b", "invalid uri character"},
      {"1ws://h/", "invalid scheme"},
      {"ws://h:70000/", "invalid port"},
      {"ws:///x", "authority missing"},
      {std::string(70000, 'a'), "uri too long"},
      {std::string(65, 'w') + "://h/", "scheme too long"},
  };
  for (const Row& r : rows) {
    auto e = parse_uri(r.text);
    ASSERT_FALSE(e) << r.text.substr(0, 40);
    EXPECT_EQ(e.error().text(), r.error);
  }
}

TEST(TransportUri, ThePasswordIsNeverShown) {
  struct Row {
    const char* text;
    const char* shown;
  };
  // Only a password in the authority is masked: an '@' in the query is no user, "user:" with an
  // empty password shows as it is, and with "a:b%40c" everything after the first colon goes behind
  // ***.
  const Row rows[] = {
      {"ws://h:1/p?q=a:b@c", "ws://h:1/p?q=a:b@c"},
      {"ws://user@h/", "ws://user@h/"},
      {"ws://user:@h/", "ws://user:@h/"},
      {"ws://user:s3cret@h:1/p?password=x", "ws://user:***@h:1/p?password=x"},
      {"wss://:s3cret@[::1]:9000/", "wss://:***@[::1]:9000/"},
      {"ws://user:a:b%40c@h/", "ws://user:***@h/"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    auto uri = parse_uri(r.text);
    ASSERT_TRUE(uri);
    EXPECT_EQ(uri->display(), r.shown);
    EXPECT_EQ(uri->text(), r.text);  // what is sent keeps it
  }
}

TEST(HandshakeRequest, OffersOneSubprotocolAndKeepsHeadersInOrder) {
  VurekConfig config(*parse_uri("ws://h:1/"), WireFormat::CompactBinary);
  // A config built without headers gives a handshake with none of its own.
  EXPECT_TRUE(build_handshake_request(config).headers.empty());
  // A repeated name keeps both values, in the order pushed, and an empty token still gives "Bearer
  // ".
  config.push_handshake_header("x", "1").push_handshake_header("x", "2").add_bearer_authorization("");
  auto request = build_handshake_request(config);
  EXPECT_EQ(request.subprotocols, std::vector<std::string>{"application/postcard"});
  EXPECT_EQ(request.headers, (std::vector<std::pair<std::string, std::string>>{
                                 {"x", "1"}, {"x", "2"}, {"Authorization", "Bearer "}}));
  int released = 0;
  // The deleter counts when the int is freed: after counter.reset() the reconnect policy holds the
  // last reference, so replacing the policy with nullptr must free it once.
  auto counter = std::shared_ptr<int>(new int(0), [&](int* p) {
    ++released;
    delete p;
  });
  config.set_reconnect_policy(
      [counter](VurekConfig&) -> boost::system::result<void, std::string> { return {}; });
  counter.reset();
  config.set_reconnect_policy(nullptr);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(wire_content_type(WireFormat::Json), "application/json");
}

TEST(ClientFrameBytes, MatchTheFrameCodecInBothFormats) {
  protocol::Request request{protocol::request::GetLogs{protocol::GetLogsRequest{"m"}}};
  for (WireFormat format : {WireFormat::CompactBinary, WireFormat::Json}) {
    SCOPED_TRACE(static_cast<int>(format));
    // The expected bytes, written by the general frame codec; the frames built around the encoded
    // body must equal them byte for byte.
    auto reference = [&](const protocol::ClientFrame& frame) {
      std::vector<std::uint8_t> out;
      if (format == WireFormat::CompactBinary) {
        EXPECT_TRUE(protocol::write_frame_binary(frame, out));
      } else {
        std::string json;
        EXPECT_TRUE(protocol::write_frame_json(frame, json));
        out.assign(json.begin(), json.end());
      }
      return out;
    };
    using Data = protocol::ClientFrame::Data;
    auto body = encode_request_body(request, format);
    ASSERT_TRUE(body);
    // A small binary body takes the bytes before it in front of it; any other goes into the frame as it
    // is, between the bytes before and after it.
    auto joined = [](const Frame& frame) {
      std::vector<std::uint8_t> out = frame.head;
      out.insert(out.end(), frame.body.begin(), frame.body.end());
      out.insert(out.end(), frame.tail.begin(), frame.tail.end());
      return out;
    };
    // `*body` is an lvalue passed to a by-value parameter, so it is copied and stays whole for the
    // next encode below.
    const Frame request_frame = encode_request_frame(ClientKind::Request, 300, *body, format);
    if (format == WireFormat::Json) EXPECT_EQ(request_frame.body, body->bytes);
    EXPECT_EQ(joined(request_frame),
              reference(Data{protocol::ClientMessage{protocol::client_message::Request{{300, request}}}}));
    // UINT64_MAX takes ten varint bytes, which with the two leading bytes fills kCompactPrefixMax
    // (12).
    EXPECT_EQ(joined(encode_request_frame(ClientKind::StreamRequest, UINT64_MAX, *body, format)),
              reference(Data{
                  protocol::ClientMessage{protocol::client_message::StreamRequest{{UINT64_MAX, request}}}}));
    protocol::CSE job{protocol::cse::JobRequest{{8}}};
    EXPECT_EQ(encode_event_frame(1, job, format),
              reference(Data{protocol::ClientMessage{protocol::client_message::Event{{1, job}}}}));
    EXPECT_EQ(encode_closed_frame(300, format),
              reference(Data{protocol::ClientMessage{protocol::client_message::Closed{{300, {}}}}}));
    EXPECT_EQ(encode_ack_frame(Ack{7, {4, 6}}, format),
              reference(protocol::ClientFrame::AckCase{Ack{7, {4, 6}}}));
    // Bodies on both sides of the size up to which the prefix goes in front, and numbers of one to ten
    // bytes: the same bytes as the codec's; a large body keeps its buffer (no copy).
    for (std::size_t name_bytes : {4000u, 4100u, 100000u}) {
      protocol::Request big{protocol::request::GetLogs{protocol::GetLogsRequest{std::string(name_bytes, 'm')}}};
      for (std::uint64_t seq : {std::uint64_t{2}, std::uint64_t{300}, UINT64_MAX}) {
        auto encoded = encode_request_body(big, format);
        ASSERT_TRUE(encoded);
        const std::uint8_t* bytes = encoded->bytes.data();
        // The test repeats the 4096 threshold: a body above it goes into the frame in its own
        // buffer, which the data pointer then shows.
        const bool large = encoded->bytes.size() > 4096;
        const Frame frame = encode_request_frame(ClientKind::Request, seq, std::move(*encoded), format);
        if (large) EXPECT_EQ(frame.body.data(), bytes);
        EXPECT_EQ(joined(frame),
                  reference(Data{protocol::ClientMessage{protocol::client_message::Request{{seq, big}}}}));
      }
    }
  }
  // 300 is 0b1_0010_1100. Its low seven bits with the continuation bit make 0xAC, and 300 >> 7 is
  // 2, so the bytes are 00 (data), 03 (Closed), AC 02.
  EXPECT_EQ(encode_closed_frame(300, WireFormat::CompactBinary),
            (std::vector<std::uint8_t>{0x00, 0x03, 0xAC, 0x02}));
  // An empty acknowledgement is the kind 01, an rx_contig of 0 and a missing list of length 0.
  EXPECT_EQ(encode_ack_frame(Ack{}, WireFormat::CompactBinary),
            (std::vector<std::uint8_t>{0x01, 0x00, 0x00}));
}

/// Reads the client websocket frames of `wire` (each final, binary and masked) and gives their payloads
/// unmasked; a malformed frame fails the test.
/// The payloads of the masked client frames in `wire`; every frame is a final binary one unless `heads`
/// is given, which then receives each frame's first byte.
std::vector<std::vector<std::uint8_t>> read_client_frames(const std::vector<std::uint8_t>& wire,
                                                          std::vector<std::uint8_t>* heads = nullptr) {
  std::vector<std::vector<std::uint8_t>> payloads;
  std::size_t at = 0;
  while (at < wire.size()) {
    if (heads)
      heads->push_back(wire[at]);
    else
      EXPECT_EQ(wire[at], 0x82);
    // Every client frame has to be masked, so the mask bit in the length byte is checked.
    EXPECT_EQ(wire[at + 1] & 0x80, 0x80);  // masked
    std::uint64_t n = wire[at + 1] & 0x7F;
    at += 2;
    // Lengths 126 and 127 mark 2- and 8-byte big-endian lengths; the 7-bit value is then reset so
    // that only the extended bytes count.
    const int extra = n == 126 ? 2 : n == 127 ? 8 : 0;
    if (extra) n = 0;
    for (int i = 0; i < extra; ++i) n = n << 8 | wire[at++];
    // The 4-byte masking key comes after the length; each payload byte is unmasked by XOR with
    // key[i % 4].
    const std::uint8_t* key = &wire[at];
    at += 4;
    // Stops rather than read past the bytes written when a length claims more than is there.
    if (at + n > wire.size()) {
      ADD_FAILURE() << "frame runs past the bytes written";
      break;
    }
    std::vector<std::uint8_t> payload(n);
    for (std::size_t i = 0; i < n; ++i) payload[i] = wire[at + i] ^ key[i % 4];
    payloads.push_back(std::move(payload));
    at += n;
  }
  return payloads;
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  // i * 31 repeats every 256 bytes; the i >> 9 term shifts each 512-byte stretch, so a piece
  // placed at the wrong offset shows up as a mismatch.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + seed + (i >> 9));
  return out;
}

TEST(SocketWriter, FramesLeaveInOrderAndALargeOneInPiecesOfTheBufferSize) {
  // Head and tail of odd sizes move the body's bytes off the masking key's four-byte rhythm; the sizes
  // cover the three length forms.
  auto large = std::make_shared<const Frame>(
      Frame{pattern(5, 1), pattern(2 * kWriteBufferBytes + 1001, 2), pattern(3, 3)});
  auto small = std::make_shared<const Frame>(Frame{pattern(3, 4), pattern(200, 5), pattern(1, 6)});
  auto tiny = std::make_shared<const Frame>(Frame{pattern(9, 7), {}, {}});
  const auto ack = pattern(6, 8);
  SocketWriter writer;
  writer.queue(small);
  writer.queue(large);
  // The ack is written straight into `outgoing` as a whole masked binary frame, so the reader
  // finds it as its own frame between large and tiny.
  append_client_frame(writer.outgoing, ack);  // as the websocket's own writes join the queue
  writer.queue(tiny);
  std::vector<std::uint8_t> wire, piece;
  std::size_t pieces = 0;
  for (;;) {
    writer.take_next(piece);
    if (piece.empty()) break;
    // 14 is 2 head bytes, 8 extended-length bytes and a 4-byte key: the most that a frame head can
    // add to one buffer of payload.
    EXPECT_LE(piece.size(), kWriteBufferBytes + 14);
    wire.insert(wire.end(), piece.begin(), piece.end());
    ++pieces;
  }
  EXPECT_TRUE(writer.idle());
  EXPECT_EQ(pieces, 5u);  // what came before, three pieces of the large frame, what came after
  auto joined = [](const Frame& frame) {
    std::vector<std::uint8_t> out = frame.head;
    out.insert(out.end(), frame.body.begin(), frame.body.end());
    out.insert(out.end(), frame.tail.begin(), frame.tail.end());
    return out;
  };
  // Read back and unmasked, the frames come out in the order queued, each equal to head, body and
  // tail joined.
  EXPECT_EQ(read_client_frames(wire),
            (std::vector<std::vector<std::uint8_t>>{joined(*small), joined(*large), ack, joined(*tiny)}));
}

TEST(SocketWriter, OnlyTheLatestPongWaitsAndItGoesOutBetweenFrames) {
  auto pong = [](std::uint8_t seed) {
    // 0x8A is a final pong; 0x80 | 4 marks it masked with 4 payload bytes, and a zero key leaves
    // the payload as it is.
    std::vector<std::uint8_t> frame = {0x8A, 0x80 | 4, 0, 0, 0, 0};  // masked with a zero key
    auto payload = pattern(4, seed);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
  };
  auto small = std::make_shared<const Frame>(Frame{pattern(3, 4), pattern(200, 5), {}});
  auto large = std::make_shared<const Frame>(Frame{{}, pattern(2 * kWriteBufferBytes, 2), {}});
  auto tiny = std::make_shared<const Frame>(Frame{pattern(9, 7), {}, {}});
  SocketWriter writer;
  writer.queue(small);
  writer.queue(large);
  writer.queue(tiny);
  writer.pong = pong(1);
  std::vector<std::uint8_t> wire, piece;
  auto take = [&] {
    writer.take_next(piece);
    wire.insert(wire.end(), piece.begin(), piece.end());
    return !piece.empty();
  };
  // The waiting pong is taken ahead of the three frames queued before it was set.
  ASSERT_TRUE(take());  // the pong, ahead of everything queued
  ASSERT_TRUE(take());  // the small frame
  ASSERT_TRUE(take());  // the first piece of the large one
  writer.pong = pong(2);
  writer.pong = pong(3);  // a later ping's pong replaces the one still waiting
  // A pong still waiting keeps the writer from being idle.
  EXPECT_FALSE(writer.idle());
  while (take()) {
  }
  EXPECT_TRUE(writer.idle());
  std::vector<std::uint8_t> heads;
  auto payloads = read_client_frames(wire, &heads);
  // The second pong goes out only after the large frame is finished, before tiny, so the order of
  // heads is pong, small, large, pong, tiny.
  EXPECT_EQ(heads, (std::vector<std::uint8_t>{0x8A, 0x82, 0x82, 0x8A, 0x82}));
  ASSERT_EQ(payloads.size(), 5u);
  EXPECT_EQ(payloads[0], pattern(4, 1));
  EXPECT_EQ(payloads[2], large->body);  // not split by the pong
  // Only the last pong set, pattern(4, 3), goes out; pong(2) was replaced.
  EXPECT_EQ(payloads[3], pattern(4, 3));
}

TEST(ServerMessages, TextThatIsNoFrameIsRawAndBinaryFollowsTheFormat) {
  auto raw = read_text_message("hello");
  auto* data = std::get_if<protocol::ServerFrame::Data>(&raw);
  ASSERT_TRUE(data);
  EXPECT_EQ(std::get<protocol::server_message::Raw>(data->value).value, "hello");
  // A trailing newline after the JSON still parses as an acknowledgement, not as Raw.
  auto ack = read_text_message("{\"Ack\":{\"missing\":[],\"rx_contig\":2}}\n");
  EXPECT_TRUE(std::holds_alternative<protocol::ServerFrame::AckCase>(ack));

  // '{' is valid and 0xC3 opens a two-byte sequence that never ends, so the text is valid up to
  // index 1 and the failure is "incomplete".
  std::vector<std::uint8_t> bad_utf8{'{', 0xC3};
  auto e = read_binary_message(bad_utf8, WireFormat::Json);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "BinaryCodecError: incomplete utf-8 byte sequence from index 1");
  std::vector<std::uint8_t> kind2{0x02};
  // Of the server frame kinds shown, 0 is data and 1 an acknowledgement; a lone 02 has to fail
  // with a binary codec error.
  e = read_binary_message(kind2, WireFormat::CompactBinary);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display().rfind("BinaryCodecError: ", 0), 0u);
  // A data frame whose message stops after its second byte runs out of input.
  std::vector<std::uint8_t> cut{0x00, 0x00};
  e = read_binary_message(cut, WireFormat::CompactBinary);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "BinaryCodecError: Hit the end of buffer, expected more data");
}

/// A frame from the server: final or not, with `opcode`, `payload` bytes, masked or not.
std::vector<std::uint8_t> server_frame(std::uint8_t opcode, std::size_t payload, bool final = true,
                                       bool masked = false) {
  // The first byte carries the final bit (0x80) and the opcode; the length form is chosen as a
  // websocket sender would: 7 bits under 126, 16 bits up to 0xFFFF, 64 bits above.
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>((final ? 0x80 : 0) | opcode)};
  const std::uint8_t mask = masked ? 0x80 : 0;
  if (payload < 126) {
    out.push_back(static_cast<std::uint8_t>(mask | payload));
  } else if (payload <= 0xFFFF) {
    out.insert(out.end(), {static_cast<std::uint8_t>(mask | 126), static_cast<std::uint8_t>(payload >> 8),
                           static_cast<std::uint8_t>(payload)});
  } else {
    out.push_back(mask | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(payload >> shift));
  }
  // A masked frame carries the key 1, 2, 3, 4 after its length; the payload bytes are written as
  // pattern gives them.
  if (masked) out.insert(out.end(), {1, 2, 3, 4});
  // The payload is seeded with its own size, so frames of different sizes differ in content.
  auto body = pattern(payload, static_cast<std::uint8_t>(payload));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(ServerStream, FollowsTheAnswerThenFramesHandedOnInAnyPieces) {
  const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
  std::vector<std::uint8_t> stream(answer.begin(), answer.end());
  // Where the bytes handed on end, each frame's end tells whether a message is complete there.
  std::vector<std::pair<std::size_t, bool>> ends = {{stream.size(), true}};
  auto add = [&](std::vector<std::uint8_t> frame, bool message_ends) {
    stream.insert(stream.end(), frame.begin(), frame.end());
    ends.emplace_back(stream.size(), message_ends);
  };
  // These cover every length form, and a three-frame message with a ping between its pieces, which
  // must not end the message; after the close, the position is between messages again.
  add(server_frame(2, 0), true);
  add(server_frame(2, 125), true);
  add(server_frame(2, 126), true);
  add(server_frame(1, 70000), true);
  add(server_frame(2, 10, false), false);  // a message in three frames, a ping between them
  add(server_frame(9, 4), false);
  add(server_frame(0, 300, false), false);
  add(server_frame(0, 5), true);
  add(server_frame(8, 2), true);  // a close between messages
  // Piece sizes of 1, 3 and 7 split frame heads at every kind of boundary; 1000 and the whole
  // stream hand on several frames at once.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{1000}, stream.size()}) {
    StreamPosition position;
    std::size_t handed = 0, next_end = 0;
    while (handed < stream.size()) {
      std::span<const std::uint8_t> rest(stream.data() + handed, stream.size() - handed);
      std::size_t n = std::min(piece, rest.size());
      // As the websocket's reads are served: the answer only up to its end.
      if (position.in_answer()) n = std::min(n, position.answer_part(rest));
      // While the answer is still being read, a piece is cut at its end, so no piece crosses from
      // the answer into the frames.
      position.pass(rest.first(n));
      handed += n;
      while (next_end < ends.size() && ends[next_end].first < handed) ++next_end;
      // The position must report being between messages exactly when the bytes handed on end a
      // frame that completes a message; the end of the answer counts as one.
      const bool at_end = next_end < ends.size() && ends[next_end].first == handed;
      EXPECT_EQ(position.between_messages(), at_end && ends[next_end].second)
          << "pieces of " << piece << ", " << handed << " bytes handed";
      EXPECT_EQ(position.in_answer(), handed < answer.size()) << piece << " " << handed;
    }
  }
}

TEST(ServerStream, TheAnswerEndsAtItsBlankLineWhereverItsPiecesBreak) {
  // The stray "\r\r\n" inside a header must not end the answer; only "\r\n\r\n" does, wherever the
  // pieces break around it.
  const std::string text = "HTTP/1.1 101 OK\r\nA: \r\r\n\r\nframes";
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  const std::size_t end = text.find("\r\n\r\n") + 4;
  for (std::size_t split = 1; split < bytes.size(); ++split) {
    StreamPosition position;
    std::span<const std::uint8_t> all(bytes);
    std::size_t first = position.answer_part(all.first(split));
    // answer_part gives only the bytes up to the blank line's end, so a split past it is cut short
    // to `end`.
    EXPECT_EQ(first, std::min(split, end)) << split;
    position.pass(all.first(first));
    if (first < end) {
      EXPECT_EQ(position.answer_part(all.subspan(first)), end - first) << split;
      position.pass(all.subspan(first, end - first));
    }
    EXPECT_FALSE(position.in_answer()) << split;
    EXPECT_TRUE(position.between_messages()) << split;
    // Once the answer is over, none of the bytes after it belong to it.
    EXPECT_EQ(position.answer_part(all.subspan(end)), 0u) << split;
  }
}

TEST(ServerStream, FrameHeadsAndWhichFramesAreWholeBinaryMessages) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> frame;
    std::size_t head;
    std::uint64_t payload;
    bool plain_binary;
  };
  // Heads are 2 bytes, 4 with a 16-bit length, 10 with a 64-bit length, and 4 more with a key.
  // Only a final, unmasked binary frame is plain binary: text, a continuation, a ping, a non-final
  // frame and a masked frame are not.
  const Case cases[] = {
      {"short binary", server_frame(2, 5), 2, 5, true},
      {"binary of 126 bytes", server_frame(2, 126), 4, 126, true},
      {"binary of 65,536 bytes", server_frame(2, 65536), 10, 65536, true},
      {"text", server_frame(1, 5), 2, 5, false},
      {"not final", server_frame(2, 5, false), 2, 5, false},
      {"continuation", server_frame(0, 5), 2, 5, false},
      {"ping", server_frame(9, 5), 2, 5, false},
      {"masked", server_frame(2, 5, true, true), 6, 5, false},
  };
  for (const Case& c : cases) {
    auto head = frame_head(c.frame);
    ASSERT_TRUE(head) << c.what;
    EXPECT_EQ(head->head_size, c.head) << c.what;
    EXPECT_EQ(head->payload_size, c.payload) << c.what;
    EXPECT_EQ(head->plain_binary, c.plain_binary) << c.what;
    // Until its head is all there, a frame has none.
    for (std::size_t n = 0; n < c.head; ++n)
      EXPECT_FALSE(frame_head(std::span<const std::uint8_t>(c.frame).first(n))) << c.what << " " << n;
  }
  auto reserved = server_frame(2, 5);
  // 0x40 is the first reserved bit, which also keeps a frame from being plain binary.
  reserved[0] |= 0x40;  // a reserved bit (no extension was agreed)
  EXPECT_FALSE(frame_head(reserved)->plain_binary);
}

}  // namespace
}  // namespace velmora::vurek
