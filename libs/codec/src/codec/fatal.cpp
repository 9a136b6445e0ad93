// The codec library's own end for violated invariants (it sits below the module's panic hook).
#include "codec/api.hpp"

#include <cstdio>
#include <cstdlib>

namespace velmora::codec {

void fatal(std::string_view message) {
  std::fprintf(stderr, "panic occurred: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

void throw_exception_from_error(const JsonError& e, const boost::source_location&) {
  fatal("value() of a failed JSON read: " + e.text());
}

void throw_exception_from_error(const CompactError& e, const boost::source_location&) {
  fatal("value() of a failed compact read: " + std::string(e.text()));
}

void throw_exception_from_error(const WriteError& e, const boost::source_location&) {
  fatal("value() of a failed write: " + e.message);
}

}  // namespace velmora::codec
