// Chunked upload and file download against the fake platform: the requests as sent, the replies, the
// retries, and what is left on disk.
#include "platform_api_client/client.hpp"
#include "platform_api_client/upload_file.hpp"

#include "codec/codec.hpp"
#include "fake_platform.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::platform::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Default retry settings for client(). Tests that need an exact number of attempts build their own
// RetryConfig instead: with {1ms, 1ms, 2}, the busy download below sees three requests, the first
// attempt and two more.
const RetryConfig kQuickRetries{1ms, 30s, 5};

// Lowercase hex SHA-256 of the bytes, compared with the fake's body_sha256 so that large bodies
// need not be kept. Each digest byte becomes two characters, high nibble first: 0xa5 gives "a5",
// and the 32 bytes give 64 characters.
std::string sha256(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Deterministic for a given seed, so a part and its retries can be checked against one expected
// digest. Each generator output is narrowed to a char.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

std::string read_file(const fs::path& path) {
  // Binary mode, so the bytes come back exactly as written, with no newline translation.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view bytes) {
  // Truncates first, so rewriting a path with fewer bytes really shortens it; the shrink case
  // relies on this.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// The files in a directory, to see that nothing partial was left.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Sorted so that comparisons with the expected vectors do not depend on directory iteration
  // order.
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets its own scratch directory, a client factory aimed at the fake platform and a
// two-thread pool passed as the blocking executor to every transfer call.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs and separate tests out of each other's
    // directories.
    dir = fs::path(::testing::TempDir()) / ("platform_transfer_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything an earlier, interrupted run left under the same name before the directory is
    // recreated empty.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  PlatformClient client(std::optional<RetryConfig> retry = kQuickRetries,
                        telemetry::MapEnvironment env = {}) {
    // A fresh client per call, with token "tok", which the fake later sees as "Bearer tok" on
    // requests to its own origin.
    return new_platform_client(url::Url::parse(fake.api_base()).value(), "tok", retry, env).value();
  }

  // One shared fake; tests call reset() between cases so that requests() counts only the current
  // case.
  FakePlatform& fake = fake_platform();
  asio::thread_pool pool{2};
  BlockingPool blocking = pool.get_executor();
  fs::path dir;
};

// ---------------------------------------------------------------- upload requests

TEST_F(TransferTest, UploadOpenRequestAndReplies) {
  // Replies are used in order, one per request: the first call gets s1; the second gets the 503
  // and then s2 on its retry; the third gets a body without session_id; the fourth gets the 400.
  fake.script("upload_init",
              R"([{"json":{"session_id":"s1","expires":"later"}},{"status":503},)"
              R"({"json":{"session_id":"s2"}},{"json":{"id":"s3"}},{"status":400,"body":"no"}])");
  // The last argument, 3, is sent as total_parts_count, and an empty metadata is sent as null.
  EXPECT_EQ(run(init_chunked_upload_with_retry(client(), blocking, "text/csv", std::nullopt, 3)).value(),
            "s1");
  EXPECT_EQ(run(init_chunked_upload_with_retry(client(), blocking, "a", codec::JsonValue(1), 1)).value(),
            "s2");
  // A 200 reply that cannot be decoded is an error and is not retried.
  auto undecodable = run(init_chunked_upload_with_retry(client(), blocking, "a", std::nullopt, 1));
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().display(),
            "HTTP error: error decoding response body: missing field `session_id` at line 1 column 11");
  auto refused = run(init_chunked_upload_with_retry(client(), blocking, "a", std::nullopt, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Failed to initialize chunked upload: 400 Bad Request - no");

  // Index 1 is the 503 attempt and index 2 is its retry, which is why requests[2] carries the
  // second call's body.
  auto requests = fake.requests("upload_init");
  ASSERT_EQ(requests.size(), 5u);  // the 503 was sent again; the undecodable reply and the 400 were not
  EXPECT_EQ(text_of(requests[0], "path"), "/api/v1/upload/init");
  EXPECT_EQ(header_of(requests[0], "content-type"), "application/json");
  // Fields in this order with no spaces: the body is compared as exact text.
  EXPECT_EQ(text_of(requests[0], "body"),
            R"({"content_type":"text/csv","metadata":null,"total_parts_count":3})");
  EXPECT_EQ(text_of(requests[2], "body"), R"({"content_type":"a","metadata":1,"total_parts_count":1})");
}

TEST_F(TransferTest, UploadPartRequests) {
  const std::string data = random_bytes(100000, 1);
  // Part number 2 with a 100000-byte body goes into the query, and the body is sent as raw octets.
  ASSERT_TRUE(run(upload_part_with_retry(client(), blocking, "s1", 2, data)));
  // Query encoding check. The space becomes +, and &, = and / become %26, %3D and %2F. é is sent
  // as its two UTF-8 bytes, %C3%A9. The largest 64-bit part number is written in full, and an
  // empty body is still sent.
  ASSERT_TRUE(run(upload_part_with_retry(client(), blocking, "a b&c=d/é", 18446744073709551615u, {})));
  auto requests = fake.requests("upload_part");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(text_of(requests[0], "method"), "POST");
  EXPECT_EQ(text_of(requests[0], "path"), "/api/v1/upload/part");
  EXPECT_EQ(text_of(requests[0], "query"), "session_id=s1&part_number=2");
  EXPECT_EQ(header_of(requests[0], "content-type"), "application/octet-stream");
  EXPECT_EQ(text_of(requests[0], "body_size"), "100000");
  EXPECT_EQ(text_of(requests[0], "body_sha256"), sha256(data));
  EXPECT_EQ(text_of(requests[1], "query"),
            "session_id=a+b%26c%3Dd%2F%C3%A9&part_number=18446744073709551615");
  EXPECT_EQ(text_of(requests[1], "body_size"), "0");
}

TEST_F(TransferTest, UploadPartRetriesWithTheSameBytes) {
  const std::string data = random_bytes(70000, 2);
  // The first call meets the 429, is retried and gets the 200. The second call gets the 500 and is
  // not retried, so three requests in all.
  fake.script("upload_part", R"([{"status":429},{"status":200},{"status":500,"body":"broken"}])");
  ASSERT_TRUE(run(upload_part_with_retry(client(), blocking, "s", 1, data)));
  auto failed = run(upload_part_with_retry(client(), blocking, "s", 3, data));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Failed to upload part 3: 500 Internal Server Error - broken");
  auto requests = fake.requests("upload_part");
  ASSERT_EQ(requests.size(), 3u);
  // Every attempt, retried or not, carried the same bytes.
  for (const auto& r : requests) EXPECT_EQ(text_of(r, "body_sha256"), sha256(data));
}

TEST_F(TransferTest, AbortIsSentOnceAndNeverFails) {
  // A 500 reply to the abort neither produces a retry nor is checked: the call's result is
  // discarded.
  fake.script("upload_abort", R"([{"status":500,"body":"no"}])");
  run(abort_chunked_upload(client(), blocking, "s \"1\""));
  auto requests = fake.requests("upload_abort");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(text_of(requests[0], "method"), "DELETE");
  // The quotes in the session id are escaped in the JSON body.
  EXPECT_EQ(text_of(requests[0], "body"), R"({"session_id":"s \"1\""})");
  EXPECT_EQ(header_of(requests[0], "content-type"), "application/json");
  // Nobody listening: still nothing to report.
  run(abort_chunked_upload(
      new_platform_client(url::Url::parse("http://127.0.0.1:1/api/").value(), "tok", kQuickRetries).value(),
      blocking, "s"));
}

// ---------------------------------------------------------------- file upload

TEST(ChunkPlan, Ladder) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  // Each row is a file size and its expected plan: part size first, then part count. Up to 5 MiB
  // there is one part the size of the file, but at least 1 byte, so 0 gives {1, 1}. Above that, 5
  // MiB parts go up to 100 parts, 10 MiB parts from 500 MiB, and 100 MiB parts from 10240 MiB. For
  // example, 10240 MiB at 100 MiB is 102.4, rounded up to 103.
  struct Row {
    std::uint64_t size;
    ChunkPlan plan;
  } rows[] = {
      {0, {1, 1}},
      {1, {1, 1}},
      {5 * MiB - 1, {5 * MiB - 1, 1}},
      {5 * MiB, {5 * MiB, 1}},
      {5 * MiB + 1, {5 * MiB, 2}},
      {500 * MiB - 1, {5 * MiB, 100}},
      {500 * MiB, {10 * MiB, 50}},
      {10240 * MiB - 1, {10 * MiB, 1024}},
      {10240 * MiB, {100 * MiB, 103}},
  };
  for (const Row& r : rows) EXPECT_EQ(chunk_plan(r.size), r.plan) << r.size;
}

TEST_F(TransferTest, FileUploadSendsEveryPartOnce) {
  // One byte over 5 MiB, so the plan gives two parts: 5 MiB and then 1 byte.
  const std::string bytes = random_bytes(5 * 1024 * 1024 + 1, 3);
  write_file(dir / "data.bin", bytes);
  auto session = run(upload_file_chunked(
      client(), blocking, open_upload_file((dir / "data.bin").string()).value(), "application/x-test"));
  ASSERT_TRUE(session) << session.error().message;
  // With no script, the fake's open reply gives session-1.
  EXPECT_EQ(*session, "session-1");
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);  // open, two parts, nothing after the last part
  EXPECT_EQ(text_of(requests[0], "body"),
            R"({"content_type":"application/x-test","metadata":null,"total_parts_count":2})");
  EXPECT_EQ(text_of(requests[1], "query"), "session_id=session-1&part_number=1");
  // The first part is exactly the first 5 MiB; the string_view avoids copying them just to hash.
  EXPECT_EQ(text_of(requests[1], "body_sha256"), sha256(std::string_view(bytes).substr(0, 5 * 1024 * 1024)));
  EXPECT_EQ(text_of(requests[2], "query"), "session_id=session-1&part_number=2");
  EXPECT_EQ(text_of(requests[2], "body_sha256"), sha256(bytes.substr(5 * 1024 * 1024)));

  // Clears the recorded requests, so the empty-file run is counted on its own.
  fake.reset();
  // An empty file still opens a session of one part and sends that part with a zero-length body,
  // matching chunk_plan(0) = {1, 1}.
  write_file(dir / "empty", "");
  session =
      run(upload_file_chunked(client(), blocking, open_upload_file((dir / "empty").string()).value(), "t"));
  ASSERT_TRUE(session) << session.error().message;
  requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(text_of(requests[0], "body"), R"({"content_type":"t","metadata":null,"total_parts_count":1})");
  EXPECT_EQ(text_of(requests[1], "body_size"), "0");
}

TEST_F(TransferTest, FileUploadFailures) {
  // A missing path fails at the metadata step, with the OS error text and its number.
  auto missing = open_upload_file((dir / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Failed to get file metadata '" + (dir / "missing").string() +
                                         "': No such file or directory (os error 2)");

  // Only a regular file is sent: a pipe or a device could block the reader for good or never end. (The
  // test keeps the pipe open at both ends, so that opening it would not block here either.)
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // O_RDWR holds both ends of the FIFO at once, so this open returns without waiting for a peer.
  const int pipe_ends = ::open((dir / "pipe").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(pipe_ends, 0);
  // Each path is refused when opened: a FIFO and a character device as not regular files, and a
  // directory with the OS's "Is a directory" error.
  const std::pair<std::string, std::string> refused_paths[] = {
      {(dir / "pipe").string(), "not a regular file"},
      {"/dev/null", "not a regular file"},
      {dir.string(), "Is a directory (os error 21)"},
  };
  for (const auto& [path, why] : refused_paths) {
    auto opened = open_upload_file(path);
    ASSERT_FALSE(opened) << path;
    EXPECT_EQ(opened.error().message, "Failed to open file '" + path + "': " + why);
  }
  ::close(pipe_ends);
  fs::remove(dir / "pipe");
  // None of the refused opens produced any request.
  EXPECT_TRUE(fake.requests().empty());

  write_file(dir / "small", "0123456789");
  // A 401 on opening the session: the error is wrapped once more by the file upload. Only that one
  // request is sent, with no abort, since no session was given.
  fake.script("upload_init", R"([{"status":401,"body":"who?"}])");
  auto refused =
      run(upload_file_chunked(client(), blocking, open_upload_file((dir / "small").string()).value(), "t"));
  EXPECT_EQ(refused.error().message,
            "Failed to init chunked upload: Failed to initialize chunked upload: 401 Unauthorized - who?");
  EXPECT_EQ(fake.requests().size(), 1u);

  // A refused part: one abort for the session, nothing after it.
  fake.reset();
  // Ten bytes make one part; its 500 is not retried, so the requests are open, part and abort,
  // three in all.
  fake.script("upload_part", R"([{"status":500,"body":"disk full"}])");
  auto failed =
      run(upload_file_chunked(client(), blocking, open_upload_file((dir / "small").string()).value(), "t"));
  EXPECT_EQ(failed.error().message,
            "Failed to upload part 1: Failed to upload part 1: 500 Internal Server Error - disk full");
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(text_of(requests[2], "key"), "upload_abort");
  EXPECT_EQ(text_of(requests[2], "body"), R"({"session_id":"session-1"})");

  // A file that changes size after it was opened fails before its wrong part goes out, without an abort.
  for (std::string_view change : {"shrink", "grow"}) {
    fake.reset();
    UploadFile file = open_upload_file((dir / "small").string()).value();
    write_file(dir / "small", change == "shrink" ? "01234" : "0123456789+");
    auto changed = run(upload_file_chunked(client(), blocking, std::move(file), "t"));
    ASSERT_FALSE(changed) << change;
    EXPECT_EQ(changed.error().message,
              change == "shrink" ? "Failed to read file chunk: the file became shorter during the "
                                   "upload: part 1 ended after 5 of 10 bytes"
                                 : "Failed to read file chunk: the file became longer during the upload");
    EXPECT_EQ(fake.requests().size(), 1u) << change;  // the open request only
    // Restores the 10 bytes so the next iteration starts from the same size.
    write_file(dir / "small", "0123456789");
  }
}

// ---------------------------------------------------------------- download

TEST_F(TransferTest, DownloadUrlResolution) {
  PlatformClient c = client();
  // Each row gives the text passed to the download, the fake key it must reach, which listener
  // answered, and whether an Authorization header was sent.
  struct Row {
    std::string url;
    std::string key;
    std::string port;
    bool token;
  } rows[] = {
      {"files/a", "GET /api/files/a", "main", true},
      {"/files/a", "GET /files/a", "main", true},
      {"HTTP://127.0.0.1:" + std::to_string(fake.port()) + "/files/a", "GET /files/a", "main", true},
      // The token goes only to the platform's own origin.
      {fake.other_url("/elsewhere"), "GET /elsewhere", "other", false},
  };
  for (const Row& r : rows) {
    fake.reset();
    // The fake answers with the URL text itself, so the file's content shows which row wrote it.
    // The text is placed raw into JSON, so it must not contain quotes.
    fake.script(r.key, R"([{"body":")" + r.url + R"("}])");
    auto done = run(download_url_to_file(c, blocking, r.url, (dir / "out").string()));
    ASSERT_TRUE(done) << r.url << ": " << done.error().display();
    EXPECT_EQ(read_file(dir / "out"), r.url);
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u) << r.url;
    EXPECT_EQ(text_of(requests[0], "port"), r.port) << r.url;
    EXPECT_EQ(header_of(requests[0], "authorization").has_value(), r.token) << r.url;
  }
  // Malformed absolute URLs fail while parsing, before any file is created; the listing below
  // finds only out.
  for (auto [text, error] :
       {std::pair{"http://", "URL parse error: empty host"},
        std::pair{"https://127.0.0.1:99999/x", "URL parse error: invalid port number"}}) {
    auto bad = run(download_url_to_file(c, blocking, text, (dir / "never").string()));
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().display(), error);
  }
  EXPECT_EQ(listing(dir), std::vector<std::string>{"out"});
}

TEST(JoinDownloadUrl, EndpointPathThenTheText) {
  struct Row {
    const char* endpoint;
    const char* download_url;
    const char* joined;
  } rows[] = {
      {"https://p.test", "/files/a", "https://p.test/files/a"},
      {"https://p.test///", "/files/a", "https://p.test/files/a"},
      {"https://p.test", "files/a", "https://p.test/files/a"},
      {"https://P.Test:443/base/", "/files/a?x=1#f", "https://p.test/base/files/a?x=1#f"},
      {"https://p.test/base", "", "https://p.test/base/"},
      // The endpoint's own query and fragment are not glued into the path.
      {"https://p.test/base?token=1#top", "/files/a", "https://p.test/base/files/a"},
      {"https://p.test/?", "files/a", "https://p.test/files/a"},
      // An absolute text still goes after the endpoint, as a path on the platform's host.
      {"https://p.test", "https://other.test/x", "https://p.test/https://other.test/x"},
  };
  for (const Row& r : rows) {
    auto joined = join_download_url(url::Url::parse(r.endpoint).value(), r.download_url);
    ASSERT_TRUE(joined) << r.endpoint << " + " << r.download_url;
    EXPECT_EQ(joined->href(), r.joined) << r.endpoint << " + " << r.download_url;
  }
}

TEST_F(TransferTest, RedirectToAnotherOriginDropsTheToken) {
  // The reply redirects to the fake's second listener, which is a different origin.
  fake.script("GET /api/files/moved", R"([{"redirect":{"port":"other","path":"/target"}}])");
  fake.script("GET /target", R"([{"body":"arrived"}])");
  ASSERT_TRUE(run(download_url_to_file(client(), blocking, "files/moved", (dir / "out").string())));
  EXPECT_EQ(read_file(dir / "out"), "arrived");
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The first request, to the platform's own origin, carries the token.
  EXPECT_EQ(header_of(requests[0], "authorization"), "Bearer tok");
  EXPECT_EQ(text_of(requests[1], "port"), "other");
  EXPECT_FALSE(header_of(requests[1], "authorization"));
}

/// A loopback port that was just free: nothing listens there.
int closed_port() {
  // Binding to port 0 on loopback lets the kernel pick a free port; getsockname reads it back, and
  // the socket is closed so nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // sin_port is in network byte order and is converted to a host integer.
  return ntohs(addr.sin_port);
}

TEST_F(TransferTest, FailureAfterARedirectIsThatFailure) {
  // Every request is redirected to a port where nobody listens: a refused connection, retried, whatever
  // the redirect's own status was.
  const int port = closed_port();
  const std::string redirect = R"({"redirect":{"port":)" + std::to_string(port) + R"(,"path":"/gone"}})";
  // One redirect per attempt. With RetryConfig{1ms, 1ms, 2} there are three attempts, which is the
  // count checked below.
  const std::string redirects = "[" + redirect + "," + redirect + "," + redirect + "]";
  const std::string data = "part";
  PlatformClient c = client(RetryConfig{1ms, 1ms, 2});
  const std::string out = (dir / "out").string();
  struct Row {
    std::string key;
    // Returns the failed call's display text; each lambda expects that call to fail.
    std::function<std::string()> call;  // the error's text
  } rows[] = {
      {"GET /api/files/moved",
       [&] { return run(download_url_to_file(c, blocking, "files/moved", out)).error().display(); }},
      {"upload_init",
       [&] {
         return run(init_chunked_upload_with_retry(c, blocking, "t", std::nullopt, 1)).error().display();
       }},
      {"upload_part",
       [&] { return run(upload_part_with_retry(c, blocking, "s", 1, data)).error().display(); }},
      {"graphql:GetRecipe",
       [&] { return run(execute_get_recipe_with_retry(c, blocking, {"p", "r"})).error().display(); }},
  };
  for (const Row& r : rows) {
    fake.reset();
    fake.script(r.key, redirects);
    const std::string shown = r.call();
    // The error names the URL that was asked for; the refusal names the port that refused.
    EXPECT_EQ(shown.rfind("HTTP middleware error: error sending request for url (" + fake.url("/api/"), 0),
              0u)
        << r.key << ": " << shown;
    EXPECT_NE(shown.find("port " + std::to_string(port)), std::string::npos) << r.key << ": " << shown;
    EXPECT_EQ(fake.requests(r.key).size(), 3u) << r.key;  // every attempt went out
  }
  // The failed download wrote nothing.
  EXPECT_EQ(listing(dir), std::vector<std::string>{});

  // A redirect target slower than the total time-out: a time-out, retried, and the next attempt succeeds.
  fake.reset();
  // Both attempts are redirected to /slow. The first /slow reply is delayed past the 1-unit
  // time-out and is retried; the second answers "fresh".
  fake.script("GET /api/files/moved", R"([{"redirect":{"path":"/slow"}},{"redirect":{"path":"/slow"}}])");
  fake.script("GET /slow", R"([{"delay":4,"body":"late"},{"body":"fresh"}])");
  // Sets the client's total time-out through its environment map rather than the process
  // environment.
  telemetry::MapEnvironment quick{{"TESSARIN_HTTP_CLIENT__TIMEOUT_SECS", "1"}};
  auto slow = run(download_url_to_file(client(kQuickRetries, quick), blocking, "files/moved", out));
  ASSERT_TRUE(slow) << slow.error().display();
  EXPECT_EQ(read_file(dir / "out"), "fresh");
}

TEST_F(TransferTest, RedirectsThatCannotBeFollowedAreSendingFailures) {
  // Eleven redirects back to the same path, one per request: the original request and ten followed
  // ones each get a redirect, and the eleventh redirect is over the limit of 10.
  std::string eleven = "[";
  for (int i = 0; i < 11; ++i)
    eleven += std::string(i ? "," : "") + R"({"redirect":{"port":"main","path":"/api/files/loop"}})";
  eleven += "]";
  struct Row {
    std::string path;
    std::string replies;
    std::string shown;
  } rows[] = {
      {"files/loop", eleven,
       "HTTP middleware error: error following redirect for url (" + fake.url("/api/files/loop") +
           "): Maximum (10) redirects followed"},
      {"files/ftp", R"([{"redirect":{"location":"ftp://127.0.0.1/x"}}])",
       "HTTP middleware error: error following redirect for url (" + fake.url("/api/files/ftp") +
           "): Protocol \"ftp\" not supported"},
  };
  for (const Row& r : rows) {
    fake.reset();
    fake.script("GET /api/" + r.path, r.replies);
    auto failed = run(download_url_to_file(client(), blocking, r.path, (dir / "out").string()));
    ASSERT_FALSE(failed) << r.path;
    // Only the prefix is compared, since the displayed error may carry more text after it.
    EXPECT_EQ(failed.error().display().substr(0, r.shown.size()), r.shown) << failed.error().display();
    // Redirect failures are not retried: eleven requests for the loop, one for the ftp redirect.
    EXPECT_EQ(fake.requests().size(), r.replies == eleven ? 11u : 1u) << r.path;  // not retried
  }
  EXPECT_EQ(listing(dir), std::vector<std::string>{});
}

/// The fake's generated body of `n` bytes: 0, 1, …, 255, 0, 1, …
std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  // Byte i is i mod 256: i = 257 gives byte 1.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 256);
  return out;
}

TEST_F(TransferTest, ReplyBodiesAreBounded) {
  // An error reply keeps only what its error text shows, however long its body; a reply that is read as
  // a whole fails once it is larger than the limit, without a retry.
  const std::string preview = body_preview(reply_text(pattern(4096)));
  // 20 << 20 is 20971520 bytes, 20 MiB.
  const std::string error_body = std::to_string(20 << 20);
  // One byte more than the reply limit, so a body read in full must fail.
  const std::string over_limit = std::to_string(kReplyBodyLimit + 1);
  const std::string too_large =
      "HTTP error: error decoding response body: the reply is larger than the limit of 64 MiB (67108864 "
      "bytes)";
  PlatformClient c = client();
  const std::string out = (dir / "out").string();
  const std::string data = "part";
  // The lambdas capture the client, path and data by reference; all of them outlive the rows.
  std::function<std::string()> graphql = [&] {
    return run(execute_get_recipe_with_retry(c, blocking, {"p", "r"})).error().display();
  };
  std::function<std::string()> download = [&] {
    return run(download_url_to_file(c, blocking, "files/a", out)).error().display();
  };
  std::function<std::string()> init = [&] {
    return run(init_chunked_upload_with_retry(c, blocking, "t", std::nullopt, 1)).error().display();
  };
  std::function<std::string()> part = [&] {
    return run(upload_part_with_retry(c, blocking, "s", 1, data)).error().display();
  };
  struct Row {
    std::string key;
    // A reference, so each row points at one of the named functions above without copying it.
    std::function<std::string()>& call;
    std::string reply;
    std::string shown;
  } rows[] = {
      {"graphql:GetRecipe", graphql, R"({"status":404,"size":)" + error_body + "}",
       "HTTP status error: 404 Not Found - " + preview},
      {"GET /api/files/a", download, R"({"status":404,"size":)" + error_body + "}",
       "HTTP status error: 404 Not Found - " + preview},
      {"GET /api/files/a", download, R"({"status":404,"chunked":true,"size":)" + error_body + "}",
       "HTTP status error: 404 Not Found - " + preview},
      {"upload_init", init, R"({"status":400,"size":)" + error_body + "}",
       "Failed to initialize chunked upload: 400 Bad Request - " + preview},
      {"upload_part", part, R"({"status":500,"size":)" + error_body + "}",
       "Failed to upload part 1: 500 Internal Server Error - " + preview},
      {"graphql:GetRecipe", graphql, R"({"size":)" + over_limit + "}", too_large},
      {"graphql:GetRecipe", graphql, R"({"chunked":true,"size":)" + over_limit + "}", too_large},
      {"upload_init", init, R"({"chunked":true,"size":)" + over_limit + "}", too_large},
  };
  for (const Row& r : rows) {
    fake.reset();
    fake.script(r.key, "[" + r.reply + "]");
    EXPECT_EQ(r.call(), r.shown) << r.key << " " << r.reply;
    // Exactly one request each: neither these error statuses nor an oversized reply was retried.
    EXPECT_EQ(fake.requests(r.key).size(), 1u) << r.key << " " << r.reply;
  }
  // None of the failed downloads left a file.
  EXPECT_EQ(listing(dir), std::vector<std::string>{});
}

TEST_F(TransferTest, PartIsAcceptedAsSoonAsItsReplyHeadArrives) {
  // Bodies that would take longer than the total time-out to arrive: neither is waited for.
  PlatformClient c = client(std::nullopt, {{"TESSARIN_HTTP_CLIENT__TIMEOUT_SECS", "3"}});
  for (std::string reply : {R"({"size":100000,"fault":"slow_body","stall":10})",
                            R"({"size":100000,"fault":"slow_body","stall":10,"chunked":true})"}) {
    fake.reset();
    fake.script("upload_part", "[" + reply + "]");
    const auto start = std::chrono::steady_clock::now();
    auto sent = run(upload_part_with_retry(c, blocking, "s", 1, "data"));
    EXPECT_TRUE(sent) << reply << ": " << sent.error().display();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << reply;
  }
}

TEST_F(TransferTest, DownloadStatusesAndFiles) {
  write_file(dir / "kept", "good old content");
  // One 404 per call: a 404 is not retried, so each call uses one reply.
  fake.script("GET /api/missing", R"([{"status":404,"body":"not here"},{"status":404,"body":"not here"}])");
  for (std::string name : {"kept", "absent"}) {
    auto r = run(download_url_to_file(client(), blocking, "missing", (dir / name).string()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "HTTP status error: 404 Not Found - not here");
  }
  // The failed download left the existing file's content as it was and created no file for
  // "absent".
  EXPECT_EQ(read_file(dir / "kept"), "good old content");
  EXPECT_EQ(listing(dir), std::vector<std::string>{"kept"});

  // An empty body truncates the existing file to zero bytes and creates a new empty one.
  fake.script("GET /api/empty", R"([{"body":""},{"body":""}])");
  for (std::string name : {"kept", "new"}) {
    ASSERT_TRUE(run(download_url_to_file(client(), blocking, "empty", (dir / name).string())));
    EXPECT_TRUE(fs::exists(dir / name));
    EXPECT_EQ(fs::file_size(dir / name), 0u);
  }

  // A generated 9000000-byte pattern body; the checks spot bytes at the start, at the 255-to-256
  // wrap, and at the end.
  fake.script("GET /api/big", R"([{"size":9000000}])");
  ASSERT_TRUE(run(download_url_to_file(client(), blocking, "big", (dir / "big").string())));
  const std::string big = read_file(dir / "big");
  ASSERT_EQ(big.size(), 9000000u);
  for (std::size_t i : {std::size_t{0}, std::size_t{255}, std::size_t{256}, std::size_t{8999999}}) {
    EXPECT_EQ(static_cast<unsigned char>(big[i]), i % 256) << i;
  }

  fake.script("GET /api/x", R"([{"body":"x"}])");
  // Missing parent directories are not created: the download fails with the OS error, and nothing
  // appears under dir.
  auto no_dir = run(download_url_to_file(client(), blocking, "x", (dir / "no" / "such" / "dir").string()));
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().display(), "IO error: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir / "no"));

  // Three 503 replies for three attempts; the last body, "still", is the one shown.
  fake.script("GET /api/busy", R"([{"status":503},{"status":503},{"status":503,"body":"still"}])");
  auto busy =
      run(download_url_to_file(client(RetryConfig{1ms, 1ms, 2}), blocking, "busy", (dir / "b").string()));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().display(), "HTTP status error: 503 Service Unavailable - still");
  EXPECT_EQ(fake.requests("GET /api/busy").size(), 3u);
}

TEST_F(TransferTest, DownloadsOntoExistingFilesKeepWhatTheyAre) {
  // Resets the fake on each use, so every download in this test is counted on its own.
  auto download = [&](const fs::path& dest, std::string body) {
    fake.reset();
    fake.script("GET /api/files/a", R"([{"body":")" + body + R"("}])");
    auto done = run(download_url_to_file(client(), blocking, "files/a", dest.string()));
    EXPECT_TRUE(done) << dest << ": " << done.error().display();
  };
  // lstat sees the link itself rather than its target. If the call fails, the zeroed struct gives
  // mode 0.
  auto mode = [](const fs::path& p) {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    return st.st_mode;
  };

  // A private file stays private.
  write_file(dir / "private", "old");
  // Mode 0600 before the download; the check afterwards requires the same mode.
  fs::permissions(dir / "private", fs::perms::owner_read | fs::perms::owner_write);
  download(dir / "private", "new private");
  EXPECT_EQ(read_file(dir / "private"), "new private");
  EXPECT_EQ(mode(dir / "private") & 07777, 0600u);

  // A hard link stays one file under two names.
  write_file(dir / "linked", "old");
  // The other name reads the new content and the link count stays 2, so the download wrote the
  // same inode rather than putting a new file in its place.
  fs::create_hard_link(dir / "linked", dir / "other name");
  download(dir / "linked", "new linked");
  EXPECT_EQ(read_file(dir / "other name"), "new linked");
  EXPECT_EQ(fs::hard_link_count(dir / "linked"), 2u);

  // A symbolic link is written through, to a file that exists or not, also through a chain of links.
  fs::create_directory(dir / "sub");
  write_file(dir / "sub" / "target", "old");
  // Relative link targets resolve from the link's own directory: link leads to sub/target, and
  // link to link leads to link.
  fs::create_symlink("sub/target", dir / "link");
  fs::create_symlink("link", dir / "link to link");
  // The dangling link points at sub/not yet, which the download must create through the link.
  fs::create_symlink("not yet", dir / "sub" / "dangling");
  download(dir / "link to link", "through links");
  download(dir / "sub" / "dangling", "created");
  EXPECT_TRUE(fs::is_symlink(dir / "link") && fs::is_symlink(dir / "link to link"));
  EXPECT_EQ(read_file(dir / "sub" / "target"), "through links");
  EXPECT_TRUE(fs::is_symlink(dir / "sub" / "dangling"));
  EXPECT_EQ(read_file(dir / "sub" / "not yet"), "created");

  // A name as long as the file system allows.
  const fs::path long_name = dir / std::string(250, 'n');
  // 250 bytes is within the usual 255-byte name limit of Linux file systems.
  download(long_name, "long");
  EXPECT_EQ(read_file(long_name), "long");

  // A pipe stays a pipe, and its reader gets the body.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  std::string piped;
  std::thread reader([&] {
    // O_NONBLOCK lets this open return at once, without waiting for a writer.
    const int fd = ::open((dir / "pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    char buffer[256];
    while (fd >= 0 && std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) piped.append(buffer, static_cast<std::size_t>(n));
      // A zero read before any data only means no writer has opened yet, so polling goes on; after
      // data, it means the writer closed.
      if (n == 0 && !piped.empty()) break;  // the writer has gone
      // Both an empty read and EAGAIN wait briefly; the 5-second deadline ends the loop if nothing
      // comes.
      if (n <= 0) std::this_thread::sleep_for(10ms);
    }
    if (fd >= 0) ::close(fd);
  });
  // Gives the reader time to open first.
  std::this_thread::sleep_for(50ms);  // the reader is there before the download opens the pipe
  download(dir / "pipe", "into the pipe");
  reader.join();
  EXPECT_EQ(piped, "into the pipe");
  // The FIFO is still a FIFO and was not replaced by a regular file.
  EXPECT_TRUE(S_ISFIFO(mode(dir / "pipe")));

  std::vector<std::string> expected = {"link", "link to link", "linked", std::string(250, 'n'),
                                       "other name", "pipe", "private", "sub"};
  std::sort(expected.begin(), expected.end());
  // Only the names the test created are present.
  EXPECT_EQ(listing(dir), expected);  // no temporary file left anywhere
  EXPECT_EQ(listing(dir / "sub"), (std::vector<std::string>{"dangling", "not yet", "target"}));
}

// A directory, or a link to one, is refused with the OS error before any request is sent.
TEST_F(TransferTest, DirectoryDestinationIsRefusedBeforeSending) {
  fs::create_directory(dir / "folder");
  fs::create_symlink("folder", dir / "link");
  for (const char* name : {"folder", "link"}) {
    fake.reset();
    auto refused = run(download_url_to_file(client(), blocking, "files/a", (dir / name).string()));
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().display(), "IO error: Is a directory (os error 21)");
    EXPECT_TRUE(fake.requests().empty()) << name;
  }
  // Nothing was written into the directory.
  EXPECT_TRUE(fs::is_empty(dir / "folder"));
}

TEST_F(TransferTest, BrokenBodiesLeaveNoPartialFile) {
  write_file(dir / "kept", "good old content");
  // A connection cut in the middle of the body: not retried.
  fake.script("GET /api/cut", R"([{"size":400000,"fault":"reset_mid_body"}])");
  auto cut = run(download_url_to_file(client(), blocking, "cut", (dir / "kept").string()));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().display().substr(0, 12), "HTTP error: ") << cut.error().display();
  EXPECT_EQ(fake.requests("GET /api/cut").size(), 1u);
  // The old content survives, and no partial file is left next to it.
  EXPECT_EQ(read_file(dir / "kept"), "good old content");
  EXPECT_EQ(listing(dir), std::vector<std::string>{"kept"});

  // A body that stalls past the total time-out: retried, and the next attempt writes the whole file.
  telemetry::MapEnvironment quick{{"TESSARIN_HTTP_CLIENT__TIMEOUT_SECS", "1"}};
  // The first reply stalls past the time-out of 1 and is retried. The second, 300000 bytes,
  // replaces the file whole.
  fake.script("GET /api/slow", R"([{"size":400000,"fault":"slow_body","stall":6},{"size":300000}])");
  ASSERT_TRUE(
      run(download_url_to_file(client(kQuickRetries, quick), blocking, "slow", (dir / "kept").string())));
  EXPECT_EQ(fs::file_size(dir / "kept"), 300000u);

  // Only one scripted reply, and the client is built with no retry config. The call fails, and the
  // 300000 bytes from before stay in place.
  fake.script("GET /api/slow", R"([{"size":400000,"fault":"slow_body","stall":6}])");
  auto stalled =
      run(download_url_to_file(client(std::nullopt, quick), blocking, "slow", (dir / "kept").string()));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().display().substr(0, 12), "HTTP error: ");
  EXPECT_EQ(fs::file_size(dir / "kept"), 300000u);
  EXPECT_EQ(listing(dir), std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace velmora::platform::testing
