// What an optimizer step makes of the worker's answers: the step's verdict with its warning, and the
// step logs with their reading rules and failure texts.
#include "training/training_results.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "telemetry/subscriber.hpp"

namespace velmora {
namespace {

using namespace protocol;

RequestError worker_text(std::string text) {
  // A KestrionError is a request error rather than a worker answer, so the verdict passes it
  // unchanged even when skipping is requested.
  return RequestError{RequestError::KestrionError{std::move(text)}};
}

UnitResult worker_error(std::vector<std::string> messages) {
  // An Error answer carrying the given messages. Its other fields play no part in the verdicts
  // checked here.
  return UnitResult{Case<"Error", WorkerError>{WorkerError{std::move(messages), {500}, {0}}}};
}

/// The events written on this thread while it lives, without their time stamps.
struct CapturedLog {
  std::vector<std::string> lines;
  // The subscriber is declared after lines, so it is destroyed first and never writes into a
  // destroyed vector. Each kept line is the text after its first space.
  telemetry::ScopedSubscriber scope{std::make_shared<telemetry::Subscriber>(
      telemetry::Filter::parse_lenient("warn", nullptr), false,
      [this](std::string_view line) { lines.emplace_back(line.substr(line.find(' ') + 1)); })};
};

TEST(OptimStep, TheStepsAnswer) {
  struct Row {
    const char* what;
    boost::system::result<UnitResult, RequestError> reply;
    bool skip;
    std::string error;  // display text; empty: the call goes on to the logs request
    std::vector<std::string> log;
  };
  // The fixed text ends in a space, and the event's fields follow it.
  const std::string warning = " WARN velmora_client::model: Skipping optimizer step due to NaN gradients ";
  const Row cases[] = {
      {"success", UnitResult{Case<"Ok">{}}, false, "", {}},
      {"success, skipping", UnitResult{Case<"Ok">{}}, true, "", {}},
      {"worker error", worker_error({"x", "y"}), false, R"(ClientError: "x, y")", {}},
      {"worker error, quotes escaped",
       worker_error({"bad \"grad\""}),
       false,
       R"(ClientError: "bad \"grad\"")",
       {}},
      {"worker error without messages", worker_error({}), false, R"(ClientError: "")", {}},
      {"worker error, skipped",
       worker_error({"nan in layer 3", "a, b"}),
       true,
       "",
       {warning + R"(worker_messages=["nan in layer 3", "a, b"])" + "\n"}},
      {"worker error without messages, skipped",
       worker_error({}),
       true,
       "",
       {warning + "worker_messages=[]\n"}},
      {"worker text", worker_text("boom"), true, "KestrionError: boom", {}},
      {"closed slot",
       RequestError{RequestError::WebSocketReceiveError{}},
       false,
       "WebSocketReceiveError: channel closed",
       {}},
  };
  for (const Row& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh capture per row keeps each row's lines apart and drops them when the row ends.
    CapturedLog log;
    auto verdict = judge_optim_step(c.reply, c.skip);
    // Success maps to the empty string, so one comparison covers both outcomes.
    EXPECT_EQ(verdict ? std::string() : verdict.error().display(), c.error);
    EXPECT_EQ(log.lines, c.log);
  }
}

TEST(StepLogs, ReadingRules) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Row {
    std::string text;
    StepLogs logs;
  };
  const Row cases[] = {
      {R"({"loss":1.5,"grad_norm":3})", {{"loss", 1.5f}, {"grad_norm", 3.0f}}},
      {R"({"x":0.1})", {{"x", 0.1f}}},
      {"{}", {}},
      {" \t\r\n{ \"a\" : -2 , \"b\":1E2}\n ", {{"a", -2.0f}, {"b", 100.0f}}},
      {R"({"a":1,"a":2})", {{"a", 2.0f}}},
      {R"({"esc\"aped\u00e9":0})", {{"esc\"aped\xc3\xa9", 0.0f}}},
      // Fractions round to 64 bits first, then to 32: this one lands on the tie and goes to even (1.0)
      // where a single rounding would have gone up.
      {R"({"tie":1.00000005960464477539062501})", {{"tie", 1.0f}}},
      // Integers round to 32 bits straight: 2^53 + 2^29 + 1 goes up to 2^53 + 2^30.
      {R"({"big":9007199791611905})", {{"big", 9007200328482816.0f}}},
      {R"({"huge":1e39,"tiny":1e-50})", {{"huge", kInf}, {"tiny", 0.0f}}},
  };
  for (const Row& c : cases) {
    SCOPED_TRACE(c.text);
    auto logs = parse_step_logs(c.text);
    ASSERT_TRUE(logs.has_value());
    EXPECT_EQ(*logs, c.logs);
  }
  // 0.1 has no exact float; the stored value is the nearest float, which is 0.10000000149011612 as
  // a double.
  EXPECT_EQ(static_cast<double>(parse_step_logs(R"({"x":0.1})")->at("x")), 0.10000000149011612);
  // A negative zero keeps its sign.
  EXPECT_TRUE(std::signbit(parse_step_logs(R"({"z":-0})")->at("z")));

  // The rejections cover non-number values, a top level other than an object, trailing text, empty
  // or blank input, NaN, a trailing comma, an unquoted key, an unclosed object, and 1e400, which
  // overflows even 64 bits, unlike 1e39, which becomes infinity.
  for (const char* text : {R"({"a":null})", R"({"a":"1"})", R"({"a":true})", R"({"a":[1]})", R"({"a":{}})",
                           "[1]", R"({"a":1} x)", R"({"a":1}{})", "", "  ", "null", R"({"a":NaN})",
                           R"({"a":1,})", R"({"a":1)", R"({a:1})", "1", R"({"a":1e400})"})
    EXPECT_FALSE(parse_step_logs(text).has_value()) << text;
}

TEST(StepLogs, TheLogsAnswer) {
  auto logs = read_step_logs_reply(Response{reply::StringResponse{R"({"loss":0.5})"}});
  ASSERT_TRUE(logs.has_value());
  EXPECT_EQ(*logs, (StepLogs{{"loss", 0.5f}}));

  struct Row {
    boost::system::result<Response, RequestError> reply;
    std::string error;
  };
  const Row cases[] = {
      {Response{reply::StringResponse{R"({"loss":null})"}},
       R"(ClientError: "Failed to parse Logs into HashMap<String, f32>. JSON string ... Probably there's a nan?'{\"loss\":null}'")"},
      {Response{reply::StringResponse{"tab\there"}},
       R"(ClientError: "Failed to parse Logs into HashMap<String, f32>. JSON string ... Probably there's a nan?'tab\there'")"},
      {Response{reply::Result{UnitResult{Case<"Ok">{}}}}, R"(ClientError: "Could not parse response")"},
      {Response{reply::FloatArray{{1.0f}}}, R"(ClientError: "Could not parse response")"},
      {worker_text("no logs"), "KestrionError: no logs"},
      {RequestError{RequestError::WebSocketReceiveError{}}, "WebSocketReceiveError: channel closed"},
  };
  for (const Row& c : cases) {
    auto read = read_step_logs_reply(c.reply);
    ASSERT_FALSE(read.has_value()) << c.error;
    EXPECT_EQ(read.error().display(), c.error);
  }
}

}  // namespace
}  // namespace velmora
