// The once-per-process network set-up of the session and the control-plane client.
#pragma once

namespace velmora {

/// Runs the process's one-time network set-up (telemetry, then TLS) if it has not
/// run. A failure of either step is fatal.
void init_tracing_and_tls_once() noexcept;

}  // namespace velmora
