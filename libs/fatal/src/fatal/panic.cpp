// Fatal report and fail-fast termination.
#include "fatal/panic.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

namespace velmora {
namespace {

/// Writes all of `text` to standard error with the raw system call: stdio may be
/// locked or half-flushed by the thread that failed.
void write_stderr(std::string_view text) noexcept {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

[[noreturn]] void on_terminate() noexcept {
  std::string message = "terminate called";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "unknown exception";
    }
  }
  panic(message, std::source_location::current());
}

}  // namespace

void panic(std::string_view message, std::source_location where) noexcept {
  std::string report;
  report.reserve(64 + message.size());
  report += "panic occurred: panicked at ";
  report += where.file_name();
  report += ':';
  report += std::to_string(where.line());
  report += ':';
  report += std::to_string(where.column());
  if (!message.empty()) {
    report += ":\n";
    report += message;
  }
  report += '\n';
  write_stderr(report);
  std::abort();
}

void install_panic_hook() noexcept { std::set_terminate(on_terminate); }

}  // namespace velmora
