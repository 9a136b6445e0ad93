// Starting, scripting and reading the fake platform from the C++ tests.
#include "fake_platform.hpp"

#include "codec/codec.hpp"
#include "http_client/config.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velmora::platform::testing {

// Starts the fake as a child process on two pipes, waits up to 30 s for its first output line, and
// reads the two ports from it. The `control_` client, built from default settings, later drives
// the fake's control paths.
FakePlatform::FakePlatform()
    : control_(http_client::build_http_client(http_client::HttpClientConfig{}).value()) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  // In the child, the pipe ends become stdin and stdout and all four pipe descriptors are closed.
  // Exit code 127 reports a failed execv.
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    const char* argv[] = {VELMORA_TEST_PYTHON, VELMORA_FAKE_PLATFORM, nullptr};
    ::execv(argv[0], const_cast<char**>(argv));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // Only the write end of the child's stdin is kept; closing it is how stop() ends the fake.
  stdin_ = in[1];
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Reads until a newline arrives, the deadline passes, or read() reports end or failure. Each
  // poll waits at most 200 ms, so the deadline is rechecked regularly.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  std::istringstream words(line);
  std::string word;
  // The line is read as "<word> <port> <word> <other port>". A port of 0 counts as a failed start,
  // and the child is stopped before the throw.
  words >> word >> port_ >> word >> other_port_;
  if (port_ == 0 || other_port_ == 0) {
    stop();
    throw std::runtime_error("the fake platform did not start: " + line);
  }
}

FakePlatform::~FakePlatform() { stop(); }

// Safe to call twice: pid_ is set to -1 once the child is reaped. It gives the child 100 × 20 ms =
// 2 s to exit after its input closes, then kills it and waits for it.
void FakePlatform::stop() {
  if (pid_ <= 0) return;
  ::close(stdin_);  // the fake stops when its input closes
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string FakePlatform::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string FakePlatform::other_url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(other_port_) + std::string(path);
}

// Sends to the main port. A transport failure or any status other than 200 throws with the path,
// and the reply body is returned parsed as JSON.
codec::JsonValue FakePlatform::control(std::string method, std::string_view path, std::string body) const {
  http_client::Request request;
  request.method = std::move(method);
  request.url = url(path);
  request.body = std::move(body);
  request.headers.push_back({"Content-Type", "application/json"});
  auto reply = control_.send(request);
  if (!reply || reply->status != 200)
    throw std::runtime_error("fake platform control failed: " + std::string(path));
  return codec::from_json<codec::JsonValue>(reply->body).value();
}

// The key is written as an escaped JSON string, but replies_json is pasted in verbatim, so it must
// already be valid JSON text, such as an array of replies.
void FakePlatform::script(std::string_view key, std::string_view replies_json) {
  std::string body = R"({"key":)";
  codec::JsonWriter(body).string(key);
  body += R"(,"replies":)";
  body += replies_json;
  body += '}';
  control("POST", "/_fake/script", std::move(body));
}

// Fetches every recorded request and keeps those whose "key" matches. An empty key keeps all of
// them.
std::vector<codec::JsonValue> FakePlatform::requests(std::string_view key) const {
  codec::JsonValue all = control("GET", "/_fake/requests", "");
  std::vector<codec::JsonValue> out;
  for (const codec::JsonValue& r : *all.as_array()) {
    if (key.empty() || text_of(r, "key") == key) out.push_back(r);
  }
  return out;
}

void FakePlatform::configure(std::string_view settings_json) {
  control("POST", "/_fake/config", std::string(settings_json));
}

void FakePlatform::reset() { control("POST", "/_fake/reset", "{}"); }

FakePlatform& fake_platform() {
  // Allocated once and never freed, so it needs no destruction order with other statics. reset()
  // runs on every call.
  static FakePlatform* fake = new FakePlatform();  // never destroyed: it ends with the test process
  fake->reset();
  return *fake;
}

// A missing member gives an empty string, a string member gives its text, and any other value
// gives its JSON serialization.
std::string text_of(const codec::JsonValue& request, std::string_view member) {
  const codec::JsonValue* v = request.as_object()->find(member);
  if (!v) return {};
  if (const std::string* s = v->as_string()) return *s;
  return codec::to_json(*v).value();
}

// Returns nullopt when the request has no headers, lacks the name, or holds a non-string value.
// Names are looked up exactly as stored, which is why the tests ask in lower case.
std::optional<std::string> header_of(const codec::JsonValue& request, std::string_view name) {
  const codec::JsonValue* headers = request.as_object()->find("headers");
  const codec::JsonValue* v = headers ? headers->as_object()->find(name) : nullptr;
  if (!v || !v->as_string()) return std::nullopt;
  return *v->as_string();
}

}  // namespace velmora::platform::testing
