// One-time process set-up and waits that release the interpreter lock.
#pragma once

#include <type_traits>
#include <utility>

#include "bridge/py.hpp"

namespace velmora {

/// Runs the process's one-time network set-up (telemetry, then TLS) if it has not
/// run. A failure of either step is fatal.
void init_tracing_and_tls_once() noexcept;

/// Runs `wait` to completion on the calling thread with the interpreter lock given
/// up for the whole wait when the thread holds it, and taken back afterwards (also
/// when `wait` fails). `wait` must not touch Python.
template <class Wait>
auto block_unlocked(Wait&& wait) -> std::invoke_result_t<Wait> {
  py::Unlocked unlocked;
  return std::forward<Wait>(wait)();
}

}  // namespace velmora
