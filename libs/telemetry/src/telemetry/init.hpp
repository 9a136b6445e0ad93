// One-time installation of the process-wide log subscriber and trace-context propagator.
#pragma once

#include <string>

#include <boost/system/result.hpp>

#include "telemetry/environment.hpp"

namespace velmora::telemetry {

/// Why `init_telemetry` failed: a process-wide default subscriber is installed already.
struct TelemetryInitError {
  std::string message;
  /// Diagnostic form, shown after "unable to initialize tracing: ".
  std::string debug_string() const;
};

/// Installs the propagators (`init_propagators`), then the log filter (`TESSARIN_LOGGING_LEVEL`, else
/// `VELMORA_LOG`, else "info") and the text output on standard output (colour unless `NO_COLOR` is
/// non-empty) as the process-wide default. Invalid filter directives are reported on standard error.
boost::system::result<void, TelemetryInitError> init_telemetry(const Environment& env);
boost::system::result<void, TelemetryInitError> init_telemetry();

/// The conventional second log-filter variable, read when `TESSARIN_LOGGING_LEVEL` is unset.
inline constexpr const char* kConventionalFilterVariable = "VELMORA_LOG";

/// [[noreturn]] hook for boost::system::result::value() on an error: a misuse, hence fatal.
[[noreturn]] void throw_exception_from_error(const TelemetryInitError& e, const boost::source_location& loc);

}  // namespace velmora::telemetry
