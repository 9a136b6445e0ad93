/*
 * Runs the fake worker as a child process that trades newline-delimited JSON over two pipes. Its
 * first line gives the listening port, and after that each command line gets exactly one answer
 * line. The accessors read numbers and strings out of those answers and fall back to a shared null
 * value, zero or an empty string when a field is missing. One process-wide log capture stores
 * every telemetry line under a mutex. The connect, open, tokens and await_typed helpers drive
 * polled operations through poll_until, which sleeps on a TestWaker between polls until a value
 * arrives or the deadline passes.
 */
#include "session_testing/session_support.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "codec/json_reader.hpp"
#include "telemetry/subscriber.hpp"

namespace velmora::protocol::testing {

FakeWorker::FakeWorker(const std::string& config_json) {
  std::string config = config_json;
  // Every worker speaks this client's protocol unless told otherwise.
  if (config.find("protocol_text") == std::string::npos) {
    std::string file =
        std::string(R"("protocol_text_file":")") + VELMORA_GOLDEN_DIR + "/protocol_text.json\"";
    // The config must start with a brace, since substr(1) drops it before splicing in the file
    // entry: {"seed":1} becomes {"protocol_text_file":".../protocol_text.json","seed":1}. The "{}"
    // case is split out so that no trailing comma appears.
    config = config == "{}" ? "{" + file + "}" : "{" + file + "," + config.substr(1);
  }
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  // The child puts the pipe ends on stdin and stdout and closes all four originals, so the parent
  // closing to_ is the child's only end-of-input. execv returns only on failure, and then the
  // child exits with status 127.
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(in[0]);
    ::close(in[1]);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<std::string> args = {VELMORA_TEST_PYTHON, VELMORA_FAKE_WORKER, config};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  to_ = in[1];
  from_ = out[0];
  // The worker announces its port as its first line and has 30 s to start.
  auto first = parse_json(read_line(std::chrono::seconds(30)));
  port_ = static_cast<int>(as_u64(at(first, "port")));
}

FakeWorker::~FakeWorker() {
  if (to_ >= 0) ::close(to_);  // the worker ends when its input closes
  if (from_ >= 0) ::close(from_);
  // Closing the input lets the worker exit by itself. The reap is retried 100 times at 20 ms
  // (about 2 s) before SIGKILL.
  for (int i = 0; i < 100 && pid_ > 0; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string FakeWorker::address(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_);
}

std::string FakeWorker::read_line(std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // pending_ carries bytes across calls, because one read can hold several lines or only part of
  // one. poll uses 100 ms steps so the deadline is rechecked, and a read of 0 or less means the
  // worker's output closed.
  while (pending_.find('\n') == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("fake worker did not answer");
    pollfd p{from_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(from_, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("fake worker ended");
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  // The returned line has no newline, and anything after it stays in pending_ for the next call.
  auto nl = pending_.find('\n');
  std::string line = pending_.substr(0, nl);
  pending_.erase(0, nl + 1);
  return line;
}

// This relies on the worker answering each command with one line, in order. A short write is
// treated as a dead worker.
codec::JsonValue FakeWorker::command(const std::string& json) {
  std::string line = json + "\n";
  if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("fake worker gone");
  return parse_json(read_line(std::chrono::seconds(60)));
}

codec::JsonValue FakeWorker::wait(const std::string& conditions) {
  // conditions must be a non-empty JSON object, whose opening brace is replaced: {"seq":5} becomes
  // {"cmd":"wait","seq":5}.
  std::string cmd = R"({"cmd":"wait",)" + conditions.substr(1);
  return command(cmd);
}

codec::JsonValue parse_json(const std::string& text) {
  codec::JsonReader reader(text);
  codec::JsonValue value;
  if (!codec::read_json_value(reader, value)) throw std::runtime_error("bad JSON from fake worker: " + text);
  return value;
}

// A missing key or a non-object returns a reference to a static null, so chains like
// at(at(s,"applied"),0) never throw.
const codec::JsonValue& at(const codec::JsonValue& v, std::string_view key) {
  static const codec::JsonValue null;
  const auto* o = v.as_object();
  const auto* found = o ? o->find(key) : nullptr;
  return found ? *found : null;
}

const codec::JsonValue& at(const codec::JsonValue& v, std::size_t index) {
  static const codec::JsonValue null;
  const auto* a = v.as_array();
  return a && index < a->size() ? (*a)[index] : null;
}

std::uint64_t as_u64(const codec::JsonValue& v) {
  const auto* n = v.as_number();
  if (!n) return 0;
  // A signed value is cast, so -1 would come back as 2^64-1. A non-number gives 0.
  return n->kind == codec::JsonNumber::Kind::U64 ? n->u : static_cast<std::uint64_t>(n->i);
}

std::string as_text(const codec::JsonValue& v) {
  const auto* s = v.as_string();
  return s ? *s : std::string();
}

LogCapture::LogCapture() {
  std::vector<std::string> ignored;
  // The trace filter admits every level. Parse messages go into a vector that is then discarded.
  auto filter = telemetry::Filter::parse_lenient("trace", &ignored);
  telemetry::install_global_subscriber(
      std::make_shared<telemetry::Subscriber>(filter, false, [this](std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
      }));
}

LogCapture& LogCapture::instance() {
  // The instance is never deleted, so the subscriber's captured this stays valid for the whole
  // process.
  static LogCapture* capture = new LogCapture();
  return *capture;
}

std::vector<std::string> LogCapture::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

std::vector<std::string> LogCapture::matching(std::string_view part) {
  std::vector<std::string> out;
  // It scans a copy from lines(), so the mutex is not held during the search.
  for (auto& line : lines())
    if (line.find(part) != std::string::npos) out.push_back(line);
  return out;
}

void TestWaker::wake() noexcept {
  std::lock_guard lock(mutex_);
  woken_ = true;
  cv_.notify_all();
}

bool TestWaker::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate makes an earlier wake count even if it came before this wait. The flag is
  // cleared either way, so the next wait needs a new wake, and false means the limit passed.
  bool woken = cv_.wait_for(lock, limit, [&] { return woken_; });
  woken_ = false;
  return woken;
}

std::optional<ConnectResult> connect(runtime::Runtime& runtime, ConnectParams params,
                                     std::chrono::milliseconds limit) {
  auto slot = start_connect(runtime, std::move(params));
  return poll_until(
      [&](const runtime::Waker& w) -> std::optional<ConnectResult> {
        std::optional<ConnectResult> out;
        // A closed slot has lost its task and will never give a result. An empty out means still
        // pending, so poll_until tries again.
        auto state = slot.poll(w, out);
        if (state == runtime::PollState::closed) throw std::runtime_error("connect task dropped");
        return out;
      },
      limit);
}

ConnectParams fast_params(const FakeWorker& worker, std::uint64_t gpus) {
  ConnectParams p;
  p.addr = worker.address();
  p.num_gpus = gpus;
  p.project = "default";
  p.compute_pool = "default";
  p.ttl_after_disconnect_s = 30;
  p.heartbeat_interval_secs = 1;
  p.timings.reconnect_delay = std::chrono::milliseconds(100);
  // With a 1 s heartbeat and a 1.5 s timeout, a silent peer is noticed within seconds, and
  // reconnects start after 100 ms.
  p.timings.heartbeat_timeout = std::chrono::milliseconds(1500);
  p.timings.server_close_timeout = std::chrono::milliseconds(2000);
  return p;
}

ConnectParams without_heartbeat(const FakeWorker& worker) {
  ConnectParams params = fast_params(worker);
  params.heartbeat_interval_secs = 60;
  params.timings.heartbeat_timeout = std::chrono::seconds(90);
  return params;
}

std::shared_ptr<runtime::Runtime> start_runtime() {
  return runtime::Runtime::start({.thread_name = "velmora-client"});
}

KestrionClient open(runtime::Runtime& rt, ConnectParams params) {
  auto result = connect(rt, std::move(params));
  if (!result) {
    // The connect never finished, so the captured log is dumped to help diagnose where it stopped.
    for (auto& line : LogCapture::instance().lines()) std::fprintf(stderr, "%s", line.c_str());
    throw std::runtime_error("connect did not finish");
  }
  // The outer optional says the connect finished; the inner result says whether it succeeded.
  if (!*result) throw std::runtime_error("connect failed: " + result->error().display());
  KestrionClient client = std::move(result->value());
  client.close_timeout = std::chrono::seconds(3);
  return client;
}

Request tokenize(std::string text) {
  return Request{model_request(
      FrontRequestWithTag{Case<"Tokenize", TokenizeRequest>{TokenizeRequest{"m", std::move(text)}}})};
}

std::vector<std::uint32_t> tokens(KestrionClient& client, std::string text) {
  TypedReply<reply::IntArray> reply(client, tokenize(std::move(text)));
  auto r = await_typed(reply);
  if (!r) throw std::runtime_error(r.error().display());
  return *r;
}

std::vector<std::string> data_kinds(const codec::JsonValue& state) {
  std::vector<std::string> out;
  // Only Data frames are kept, each formatted as kind:seq, for example
  // {"frame":"Data","kind":"Req","seq":3} gives "Req:3".
  for (const auto& m : *at(state, "received").as_array())
    if (as_text(at(m, "frame")) == "Data")
      out.push_back(as_text(at(m, "kind")) + ":" + std::to_string(as_u64(at(m, "seq"))));
  return out;
}

}  // namespace velmora::protocol::testing

namespace {
// Installed before any test runs, so that every line of the transport is captured.
[[maybe_unused]] auto& capture = velmora::protocol::testing::LogCapture::instance();
}  // namespace
