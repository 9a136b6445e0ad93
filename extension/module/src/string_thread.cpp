// `StringThread`: construction, appending turns, weight editors and renderings.
#include <optional>
#include <string>
#include <vector>

#include "bridge/attributes.hpp"
#include "bridge/method.hpp"
#include "codec/api.hpp"
#include "module_base/classes.hpp"
#include "module_base/module_error.hpp"
#include "thread_builder.hpp"
#include "thread_common.hpp"

namespace velmora {
namespace {

using namespace protocol;
using py::Ref;
using Self = const py::Shared<StringThreadClass>&;

// With no turns, this gives an empty thread carrying the metadata. Otherwise each (role, content)
// pair becomes a text turn of weight 1.0, whatever its role.
StringThreadRecord make(std::optional<std::vector<std::pair<std::string, std::string>>> turns,
                        Ref metadata) noexcept {
  StringThreadRecord record;
  record.metadata = std::move(metadata);
  if (!turns) return record;
  record.inner.turns.reserve(turns->size());
  for (auto& [role, content] : *turns)
    record.inner.turns.emplace_back(text_turn(std::move(role), std::move(content)), per_token_weight(1.0f));
  return record;
}

/// Appends one turn to a copy of the receiver's thread, which shares the receiver's turns.
PyObject* append_turn(Self self, Turn turn, float mult) noexcept {
  // The receiver is never changed. Each append returns a new thread holding the same metadata
  // object.
  StringThread copy = self->inner;
  copy.turns.emplace_back(std::move(turn), per_token_weight(mult));
  return new_string_thread(std::move(copy), self->metadata);
}

// `Make` builds the turn and `Mult` sets its weight; the method table gives system and assistant
// 1.0 and user 0.0.
template <Turn (*Make)(std::string), float Mult>
PyObject* append_text(Self self, std::string content) noexcept {
  return append_turn(self, Make(std::move(content)), Mult);
}

PyObject* tool(Self self, std::string content, std::optional<std::string> call_id) noexcept {
  // Tool turns always get weight 0.0.
  return append_turn(self, tool_turn(std::move(content), std::move(call_id)), 0.0f);
}

/// The text a Python call gives, which must be a str.
bool call_for_text(Ref result, std::string& out) noexcept {
  // Returns false both when the call failed (a null result, with the exception already set) and
  // when the result does not convert to a str.
  return result && py::from_python(result.get(), out);
}

PyObject* structured(Self self, Ref value) noexcept {
  Ref json = py::import_module("json");
  if (!json) return nullptr;
  // The schema is requested from the value's class, not from the instance; the instance then
  // supplies its own JSON through `model_dump_json`.
  Ref schema_object = Ref::steal(
      PyObject_CallMethod(reinterpret_cast<PyObject*>(Py_TYPE(value.get())), "model_json_schema", nullptr));
  if (!schema_object) return nullptr;
  std::string schema, parsed;
  if (!call_for_text(Ref::steal(PyObject_CallMethod(json.get(), "dumps", "(O)", schema_object.get())),
                     schema))
    return nullptr;
  if (!call_for_text(Ref::steal(PyObject_CallMethod(value.get(), "model_dump_json", nullptr)), parsed))
    return nullptr;
  // A structured turn is appended as an assistant turn of weight 1.0; the dumped JSON fills both
  // of the first two fields, followed by the schema text.
  Turn turn{"assistant", {}};
  turn.content.push_back(fragment::StructuredOutput{{parsed, parsed, std::move(schema)}});
  return append_turn(self, std::move(turn), 1.0f);
}

// `start_index` matters only for `Reweight::from_index`; the all and last variants pass 0.
PyObject* reweighted(Self self, Reweight how, uint64_t start_index = 0) noexcept {
  StringThread copy = self->inner;
  // `reweight` is given accessors for each turn's role and for its mutable weight.
  reweight(
      copy.turns, how, start_index, [](const WeightedTurn& e) -> const std::string& { return e.first.role; },
      [](auto& e) -> auto& { return e.second; });
  return new_string_thread(std::move(copy), self->metadata);
}

template <Reweight How>
PyObject* reweight_turns(Self self) noexcept {
  return reweighted(self, How);
}

PyObject* reweight_from_index(Self self, uint64_t start_index) noexcept {
  return reweighted(self, Reweight::from_index, start_index);
}

PyObject* to_json(Self self) noexcept {
  py::ScratchText text;
  auto written = codec::append_json(self->inner, text.text());
  // Encoding failures surface as a `JsonError` module error.
  if (!written)
    return module_error_to_exception(ModuleError{ModuleError::JsonError{{written.error().message}}});
  return py::str(text.text()).release();
}

PyObject* from_json(std::string_view json_str) noexcept {
  // The input is parsed as valid UTF-8; the new thread's metadata is None.
  auto thread = codec::from_json<StringThread>(json_str, codec::TextSource::valid_utf8);
  if (!thread) return module_error_to_exception(ModuleError{ModuleError::JsonError{{thread.error().text()}}});
  return new_string_thread(std::move(*thread), Ref::borrow(Py_None));
}

Ref messages(Self self) noexcept {
  const auto& turns = self->inner.turns;
  size_t count = turns.size();
  // A trailing assistant turn is left out; for example, [system, user, assistant] gives two pairs,
  // and an empty thread gives an empty list.
  if (count > 0 && is_assistant(turns.back().first.role)) --count;
  // The list is pre-sized and then filled with `PyList_SET_ITEM`, which steals each pair. On an
  // early return, the list is dropped with its remaining slots still empty.
  Ref list = Ref::steal(py::require_container(PyList_New(static_cast<Py_ssize_t>(count))));
  auto turn = turns.begin();
  for (size_t i = 0; i < count; ++i, ++turn) {
    Ref pair = py::build_tuple(py::str(turn->first.role), py::str(plain_content(turn->first)));
    if (!pair) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair.release());
  }
  return list;
}

// Passed by reference to `named_tuple_class` along with the "StringTurn" name.
PyObject* g_string_turn_class = nullptr;

Ref get_turns(Self self) noexcept {
  PyObject* cls = named_tuple_class("StringTurn", g_string_turn_class);
  if (!cls) return {};
  return py::build_list(self->inner.turns, [cls](const WeightedTurn& e) {
    return named_turn(cls, py::str(e.first.role), py::str(plain_content(e.first)));
  });
}

Ref get_fragments(Self self) noexcept {
  return py::build_list(self->inner.turns, [](const WeightedTurn& e) {
    return py::build_tuple(py::str(e.first.role), fragment_dicts(e.first));
  });
}

PyObject* last_turn_fragments(Self self) noexcept {
  // An empty thread raises `empty_thread_error` instead of returning an empty list.
  if (self->inner.turns.empty()) return empty_thread_error();
  return fragment_dicts(self->inner.turns.back().first).release();
}

PyObject* last_content(Self self) noexcept {
  if (self->inner.turns.empty()) return empty_thread_error();
  const Turn& last = self->inner.turns.back().first;
  // The first structured output takes precedence and its parsed JSON is returned. Otherwise all
  // Text fragments are concatenated with no separator, and other fragments are ignored.
  for (const auto& f : last.content)
    if (auto* structured = std::get_if<fragment::StructuredOutput>(&f))
      return py::str(structured->value->parsed_json).release();
  std::string text;
  for (const auto& f : last.content)
    if (auto* t = std::get_if<fragment::Text>(&f)) text += t->value;
  return py::str(text).release();
}

std::optional<std::string> completion(Self self) {
  const auto& turns = self->inner.turns;
  // Gives None when the thread is empty or its last turn is not an assistant turn.
  if (turns.empty() || !is_assistant(turns.back().first.role)) return std::nullopt;
  std::string text;
  bool first = true;
  for (const auto& f : turns.back().first.content) {
    // Fragments that render to nothing are skipped, and the rest are joined by single spaces; for
    // example, "a", an unrendered fragment, then "b" gives "a b".
    auto rendered = render_fragment_text(f);
    if (!rendered) continue;
    if (!first) text += ' ';
    text += *rendered;
    first = false;
  }
  return text;
}

std::optional<std::string> uuid(Self self) { return uuid_text(self->inner.uuid); }

Ref get_turn_weights(Self self) noexcept {
  return weights_list(self->inner.turns, [](const WeightedTurn& e) -> const TurnWeight& { return e.second; });
}

// Turns are separated by ", " and the fragments within a turn by newlines; the metadata always
// appears as "...".
PyObject* string_thread_repr(PyObject* object) noexcept {
  auto self = py::Shared<StringThreadClass>::take(object);
  if (!self) return nullptr;
  std::string text = "StringThreadWithMetadata(turns=[";
  bool first_turn = true;
  for (const auto& [turn, weight] : self->inner.turns) {
    if (!first_turn) text += ", ";
    first_turn = false;
    text += "(" + turn.role + ", ";
    bool first_fragment = true;
    for (const auto& f : turn.content) {
      if (!first_fragment) text += '\n';
      first_fragment = false;
      text += format_fragment(f);
    }
    text += ")";
  }
  text += "], metadata=...)";
  return py::str(text).release();
}

using M = py::Methods<StringThreadClass>;

// All editing methods return new threads; `from_json`, `from_fragments` and `from_dataset` build
// threads from raw input.
PyMethodDef string_thread_methods[] = {
    M::def<"system", append_text<system_turn, 1.0f>, "content">,
    M::def<"user", append_text<user_turn, 0.0f>, "content">,
    M::def<"assistant", append_text<assistant_turn, 1.0f>, "content">,
    M::def<"tool", tool, "content, call_id=None">,
    M::def<"structured", structured, "value",
           "Append a structured output assistant turn from a pydantic BaseModel instance.\n"
           "The schema is derived from the model's class, and the value is serialized to JSON.">,
    M::def<"with_weight_all_assistant_turns", reweight_turns<Reweight::all>>,
    M::def<"with_weight_last_assistant_turn", reweight_turns<Reweight::last>>,
    M::def<"with_weight_assistant_turns_from_index", reweight_from_index, "start_index">,
    M::def<"from_fragments", from_fragments, "raw_turns, metadata=None">,
    M::def<"from_dataset", from_dataset, "raw_turns, metadata">,
    M::def<"to_json", to_json>,
    M::def<"from_json", from_json, "json_str">,
    M::def<"messages", messages>,
    M::def<"get_turns", get_turns>,
    M::def<"get_fragments", get_fragments>,
    M::def<"last_turn_fragments", last_turn_fragments>,
    M::def<"last_content", last_content>,
    M::def<"completion", completion>,
    M::def<"uuid", uuid>,
    M::def<"get_turn_weights", get_turn_weights>,
    {},
};

// `metadata` is the only attribute, and it can be both read and replaced.
PyGetSetDef string_thread_getsets[] = {
    py::read_write<StringThreadClass, &StringThreadRecord::metadata>("metadata"),
    {},
};

}  // namespace

// Both constructor arguments default to None, so `StringThread()` gives an empty thread whose
// metadata is None.
const py::ClassSpec StringThreadClass::spec{
    .constructor = M::constructor<make, "turns=None, metadata=None">,
    .repr = string_thread_repr,
    .methods = string_thread_methods,
    .getsets = string_thread_getsets,
};

}  // namespace velmora
