// `TokenizedThread`: readings and weight editors of tokenized conversations.
#include <optional>
#include <string>
#include <tuple>

#include "bridge/attributes.hpp"
#include "bridge/method.hpp"
#include "module_base/classes.hpp"
#include "thread_common.hpp"

namespace velmora {
namespace {

using namespace protocol;
using py::Ref;
using Self = const py::Shared<TokenizedThreadClass>&;
using Entry = std::tuple<TokenizedTurn, Turn, TurnWeight>;

// The cell that `named_tuple_class` fills on the first `turns` call; it then serves every later
// `turns` and `get_turns` call in the process.
PyObject* g_tokenized_turn_class = nullptr;

// Each entry is (TokenizedTurn, Turn, TurnWeight); only the tokenized part is used here, giving
// `TokenizedTurn(role, token list)` items, and an empty Ref if the class cannot be made.
Ref turns(Self self) noexcept {
  PyObject* cls = named_tuple_class("TokenizedTurn", g_tokenized_turn_class);
  if (!cls) return {};
  return py::build_list(self->inner.turns, [cls](const Entry& e) {
    const TokenizedTurn& t = std::get<0>(e);
    return named_turn(cls, py::str(t.role), py::build_list(t.content));
  });
}

PyObject* last_content(Self self) noexcept {
  // An empty thread raises the EmptyThread error rather than giving an empty list.
  if (self->inner.turns.empty()) return empty_thread_error();
  return py::build_list(std::get<0>(self->inner.turns.back()).content).release();
}

uint64_t len_last_turn(Self self) {
  const auto& turns = self->inner.turns;
  // Unlike `last_content`, an empty thread gives 0 instead of an error.
  return turns.empty() ? 0 : std::get<0>(turns.back()).content.size();
}

Ref get_fragments(Self self) noexcept {
  return py::build_list(self->inner.turns, [](const Entry& e) {
    // Reads the second tuple element, the text form of the turn, so the result is (role, fragment
    // dicts) pairs, the same shape `from_fragments` takes.
    return py::build_tuple(py::str(std::get<1>(e).role), fragment_dicts(std::get<1>(e)));
  });
}

Ref get_turn_weights(Self self) noexcept {
  return weights_list(self->inner.turns, [](const Entry& e) -> const TurnWeight& { return std::get<2>(e); });
}

PyObject* reweighted(Self self, Reweight how, uint64_t start_index = 0) noexcept {
  // The weights are changed on a copy, so the receiver keeps its weights and the new object shares
  // its metadata reference; roles are read from the tokenized turn, weights from the third
  // element.
  TokenizedThread copy = self->inner;
  reweight(
      copy.turns, how, start_index, [](const Entry& e) -> const std::string& { return std::get<0>(e).role; },
      [](auto& e) -> auto& { return std::get<2>(e); });
  return py::new_instance<TokenizedThreadClass>(TokenizedThreadRecord{std::move(copy), self->metadata});
}

// One instantiation per editor that needs no index, so `all` and `last` can share a single method
// signature.
template <Reweight How>
PyObject* reweight_turns(Self self) noexcept {
  return reweighted(self, How);
}

PyObject* reweight_from_index(Self self, uint64_t start_index) noexcept {
  return reweighted(self, Reweight::from_index, start_index);
}

std::optional<std::string> uuid(Self self) { return uuid_text(self->inner.uuid); }

PyObject* tokenized_thread_repr(PyObject* object) noexcept {
  auto self = py::Shared<TokenizedThreadClass>::take(object);
  if (!self) return nullptr;
  // Only the turn count is shown; the metadata is never formatted.
  return PyUnicode_FromFormat("TokenizedThreadWithMetadata(turns=%zu, metadata=...)",
                              self->inner.turns.size());
}

using M = py::Methods<TokenizedThreadClass>;

PyMethodDef tokenized_thread_methods[] = {
    M::def<"turns", turns>,
    M::def<"get_turns", turns>,
    M::def<"last_content", last_content>,
    M::def<"len_last_turn", len_last_turn>,
    M::def<"get_fragments", get_fragments>,
    M::def<"get_turn_weights", get_turn_weights>,
    M::def<"with_weight_all_assistant_turns", reweight_turns<Reweight::all>>,
    M::def<"with_weight_last_assistant_turn", reweight_turns<Reweight::last>>,
    M::def<"with_weight_assistant_turns_from_index", reweight_from_index, "start_index">,
    M::def<"uuid", uuid>,
    {},
};

PyGetSetDef tokenized_thread_getsets[] = {
    py::read_write<TokenizedThreadClass, &TokenizedThreadRecord::metadata>("metadata"),
    {},
};

}  // namespace

// Registers the repr, the method table and the read-write `metadata` attribute as the class spec.
const py::ClassSpec TokenizedThreadClass::spec{
    .repr = tokenized_thread_repr,
    .methods = tokenized_thread_methods,
    .getsets = tokenized_thread_getsets,
};

}  // namespace velmora
