// Sessions against the fake worker: connect and protocol check, requests and typed replies, reliable
// delivery across lost connections, heartbeats, refusals and the graceful close.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "http_testing/test_support.hpp"
#include "session_testing/session_support.hpp"
#include "transport/protocol_hash.hpp"

namespace velmora::protocol::testing {
namespace {

using namespace std::chrono_literals;

std::string header(const codec::JsonValue& handshake, std::string_view name) {
  for (const auto& h : *at(handshake, "headers").as_array())
    if (as_text(at(h, 0)) == name) return as_text(at(h, 1));
  return "<absent>";
}

TEST(Session, ConnectSendsTheEndpointHeadersAndJobRequestAndGetsTheSessionId) {
  FakeWorker worker(R"({"session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})");
  auto rt = start_runtime();
  ConnectParams params = fast_params(worker, 4);
  params.project = "my project/x";
  params.api_key = "key";
  params.default_headers = {{"User-Agent", "custom"}};
  auto client = open(*rt, params);
  EXPECT_EQ(codec::uuid_text(client.session_id), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(client.transport.uri.text(), worker.address() +
                                             "/api/v1/recipe?project=my+project%2Fx&compute_pool=default&"
                                             "ttl_after_disconnect_s=30&num_gpus=4");
  auto state = worker.wait(R"({"data":1})");
  const auto& hs = at(at(state, "handshakes"), 0);
  EXPECT_EQ(
      as_text(at(hs, "path")),
      "/api/v1/recipe?project=my+project%2Fx&compute_pool=default&ttl_after_disconnect_s=30&num_gpus=4");
  EXPECT_EQ(header(hs, "User-Agent"), "custom");
  EXPECT_EQ(header(hs, "user-agent"), "velmora-client/0.1.0");  // a capitalised key does not count
  EXPECT_EQ(header(hs, "Authorization"), "Bearer key");
  EXPECT_EQ(header(hs, "Sec-WebSocket-Protocol"), "application/postcard");
  const auto& first = at(at(state, "received"), 0);
  EXPECT_EQ(as_text(at(first, "kind")), "Event");
  EXPECT_EQ(as_u64(at(first, "seq")), 1u);
  EXPECT_EQ(as_u64(at(first, "num_gpus")), 4u);
  block_on_client_close(*rt, client);
}

TEST(Session, FailedOpeningsGiveTheirErrors) {
  struct Row {
    const char* what;
    const char* config;
    std::string expected;
  };
  std::string client = vurek::compute_protocol_hash();
  std::string foreign = vurek::protocol_hash_of("{}");
  const Row rows[] = {
      {"foreign protocol", R"({"protocol_text":"{}"})",
       "Cannot establish connection: mismatch between the velmora client protocol (hash=" + client +
           ") and the velora server (hash=" + foreign +
           "). The user might want to update its velmora client. "},
      {"event before the protocol text", R"({"first_message":{"Log":"hello"}})", kProtocolOrderError},
      {"server error while waiting for the id",
       R"({"send_session_id":false,"events_before_session_id":[{"Log":"warming"},{"Error":"no GPUs left"}]})",
       "no GPUs left"},
      {"refused upgrade", R"({"refuse":{"status":403,"headers":[["x-error-message","invalid api key"]]}})",
       "Connection closed while waiting for resources"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    LogCapture::instance().clear();
    FakeWorker worker(row.config);
    auto rt = start_runtime();
    auto result = connect(*rt, fast_params(worker));
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().display(), row.expected);
  }
  // The refusal was logged once and not retried.
  EXPECT_EQ(
      LogCapture::instance().matching("connection failed with HTTP 403 Forbidden: invalid api key").size(),
      1u);
}

TEST(Session, LogEventsBeforeTheSessionIdAreLoggedInOrder) {
  LogCapture::instance().clear();
  FakeWorker worker(R"({"events_before_session_id":[{"Log":"first"},{"Log":"second"}]})");
  auto rt = start_runtime();
  auto client = open(*rt, fast_params(worker));
  auto lines = LogCapture::instance().matching("kestrion_shared::client");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[0].find("first"), std::string::npos);
  EXPECT_NE(lines[1].find("second"), std::string::npos);
  EXPECT_NE(lines[2].find("Resource acquired: session id = " + codec::uuid_text(client.session_id)),
            std::string::npos);
  block_on_client_close(*rt, client);
}

TEST(Session, TypedRepliesAndRequestErrors) {
  FakeWorker worker(R"({"replies":{
      "Tokenize":[{"IntArray":[1,2,3]},{"Err":"model m is gone"},{"StringResponse":"surprise"}],
      "TrainRequest":[{"Result":{"Error":{"msg":["a","b"],"status":[1],"rank":[0]}}}]}})");
  auto rt = start_runtime();
  auto client = open(*rt, fast_params(worker));
  EXPECT_EQ(tokens(client, "hello"), (std::vector<std::uint32_t>{1, 2, 3}));

  TypedReply<reply::IntArray> failed(client, tokenize("x"));
  auto r = await_typed(failed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "KestrionError: model m is gone");

  TypedReply<reply::IntArray> odd(client, tokenize("y"));
  r = await_typed(odd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "did not receive the expected response type TokenizeRequest { model_tag: \"m\", data: y } "
            "Ok(StringResponse(\"surprise\"))");

  auto train = worker_request_train(client, TrainRequest{});
  auto unit = block_on_reply(train, std::chrono::seconds(10));
  ASSERT_TRUE(unit && *unit);
  auto error = worker_result_to_request_result(**unit);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->display(), "WorkerError: [\n    \"a\",\n    \"b\",\n]");
  // The session survives the protocol fault.
  worker.command(R"({"cmd":"configure","config":{"replies":{"Tokenize":[{"IntArray":[7]}]}}})");
  EXPECT_EQ(tokens(client, "again"), (std::vector<std::uint32_t>{7}));

  block_on_client_close(*rt, client);
}

TEST(Session, StreamedItemsEndWithTheStream) {
  FakeWorker worker(
      R"({"replies":{"Load":[{"stream":[{"Progress":[1,2]},{"Progress":[2,2]},{"Err":"late"}]}]}})");
  auto rt = start_runtime();
  auto client = open(*rt, fast_params(worker));
  auto items = submit_stream_request(client, Request{request::Load{protocol::Load{"path", "m"}}});
  ASSERT_TRUE(items);
  std::vector<std::string> seen;
  for (;;) {
    auto next = poll_until([&](const runtime::Waker& w) -> std::optional<std::optional<vurek::WorkerResult>> {
      std::optional<vurek::WorkerResult> item;
      auto state = items->poll_recv(w, item);
      if (state == runtime::PollState::pending) return std::nullopt;
      return std::optional<std::optional<vurek::WorkerResult>>(std::move(item));
    });
    ASSERT_TRUE(next);
    if (!*next) break;
    seen.push_back(response_result_debug_text(**next));
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                "Ok(Progress(ProgressResponse { current: 1, total: 2, unit: Elements }))",
                "Ok(Progress(ProgressResponse { current: 2, total: 2, unit: Elements }))", "Err(\"late\")"}));
  block_on_client_close(*rt, client);
}

TEST(Session, RequestsSurviveLostConnectionsAndEachNumberIsAppliedOnce) {
  // The worker drops the connection after the 3rd and the 6th data message it receives.
  FakeWorker worker(R"({"drop_after":[3,6],"replies":{"Tokenize":[{"EchoId":true}]}})");
  auto rt = start_runtime();
  auto params = fast_params(worker);
  auto client = open(*rt, params);
  std::vector<std::unique_ptr<TypedReply<reply::IntArray>>> replies;
  for (int i = 0; i < 8; ++i)
    replies.push_back(std::make_unique<TypedReply<reply::IntArray>>(client, tokenize("t")));
  std::vector<std::uint32_t> ids;
  for (auto& reply : replies) {
    auto r = await_typed(*reply);
    ASSERT_TRUE(r) << r.error().display();
    ids.push_back(r->at(0));
  }
  // Request ids are the sequence numbers after the job request: 2..9, each answered once, in order.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{2, 3, 4, 5, 6, 7, 8, 9}));
  auto state = worker.state();
  EXPECT_GE(as_u64(at(state, "connections")), 3u);
  std::vector<std::uint64_t> applied;
  for (const auto& seq : *at(at(state, "applied"), 0).as_array()) applied.push_back(as_u64(seq));
  EXPECT_EQ(applied, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Reconnections name the session, and the session id stands in for the absent job id.
  std::string id = codec::uuid_text(client.session_id);
  const auto& second = at(at(state, "handshakes"), 1);
  EXPECT_EQ(
      as_text(at(second, "path")),
      "/api/v1/recipe?project=default&compute_pool=default&ttl_after_disconnect_s=30&num_gpus=2&session_id=" +
          id + "&job_id=" + id);
  EXPECT_EQ(client.transport.uri.text().find("session_id"),
            std::string::npos);  // the handle keeps the first URI
  block_on_client_close(*rt, client);
}

TEST(Session, ALongRequestAmongShortOnesKeepsItsPlaceAndItsBytesAlsoWhenSentAgain) {
  // Longer than the websocket's write buffer: written on its own, between the short ones of its batch.
  std::vector<std::uint32_t> prompt(300000);
  for (std::size_t i = 0; i < prompt.size(); ++i) prompt[i] = static_cast<std::uint32_t>(i * 2654435761u);
  const Request long_request{request::TrainTangents{{"m", prompt, std::nullopt, {}, {0.5f}, {7}}}};
  auto body = vurek::encode_request_body(long_request, vurek::WireFormat::CompactBinary);
  ASSERT_TRUE(body);
  std::string body_hex;
  for (std::uint8_t b : body->bytes) {
    body_hex += "0123456789abcdef"[b >> 4];
    body_hex += "0123456789abcdef"[b & 15];
  }

  FakeWorker worker(R"({"withhold_acks":true,"replies":{"Tokenize":[{"EchoId":true}],
                        "TrainTangents":[{"Result":"Ok"}]}})");
  auto rt = start_runtime();
  auto client = open(*rt, fast_params(worker));
  TypedReply<reply::IntArray> first(client, tokenize("a"));
  TypedReply<reply::Result> long_one(client, long_request);
  TypedReply<reply::IntArray> last(client, tokenize("b"));
  EXPECT_EQ(*await_typed(first), (std::vector<std::uint32_t>{2}));
  EXPECT_TRUE(await_typed(long_one));
  EXPECT_EQ(*await_typed(last), (std::vector<std::uint32_t>{4}));
  // Nothing was acknowledged: the next connection carries all of it again, the long one whole.
  worker.command(R"({"cmd":"drop"})");
  auto state = worker.wait(R"({"connections":2,"data":8})");
  EXPECT_EQ(data_kinds(state), (std::vector<std::string>{"Event:1", "Request:2", "Request:3", "Request:4",
                                                         "Event:1", "Request:2", "Request:3", "Request:4"}));
  int long_ones = 0;
  for (const auto& m : *at(state, "received").as_array()) {
    if (as_text(at(m, "frame")) != "Data" || as_u64(at(m, "seq")) != 3) continue;
    EXPECT_EQ(as_text(at(m, "body_hex")), body_hex);
    ++long_ones;
  }
  EXPECT_EQ(long_ones, 2);
  block_on_client_close(*rt, client);
}

TEST(Session, UnacknowledgedMessagesAreSentAgainOnTheNextConnection) {
  FakeWorker worker(R"({"withhold_acks":true,"replies":{"Tokenize":[{"EchoId":true}]}})");
  auto rt = start_runtime();
  auto client = open(*rt, fast_params(worker));
  EXPECT_EQ(tokens(client, "a"), (std::vector<std::uint32_t>{2}));
  worker.command(R"({"cmd":"drop"})");
  auto state = worker.wait(R"({"connections":2,"data":4})");
  // On the new connection the client sends 1 and 2 again; the worker applied each once.
  auto kinds = data_kinds(state);
  EXPECT_EQ(kinds, (std::vector<std::string>{"Event:1", "Request:2", "Event:1", "Request:2"}));
  EXPECT_EQ(at(at(state, "applied"), 0).as_array()->size(), 2u);
  EXPECT_EQ(tokens(client, "b"), (std::vector<std::uint32_t>{3}));
  block_on_client_close(*rt, client);
}

TEST(Session, ASilentServerLosesTheHeartbeatAndTheSessionReconnects) {
  LogCapture::instance().clear();
  // The worker stops reading and writing after the job request: no reply, no pong.
  FakeWorker worker(R"({"silent_after":1,"replies":{"Tokenize":[{"EchoId":true}]}})");
  auto rt = start_runtime();
  auto client = open(*rt, fast_params(worker));
  worker.wait(R"({"data":1})");
  worker.command(R"({"cmd":"configure","config":{"silent_after":null}})");
  TypedReply<reply::IntArray> pending(client, tokenize("x"));
  auto r = await_typed(pending);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (std::vector<std::uint32_t>{2}));
  EXPECT_FALSE(
      LogCapture::instance().matching("client error: HeartbeatLoss. will attempt reconnection").empty());
  EXPECT_FALSE(LogCapture::instance().matching("Ok(Err(HeartbeatLoss))").empty());
  block_on_client_close(*rt, client);
}

TEST(Session, ABodyThatCannotBeEncodedFailsAloneAndUsesNoNumber) {
  FakeWorker worker(R"({"replies":{"Tokenize":[{"EchoId":true}]}})");
  auto rt = start_runtime();
  auto client = open(*rt, fast_params(worker));
  auto refused = submit_request(client, Request{request::EmbedImageRequest{EmbedImageRequest{}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "SerializationDeserializationError: BinaryCodecError: Serialization error");
  EXPECT_EQ(tokens(client, "next"), (std::vector<std::uint32_t>{2}));
  block_on_client_close(*rt, client);
}

TEST(Session, CloseIsGracefulBoundedAndFinal) {
  LogCapture::instance().clear();
  FakeWorker worker(R"({"replies":{"Tokenize":[{"EchoId":true}]}})");
  auto rt = start_runtime();
  auto client = open(*rt, fast_params(worker));
  auto t0 = std::chrono::steady_clock::now();
  block_on_client_close(*rt, client);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  auto state = worker.wait(R"({"data":2})");
  EXPECT_EQ(data_kinds(state).back(), "Closed:2");
  EXPECT_EQ(LogCapture::instance().matching("did not receive graceful close message").size(), 0u);
  // Closed already: the second close returns at once, and requests fail without being sent.
  t0 = std::chrono::steady_clock::now();
  block_on_client_close(*rt, client);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  TypedReply<reply::IntArray> late(client, tokenize("late"));
  auto r = await_typed(late);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "WebSocketDisconnectionError: channel closed");
}

TEST(Session, CloseWithoutAServerConfirmationWaitsTheCloseTimeout) {
  LogCapture::instance().clear();
  FakeWorker worker(R"({"no_close_reply":true})");
  auto rt = start_runtime();
  auto params = fast_params(worker);
  params.timings.server_close_timeout = 1500ms;
  auto client = open(*rt, params);
  client.close_timeout = 1s;
  auto t0 = std::chrono::steady_clock::now();
  block_on_client_close(*rt, client);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(LogCapture::instance()
                .matching("unable to gracefully close the client (the server did not reply)")
                .size(),
            1u);
}

TEST(Session, ClosingWhileTheWorkerIsUnreachableEndsAtOnce) {
  auto rt = start_runtime();
  ConnectParams params;
  params.addr = "ws://127.0.0.1:1";  // nothing listens there
  params.num_gpus = 1;
  auto slot = start_connect(*rt, params);
  std::this_thread::sleep_for(300ms);
  auto t0 = std::chrono::steady_clock::now();
  rt.reset();  // dropping everything while attempts are retried
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  std::optional<ConnectResult> out;
  EXPECT_EQ(slot.poll(std::make_shared<TestWaker>(), out), runtime::PollState::closed);
}

TEST(Session, AGapLeftTooLongEndsTheConnectionAndTheNextOneAsksForTheMissingMessages) {
  LogCapture::instance().clear();
  FakeWorker worker;
  auto rt = start_runtime();
  auto params = fast_params(worker);
  params.timings.missing_seq_limit = 300ms;
  auto client = open(*rt, params);
  // A server message numbered 50 while 2 is the next expected: 2..49 are missing.
  worker.command(R"({"cmd":"send","bytes_hex":"000432"})");
  auto state = worker.wait(R"({"connections":2})");
  ASSERT_EQ(as_u64(at(state, "connections")), 2u);
  EXPECT_FALSE(
      LogCapture::instance()
          .matching(
              "ERROR vurek::client: Something is going really wrong, unable to retrieve some mising msg")
          .empty());
  EXPECT_FALSE(LogCapture::instance()
                   .matching("client error: MissingMessagesOverdue. will attempt reconnection")
                   .empty());
  // Right after reconnecting, the client acknowledges again with the gap listed.
  std::this_thread::sleep_for(200ms);
  state = worker.state();
  bool asked = false;
  for (const auto& ack : *at(state, "acks").as_array())
    asked |= as_u64(at(ack, 0)) == 1 && at(ack, 1).as_array()->size() == 48;
  EXPECT_TRUE(asked);
  block_on_client_close(*rt, client);
}

TEST(Session, AGapStillOpenAfterItWasAskedForAgainEndsTheSessionAndFailsItsCallers) {
  LogCapture::instance().clear();
  // The worker never answers the request, and has none of the messages the client will find missing.
  FakeWorker worker(R"({"unanswered":["Tokenize"]})");
  auto rt = start_runtime();
  auto params = fast_params(worker);
  params.timings.missing_seq_limit = 300ms;
  auto client = open(*rt, params);
  TypedReply<reply::IntArray> waiting(client, tokenize("x"));
  worker.wait(R"({"data":2})");
  worker.command(R"({"cmd":"send","bytes_hex":"000432"})");  // numbered 50 while 2 is expected
  const std::string overdue = "Something is going really wrong, unable to retrieve some mising msg";
  auto r = await_typed(waiting, 20s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), overdue);
  EXPECT_EQ(r.error().debug(), "TransportEnded(MissingMessagesOverdue)");
  // Asked again on the second connection, still missing there: no third one.
  EXPECT_EQ(as_u64(at(worker.state(), "connections")), 2u);
  EXPECT_EQ(LogCapture::instance()
                .matching("exiting client with reason `Err(MissingMessagesOverdue)`: the same again after a "
                          "reconnection, with nothing received in between")
                .size(),
            1u);
  // Later requests fail the same way, and the close finds the session ended.
  TypedReply<reply::IntArray> later(client, tokenize("y"));
  r = await_typed(later, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), overdue);
  auto t0 = std::chrono::steady_clock::now();
  block_on_client_close(*rt, client);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
}

TEST(Session, TlsTrustsTheRootsOfSslCertFileAndMatchesTheServerName) {
  const auto& pki = http_client::testing::test_pki();
  ::setenv("SSL_CERT_FILE", pki.ca_cert.c_str(), 1);
  {
    FakeWorker worker(R"({"replies":{"Tokenize":[{"IntArray":[5]}]},"tls":{"cert":")" + pki.server_cert +
                      R"(","key":")" + pki.server_key + R"("}})");
    auto rt = start_runtime();
    auto params = fast_params(worker);
    params.addr = "wss://localhost:" + std::to_string(worker.port());
    auto client = open(*rt, params);
    EXPECT_EQ(tokens(client, "x"), std::vector<std::uint32_t>{5});
    block_on_client_close(*rt, client);
  }
  {
    LogCapture::instance().clear();
    FakeWorker worker(R"({"tls":{"cert":")" + pki.other_name_cert + R"(","key":")" + pki.other_name_key +
                      R"("}})");
    auto rt = start_runtime();
    auto params = fast_params(worker);
    params.addr = "wss://localhost:" + std::to_string(worker.port());
    auto slot = start_connect(*rt, params);
    for (int i = 0; i < 100 && LogCapture::instance().matching("hostname mismatch").empty(); ++i)
      std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(LogCapture::instance()
                     .matching("error while trying to connect: WebSocketError: TLS error: hostname mismatch")
                     .empty());
  }
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace velmora::protocol::testing

#include "session_testing/soak.hpp"

namespace velmora::protocol::testing {
namespace {

TEST(SessionSoak, EveryRequestGetsItsOwnReplyOnceAcrossRandomCuts) {
  // Many waiters keep replies outstanding (the write task sends, or the waiters' thread writes the
  // requests of a pass together); one waiter finds the session quiet each time (the caller sends straight
  // from its thread), woken by the read task or reading the socket itself.
  struct Case {
    std::size_t requests, concurrency, cuts;
    std::uint64_t seed;
    SoakWait wait;
  };
  for (const Case& c : {Case{400, 100, 4, 7, SoakWait::woken}, Case{400, 100, 4, 13, SoakWait::held},
                        Case{200, 1, 3, 5, SoakWait::woken}, Case{400, 1, 6, 11, SoakWait::here}}) {
    SCOPED_TRACE(std::to_string(c.concurrency) + (c.wait == SoakWait::here   ? " reading here"
                                                  : c.wait == SoakWait::held ? " writing each pass's requests together"
                                                                             : ""));
    auto result = run_soak(c.requests, c.concurrency, c.cuts, c.seed, c.wait);
    if (c.wait == SoakWait::here) EXPECT_GT(result.read_here, c.requests / 2);
    EXPECT_EQ(result.problem, "");
    EXPECT_EQ(result.replies, c.requests);
    EXPECT_EQ(result.failures, 0u);
    EXPECT_EQ(result.duplicate_ids, 0u);
    EXPECT_TRUE(result.applied_once);
    EXPECT_EQ(result.transport_faults, 0u);
    EXPECT_GE(result.cuts, 1u);
    EXPECT_EQ(result.connections, result.cuts + 1);
  }
}

}  // namespace
}  // namespace velmora::protocol::testing

namespace velmora::protocol::testing {
namespace {

TEST(ConnectUrl, NormalisedEndpointAndQueryOrOpeningError) {
  struct Row {
    std::string addr;
    std::optional<std::uint64_t> ttl;
    std::string expected;  // the URL, or the connect's error text
  };
  const Row rows[] = {
      {"ws://host:9000", std::nullopt, "ws://host:9000/api/v1/recipe?project=P&compute_pool=C&num_gpus=4"},
      {"ws://host:9000", 30,
       "ws://host:9000/api/v1/recipe?project=P&compute_pool=C&ttl_after_disconnect_s=30&num_gpus=4"},
      {"WSS://Host.Example:443", std::nullopt,
       "wss://host.example/api/v1/recipe?project=P&compute_pool=C&num_gpus=4"},
      {"ws://host/", std::nullopt, "ws://host//api/v1/recipe?project=P&compute_pool=C&num_gpus=4"},
      {"ws://:9000", std::nullopt, "InvalidUri: empty host"},
      {"ws://host:99999", std::nullopt, "InvalidUri: invalid port number"},
      {"host:9000", std::nullopt, "<no URL error>"},
      {"", std::nullopt, "InvalidUri: relative URL without a base"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.addr);
    ConnectParams params;
    params.addr = row.addr;
    params.project = "P";
    params.compute_pool = "C";
    params.num_gpus = 4;
    params.ttl_after_disconnect_s = row.ttl;
    auto url = connect_url(params);
    std::string got = url ? std::string(url->href())
                          : KestrionClientError{KestrionClientError::InvalidUrl{url.error()}}.display();
    if (row.expected == "<no URL error>") {
      EXPECT_TRUE(url);  // a custom scheme parses; the attempts then refuse it
    } else {
      EXPECT_EQ(got, row.expected);
    }
  }
}

}  // namespace
}  // namespace velmora::protocol::testing

namespace velmora::protocol::testing {
namespace {

TEST(Session, AServerCloseOrAReplyWithoutAWaiterEndsTheConnectionAndTheSessionReconnects) {
  LogCapture::instance().clear();
  FakeWorker worker(R"({"replies":{"Tokenize":[{"IntArray":[4]}]}})");
  auto rt = start_runtime();
  auto client = open(*rt, fast_params(worker));
  worker.command(R"({"cmd":"send","close_frame":[1000,"bye"]})");
  // The client answers the close before it drops the connection.
  auto closing = worker.wait(R"({"connections":2})");
  EXPECT_EQ(as_u64(at(at(closing, "close_replies"), 0)), 1000u);
  // A reply (numbered 2) for request 99, which nobody sent.
  worker.command(R"({"cmd":"send","response":{"req_id":99,"reply":{"IntArray":[]}}})");
  auto state = worker.wait(R"({"connections":3})");
  EXPECT_EQ(as_u64(at(state, "connections")), 3u);
  EXPECT_EQ(LogCapture::instance()
                .matching("close received with code 1000 and reason `bye`. Dropping connection")
                .size(),
            1u);
  EXPECT_EQ(LogCapture::instance()
                .matching("read task returned with value: Ok(Err(CriticalMissingResponseReceiver(2))). "
                          "canceling write task")
                .size(),
            1u);
  EXPECT_EQ(tokens(client, "still"), std::vector<std::uint32_t>{4});
  block_on_client_close(*rt, client);
}

}  // namespace
}  // namespace velmora::protocol::testing

namespace velmora::protocol::testing {
namespace {

/// Runs `commands` on the worker from another thread, `after` from now, while this thread waits; a command
/// the worker could not carry out fails the test once that thread is done.
class SendLater {
 public:
  SendLater(FakeWorker& worker, std::vector<std::string> commands, std::chrono::milliseconds after = 100ms)
      : thread_([this, &worker, commands = std::move(commands), after] {
          std::this_thread::sleep_for(after);
          for (const auto& command : commands) {
            try {
              auto answer = worker.command(command);
              if (!at(answer, "error").is_null()) failures_.push_back(command + ": " + as_text(at(answer, "error")));
            } catch (const std::exception& e) {
              failures_.push_back(command + ": " + e.what());
            }
          }
        }) {}
  ~SendLater() {
    thread_.join();
    for (const auto& failure : failures_) ADD_FAILURE() << failure;
  }

 private:
  std::vector<std::string> failures_;
  std::thread thread_;
};

/// Waits (at most 5 s) until the worker's state satisfies `done`.
template <class Done>
bool await_state(FakeWorker& worker, Done done) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    if (done(worker.state())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

std::string response_command(std::uint64_t req_id, const std::string& reply) {
  return R"({"cmd":"send","response":{"req_id":)" + std::to_string(req_id) + R"(,"reply":)" + reply + "}}";
}

/// The position of the first frame in the worker's record for which `match` holds, or the record's size.
template <class Match>
std::size_t first_received(const codec::JsonValue& state, Match match) {
  const auto& received = *at(state, "received").as_array();
  for (std::size_t i = 0; i < received.size(); ++i)
    if (match(received[i])) return i;
  return received.size();
}

/// Longer than an acknowledgement waits for a frame to go out with: the write task writes it meanwhile.
constexpr auto kAckDelayAndMore = vurek::kAckDelay + 1ms;

TEST(SessionReadHere, ACallerReadingTheSocketItselfGetsItsReplyAndItsAcknowledgementGoesOutAfterIt) {
  FakeWorker worker(R"({"replies":{"Tokenize":[{"IntArray":[5]}]}})");
  auto rt = start_runtime();
  auto client = open(*rt, fast_params(worker));
  // Server messages: the session id is 1, the replies 2 to 21. Client messages: the job request is 1, the
  // requests 2 to 21. A caller may read the socket only while the read task waits between two messages:
  // most of the time, not always (it may be taking the worker's acknowledgement).
  std::vector<std::uint64_t> read_here;  // the replies the caller read itself
  for (std::uint64_t seq = 2; seq <= 21; ++seq) {
    TypedReply<reply::IntArray> reply(client, tokenize("x"));
    ASSERT_TRUE(reply.can_wait_here(client));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    bool got = false;
    while (!got && std::chrono::steady_clock::now() < deadline) {
      got = reply.wait_here(client, deadline, -1);
      if (!got) std::this_thread::sleep_for(1ms);
    }
    if (got) read_here.push_back(seq);
    auto r = await_typed(reply, 1s);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::vector<std::uint32_t>{5});
    // However long the caller takes before its next request, and whether the write task or that request
    // writes the acknowledgement, it goes out first.
    if (seq % 4 == 0) std::this_thread::sleep_for(kAckDelayAndMore);
  }
  EXPECT_GE(read_here.size(), 10u);
  auto is_ack_of = [](std::uint64_t seq) {
    return [seq](const codec::JsonValue& m) {
      return as_text(at(m, "frame")) == "Ack" && as_u64(at(m, "rx_contig")) >= seq;
    };
  };
  auto is_request = [](std::uint64_t seq) {
    return [seq](const codec::JsonValue& m) {
      return as_text(at(m, "frame")) == "Data" && as_u64(at(m, "seq")) == seq;
    };
  };
  // A reply the caller read itself was acknowledged before the caller went on (a reply the read task
  // delivers may wake its caller before the acknowledgement is offered: no order is kept then). Its
  // acknowledgement goes out before the next request; the last one's on its own, shortly.
  auto state = worker.state();
  for (std::uint64_t seq : read_here)
    if (seq < 21)
      EXPECT_LT(first_received(state, is_ack_of(seq)), first_received(state, is_request(seq + 1))) << seq;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (first_received(state, is_ack_of(21)) == at(state, "received").as_array()->size() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    state = worker.state();
  }
  EXPECT_LT(first_received(state, is_ack_of(21)), at(state, "received").as_array()->size());
  block_on_client_close(*rt, client);
}

TEST(SessionReadHere, WhatACallerCannotTakeFromTheSocketGoesToTheReadTaskInOrder) {
  FakeWorker worker(R"({"unanswered":["Tokenize"]})");
  auto rt = start_runtime();
  // No heartbeat meanwhile: its pongs would bring the read task to the socket whatever the caller left.
  auto client = open(*rt, without_heartbeat(worker));
  struct Case {
    const char* what;
    std::vector<std::string> before;  // what the worker sends before the reply
    std::string reply;
    std::string expected;  // the reply as the caller gets it
  };
  const Case cases[] = {
      {"pings", {R"({"cmd":"send","pings":2,"ping_size":4})", R"({"cmd":"send","resume_reading":true})"},
       R"({"IntArray":[1]})", "[1]"},
      {"a text", {R"({"cmd":"send","raw":"hello"})"}, R"({"IntArray":[2]})", "[2]"},
      {"an event", {R"({"cmd":"send","event":{"Log":"note"}})"}, R"({"IntArray":[3]})", "[3]"},
      {"nothing, but a reply larger than one read", {}, R"({"ErrOfSize":100000})",
       "KestrionError: " + std::string(100000, 'e')},
  };
  std::uint64_t seq = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TypedReply<reply::IntArray> reply(client, tokenize("x"));
    std::vector<std::string> commands = c.before;
    commands.push_back(response_command(seq++, c.reply));
    {
      SendLater send(worker, commands);
      ASSERT_TRUE(reply.can_wait_here(client));
      (void)reply.wait_here(client, std::chrono::steady_clock::now() + 5s, -1);
      auto r = await_typed(reply, 10s);
      std::string got = r ? "[" + std::to_string(r->empty() ? 0 : (*r)[0]) + "]" : r.error().display();
      EXPECT_EQ(got, c.expected);
    }
  }
  // A text and an event right behind a reply, read together with it: the caller takes its reply and
  // leaves the rest, which the read task handles at once (the event is acknowledged), though nothing more
  // comes from the socket.
  TypedReply<reply::IntArray> reply(client, tokenize("x"));
  {
    SendLater send(worker, {R"({"cmd":"send","response":{"req_id":)" + std::to_string(seq) +
                            R"(,"reply":{"IntArray":[4]}},"then":[{"text":"hello"},{"event":{"Log":"note"}}]})"});
    (void)reply.wait_here(client, std::chrono::steady_clock::now() + 5s, -1);
    auto r = await_typed(reply, 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::vector<std::uint32_t>{4});
  }
  auto deadline = std::chrono::steady_clock::now() + 3s;
  auto state = worker.state();
  while (!at(at(state, "unacked"), 0).as_array()->empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    state = worker.state();
  }
  EXPECT_TRUE(at(at(state, "unacked"), 0).as_array()->empty());
  // One connection throughout.
  EXPECT_EQ(as_u64(at(state, "connections")), 1u);
  block_on_client_close(*rt, client);
}

TEST(SessionHeldWrites, RequestsSentWhileRepliesAreOutstandingLeaveInOrderWhenTheHeldSignalsAreRaised) {
  FakeWorker worker(R"({"unanswered":["Tokenize"]})");
  auto rt = start_runtime();
  // No heartbeat meanwhile: a ping would write whatever waits in the writer; nor does the write task
  // write what its sender holds for a while.
  ConnectParams params = without_heartbeat(worker);
  params.timings.held_write_limit = 60s;
  auto client = open(*rt, params);
  auto is_request = [](std::uint64_t seq) {
    return [seq](const codec::JsonValue& m) {
      return as_text(at(m, "frame")) == "Data" && as_u64(at(m, "seq")) == seq;
    };
  };
  auto received_within = [&](std::uint64_t seq, std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      auto state = worker.state();
      if (first_received(state, is_request(seq)) < at(state, "received").as_array()->size()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  };
  // Request 2 finds the session quiet: it goes at once, held or not.
  runtime::HeldSignals held;
  std::optional<TypedReply<reply::IntArray>> first, second, third;
  {
    runtime::HoldSignals hold(held);
    first.emplace(client, tokenize("a"));
  }
  ASSERT_TRUE(received_within(2, 5s));
  held.raise_all();
  // With its reply outstanding, requests 3 and 4 wait in the writer until the signals are raised.
  {
    runtime::HoldSignals hold(held);
    second.emplace(client, tokenize("b"));
    third.emplace(client, tokenize("c"));
  }
  EXPECT_FALSE(received_within(3, 100ms));
  held.raise_all();
  ASSERT_TRUE(received_within(4, 5s));
  auto state = worker.state();
  EXPECT_LT(first_received(state, is_request(3)), first_received(state, is_request(4)));
  {
    SendLater send(worker, {response_command(3, R"({"IntArray":[3]})"), response_command(2, R"({"IntArray":[2]})"),
                            response_command(4, R"({"IntArray":[4]})")});
    auto r = await_typed(*third, 10s);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, std::vector<std::uint32_t>{4});
    r = await_typed(*first, 10s);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, std::vector<std::uint32_t>{2});
  }
  // Without a hold, a request sent while replies are outstanding is the write task's, and goes at once.
  TypedReply<reply::IntArray> fourth(client, tokenize("d"));
  EXPECT_TRUE(received_within(5, 5s));
  block_on_client_close(*rt, client);
}

TEST(SessionHeldWrites, RequestsWhoseSenderNeverRaisesItsSignalsLeaveAllTheSame) {
  FakeWorker worker(R"({"unanswered":["Tokenize"]})");
  auto rt = start_runtime();
  auto client = open(*rt, without_heartbeat(worker));
  TypedReply<reply::IntArray> first(client, tokenize("a"));
  ASSERT_TRUE(await_state(worker, [](const codec::JsonValue& s) { return data_kinds(s).size() == 2; }));
  // With a reply outstanding, requests 3 and 4 wait in the writer for signals that are never raised (the
  // holder goes without raising them): the write task writes them shortly.
  runtime::HeldSignals held;
  std::optional<TypedReply<reply::IntArray>> second, third;
  {
    runtime::HoldSignals hold(held);
    second.emplace(client, tokenize("b"));
    third.emplace(client, tokenize("c"));
  }
  (void)held.take();
  ASSERT_TRUE(await_state(worker, [](const codec::JsonValue& s) { return data_kinds(s).size() == 4; }));
  EXPECT_EQ(data_kinds(worker.state()),
            (std::vector<std::string>{"Event:1", "Request:2", "Request:3", "Request:4"}));
  block_on_client_close(*rt, client);
}

TEST(SessionReadHere, TheServersCloseReleasedByAReplyTheCallerTakesEndsTheConnection) {
  FakeWorker worker(R"({"unanswered":["Tokenize"]})");
  auto rt = start_runtime();
  auto client = open(*rt, without_heartbeat(worker));
  TypedReply<reply::IntArray> reply(client, tokenize("x"));
  // The worker's close numbered 3 comes first: the read task holds it back, and asks for 2.
  worker.command(R"({"cmd":"send","bytes_hex":"000403"})");
  ASSERT_TRUE(await_state(worker, [](const codec::JsonValue& s) {
    for (const auto& ack : *at(s, "acks").as_array())
      if (at(ack, 1).as_array()->size() == 1 && as_u64(at(at(ack, 1), 0)) == 2) return true;
    return false;
  }));
  {
    // The reply numbered 2, read by the caller itself, releases the close behind it.
    SendLater send(worker, {response_command(2, R"({"IntArray":[6]})")});
    (void)reply.wait_here(client, std::chrono::steady_clock::now() + 5s, -1);
    auto r = await_typed(reply, 10s);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, std::vector<std::uint32_t>{6});
  }
  // The connection ends as after any close of the server's, and the session goes on with a new one.
  auto state = worker.wait(R"({"connections":2})");
  EXPECT_EQ(as_u64(at(state, "connections")), 2u);
  block_on_client_close(*rt, client);
}

TEST(SessionReadHere, AMessageWithoutAWaiterEndsTheConnectionAsWhenTheReadTaskTakesIt) {
  LogCapture::instance().clear();
  FakeWorker worker(R"({"unanswered":["Tokenize"]})");
  auto rt = start_runtime();
  auto client = open(*rt, fast_params(worker));
  TypedReply<reply::IntArray> reply(client, tokenize("x"));
  {
    // A reply (numbered 2) for request 99, which nobody sent, then the reply to request 2 (numbered 3),
    // which goes with the connection and comes again on the next one. Both in one command: the first ends
    // the connection, and the second must be numbered right behind it whenever that happens.
    SendLater send(worker, {R"({"cmd":"send","responses":[{"req_id":99,"reply":{"IntArray":[]}},)"
                            R"({"req_id":2,"reply":{"IntArray":[8]}}]})"});
    (void)reply.wait_here(client, std::chrono::steady_clock::now() + 5s, -1);
    auto r = await_typed(reply, 10s);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, std::vector<std::uint32_t>{8});
  }
  EXPECT_EQ(LogCapture::instance()
                .matching("read task returned with value: Ok(Err(CriticalMissingResponseReceiver(2))). "
                          "canceling write task")
                .size(),
            1u);
  EXPECT_EQ(as_u64(at(worker.state(), "connections")), 2u);
  block_on_client_close(*rt, client);
}

}  // namespace
}  // namespace velmora::protocol::testing
