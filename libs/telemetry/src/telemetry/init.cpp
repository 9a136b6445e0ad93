// init_telemetry: the process-wide log subscriber and propagators, installed once.
#include "telemetry/init.hpp"
#include "fatal/panic.hpp"

#include "telemetry/propagation.hpp"
#include "telemetry/subscriber.hpp"

namespace velmora::telemetry {

// A message "x" reads TryInitError("x"), without escaping of quotes inside it.
std::string TelemetryInitError::debug_string() const { return "TryInitError(\"" + message + "\")"; }

boost::system::result<void, TelemetryInitError> init_telemetry(const Environment& env) {
  // Propagators are installed before the filter is read, and they stay installed even if the
  // subscriber install below fails.
  init_propagators(env);

  std::optional<std::string> filter_text = env.get_unicode("TESSARIN_LOGGING_LEVEL");
  if (!filter_text) filter_text = env.get_unicode(kConventionalFilterVariable);
  if (!filter_text) filter_text = "info";

  std::vector<std::string> ignored;
  Filter filter = Filter::parse_lenient(*filter_text, &ignored);
  // Each ignored line already ends in a newline.
  for (const auto& line : ignored) write_stderr_line(line);

  auto no_color = env.get_unicode("NO_COLOR");
  // NO_COLOR turns colour off only when it is non-empty. If it is set but empty, colour stays on.
  bool ansi = !(no_color && !no_color->empty());

  auto subscriber = std::make_shared<const Subscriber>(std::move(filter), ansi, &write_stdout_line);
  // Only the first install succeeds, so a second call returns the error.
  if (!install_global_subscriber(std::move(subscriber))) {
    return TelemetryInitError{"a global default trace dispatcher has already been set"};
  }
  return {};
}

boost::system::result<void, TelemetryInitError> init_telemetry() {
  return init_telemetry(process_environment());
}

// boost::system::result::value() calls this on an error, and the panic turns the misuse into a
// fatal stop.
void throw_exception_from_error(const TelemetryInitError& e, const boost::source_location&) {
  velmora::panic("unable to initialize tracing: " + e.debug_string());
}

}  // namespace velmora::telemetry
