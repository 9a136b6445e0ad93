// Unchecked `value()` of a failed result is a violated invariant: it ends the process.
#include "codec/api.hpp"
#include "fatal/panic.hpp"

namespace velmora::codec {

void throw_exception_from_error(const JsonError& e, const boost::source_location&) {
  velmora::panic("value() of a failed JSON read: " + e.text());
}

void throw_exception_from_error(const CompactError& e, const boost::source_location&) {
  velmora::panic("value() of a failed compact read: " + std::string(e.text()));
}

void throw_exception_from_error(const WriteError& e, const boost::source_location&) {
  velmora::panic("value() of a failed write: " + e.message);
}

}  // namespace velmora::codec
