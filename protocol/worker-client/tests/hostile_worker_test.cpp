// A session against a worker that writes frames the websocket refuses, while a caller reads the socket
// itself: it refuses them as the websocket's own reader does.
#include <gtest/gtest.h>

#include <thread>

#include "session_testing/session_support.hpp"

namespace velmora::protocol::testing {
namespace {

using namespace std::chrono_literals;

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 15];
  }
  return out;
}

TEST(HostileWorkerReadHere, AFrameLengthTheWebsocketRefusesIsRefusedTheSameWayByACallerReadingTheSocket) {
  // The worker's reply to request 2, numbered 2: right behind the head of a frame that announces it. A
  // caller taking it there would take a frame the websocket refuses, and lose its place in the stream.
  const std::vector<std::uint8_t> reply = {0x00, 0x00, 0x02, 0x00, 0x00, 0x01, 0x09, 0x02};
  const std::string too_big =
      "WebSocketError: Space limit exceeded: The WebSocket message exceeded the locally configured limit";
  struct Case {
    const char* what;
    std::vector<std::uint8_t> head;
    std::string expected;
  };
  auto long_form = [](std::uint64_t length) {
    std::vector<std::uint8_t> head = {0x82, 127};
    for (int shift = 56; shift >= 0; shift -= 8) head.push_back(static_cast<std::uint8_t>(length >> shift));
    return head;
  };
  const Case cases[] = {
      {"2^64-1 bytes", long_form(~std::uint64_t{0}), too_big},
      {"2^63 bytes", long_form(std::uint64_t{1} << 63), too_big},
      {"8 bytes in the 16-bit form",
       {0x82, 126, 0x00, 0x08},
       "WebSocketError: WebSocket protocol error: The WebSocket frame size was not canonical"},
      {"2^64-10 bytes", long_form(~std::uint64_t{0} - 9), too_big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWorker worker(R"({"unanswered":["Tokenize"]})");
    auto rt = runtime::Runtime::start({.thread_name = "velmora-client"});
    // No heartbeat: its pongs would come first and send the caller back to the read task.
    ConnectParams params = fast_params(worker);
    params.heartbeat_interval_secs = 60;
    params.timings.heartbeat_timeout = 90s;
    auto connected = connect(*rt, params);
    ASSERT_TRUE(connected && *connected);
    KestrionClient client = std::move(connected->value());
    client.close_timeout = 3s;
    TypedReply<reply::IntArray> waiting(client, tokenize("x"));
    worker.wait(R"({"data":2})");
    std::vector<std::uint8_t> sent = c.head;
    sent.insert(sent.end(), reply.begin(), reply.end());
    // The same on the next connection, where the websocket's reader meets it.
    worker.command(R"({"cmd":"configure","config":{"raw_on_connect_hex":")" + hex(sent) + R"("}})");
    ASSERT_TRUE(waiting.can_wait_here(client));
    std::optional<TypedReply<reply::IntArray>::Outcome> r;
    {
      std::thread later([&] {
        std::this_thread::sleep_for(100ms);
        worker.command(R"({"cmd":"send","raw_hex":")" + hex(sent) + R"("})");
      });
      // This thread reads whenever the session lets it (the read task may be taking the worker's
      // acknowledgement at first), until the outcome is in.
      auto waker = std::make_shared<TestWaker>();
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!r && std::chrono::steady_clock::now() < deadline) {
        (void)waiting.wait_here(client, std::chrono::steady_clock::now() + 200ms, -1);
        r = waiting.poll(waker);
        if (!r) std::this_thread::sleep_for(1ms);
      }
      later.join();
    }
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().display(), c.expected);
    EXPECT_EQ(as_u64(at(worker.state(), "connections")), 2u);
    block_on_client_close(*rt, client);
  }
}

}  // namespace
}  // namespace velmora::protocol::testing
