// Which process an object belongs to: a child made by fork inherits the parent's memory, its runtimes
// and sessions among it, but none of the parent's other threads.
#pragma once

namespace velmora::runtime {

/// The calling process's id, kept current in a forked child (a fork handler registered on first use).
int current_process() noexcept;

}  // namespace velmora::runtime
