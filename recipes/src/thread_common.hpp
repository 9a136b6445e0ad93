// Pieces both thread classes share: new thread objects, Python views of turns and weights, and
// the weight editors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bridge/build.hpp"
#include "classes.hpp"
#include "thread_text.hpp"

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

/// The three weight editors, over any entry list, deciding by `role_of(entry)`.
enum class Reweight { all, last, from_index };

template <class Entries, class RoleOf, class WeightOf>
void reweight(Entries& entries, Reweight how, uint64_t start_index, RoleOf role_of, WeightOf weight_of) {
  switch (how) {
    case Reweight::all:
      for (auto& e : entries) weight_of(e).mult = is_assistant(role_of(e)) ? 1.0f : 0.0f;
      break;
    case Reweight::last: {
      for (auto& e : entries) weight_of(e).mult = 0.0f;
      for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        if (is_assistant(role_of(*it))) {
          weight_of(*it).mult = 1.0f;
          break;
        }
      break;
    }
    case Reweight::from_index: {
      uint64_t k = 0;
      for (auto& e : entries) {
        if (!is_assistant(role_of(e))) {
          weight_of(e).mult = 0.0f;
          continue;
        }
        weight_of(e).mult = k < start_index ? 0.0f : 1.0f;
        ++k;
      }
      break;
    }
  }
}

}  // namespace velmora
