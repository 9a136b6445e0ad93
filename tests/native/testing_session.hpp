// Test hooks of the worker client: a session of its own and its cheapest typed request, awaited from
// asyncio, for the Python soak and throughput runs.
#pragma once

#include <cstdint>
#include <string>

#include "bridge/method.hpp"

namespace velmora::testing {

/// open_worker_session(addr, num_gpus, reconnect_delay_ms): a coroutine giving a `WorkerSession`.
py::Async open_worker_session(std::string addr, uint64_t num_gpus, uint32_t reconnect_delay_ms) noexcept;
/// The `WorkerSession` class: tokenize(text) -> list of ints (a coroutine), close().
PyTypeObject* worker_session_type() noexcept;

}  // namespace velmora::testing
