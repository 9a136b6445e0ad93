// Sessions across reconnections against the fake worker: the session a reconnection names, when the
// next attempt follows a lost connection, attempts the worker never answers (and a close during one), and
// what a new connection sends first.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "session_testing/session_support.hpp"

namespace velmora::protocol::testing {
namespace {

using namespace std::chrono_literals;

/// The sockets this process has open.
std::size_t open_sockets() {
  std::size_t n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(fd.path(), ec);
    n += !ec && target.string().starts_with("socket:");
  }
  return n;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(SessionReconnect, ACutRightAfterTheSessionIdReconnectsIntoTheSameSession) {
  // The first connection ends right behind the session id: its read task may end before the connect has
  // read the id. The reconnection must name the session all the same, or the worker opens a second one.
  // A long log line read just before the id keeps the connect busy with it while the connection ends, and
  // the runtime wakes a thread for whatever is queued: the connect and the read task run side by side.
  for (int trial = 0; trial < 4; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    LogCapture::instance().clear();
    FakeWorker worker(R"({"cut_connections":["session_id"],"events_before_session_id":[{"LogOfSize":4000000}],
                          "replies":{"Tokenize":[{"EchoId":true}]}})");
    auto rt = runtime::Runtime::start({.thread_name = "velmora-client", .handlers_may_block = true});
    auto client = open(*rt, fast_params(worker));
    EXPECT_EQ(tokens(client, "a"), std::vector<std::uint32_t>{2});
    auto state = worker.state();
    ASSERT_EQ(as_u64(at(state, "connections")), 2u);
    const std::string id = codec::uuid_text(client.session_id);
    const std::string path = as_text(at(at(at(state, "handshakes"), 1), "path"));
    EXPECT_NE(path.find("&session_id=" + id + "&job_id=" + id), std::string::npos) << path;
    EXPECT_EQ(at(state, "session_ids").as_array()->size(), 1u);
    block_on_client_close(*rt, client);
  }
}

TEST(SessionReconnect, ALostConnectionThatBroughtMessagesIsReplacedAtOnce) {
  FakeWorker worker(R"({"replies":{"Tokenize":[{"EchoId":true}]}})");
  auto rt = start_runtime();
  auto params = fast_params(worker);
  params.timings.reconnect_delay = 60s;  // a pause would outlast the test
  auto client = open(*rt, params);
  EXPECT_EQ(tokens(client, "a"), std::vector<std::uint32_t>{2});
  worker.command(R"({"cmd":"drop"})");
  auto state = worker.wait(R"({"connections":2,"timeout":20})");
  ASSERT_EQ(as_u64(at(state, "connections")), 2u);
  EXPECT_EQ(tokens(client, "b"), std::vector<std::uint32_t>{3});
  block_on_client_close(*rt, client);
}

TEST(SessionReconnect, AConnectionThatEndsBeforeAnythingCameOnItWaitsThePause) {
  // The second and third connections are cut before the worker sends anything on them, or right after
  // the greeting that every connection brings.
  FakeWorker worker(
      R"({"cut_connections":[null,"open","greeted"],"replies":{"Tokenize":[{"EchoId":true}]}})");
  auto rt = start_runtime();
  auto params = fast_params(worker);
  params.timings.reconnect_delay = 700ms;
  auto client = open(*rt, params);
  EXPECT_EQ(tokens(client, "a"), std::vector<std::uint32_t>{2});
  auto t0 = std::chrono::steady_clock::now();
  worker.command(R"({"cmd":"drop"})");
  auto state = worker.wait(R"({"connections":4,"timeout":20})");
  ASSERT_EQ(as_u64(at(state, "connections")), 4u);
  // A pause after each of the two empty connections; none after the first, which had brought messages.
  EXPECT_GE(seconds_since(t0), 1.4);
  EXPECT_EQ(tokens(client, "b"), std::vector<std::uint32_t>{3});
  block_on_client_close(*rt, client);
}

TEST(SessionReconnect, ConnectionsThatDeliverNothingToACallerAreFollowedByGrowingPausesWhateverTheyBrought) {
  // After a working connection, every connection brings the greeting and then the pong of the client's own
  // ping (which any websocket server sends by itself), or a log line, and ends; a caller waits throughout.
  for (const char* point : {"ponged", "logged"}) {
    SCOPED_TRACE(point);
    LogCapture::instance().clear();
    FakeWorker worker(R"({"replies":{"Tokenize":[{"EchoId":true}]}})");
    auto rt = start_runtime();
    auto params = fast_params(worker);
    params.timings.reconnect_delay = 200ms;
    auto client = open(*rt, params);
    EXPECT_EQ(tokens(client, "a"), std::vector<std::uint32_t>{2});
    worker.command(std::string(R"({"cmd":"configure","config":{"cut_every_connection":")") + point + R"("}})");
    TypedReply<reply::IntArray> waiting(client, tokenize("b"));
    worker.command(R"({"cmd":"drop"})");
    std::this_thread::sleep_for(3s);
    // The pauses double from 0.2 s: 5 connections by then (the first of them at once), a storm of hundreds
    // without them.
    const auto connections = as_u64(at(worker.state(), "connections"));
    EXPECT_GE(connections, 3u);
    EXPECT_LE(connections, 7u);
    // Once the worker answers again, the caller has its reply.
    worker.command(R"({"cmd":"configure","config":{"cut_every_connection":null}})");
    auto r = await_typed(waiting);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, std::vector<std::uint32_t>{3});
    block_on_client_close(*rt, client);
    EXPECT_TRUE(LogCapture::instance().matching("unable to gracefully close the client").empty());
  }
}

TEST(SessionReconnect, AConnectionThatLivedLongerThanThePauseIsReplacedAtOnceThoughItDeliveredNothing) {
  FakeWorker worker(R"({"unanswered":["Tokenize"]})");
  auto rt = start_runtime();
  auto params = fast_params(worker);
  params.timings.reconnect_delay = 2s;
  auto client = open(*rt, params);
  TypedReply<reply::IntArray> waiting(client, tokenize("a"));
  worker.wait(R"({"data":2})");
  std::this_thread::sleep_for(2200ms);
  auto t0 = std::chrono::steady_clock::now();
  worker.command(R"({"cmd":"drop"})");
  auto state = worker.wait(R"({"connections":2,"timeout":20})");
  ASSERT_EQ(as_u64(at(state, "connections")), 2u);
  EXPECT_LT(seconds_since(t0), 1.5);
  block_on_client_close(*rt, client);
}

TEST(SessionReconnect, AnUpgradeNeverAnsweredFailsTheAttemptOnceTheHeartbeatLossTimePasses) {
  LogCapture::instance().clear();
  FakeWorker worker(R"({"open_timeout":null,"replies":{"Tokenize":[{"EchoId":true}]}})");
  auto rt = start_runtime();
  auto params = fast_params(worker);  // the heartbeat is lost after 1.5 s of silence
  auto client = open(*rt, params);
  EXPECT_EQ(tokens(client, "a"), std::vector<std::uint32_t>{2});
  const std::size_t sockets = open_sockets();
  // The next two upgrades are never answered: each attempt runs out, and the third one opens.
  worker.command(R"({"cmd":"configure","config":{"upgrade_delays":[3600,3600]}})");
  worker.command(R"({"cmd":"drop"})");
  auto state = worker.wait(R"({"connections":2,"handshakes":4,"timeout":20})");
  ASSERT_EQ(at(state, "handshakes").as_array()->size(), 4u);
  EXPECT_EQ(tokens(client, "b"), std::vector<std::uint32_t>{3});
  // The attempts given up gave back their sockets: the session holds one, as before.
  for (int i = 0; i < 100 && open_sockets() > sockets; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(open_sockets(), sockets);
  EXPECT_EQ(LogCapture::instance()
                .matching("ERROR vurek::client: error while trying to connect: WebSocketError: IO error: "
                          "connection attempt timed out")
                .size(),
            2u);
  block_on_client_close(*rt, client);
}

TEST(SessionReconnect, ACloseDuringAnAttemptWaitsForItOnlyBriefly) {
  struct Case {
    const char* what;
    const char* delay;     // of the upgrade, in seconds
    bool worker_hears_it;  // the attempt opens its connection in time to carry the close
  };
  for (const Case& c : {Case{"never answered", "3600", false}, Case{"answered after 100 ms", "0.1", true}}) {
    SCOPED_TRACE(c.what);
    LogCapture::instance().clear();
    FakeWorker worker(R"({"open_timeout":null})");
    auto rt = start_runtime();
    auto params = fast_params(worker);
    params.timings.heartbeat_timeout = 60s;  // the attempt's own bound is far off
    params.timings.server_close_timeout = 32s;
    auto client = open(*rt, params);
    client.close_timeout = 32s;
    worker.wait(R"({"data":1})");
    worker.command(std::string(R"({"cmd":"configure","config":{"upgrade_delays":[)") + c.delay + "]}}");
    worker.command(R"({"cmd":"drop"})");
    worker.wait(R"({"handshakes":2,"timeout":20})");
    auto t0 = std::chrono::steady_clock::now();
    block_on_client_close(*rt, client);
    EXPECT_LT(seconds_since(t0), 5.0);
    EXPECT_TRUE(LogCapture::instance().matching("unable to gracefully close the client").empty());
    auto kinds = data_kinds(worker.state());
    EXPECT_EQ(!kinds.empty() && kinds.back() == "Closed:2", c.worker_hears_it);
  }
}

TEST(SessionReconnect, KeptFramesGoFirstOnANewConnectionThenWhatWasQueuedMeanwhile) {
  // The worker stops reading after the job request: requests 2 to 4 never reach it, and the client keeps
  // them. The connection is then dropped, and the next upgrade answered only after a while, during which
  // requests 5 to 8 are queued.
  FakeWorker worker(R"({"silent_after":1,"replies":{"Tokenize":[{"EchoId":true}]}})");
  auto rt = start_runtime();
  auto client = open(*rt, without_heartbeat(worker));
  worker.wait(R"({"data":1})");
  std::vector<std::unique_ptr<TypedReply<reply::IntArray>>> replies;
  for (int i = 0; i < 3; ++i)
    replies.push_back(std::make_unique<TypedReply<reply::IntArray>>(client, tokenize("t")));
  worker.command(R"({"cmd":"configure","config":{"silent_after":null,"upgrade_delays":[2]}})");
  worker.command(R"({"cmd":"drop"})");
  worker.wait(R"({"handshakes":2,"timeout":20})");
  for (int i = 0; i < 4; ++i)
    replies.push_back(std::make_unique<TypedReply<reply::IntArray>>(client, tokenize("t")));
  std::vector<std::uint32_t> ids;
  for (auto& reply : replies) {
    auto r = await_typed(*reply);
    ASSERT_TRUE(r) << r.error().display();
    ids.push_back(r->at(0));
  }
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{2, 3, 4, 5, 6, 7, 8}));
  // Each message once, in the order of the numbers: the worker never found one missing.
  auto state = worker.state();
  EXPECT_EQ(data_kinds(state),
            (std::vector<std::string>{"Event:1", "Request:2", "Request:3", "Request:4", "Request:5",
                                      "Request:6", "Request:7", "Request:8"}));
  block_on_client_close(*rt, client);
}

}  // namespace
}  // namespace velmora::protocol::testing
