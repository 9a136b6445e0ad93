// Pieces both thread classes share: new thread objects, Python views of turns and weights, and
// the weight editors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bridge/build.hpp"
#include "module_base/classes.hpp"
#include "thread_text/thread_text.hpp"

namespace velmora {

/// A new `StringThread` object holding `inner` and a reference to `metadata`.
PyObject* new_string_thread(protocol::StringThread inner, py::Ref metadata) noexcept;

/// The uuid as text, or nothing.
std::optional<std::string> uuid_text(const std::optional<codec::Uuid>& uuid);

/// A turn's fragments as a list of fragment dicts (every key and value a str).
py::Ref fragment_dicts(const protocol::Turn& turn) noexcept;

/// A named tuple class (role, content) made once per process and kept in `cell`.
PyObject* named_tuple_class(const char* name, PyObject*& cell) noexcept;

/// An instance of a named tuple class from two built objects.
py::Ref named_turn(PyObject* cls, py::Ref role, py::Ref content) noexcept;

/// The `VelmoraError` of an empty thread.
PyObject* empty_thread_error() noexcept;

/// The turns' weights as a list of float.
template <class Entries, class WeightOf>
py::Ref weights_list(const Entries& entries, WeightOf weight_of) noexcept {
  return py::build_list(entries, [&](const auto& e) { return py::build(weight_of(e).mult); });
}

/// The three weight editors, over either thread's entries, deciding by `role_of(entry)`; each keeps
/// every flavor.
enum class Reweight { all, last, from_index };

template <class Entry, class RoleOf, class WeightOf>
void reweight(codec::SharedList<Entry>& entries, Reweight how, uint64_t start_index, RoleOf role_of,
              WeightOf weight_of) {
  std::size_t last_assistant = entries.size();
  if (how == Reweight::last) {
    std::size_t i = 0;
    for (const Entry& e : entries) {
      if (is_assistant(role_of(e))) last_assistant = i;
      ++i;
    }
  }
  uint64_t assistants = 0;
  set_weights(entries, weight_of, [&](std::size_t i, const Entry& e) {
    protocol::TurnWeight weight = weight_of(e);
    bool assistant = is_assistant(role_of(e));
    switch (how) {
      case Reweight::all:
        weight.mult = assistant ? 1.0f : 0.0f;
        break;
      case Reweight::last:
        weight.mult = i == last_assistant ? 1.0f : 0.0f;
        break;
      case Reweight::from_index:
        weight.mult = assistant && assistants++ >= start_index ? 1.0f : 0.0f;
        break;
    }
    return weight;
  });
}

}  // namespace velmora
