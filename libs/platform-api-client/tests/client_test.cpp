// The platform client against the fake platform: construction, what every request carries, the
// GraphQL execution and the retry policy.
#include "platform_api_client/client.hpp"

#include "codec/codec.hpp"
#include "fake_platform.hpp"
#include "telemetry/subscriber.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <mutex>

namespace velmora::platform::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kToken = "secret-token";

/// Log lines written on the test's thread (where the operations' coroutines run).
struct Capture {
  std::mutex mutex;
  std::vector<std::string> lines;
  // Declared after `mutex` and `lines`, so it is built after them and destroyed before them: the
  // callback can never reach a destroyed vector. The filter text selects warning-level lines of
  // the client's target, which is why successful calls leave `lines` empty.
  telemetry::ScopedSubscriber scope{std::make_shared<telemetry::Subscriber>(
      telemetry::Filter::parse_lenient("velmora_platform_api_client=warn", nullptr), false,
      [this](std::string_view line) {
        std::lock_guard lock(mutex);
        // Everything up to and including the first space is dropped, which is why the expected
        // lines here start with " WARN". If a line had no space, npos + 1 wraps to 0 and the whole
        // line is kept.
        lines.emplace_back(line.substr(line.find(' ') + 1));  // without the time stamp
      })};
};

// Wraps new_platform_client so that tests needing a working client fail loudly: a bad `base`
// throws from value(), and a construction error throws with its message. The construction test
// calls new_platform_client itself so it can inspect the error.
PlatformClient make_client(std::string_view base, std::optional<RetryConfig> retry = std::nullopt,
                           telemetry::MapEnvironment env = {}, std::string token = kToken) {
  auto client = new_platform_client(url::Url::parse(base).value(), token, retry, env);
  if (!client) throw std::runtime_error(client.error().message);
  return std::move(*client);
}

// A first wait of 1 ms, a cap of 30 s and 5 retries, so a failing call waits 1, 2, 4, 8 and 16 ms.
// That keeps the retry tests fast while they still check the whole doubling schedule.
const RetryConfig kQuickRetries{1ms, 30s, 5};

// Every test gets the shared fake and a two-thread pool, whose executor is passed to each call as
// its `blocking` pool.
class PlatformClientTest : public ::testing::Test {
 protected:
  // fake_platform() resets the fake each time it is called, so scripts and recorded requests from
  // earlier tests never show up here.
  FakePlatform& fake = fake_platform();
  asio::thread_pool pool{2};
  BlockingPool blocking = pool.get_executor();
};

// The GraphQL URL is "graphql" resolved against the base. With a trailing slash it lands inside
// /api/. Without one, "api" is the last segment and gets replaced, giving /graphql at the root.
TEST(PlatformClientConstruction, UrlsAndSettings) {
  PlatformClient client = make_client("https://platform.test:8443/api/");
  EXPECT_EQ(client.graphql_url().href(), "https://platform.test:8443/api/graphql");
  EXPECT_EQ(make_client("http://platform.test/api").graphql_url().href(), "http://platform.test/graphql");

  struct Row {
    std::string base;
    telemetry::MapEnvironment env;
    std::string prefix;
  } rows[] = {
      {"name:tag", {}, "Failed to append graphql to base URL: relative URL with a cannot-be-a-base base"},
      {"http://h/api/",
       {{"TESSARIN_HTTP_CLIENT__TIMEOUT_SECS", "0"}},
       "Invalid http client configuration: Validation("},
      {"http://h/api/",
       {{"TESSARIN_HTTP_CLIENT__TIMEOUT_SECS", "soon"}},
       "Invalid http client configuration: Config("},
      {"http://h/api/",
       {{"TESSARIN_HTTP_CLIENT__ADDITIONAL_ROOT_CERTS", "[\"/nonexistent/ca.pem\"]"}},
       "Failed to build HTTP client: CertificateLoad {"},
  };
  // Every row must fail at construction. Only the message prefix is compared, so the detail that
  // follows, such as the inner error's fields, is free to vary.
  for (const Row& r : rows) {
    auto client = new_platform_client(url::Url::parse(r.base).value(), kToken, std::nullopt, r.env);
    ASSERT_FALSE(client) << r.base;
    EXPECT_EQ(client.error().message.substr(0, r.prefix.size()), r.prefix) << client.error().message;
  }
}

// A GraphQL call, a part upload and a file download must all send the Bearer token and kUserAgent.
// The user agent named in the settings must not replace it.
TEST_F(PlatformClientTest, EveryRequestCarriesTokenAndOwnUserAgent) {
  PlatformClient client = make_client(fake.api_base(), std::nullopt,
                                      {{"TESSARIN_HTTP_CLIENT__USER_AGENT", "from-the-settings/1"}});
  auto data = run(execute_get_model_config_with_retry(client, blocking, {"m-1"}));
  ASSERT_TRUE(data) << data.error().display();
  ASSERT_TRUE(run(upload_part_with_retry(client, blocking, "s", 1, {})));
  std::string dest = ::testing::TempDir() + "/platform_headers_download";
  // Only the download is scripted; the other two calls succeed on the fake's unscripted replies.
  fake.script("GET /api/files/a", R"([{"body":"x"}])");
  ASSERT_TRUE(run(download_url_to_file(client, blocking, "files/a", dest)));
  auto requests = fake.requests();
  // Exactly three requests, one per call, so none of them was retried.
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(header_of(r, "authorization"), "Bearer secret-token") << text_of(r, "path");
    EXPECT_EQ(header_of(r, "user-agent"), std::string(kUserAgent)) << text_of(r, "path");
  }
}

// A token containing a line break cannot be a header value, so the call fails while the request is
// being built. Even with kQuickRetries nothing reaches the fake, because a builder error is not
// transient.
TEST_F(PlatformClientTest, TokenThatIsNoHeaderTextFailsBeforeSending) {
  PlatformClient client = make_client(fake.api_base(), kQuickRetries, {}, "line\nbreak");
  auto data = run(execute_get_model_config_with_retry(client, blocking, {"m"}));
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().display(), "HTTP middleware error: builder error");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(PlatformClientTest, GraphQLRequestAndReplies) {
  Capture capture;
  PlatformClient client = make_client(fake.api_base(), kQuickRetries);
  // The body totals 2000 bytes ("<html>" plus 1994 bytes), and only its first 500 bytes appear in
  // the preview.
  const std::string html = "<html>" + std::string(1994, 'x');
  std::string two_byte;
  // 600 two-byte sequences make 1200 bytes. The preview keeps 1000 bytes of them, so its limit of
  // 500 counts characters, not bytes.
  for (int i = 0; i < 600; ++i) two_byte += "\xC3\xA9";
  struct Row {
    std::string reply;  // one scripted reply
    std::string outcome;
  } rows[] = {
      {R"({"json":{}})", "No data returned from GraphQL"},
      {R"({"json":{"data":null,"errors":[]}})", "GraphQL errors: []"},
      {R"({"json":{"errors":[{"message":"denied","path":["dataset"]}]}})",
       R"(GraphQL errors: [Error { message: "denied", locations: None, path: Some([Key("dataset")]), extensions: None }])"},
      // Errors beside a null root field explain it: the call fails with them instead of "not found".
      {R"({"json":{"data":{"dataset":null},"errors":[{"message":"no access"}]}})",
       R"(GraphQL errors: [Error { message: "no access", locations: None, path: None, extensions: None }])"},
      {R"({"json":{"data":{"dataset":null}}})", "ok: absent"},
      {R"({"json":{"data":{"dataset":null},"errors":[]}})", "ok: absent"},
      {R"({"status":404,"body":"not here"})", "HTTP status error: 404 Not Found - not here"},
      {R"({"body":""})",
       "Failed to parse JSON response: EOF while parsing a value at line 1 column 0. Body preview: "},
      {R"({"body":")" + html + R"("})",
       "Failed to parse JSON response: expected value at line 1 column 1. Body preview: " +
           html.substr(0, 500)},
      {R"({"body":")" + two_byte + R"("})",
       "Failed to parse JSON response: expected value at line 1 column 1. Body preview: " +
           two_byte.substr(0, 1000)},
      {R"({"json":{"data":{"dataset":{"id":"x"}}}})",
       "Failed to parse JSON response: UUID parsing failed: invalid character: expected an optional prefix "
       "of "
       "`urn:uuid:` followed by [0-9a-fA-F-], found `x` at 1 at line 1 column 31. "
       R"(Body preview: {"data": {"dataset": {"id": "x"}}})"},
  };
  // Each row starts from a reset fake with one scripted reply. Exactly one request is expected,
  // because none of these failures is transient.
  for (const Row& r : rows) {
    fake.reset();
    fake.script("graphql:GetDataset", "[" + r.reply + "]");
    // The quote inside "d\"1" checks that the variables are escaped in the body (see expected_body
    // below).
    auto data = run(execute_get_dataset_with_retry(client, blocking, {"d\"1", "proj"}));
    std::string outcome = data ? (data->dataset ? "ok: present" : "ok: absent") : data.error().display();
    EXPECT_EQ(outcome, r.outcome) << r.reply;
    EXPECT_EQ(fake.requests().size(), 1u) << r.reply;  // none of these is retried
  }
  // No row logs anything. Errors beside a null root field become the failure rather than a
  // warning, and an empty errors list beside data is not warned of.
  EXPECT_TRUE(capture.lines.empty());

  // The request: one POST of the body, as JSON.
  const auto request = fake.requests().at(0);
  // After the loop, requests() holds only the last row's request, since every row reset the fake
  // first.
  EXPECT_EQ(text_of(request, "method"), "POST");
  EXPECT_EQ(text_of(request, "path"), "/api/graphql");
  EXPECT_EQ(header_of(request, "content-type"), "application/json");
  std::string expected_body;
  // The expected body is written by the same query-body writer, from the escaped variables and the
  // operation's text.
  write_query_body(expected_body, R"({"idOrKey":"d\"1","project":"proj"})", operations::kGetDataset);
  EXPECT_EQ(text_of(request, "body"), expected_body);
}

TEST_F(PlatformClientTest, GetArtifactOfAProject) {
  PlatformClient client = make_client(fake.api_base(), kQuickRetries);
  // The UUID is parsed from upper-case text but must be sent in lower case, as the expected
  // variables show.
  const auto id = *codec::parse_uuid("67E55044-10B1-426F-9247-BB680E5FE0C8");
  // Short and long project texts: the variables it builds are handed on, not copied bit for bit.
  for (std::string project : {std::string("p"), std::string(100, 'q')}) {
    fake.reset();
    auto data = run(get_artifact(client, blocking, project, id));
    ASSERT_TRUE(data) << data.error().display();
    ASSERT_TRUE(data->artifact);
    EXPECT_EQ(data->artifact->downloadUrl, "/files/artifact.bin");
    // The variables are parsed back out of the sent body and re-serialized by JsonWriter. The
    // comparison then checks member order (project, then id) and values, not the sender's exact
    // spacing.
    const auto body = codec::from_json<codec::JsonValue>(text_of(fake.requests().at(0), "body")).value();
    std::string variables;
    codec::JsonWriter writer(variables);
    codec::write_json_value(writer, *body.as_object()->find("variables"));
    EXPECT_EQ(writer.text(),
              R"({"project":")" + project + R"(","id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})");
  }
}

// A reply with both data and errors still succeeds. It produces exactly one warning, which lists
// every error message in order with its quotes escaped; the reply's "extensions" member does not
// appear in it.
TEST_F(PlatformClientTest, GraphQLErrorsBesideDataAreWarnedOf) {
  Capture capture;
  PlatformClient client = make_client(fake.api_base());
  fake.script(
      "graphql:GetModelConfig",
      R"([{"json":{"data":{"model":{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","key":"k","velmoraUrl":"v"}},)"
      R"("errors":[{"message":"partial \"a\""},{"message":"b"}],"extensions":{"cost":1}}}])");
  auto data = run(execute_get_model_config_with_retry(client, blocking, {"k"}));
  ASSERT_TRUE(data) << data.error().display();
  EXPECT_EQ(data->model->key, "k");
  ASSERT_EQ(capture.lines.size(), 1u);
  EXPECT_EQ(capture.lines[0],
            " WARN velmora_platform_api_client: GraphQL reply carried errors beside its data "
            R"(operation="GetModelConfig" errors=["partial \"a\"", "b"])"
            "\n");
}

// Five transient statuses and then a success use up all five retries of kQuickRetries: six
// requests in all. Each retry logs one warning with the doubled wait, 1, 2, 4, 8 and 16 ms.
TEST_F(PlatformClientTest, TransientFailuresAreRetriedWithWarnings) {
  Capture capture;
  PlatformClient client = make_client(fake.api_base(), kQuickRetries);
  fake.script("graphql:GetRecipe",
              R"([{"status":503},{"status":503},{"status":408},{"status":429},{"status":502},)"
              R"({"json":{"data":{"customRecipe":null}}}])");
  auto data = run(execute_get_recipe_with_retry(client, blocking, {"p", "r"}));
  ASSERT_TRUE(data) << data.error().display();
  EXPECT_FALSE(data->customRecipe);
  EXPECT_EQ(fake.requests().size(), 6u);
  const std::vector<std::string> expected = {
      R"( WARN velmora_platform_api_client: Transient HTTP error, retrying error_kind="HTTP 503 Service Unavailable" retry_in=1ms)",
      R"( WARN velmora_platform_api_client: Transient HTTP error, retrying error_kind="HTTP 503 Service Unavailable" retry_in=2ms)",
      R"( WARN velmora_platform_api_client: Transient HTTP error, retrying error_kind="HTTP 408 Request Timeout" retry_in=4ms)",
      R"( WARN velmora_platform_api_client: Transient HTTP error, retrying error_kind="HTTP 429 Too Many Requests" retry_in=8ms)",
      R"( WARN velmora_platform_api_client: Transient HTTP error, retrying error_kind="HTTP 502 Bad Gateway" retry_in=16ms)",
  };
  ASSERT_EQ(capture.lines.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(capture.lines[i], expected[i] + "\n");
}

// Six 503 replies exhaust the five retries. The call must report the sixth reply's error (body
// "sixth"), not an earlier one, and log no warning for that last attempt.
TEST_F(PlatformClientTest, ExhaustedScheduleGivesTheLastError) {
  Capture capture;
  PlatformClient client = make_client(fake.api_base(), kQuickRetries);
  fake.script("graphql:GetRecipe", R"([{"status":503},{"status":503},{"status":503},{"status":503},)"
                                   R"({"status":503},{"status":503,"body":"sixth"}])");
  auto data = run(execute_get_recipe_with_retry(client, blocking, {"p", "r"}));
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().display(), "HTTP status error: 503 Service Unavailable - sixth");
  EXPECT_EQ(fake.requests().size(), 6u);
  EXPECT_EQ(capture.lines.size(), 5u);  // none for the last error
}

// 500, 501, 400 and 404 are final even with retries configured. A 503 is sent once when the client
// has no RetryConfig or a retry count of 0. Either way there is one request and no warning. A new
// client is built per row because the retry settings differ.
TEST_F(PlatformClientTest, FinalFailuresAndClientsWithoutRetries) {
  Capture capture;
  struct Row {
    std::optional<RetryConfig> retry;
    std::string reply;
  } rows[] = {
      {kQuickRetries, R"({"status":500})"}, {kQuickRetries, R"({"status":501})"},
      {kQuickRetries, R"({"status":400})"}, {kQuickRetries, R"({"status":404})"},
      {std::nullopt, R"({"status":503})"},  {RetryConfig{1ms, 30s, 0}, R"({"status":503})"},
  };
  for (const Row& r : rows) {
    fake.reset();
    fake.script("graphql:UpdateJobProgress", "[" + r.reply + "]");
    PlatformClient client = make_client(fake.api_base(), r.retry);
    UpdateJobProgressVariables variables{*codec::parse_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8"),
                                         Case<"heartbeat", PlaceholderInput>{}};
    auto data = run(execute_update_job_progress_with_retry(client, blocking, variables));
    EXPECT_FALSE(data) << r.reply;
    EXPECT_EQ(fake.requests().size(), 1u) << r.reply;
  }
  EXPECT_TRUE(capture.lines.empty());
}

TEST_F(PlatformClientTest, ConnectionFailuresAndTimeoutsAreRetried) {
  Capture capture;
  // A port that nothing listens on: every attempt is refused.
  PlatformClient refused = make_client("http://127.0.0.1:1/api/", RetryConfig{1ms, 1ms, 2});
  auto data = run(execute_get_grader_with_retry(refused, blocking, {"g", "p"}));
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().display().substr(0, 23), "HTTP middleware error: ");
  ASSERT_EQ(capture.lines.size(), 2u);
  EXPECT_NE(capture.lines[0].find(R"(error_kind="connection error" retry_in=1ms)"), std::string::npos)
      << capture.lines[0];

  // A reply head that comes later than the client's total time-out.
  capture.lines.clear();
  // A total time-out of 1 s against a first reply delayed beyond it. The retry gets the fake's
  // unscripted reply and succeeds, so there is exactly one warning, of kind "request timeout".
  PlatformClient impatient =
      make_client(fake.api_base(), RetryConfig{1ms, 1ms, 1}, {{"TESSARIN_HTTP_CLIENT__TIMEOUT_SECS", "1"}});
  fake.script("graphql:GetGrader", R"([{"delay":4}])");
  data = run(execute_get_grader_with_retry(impatient, blocking, {"g", "p"}));
  ASSERT_TRUE(data) << data.error().display();
  EXPECT_EQ(data->grader.name, "Grader");
  ASSERT_EQ(capture.lines.size(), 1u);
  EXPECT_NE(capture.lines[0].find(R"(error_kind="request timeout")"), std::string::npos) << capture.lines[0];
}

// With a 30 s wait before the first retry, the call must end through cancellation, not through the
// wait. It runs on its own io_context so the test can emit the signal while that loop runs.
TEST_F(PlatformClientTest, CancelledCallStopsDuringItsWait) {
  Capture capture;
  PlatformClient client = make_client(fake.api_base(), RetryConfig{30s, 30s, 5});
  fake.script("graphql:GetRecipe", R"([{"status":503}])");
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::exception_ptr ended;
  bool done = false;
  asio::co_spawn(io, execute_get_recipe_with_retry(client, blocking, {"p", "r"}),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto) {
                   ended = e;
                   done = true;
                 }));
  // Once the first attempt has failed and its warning is out, the call sits in its 30 s wait.
  asio::steady_timer poll(io);
  // Polls every 5 ms until the first attempt's warning appears, then emits terminal cancellation
  // and stops rescheduling. After that, io.run() returns once the call has ended.
  std::function<void()> watch = [&] {
    if (!capture.lines.empty()) return cancel.emit(asio::cancellation_type::terminal);
    poll.expires_after(5ms);
    poll.async_wait([&](auto) { watch(); });
  };
  watch();
  const auto start = std::chrono::steady_clock::now();
  io.run();
  EXPECT_TRUE(done);
  EXPECT_TRUE(ended);  // the operation ends by its cancellation
  // Well under the 30 s wait, so the cancellation cut the wait short. The single request and
  // single warning show that no second attempt was made.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(capture.lines.size(), 1u);
}

}  // namespace
}  // namespace velmora::platform::testing
