/*
 * Runs the Python loopback server script as a child process with its standard output piped back.
 * It reads the first line to learn the port and the h2 flag. Destruction sends SIGTERM, then
 * SIGKILL if the child has not been reaped within about one second (50 tries 20 ms apart).
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "http_testing/test_support.hpp"

namespace velmora::http_client::testing {

LoopbackServer::LoopbackServer(std::vector<std::string> args) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv_text = {VELMORA_TEST_PYTHON, VELMORA_TEST_SERVER_SCRIPT};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  pid_ = ::fork();
  // The child sends stdout into the pipe and closes both original ends. If execv fails, it leaves
  // with 127 through _exit, which runs no parent cleanup.
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Reads until a newline or the 20 second deadline. Each poll waits 200 ms so the deadline is
  // rechecked, and end of file or a read error stops early.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  std::istringstream in(line);
  std::string word, h2;
  in >> word >> port_ >> word >> h2;
  h2_ = h2 == "yes";
  if (port_ == 0) {
    // A constructor that throws does not run the destructor, so it is called here to stop the
    // child first.
    this->~LoopbackServer();
    throw std::runtime_error("loopback server did not start: " + line);
  }
}

LoopbackServer::~LoopbackServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 50; ++i) {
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

std::string LoopbackServer::url(const std::string& scheme, const std::string& path) const {
  // path is appended as given, so it needs its own leading slash.
  return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::string read_text_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace velmora::http_client::testing
