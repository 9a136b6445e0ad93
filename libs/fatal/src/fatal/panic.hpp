// The fatal-error policy shared by every component.
#pragma once

#include <source_location>
#include <string_view>

namespace velmora {

/// Reports a violated invariant on standard error and ends the process at once.
///
/// The report is "panic occurred: ", the failing location and, when `message` is
/// not empty, ":\n" and the message. No unwinding, no exit handlers, no flushing
/// of anybody's buffers: whatever state led here is not trusted any more.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current()) noexcept;

/// Makes `panic` the handler of every fatal path of the process: C++ termination
/// (an escaped exception, a noexcept violation) included. Called first at import;
/// later calls are harmless.
void install_panic_hook() noexcept;

/// `expect(cond, message)`: the invariant check used across the code base.
inline void expect(bool condition, std::string_view message,
                   std::source_location where = std::source_location::current()) noexcept {
  if (!condition) [[unlikely]]
    panic(message, where);
}

}  // namespace velmora
