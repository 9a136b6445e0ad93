// The platform client's error texts, the transient test with its logged kinds, and the retry schedule.
#include "platform_api_client/error.hpp"
#include "platform_api_client/retry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace velmora::platform::testing {
namespace {

using namespace std::chrono_literals;
using http_client::HttpError;
using E = PlatformClientError;

// Builds an HttpError of the given kind and optional status, with a fixed URL and message, so the
// display and transient tests can vary only the kind.
HttpError http_error(HttpError::Kind kind, std::optional<unsigned> status = std::nullopt) {
  return HttpError{kind, "http://127.0.0.1:1/api/graphql", "Connection refused", status, 7};
}

// Each error variant's display text. An unknown status such as 599 prints "<unknown status code>",
// and an empty GraphQL list prints "[]".
TEST(PlatformClientError, DisplayTexts) {
  GraphQLError e{"bad", std::vector<GraphQLErrorLocation>{{2, 3}}, std::nullopt, std::nullopt};
  struct Row {
    E error;
    std::string text;
  } rows[] = {
      {E::UploadPart{3, status_text(503), "busy"}, "Failed to upload part 3: 503 Service Unavailable - busy"},
      {E::UploadInit{status_text(400), "no"}, "Failed to initialize chunked upload: 400 Bad Request - no"},
      {E::HttpStatus{status_text(599), ""}, "HTTP status error: 599 <unknown status code> - "},
      {E::HttpStatus{status_text(404), "not here"}, "HTTP status error: 404 Not Found - not here"},
      {E::GraphQL{}, "GraphQL errors: []"},
      {E::GraphQL{{e}},
       R"(GraphQL errors: [Error { message: "bad", locations: Some([Location { line: 2, column: 3 }]), path: None, extensions: None }])"},
      {E::NoData{}, "No data returned from GraphQL"},
      {E::ParseResponse{"expected value at line 1 column 1", "<html>"},
       "Failed to parse JSON response: expected value at line 1 column 1. Body preview: <html>"},
      {E::UrlParse{url::ParseErrorKind::EmptyHost}, "URL parse error: empty host"},
      {E::Io{http_client::IoError::from_errno(ENOENT)}, "IO error: No such file or directory (os error 2)"},
      {E::Middleware{HttpError{HttpError::Kind::Builder, "u", "invalid header (sensitive)", std::nullopt, 0}},
       "HTTP middleware error: builder error"},
      {E::Middleware{http_error(HttpError::Kind::Connect)},
       "HTTP middleware error: error sending request for url (http://127.0.0.1:1/api/graphql): Connection "
       "refused"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.error.display(), r.text);
}

TEST(PlatformClientError, ReplyTextAndPreview) {
  // Each of the two bytes that do not form valid text becomes its own replacement sequence; the
  // valid "ok " is kept as is.
  EXPECT_EQ(reply_text("ok \xFF\xC3"), "ok \xEF\xBF\xBD\xEF\xBF\xBD");
  // The preview keeps 500 characters: all 500 bytes for single-byte text, 1000 bytes for two-byte
  // text, and nothing for an empty body.
  EXPECT_EQ(body_preview(std::string(2000, 'x')), std::string(500, 'x'));
  std::string two_byte;
  for (int i = 0; i < 600; ++i) two_byte += "\xC3\xA9";
  EXPECT_EQ(body_preview(two_byte).size(), 1000u);
  EXPECT_EQ(body_preview(""), "");
}

// Time-outs and connection errors are transient whether they come as Http or Middleware errors;
// Request and Builder errors are not. Among statuses, 408, 429, 502, 503 and 504 are transient,
// while 500, 501 and 404 are not.
TEST(Retry, TransientErrorsAndTheirKinds) {
  struct Row {
    E error;
    bool transient;
    std::string kind;
  } rows[] = {
      {E::Http{http_error(HttpError::Kind::Timeout, 200)}, true, "request timeout"},
      {E::Middleware{http_error(HttpError::Kind::Timeout)}, true, "request timeout"},
      {E::Middleware{http_error(HttpError::Kind::Connect)}, true, "connection error"},
      {E::Http{http_error(HttpError::Kind::Request, 200)}, false, ""},
      {E::Middleware{http_error(HttpError::Kind::Builder)}, false, ""},
      {E::HttpStatus{status_text(503), "x"}, true, "HTTP 503 Service Unavailable"},
      {E::HttpStatus{status_text(502), ""}, true, "HTTP 502 Bad Gateway"},
      {E::HttpStatus{status_text(504), ""}, true, "HTTP 504 Gateway Timeout"},
      {E::HttpStatus{status_text(408), ""}, true, "HTTP 408 Request Timeout"},
      {E::UploadInit{status_text(429), ""}, true, "chunked upload init: HTTP 429 Too Many Requests"},
      {E::UploadPart{7, status_text(503), ""}, true, "chunked upload part 7: HTTP 503 Service Unavailable"},
      {E::HttpStatus{status_text(500), ""}, false, "HTTP 500 Internal Server Error"},
      {E::HttpStatus{status_text(501), ""}, false, "HTTP 501 Not Implemented"},
      {E::UploadPart{1, status_text(404), ""}, false, "chunked upload part 1: HTTP 404 Not Found"},
      // The code is read back from the status text's first word.
      {E::HttpStatus{"  +503 x", ""}, true, "HTTP   +503 x"},
      {E::HttpStatus{"503x", ""}, false, "HTTP 503x"},
      {E::HttpStatus{"70000 x", ""}, false, "HTTP 70000 x"},
      {E::HttpStatus{"", ""}, false, "HTTP "},
      {E::GraphQL{}, false, ""},
      {E::NoData{}, false, ""},
      {E::ParseResponse{}, false, ""},
      {E::Io{}, false, ""},
      {E::UrlParse{}, false, ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(is_transient_error(r.error), r.transient) << r.error.display();
    // Kinds are checked only for transient rows or rows that expect text, so an empty expected
    // kind on a final error places no demand on error_kind_text.
    if (r.transient || !r.kind.empty()) {
      EXPECT_EQ(error_kind_text(r.error), r.kind) << r.error.display();
    }
  }
}

// Collects every wait the schedule hands out until next() returns nothing, so the vector's length
// is the number of retries.
std::vector<std::chrono::nanoseconds> waits(RetryConfig config) {
  RetrySchedule schedule(config);
  std::vector<std::chrono::nanoseconds> out;
  while (auto wait = schedule.next()) out.push_back(*wait);
  return out;
}

TEST(Retry, Schedules) {
  using W = std::vector<std::chrono::nanoseconds>;
  // Doubling runs 1, 2, 4, 8, 16 s. The seventh wait would be 32 s, so it is capped at 30 s.
  EXPECT_EQ(waits({1s, 30s, 5}), (W{1s, 2s, 4s, 8s, 16s}));
  EXPECT_EQ(waits({1s, 30s, 7}), (W{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
  // A first wait above the cap is used as given (60 s), and later waits fall back to the cap.
  EXPECT_EQ(waits({60s, 30s, 3}), (W{60s, 30s, 30s}));
  EXPECT_EQ(waits({1s, 30s, 0}), W{});
  // 3 ms doubles to 6 ms, which is capped at 5 ms, and the wait stays at 5 ms.
  EXPECT_EQ(waits({3ms, 5ms, 3}), (W{3ms, 5ms, 5ms}));
  // Doubling saturates instead of wrapping around.
  const auto huge = std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max() / 2 + 1);
  EXPECT_EQ(waits({huge, std::chrono::nanoseconds::max(), 2}), (W{huge, std::chrono::nanoseconds::max()}));
}

}  // namespace
}  // namespace velmora::platform::testing
