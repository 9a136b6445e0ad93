// Threads from fragment lists and dataset rows: the coroutines of `StringThread.from_fragments`
// and `StringThread.from_dataset`.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "bridge/method.hpp"
#include "thread_text/fragment_table.hpp"

namespace velmora {

/// `from_fragments(raw_turns, metadata=None)`: (role, fragment dicts) pairs.
py::Async from_fragments(std::vector<std::pair<std::string, std::vector<FragmentMap>>> raw_turns,
                         py::Ref metadata) noexcept;

/// `from_dataset(raw_turns, metadata)`: (role, content) pairs, content read when the coroutine
/// first runs.
py::Async from_dataset(std::vector<std::pair<std::string, py::Ref>> raw_turns, py::Ref metadata) noexcept;

}  // namespace velmora
