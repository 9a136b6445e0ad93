// Waits that release the interpreter lock.
#pragma once

#include <type_traits>
#include <utility>

#include "bridge/lock.hpp"

namespace velmora::py {

/// Runs `wait` to completion on the calling thread with the interpreter lock given
/// up for the whole wait when the thread holds it, and taken back afterwards (also
/// when `wait` fails). `wait` must not touch Python.
template <class Wait>
auto block_unlocked(Wait&& wait) -> std::invoke_result_t<Wait> {
  Unlocked unlocked;
  return std::forward<Wait>(wait)();
}

}  // namespace velmora::py
