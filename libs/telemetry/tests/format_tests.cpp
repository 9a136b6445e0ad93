/*
 * Drives Subscriber through ScopedSubscriber and the VLOG_* macros and checks each written line
 * byte for byte. A fixed clock keeps timestamps constant, and Capture gathers lines under a mutex.
 * The cases cover field rendering, the level column, enclosing span prefixes, optional escapes,
 * lazy evaluation of filtered fields, the no-subscriber case and whole-line writes from concurrent
 * threads.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "telemetry/detail/span_data.hpp"
#include "telemetry/subscriber.hpp"

namespace velmora::telemetry {
namespace {

using namespace std::chrono;

// 2024-03-05T07:08:09.012345Z
system_clock::time_point fixed_time() {
  return system_clock::time_point(seconds(1709622489) + microseconds(12345));
}

struct Capture {
  std::mutex mutex;
  std::vector<std::string> lines;
  // The writer captures this, so the Capture must outlive every subscriber it makes; the clock
  // always returns fixed_time.
  std::shared_ptr<Subscriber> make(const char* filter, bool ansi = false) {
    return std::make_shared<Subscriber>(
        Filter::parse_lenient(filter, nullptr), ansi,
        [this](std::string_view line) {
          std::lock_guard lock(mutex);
          lines.emplace_back(line);
        },
        [] { return fixed_time(); });
  }
};

// Display values print bare even with spaces, and strings are quoted with quote and newline
// escaped. A whole double keeps ".0", and an empty message still leaves the target's colon and
// space.
TEST(Format, PlainLineLayout) {
  Capture capture;
  ScopedSubscriber scope(capture.make("info"));
  VLOG_INFO("tessarin_http_client::tls", "loaded additional CA certificates",
            field("path", display("/tmp/a b.pem")), field("count", std::size_t{2}));
  VLOG_WARN("velmora_client::model", "skipped", field("name", "quote\"d\nline"), field("ok", true),
            field("ratio", 0.5), field("whole", 2.0), field("neg", -3));
  VLOG_ERROR("velmora_client::model", "");
  VLOG_DEBUG("velmora_client::model", "hidden");
  // The DEBUG event is below the info filter, so only three lines arrive.
  ASSERT_EQ(capture.lines.size(), 3u);
  EXPECT_EQ(capture.lines[0],
            "2024-03-05T07:08:09.012345Z  INFO tessarin_http_client::tls: loaded additional CA certificates "
            "path=/tmp/a b.pem count=2\n");
  EXPECT_EQ(
      capture.lines[1],
      "2024-03-05T07:08:09.012345Z  WARN velmora_client::model: skipped name=\"quote\\\"d\\nline\" ok=true "
      "ratio=0.5 whole=2.0 neg=-3\n");
  EXPECT_EQ(capture.lines[2], "2024-03-05T07:08:09.012345Z ERROR velmora_client::model: \n");
}

TEST(Format, LevelColumnIsFiveCharactersRightAligned) {
  Capture capture;
  ScopedSubscriber scope(capture.make("trace"));
  VLOG_TRACE("t", "m");
  VLOG_DEBUG("t", "m");
  VLOG_INFO("t", "m");
  VLOG_WARN("t", "m");
  VLOG_ERROR("t", "m");
  std::vector<std::string> levels;
  // The timestamp is 27 characters plus a space, so the level column starts at offset 28.
  for (const auto& line : capture.lines) levels.push_back(line.substr(28, 5));
  EXPECT_EQ(levels, (std::vector<std::string>{"TRACE", "DEBUG", " INFO", " WARN", "ERROR"}));
}

// Entered spans print outermost first, joined by ':', each with its fields in braces, and fields
// recorded later follow the initial ones. A span without fields shows its name alone, and a span
// its level filters out is left out.
TEST(Format, EnclosingSpansFromTheOutermost) {
  Capture capture;
  ScopedSubscriber scope(capture.make("info"));
  Span outer("job", Level::Info, "velmora_client::control_plane_client", {field("id", "j1")});
  auto e1 = outer.enter();
  Span inner("HTTP request", Level::Info, "tessarin_http_client", {field("otel.kind", display("client"))});
  auto e2 = inner.enter();
  inner.record("http.response.status_code", 200);
  Span bare("bare", Level::Info, "x");
  auto e3 = bare.enter();
  Span hidden("hidden", Level::Debug, "x");  // filtered out: not shown in lines
  auto e4 = hidden.enter();
  VLOG_INFO("velmora_client::model", "inside", field("n", 1));
  ASSERT_EQ(capture.lines.size(), 1u);
  EXPECT_EQ(capture.lines[0],
            "2024-03-05T07:08:09.012345Z  INFO job{id=\"j1\"}:HTTP request{otel.kind=client "
            "http.response.status_code=200}:bare: velmora_client::model: inside n=1\n");
}

TEST(Format, ColoursOnlyWhenAsked) {
  Capture plain, coloured;
  {
    ScopedSubscriber scope(plain.make("info", false));
    VLOG_INFO("t", "m", field("k", 1));
  }
  {
    ScopedSubscriber scope(coloured.make("info", true));
    VLOG_INFO("t", "m", field("k", 1));
  }
  // Without ansi no escape byte appears. With it, the level and each field name are wrapped in an
  // escape sequence ending in a reset.
  EXPECT_EQ(plain.lines.at(0).find('\x1b'), std::string::npos);
  const std::string& line = coloured.lines.at(0);
  EXPECT_NE(line.find("\x1b[32m INFO\x1b[0m"), std::string::npos);
  EXPECT_NE(line.find("\x1b[3mk\x1b[0m"), std::string::npos);
}

TEST(Format, FieldsOfFilteredEventsAreNotEvaluated) {
  Capture capture;
  ScopedSubscriber scope(capture.make("warn"));
  int evaluated = 0;
  auto costly = [&] {
    ++evaluated;
    return std::string("x");
  };
  // The macro checks the filter before evaluating its field arguments, so costly() runs only for
  // the WARN event.
  VLOG_DEBUG("t", "m", field("v", costly()));
  EXPECT_EQ(evaluated, 0);
  VLOG_WARN("t", "m", field("v", costly()));
  EXPECT_EQ(evaluated, 1);
}

TEST(Format, NoSubscriberDiscardsEverything) {
  // No process-wide subscriber is installed in this test binary's main thread scope here.
  std::thread([] {
    // The new thread has no ScopedSubscriber, so nothing is enabled and the event is dropped.
    EXPECT_FALSE(enabled(Level::Error, "t"));
    VLOG_ERROR("t", "lost");
  }).join();
}

TEST(Format, ThreadsEachWriteWholeLines) {
  Capture capture;
  auto subscriber = capture.make("info");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      ScopedSubscriber scope(subscriber);
      for (int i = 0; i < 200; ++i) VLOG_INFO("t", "m", field("thread", t), field("i", i));
    });
  }
  for (auto& th : threads) th.join();
  // Four threads log 200 events each. Every line starts with the full prefix and ends in a
  // newline, so no two lines were interleaved.
  ASSERT_EQ(capture.lines.size(), 800u);
  for (const auto& line : capture.lines) {
    EXPECT_EQ(line.rfind("2024-03-05T07:08:09.012345Z  INFO t: m thread=", 0), 0u);
    EXPECT_EQ(line.back(), '\n');
  }
}

}  // namespace
}  // namespace velmora::telemetry
