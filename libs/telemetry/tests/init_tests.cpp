// init_telemetry installs process-wide state, so each case runs in a forked child whose standard
// output and standard error are captured.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "telemetry/init.hpp"
#include "telemetry/log.hpp"
#include "telemetry/propagation.hpp"

namespace velmora::telemetry {
namespace {

// exit_code stays -1 when the child did not exit normally, for instance when the alarm killed it.
struct ChildOutput {
  std::string out;
  std::string err;
  int exit_code = -1;
};

// Reads until end of file and retries reads interrupted by a signal; any other error ends the text
// early.
std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// Runs body in a forked child whose standard output and error go to two pipes, and returns what it
// wrote and its exit status.
ChildOutput run_in_child(const std::function<int()>& body) {
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  // The child closes every original pipe end after dup2, so only the redirected descriptors stay
  // open. _exit then returns body's value without running exit handlers.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);  // a stuck child must not hang the suite
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(out[0]);
    ::close(err[0]);
    ::close(out[1]);
    ::close(err[1]);
    ::_exit(body());
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent has closed its write ends just above, so read_all sees end of file once the child
  // exits.
  ChildOutput result;
  result.out = read_all(out[0]);  // outputs are small, well below the pipe's capacity
  result.err = read_all(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

/// Strips the timestamp (28 characters) of every line.
std::vector<std::string> lines_without_time(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    // Lines no longer than the 28-character stamp are kept whole.
    lines.push_back(line.size() > 28 ? line.substr(28) : line);
    // A last line without a newline is still taken, and a trailing newline adds no empty line.
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

int log_all_levels_with(MapEnvironment env) {
  // Exit code 3 marks a failed init, kept apart from 0 for success.
  if (!init_telemetry(env)) return 3;
  VLOG_TRACE("velmora_client::model", "t");
  VLOG_DEBUG("velmora_client::model", "d");
  VLOG_INFO("velmora_client::model", "i");
  VLOG_WARN("velmora_client::model", "w");
  VLOG_ERROR("velmora_client::model", "e");
  return 0;
}

// TESSARIN_LOGGING_LEVEL is read before VELMORA_LOG, and an empty value still wins, giving the
// warn fallback. A value that is not valid UTF-8 counts as unset and passes to the next variable,
// and with neither set the level is info. Rejected pieces go to standard error, and NO_COLOR keeps
// lines free of escapes so they compare exactly.
TEST(InitTelemetry, FilterSources) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> lines;
    std::string err;
  } cases[] = {
      {"defaults to info",
       {{"NO_COLOR", "1"}},
       {" INFO velmora_client::model: i", " WARN velmora_client::model: w", "ERROR velmora_client::model: e"},
       ""},
      {"first variable wins",
       {{"NO_COLOR", "1"}, {"TESSARIN_LOGGING_LEVEL", "warn"}, {"VELMORA_LOG", "debug"}},
       {" WARN velmora_client::model: w", "ERROR velmora_client::model: e"},
       ""},
      {"second variable",
       {{"NO_COLOR", "1"}, {"VELMORA_LOG", "debug"}},
       {"DEBUG velmora_client::model: d", " INFO velmora_client::model: i", " WARN velmora_client::model: w",
        "ERROR velmora_client::model: e"},
       ""},
      {"empty first variable",
       {{"NO_COLOR", "1"}, {"TESSARIN_LOGGING_LEVEL", ""}, {"VELMORA_LOG", "debug"}},
       {" WARN velmora_client::model: w", "ERROR velmora_client::model: e"},
       ""},
      {"single invalid piece",
       {{"NO_COLOR", "1"}, {"TESSARIN_LOGGING_LEVEL", "=x"}},
       {" WARN velmora_client::model: w", "ERROR velmora_client::model: e"},
       "ignoring `=x`: error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
       "\"debug\", \"trace\", or a number 0-5\n"},
      {"info and an invalid piece",
       {{"NO_COLOR", "1"}, {"TESSARIN_LOGGING_LEVEL", "info,velmora_client=nope"}},
       {" INFO velmora_client::model: i", " WARN velmora_client::model: w", "ERROR velmora_client::model: e"},
       "ignoring `velmora_client=nope`: error parsing level filter: expected one of \"off\", \"error\", "
       "\"warn\", "
       "\"info\", \"debug\", \"trace\", or a number 0-5\n"},
      {"invalid unicode counts as unset",
       {{"NO_COLOR", "1"}, {"TESSARIN_LOGGING_LEVEL", "\xFF"}, {"VELMORA_LOG", "error"}},
       {"ERROR velmora_client::model: e"},
       ""},
  };
  for (const auto& c : cases) {
    ChildOutput got = run_in_child([&] { return log_all_levels_with(MapEnvironment(c.env)); });
    EXPECT_EQ(got.exit_code, 0) << c.name;
    // Timestamps vary in a real run, so lines are compared without them.
    EXPECT_EQ(lines_without_time(got.out), c.lines) << c.name;
    EXPECT_EQ(got.err, c.err) << c.name;
  }
}

// Colour is off only for a non-empty NO_COLOR; an empty or unset one leaves it on.
TEST(InitTelemetry, ColourUnlessNoColorIsNonEmpty) {
  for (auto [env, coloured] :
       {std::pair{MapEnvironment({{"NO_COLOR", "yes"}}), false},
        std::pair{MapEnvironment({{"NO_COLOR", ""}}), true}, std::pair{MapEnvironment(), true}}) {
    ChildOutput got = run_in_child([&] { return log_all_levels_with(env); });
    EXPECT_EQ(got.out.find('\x1b') != std::string::npos, coloured);
    EXPECT_EQ(got.err, "");
  }
}

// OTEL_PROPAGATORS selects the global propagator during init. A second init in the same process
// fails, and its error's debug_string is written raw, with no newline, so the output compares
// exactly.
TEST(InitTelemetry, SecondInstallFailsAndPropagatorsAreInstalled) {
  ChildOutput got = run_in_child([] {
    MapEnvironment env({{"OTEL_PROPAGATORS", "baggage"}, {"NO_COLOR", "1"}});
    if (!init_telemetry(env)) return 1;
    if (global_text_map_propagator()->fields() != std::vector<std::string>{"baggage"}) return 2;
    auto second = init_telemetry(env);
    if (second) return 3;
    std::string text = second.error().debug_string();
    ::write(STDOUT_FILENO, text.data(), text.size());
    return 0;
  });
  EXPECT_EQ(got.exit_code, 0);
  EXPECT_EQ(got.out, "TryInitError(\"a global default trace dispatcher has already been set\")");
}

TEST(InitTelemetry, FormatTimestampIsUtcWithMicroseconds) {
  ChildOutput got = run_in_child([] { return log_all_levels_with(MapEnvironment({{"NO_COLOR", "1"}})); });
  ASSERT_GE(got.out.size(), 28u);
  std::string stamp = got.out.substr(0, 28);
  // YYYY-MM-DDTHH:MM:SS.ffffffZ and one space
  const char* shape = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
  // Each 'd' in shape must be a digit and every other byte must match, so the stamp is UTC to the
  // microsecond, ending in 'Z' and a space.
  for (std::size_t i = 0; i < 28; ++i) {
    if (shape[i] == 'd')
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(stamp[i]))) << stamp;
    else
      EXPECT_EQ(stamp[i], shape[i]) << stamp;
  }
}

}  // namespace
}  // namespace velmora::telemetry
