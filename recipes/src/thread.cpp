// StringThread and TokenizedThread: construction, editing, renderings, and the two
// asynchronous builders from fragment lists and dataset rows.
#include <optional>
#include <string>
#include <vector>

#include "bridge/attributes.hpp"
#include "bridge/binding.hpp"
#include "bridge/build.hpp"
#include "bridge/coroutine.hpp"
#include "bridge/errors.hpp"
#include "bridge/methods.hpp"
#include "classes.hpp"
#include "codec/api.hpp"
#include "kestrion_shared/image_source.hpp"
#include "thread_text.hpp"

namespace velmora {
namespace {

using namespace protocol;
using py::Ref;
using py::Use;

// Names handed to `py::new_coroutine` for the two asynchronous builders.
constexpr const char* kStringThreadName = "StringThread";
constexpr const char* kTokenizedThreadName = "TokenizedThread";

// ---- shared pieces -------------------------------------------------------------------

/// The uuid as text, or None.
PyObject* uuid_object(const std::optional<codec::Uuid>& uuid) noexcept {
  // Py_RETURN_NONE returns a new reference to None.
  if (!uuid) Py_RETURN_NONE;
  return py::str(codec::uuid_text(*uuid)).release();
}

/// A fragment's dict form: every key and value a str.
Ref fragment_dict(const TurnContentFragment& f) noexcept {
  // Relies on `fragment_to_json` giving an object whose every value is a string; each value
  // becomes a str under the same key.
  codec::JsonValue json = fragment_to_json(f);
  Ref dict = Ref::steal(py::require_container(PyDict_New()));
  for (const auto& [key, value] : *json.as_object()) {
    Ref v = py::str(*value.as_string());
    // The first failed conversion or insertion drops the whole dict and returns an empty reference
    // with the Python error left set.
    if (!v || PyDict_SetItemString(dict.get(), key.c_str(), v.get()) < 0) return {};
  }
  return dict;
}

Ref fragment_dicts(const Turn& turn) noexcept { return py::build_list(turn.content, fragment_dict); }

/// A named tuple class made once per process: `collections.namedtuple(name, "role content")`.
PyObject* named_tuple_class(const char* name, PyObject*& cell) noexcept {
  // The made class is cached in `cell` for the life of the process and never released.
  if (cell) return cell;
  Ref collections = py::import_module("collections");
  Ref factory = collections ? Ref::steal(PyObject_GetAttrString(collections.get(), "namedtuple")) : Ref();
  Ref made = factory ? py::call_with_two_texts(factory.get(), name, "role content") : Ref();
  // The check of `cell` again after the Python calls keeps a class stored by a nested call during
  // the import, and drops the new one.
  if (made && !cell) cell = made.release();
  return cell;
}

Ref named_turn(PyObject* cls, Ref role, Ref content) noexcept {
  // Either part failing yields an empty result, so callers can pass conversions directly without
  // checking them first.
  if (!role || !content) return {};
  PyObject* args[] = {role.get(), content.get()};
  return Ref::steal(PyObject_Vectorcall(cls, args, 2, nullptr));
}

/// The three weight editors, over any entry list, deciding by `role_of(entry)`.
enum class Reweight { all, last, from_index };

// Shared by both thread classes through the two accessors. `all` weights each assistant turn 1 and
// the rest 0. `last` weights only the final assistant turn 1; with no assistant turn every weight
// is 0. `from_index` counts assistant turns only: roles [user, assistant, user, assistant,
// assistant] with start_index 1 give [0, 0, 0, 1, 1].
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

template <class Entries, class WeightOf>
Ref weights_list(const Entries& entries, WeightOf weight_of) noexcept {
  // Each slot is filled once in order, with the list sized to the entry count beforehand.
  Ref list = Ref::steal(py::require_container(PyList_New(static_cast<Py_ssize_t>(entries.size()))));
  Py_ssize_t i = 0;
  for (const auto& e : entries) PyList_SET_ITEM(list.get(), i++, PyFloat_FromDouble(weight_of(e).mult));
  return list;
}

PyObject* empty_thread_error() noexcept {
  return module_error_to_exception(ModuleError{ModuleError::EmptyThread{}});
}

// ---- StringThread ----------------------------------------------------------------------

using StringGuard = py::Borrowed<StringThreadClass>;

// The new object gets the same metadata reference as the thread it was derived from.
PyObject* new_string_thread(StringThread inner, Ref metadata) noexcept {
  return py::new_instance<StringThreadClass>(StringThreadRecord{std::move(inner), std::move(metadata)});
}

PyObject* string_thread_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  // Judging by the method table's signatures, the last field of a CallDescription is how many
  // leading parameters are required; here none are, so `StringThread()` makes an empty thread with
  // None metadata.
  static constexpr const char* params[] = {"turns", "metadata"};
  static const py::CallDescription desc{"StringThread", "__new__", params, 0};
  PyObject* slots[2];
  if (!py::bind_tuple(desc, args, kwargs, slots, nullptr)) return nullptr;
  std::optional<std::vector<std::pair<std::string, std::string>>> turns;
  Ref metadata = Ref::borrow(Py_None);
  if (!py::convert_arguments(desc, slots, turns, metadata)) return nullptr;
  StringThreadRecord record;
  record.metadata = std::move(metadata);
  // Each (role, content) pair becomes a text turn weighted 1.0 whatever its role.
  if (turns)
    for (auto& [role, content] : *turns)
      record.inner.turns.emplace_back(text_turn(std::move(role), std::move(content)), per_token_weight(1.0f));
  return py::new_instance_of_type(type, std::move(record));
}

/// Appends one turn to a copy of the receiver's thread.
PyObject* append_turn(const StringGuard& guard, Turn turn, float mult) noexcept {
  // Threads are never edited in place: every editing method copies the thread, changes the copy
  // and returns a new object.
  StringThread copy = guard->inner;
  copy.turns.emplace_back(std::move(turn), per_token_weight(mult));
  return new_string_thread(std::move(copy), guard->metadata);
}

// Synchronous methods take their receiver before converting their arguments.

template <const char* Name, Turn (*Make)(std::string), int MultTimes10>
PyObject* append_text(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  static constexpr const char* params[] = {"content"};
  static const py::CallDescription desc{"StringThread", Name, params, 1};
  PyObject* slots[1];
  if (!py::bind_fast(desc, args, nargs, kwnames, slots)) return nullptr;
  auto guard = StringGuard::take(self, Use::shared);
  if (!guard) return nullptr;
  std::string content;
  if (!py::convert_arguments(desc, slots, content)) return nullptr;
  return append_turn(guard, Make(std::move(content)), MultTimes10 / 10.0f);
}

constexpr char kSystem[] = "system", kUser[] = "user", kAssistant[] = "assistant";

PyObject* string_thread_tool(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) noexcept {
  static constexpr const char* params[] = {"content", "call_id"};
  static const py::CallDescription desc{"StringThread", "tool", params, 1};
  PyObject* slots[2];
  if (!py::bind_fast(desc, args, nargs, kwnames, slots)) return nullptr;
  auto guard = StringGuard::take(self, Use::shared);
  if (!guard) return nullptr;
  std::string content;
  std::optional<std::string> call_id;
  if (!py::convert_arguments(desc, slots, content, call_id)) return nullptr;
  // Tool turns are always added with weight 0; `call_id` may be omitted or None.
  return append_turn(guard, tool_turn(std::move(content), std::move(call_id)), 0.0f);
}

/// The text a Python call gives, which must be a str.
bool call_for_text(Ref result, std::string& out) noexcept {
  // False when the call failed or returned something other than a str, with a Python error set in
  // either case.
  return result && py::from_python(result.get(), out);
}

PyObject* string_thread_structured(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) noexcept {
  static constexpr const char* params[] = {"value"};
  static const py::CallDescription desc{"StringThread", "structured", params, 1};
  PyObject* slots[1];
  if (!py::bind_fast(desc, args, nargs, kwnames, slots)) return nullptr;
  auto guard = StringGuard::take(self, Use::shared);
  if (!guard) return nullptr;
  PyObject* value = slots[0];
  Ref json = py::import_module("json");
  if (!json) return nullptr;
  // The schema comes from the value's class through `model_json_schema`, then becomes text via
  // `json.dumps`; the value itself is serialised by `model_dump_json`.
  Ref schema_object = Ref::steal(
      PyObject_CallMethod(reinterpret_cast<PyObject*>(Py_TYPE(value)), "model_json_schema", nullptr));
  if (!schema_object) return nullptr;
  std::string schema, parsed;
  if (!call_for_text(Ref::steal(PyObject_CallMethod(json.get(), "dumps", "O", schema_object.get())), schema))
    return nullptr;
  if (!call_for_text(Ref::steal(PyObject_CallMethod(value, "model_dump_json", nullptr)), parsed))
    return nullptr;
  Turn turn{"assistant", {}};
  // The dumped JSON is used for both the raw text and the parsed JSON field, which follow in that
  // order, with the schema last.
  turn.content.push_back(fragment::StructuredOutput{{parsed, parsed, std::move(schema)}});
  return append_turn(guard, std::move(turn), 1.0f);
}

// Applies `reweight` to a copy of the turns, reading the role from the turn and the weight from
// the pair's second element.
PyObject* string_reweighted(const StringGuard& guard, Reweight how, uint64_t start_index) noexcept {
  StringThread copy = guard->inner;
  reweight(
      copy.turns, how, start_index, [](const WeightedTurn& e) -> const std::string& { return e.first.role; },
      [](WeightedTurn& e) -> TurnWeight& { return e.second; });
  return new_string_thread(std::move(copy), guard->metadata);
}

PyObject* string_reweight(PyObject* self, Reweight how) noexcept {
  auto guard = StringGuard::take(self, Use::shared);
  if (!guard) return nullptr;
  // The start index is only read by `from_index`, so 0 is passed for the other two modes.
  return string_reweighted(guard, how, 0);
}

PyObject* string_all_assistant(PyObject* self, PyObject*) noexcept {
  return string_reweight(self, Reweight::all);
}
PyObject* string_last_assistant(PyObject* self, PyObject*) noexcept {
  return string_reweight(self, Reweight::last);
}

/// `with_weight_assistant_turns_from_index(start_index)` of either thread class.
template <class C, const char* ClassName, PyObject* (*Apply)(const py::Borrowed<C>&, Reweight, uint64_t)>
PyObject* reweight_from_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) noexcept {
  static constexpr const char* params[] = {"start_index"};
  static const py::CallDescription desc{ClassName, "with_weight_assistant_turns_from_index", params, 1};
  PyObject* slots[1];
  if (!py::bind_fast(desc, args, nargs, kwnames, slots)) return nullptr;
  auto guard = py::Borrowed<C>::take(self, Use::shared);
  if (!guard) return nullptr;
  uint64_t start_index = 0;
  if (!py::convert_arguments(desc, slots, start_index)) return nullptr;
  return Apply(guard, Reweight::from_index, start_index);
}

PyObject* string_to_json(PyObject* self, PyObject*) noexcept {
  auto guard = StringGuard::take(self, Use::shared);
  if (!guard) return nullptr;
  auto text = codec::to_json(guard->inner);
  // A serialisation failure becomes the module's JSON error with the codec's message.
  if (!text) return module_error_to_exception(ModuleError{ModuleError::JsonError{{text.error().message}}});
  return py::str(*text).release();
}

PyObject* string_from_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  static constexpr const char* params[] = {"json_str"};
  static const py::CallDescription desc{"StringThread", "from_json", params, 1};
  PyObject* slots[1];
  if (!py::bind_fast(desc, args, nargs, kwnames, slots)) return nullptr;
  std::string text;
  if (!py::convert_arguments(desc, slots, text)) return nullptr;
  auto thread = codec::from_json<StringThread>(text);
  if (!thread) return module_error_to_exception(ModuleError{ModuleError::JsonError{{thread.error().text()}}});
  // A thread read from JSON never carries metadata; it starts as None.
  return new_string_thread(std::move(*thread), Ref::borrow(Py_None));
}

PyObject* string_messages(PyObject* self, PyObject*) noexcept {
  auto guard = StringGuard::take(self, Use::shared);
  if (!guard) return nullptr;
  const auto& turns = guard->inner.turns;
  size_t count = turns.size();
  // A trailing assistant turn is left out: turns [system, user, assistant] give two (role, text)
  // tuples, while [user] gives one.
  if (count > 0 && is_assistant(turns.back().first.role)) --count;
  Ref list = Ref::steal(py::require_container(PyList_New(static_cast<Py_ssize_t>(count))));
  for (size_t i = 0; i < count; ++i) {
    Ref pair = py::build_tuple(py::str(turns[i].first.role), py::str(plain_content(turns[i].first)));
    if (!pair) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair.release());
  }
  return list.release();
}

PyObject* g_string_turn_class = nullptr;
PyObject* g_tokenized_turn_class = nullptr;

PyObject* string_get_turns(PyObject* self, PyObject*) noexcept {
  auto guard = StringGuard::take(self, Use::shared);
  if (!guard) return nullptr;
  PyObject* cls = named_tuple_class("StringTurn", g_string_turn_class);
  if (!cls) return nullptr;
  // Each turn becomes a StringTurn named tuple of role and plain content; weights are not
  // included.
  return py::build_list(guard->inner.turns,
                        [cls](const WeightedTurn& e) {
                          return named_turn(cls, py::str(e.first.role), py::str(plain_content(e.first)));
                        })
      .release();
}

PyObject* string_get_fragments(PyObject* self, PyObject*) noexcept {
  auto guard = StringGuard::take(self, Use::shared);
  if (!guard) return nullptr;
  return py::build_list(guard->inner.turns,
                        [](const WeightedTurn& e) {
                          return py::build_tuple(py::str(e.first.role), fragment_dicts(e.first));
                        })
      .release();
}

PyObject* string_last_turn_fragments(PyObject* self, PyObject*) noexcept {
  auto guard = StringGuard::take(self, Use::shared);
  if (!guard) return nullptr;
  // An empty thread raises the module's empty-thread error instead of returning an empty list.
  if (guard->inner.turns.empty()) return empty_thread_error();
  return fragment_dicts(guard->inner.turns.back().first).release();
}

PyObject* string_last_content(PyObject* self, PyObject*) noexcept {
  auto guard = StringGuard::take(self, Use::shared);
  if (!guard) return nullptr;
  if (guard->inner.turns.empty()) return empty_thread_error();
  const Turn& last = guard->inner.turns.back().first;
  // The first structured output fragment wins and its parsed JSON is returned alone; otherwise
  // every text fragment is joined with no separator, and other fragment kinds are ignored.
  for (const auto& f : last.content)
    if (auto* structured = std::get_if<fragment::StructuredOutput>(&f))
      return py::str(structured->value.parsed_json).release();
  std::string text;
  for (const auto& f : last.content)
    if (auto* t = std::get_if<fragment::Text>(&f)) text += t->value;
  return py::str(text).release();
}

PyObject* string_completion(PyObject* self, PyObject*) noexcept {
  auto guard = StringGuard::take(self, Use::shared);
  if (!guard) return nullptr;
  const auto& turns = guard->inner.turns;
  // None unless the thread ends with an assistant turn.
  if (turns.empty() || !is_assistant(turns.back().first.role)) Py_RETURN_NONE;
  std::string text;
  bool first = true;
  for (const auto& f : turns.back().first.content) {
    // Fragments with no text rendering are skipped, and the rest are joined by single spaces, so a
    // separator never leads or trails.
    auto rendered = render_fragment_text(f);
    if (!rendered) continue;
    if (!first) text += ' ';
    text += *rendered;
    first = false;
  }
  return py::str(text).release();
}

PyObject* string_uuid(PyObject* self, PyObject*) noexcept {
  auto guard = StringGuard::take(self, Use::shared);
  if (!guard) return nullptr;
  return uuid_object(guard->inner.uuid);
}

PyObject* string_get_turn_weights(PyObject* self, PyObject*) noexcept {
  auto guard = StringGuard::take(self, Use::shared);
  if (!guard) return nullptr;
  return weights_list(guard->inner.turns, [](const WeightedTurn& e) -> const TurnWeight& { return e.second; })
      .release();
}

PyObject* string_thread_repr(PyObject* self) noexcept {
  auto guard = StringGuard::take(self, Use::shared);
  if (!guard) return nullptr;
  // Each turn is shown as (role, fragments), with one line per fragment; metadata is never
  // rendered.
  std::string text = "StringThreadWithMetadata(turns=[";
  bool first_turn = true;
  for (const auto& [turn, weight] : guard->inner.turns) {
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

// ---- from_fragments and from_dataset --------------------------------------------------

using FragmentMap = py::TextMap;

// A pointer into the map, or nullptr when the key is absent; callers use nullptr to report missing
// fields.
const std::string* find_key(const FragmentMap& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

/// Builds turns fragment by fragment; the only suspension is an image load.
class ThreadBuilder {
 public:
  enum class Dialect { fragments, dataset };

  /// One fragment, or an error message, or pending on an image load.
  struct Step {
    enum { done, failed, pending } state;
    std::string error;
  };

  // In the dataset dialect some fields fall back to `value`, function_call needs no call_id, and
  // structured_output is not accepted. While an image load is pending, the next call ignores `map`
  // and only polls that load, so the caller must pass the same fragment again.
  Step build(const FragmentMap& map, Dialect dialect, std::vector<TurnContentFragment>& out,
             const py::WakeHandle& waker) {
    const bool dataset = dialect == Dialect::dataset;
    if (image_load_) return finish_image(out, waker, dataset);
    const std::string* type = find_key(map, "type");
    if (!type) return fail("type field is required");
    auto first_of = [&](const char* a, const char* b) {
      const std::string* v = find_key(map, a);
      // Falls back to key `b` only in the dataset dialect and only when `a` is missing.
      return v || !dataset || !b ? v : find_key(map, b);
    };
    if (*type == "text") {
      const std::string* text = first_of("text", "value");
      if (!text) return fail(dataset ? "text or value field is required" : "text field is required");
      out.push_back(fragment::Text{*text});
    } else if (*type == "image") {
      const std::string* url = first_of("url", "value");
      if (!url) return fail(dataset ? "url or value field is required for image" : "url field is required");
      // The load starts here and is polled at once; if it is not finished the builder keeps it and
      // returns pending.
      image_load_.emplace(ImageSourceLoad::start(*url));
      return finish_image(out, waker, dataset);
    } else if (*type == "reasoning") {
      const std::string* text = find_key(map, "text");
      if (!text) return fail(dataset ? "text field is required for reasoning" : "text field is required");
      out.push_back(fragment::Reasoning{*text});
    } else if (*type == "function_call") {
      const std::string* call_id = find_key(map, "call_id");
      if (!call_id && !dataset) return fail("call_id field is required");
      const std::string* name = find_key(map, "name");
      if (!name) return fail(dataset ? "name field is required for function_call" : "name field is required");
      const std::string* arguments = find_key(map, "arguments");
      if (!arguments)
        return fail(dataset ? "arguments field is required for function_call"
                            : "arguments field is required");
      // A missing call_id becomes an empty string in function calls but an absent optional in tool
      // responses.
      out.push_back(fragment::FunctionCall{{call_id ? *call_id : std::string(), *name, *arguments}});
    } else if (*type == "tool_response") {
      const std::string* call_id = find_key(map, "call_id");
      const std::string* content = find_key(map, "content");
      if (!content)
        return fail(dataset ? "content field is required for tool_response" : "content field is required");
      out.push_back(fragment::ToolResponse{{call_id ? std::optional(*call_id) : std::nullopt, *content}});
    } else if (*type == "structured_output" && !dataset) {
      const char* keys[] = {"raw_text", "parsed_json", "schema"};
      const std::string* values[3];
      for (int i = 0; i < 3; ++i)
        if (!(values[i] = find_key(map, keys[i]))) return fail(std::string(keys[i]) + " field is required");
      out.push_back(fragment::StructuredOutput{{*values[0], *values[1], *values[2]}});
    } else {
      return fail((dataset ? "Unknown fragment type: " : "invalid fragment type: ") + *type);
    }
    return {Step::done, {}};
  }

 private:
  static Step fail(std::string message) { return {Step::failed, std::move(message)}; }

  Step finish_image(std::vector<TurnContentFragment>& out, const py::WakeHandle& waker, bool dataset) {
    // The waker is captured by value so the load can wake the coroutine after this call returns.
    auto result = image_load_->poll([waker] { waker->wake(); });
    if (!result) return {Step::pending, {}};
    // The load is cleared before its result is checked, so after either success or failure the
    // next call begins a new fragment.
    image_load_.reset();
    if (!*result)
      return fail((dataset ? "Failed to load image: " : "error embedding image: ") +
                  result->error().display());
    out.push_back(fragment::Image{std::move(**result)});
    return {Step::done, {}};
  }

  std::optional<ImageSourceLoad> image_load_;
};

/// The content of one row: a text, or fragment dicts.
using RowContent = std::variant<std::string, std::vector<FragmentMap>>;

/// Runs the builder over rows of (role, content), suspending on image loads.
class BuildThreadOperation final : public py::Operation {
 public:
  using Dialect = ThreadBuilder::Dialect;

  // `unread` holds dataset rows still as Python objects; they are converted on the first poll and
  // appended to `rows`.
  BuildThreadOperation(Dialect dialect, std::vector<std::pair<std::string, RowContent>> rows, Ref metadata,
                       std::vector<std::pair<std::string, Ref>> unread = {})
      : dialect_(dialect),
        rows_(std::move(rows)),
        unread_(std::move(unread)),
        metadata_(std::move(metadata)) {}

  // Resumable: the row and fragment indices, the partly built fragment list and the builder's
  // pending image are members, so a pending return resumes at the same fragment on the next poll.
  py::Poll poll(const py::WakeHandle& waker) override {
    if (!unread_.empty() && !read_rows()) return fail(message_);
    for (; row_ < rows_.size(); ++row_) {
      auto& [role, content] = rows_[row_];
      if (auto* text = std::get_if<std::string>(&content)) {
        // Plain text rows are always weighted 0, in both dialects.
        thread_.turns.emplace_back(text_turn(role, std::move(*text)), per_token_weight(0.0f));
        continue;
      }
      auto& maps = std::get<std::vector<FragmentMap>>(content);
      for (; fragment_ < maps.size(); ++fragment_) {
        auto step = builder_.build(maps[fragment_], dialect_, fragments_, waker);
        if (step.state == ThreadBuilder::Step::pending) return py::Poll::pending();
        if (step.state == ThreadBuilder::Step::failed) return fail(std::move(step.error));
      }
      Turn turn{role, std::move(fragments_)};
      // The moved-from list is reset explicitly so the next turn starts empty.
      fragments_ = {};
      fragment_ = 0;
      float mult = dialect_ == Dialect::fragments ? 1.0f : 0.0f;
      thread_.turns.emplace_back(std::move(turn), per_token_weight(mult));
    }
    if (dialect_ == Dialect::fragments)
      for (size_t i = 0; i + 1 < thread_.turns.size(); ++i) thread_.turns[i].second.mult = 0.0f;
    // Turn and fragment indices are past their ends by now, so the thread can be moved out without
    // being read again.
    Ref object = Ref::steal(new_string_thread(std::move(thread_), metadata_));
    if (!object) return py::Poll::failed();
    return py::Poll::ready(std::move(object));
  }

 private:
  /// A dataset row's content is read when the coroutine first runs: a str, or a
  /// sequence of str-to-str dicts; the first bad row ends the call.
  bool read_rows() {
    for (auto& [role, object] : unread_) {
      // A str is tried first; anything else must convert to a list of str-to-str dicts.
      if (PyUnicode_Check(object.get())) {
        std::string text;
        if (!py::from_python(object.get(), text)) {
          PyErr_Clear();
          return bad_row(role, object.get());
        }
        rows_.emplace_back(role, std::move(text));
        continue;
      }
      std::vector<FragmentMap> maps;
      if (!py::from_python(object.get(), maps)) {
        PyErr_Clear();
        return bad_row(role, object.get());
      }
      rows_.emplace_back(role, std::move(maps));
    }
    unread_.clear();
    return true;
  }

  bool bad_row(const std::string& role, PyObject* content) {
    // The type name only feeds the message; if it cannot be read, the Python error is cleared and
    // "unknown" is used.
    Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(content)), "__name__"));
    std::string type_name = "unknown";
    if (!name || !py::from_python(name.get(), type_name)) {
      PyErr_Clear();
      type_name = "unknown";
    }
    message_ = "content for role '" + role +
               "' must be either a string or a list of fragment dicts, got type: " + type_name;
    return false;
  }

  py::Poll fail(std::string message) {
    // The exception kind depends on the dialect; the message is the same either way.
    ModuleError error = dialect_ == Dialect::fragments
                            ? ModuleError{ModuleError::HttpError{std::move(message)}}
                            : ModuleError{ModuleError::InvalidDatasetFormat{{std::move(message)}}};
    module_error_to_exception(std::move(error));
    return py::Poll::failed();
  }

  Dialect dialect_;
  std::vector<std::pair<std::string, RowContent>> rows_;
  std::vector<std::pair<std::string, Ref>> unread_;
  Ref metadata_;
  std::string message_;
  StringThread thread_;
  ThreadBuilder builder_;
  std::vector<TurnContentFragment> fragments_;
  size_t row_ = 0, fragment_ = 0;
};

PyObject* string_from_fragments(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) noexcept {
  static constexpr const char* params[] = {"raw_turns", "metadata"};
  static const py::CallDescription desc{"StringThread", "from_fragments", params, 1};
  static PyObject* name = py::intern("from_fragments");
  PyObject* slots[2];
  if (!py::bind_fast(desc, args, nargs, kwnames, slots)) return nullptr;
  std::vector<std::pair<std::string, std::vector<FragmentMap>>> raw_turns;
  Ref metadata = Ref::borrow(Py_None);
  if (!py::convert_arguments(desc, slots, raw_turns, metadata)) return nullptr;
  std::vector<std::pair<std::string, RowContent>> rows;
  // Fragment rows are wrapped as row contents up front, so this builder needs no conversion inside
  // the coroutine.
  rows.reserve(raw_turns.size());
  for (auto& [role, maps] : raw_turns) rows.emplace_back(std::move(role), std::move(maps));
  return py::new_coroutine(name, kStringThreadName,
                           std::make_unique<BuildThreadOperation>(BuildThreadOperation::Dialect::fragments,
                                                                  std::move(rows), std::move(metadata)));
}

PyObject* string_from_dataset(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) noexcept {
  static constexpr const char* params[] = {"raw_turns", "metadata"};
  // Both arguments are required here, and metadata has no None default, unlike `from_fragments`.
  static const py::CallDescription desc{"StringThread", "from_dataset", params, 2};
  static PyObject* name = py::intern("from_dataset");
  PyObject* slots[2];
  if (!py::bind_fast(desc, args, nargs, kwnames, slots)) return nullptr;
  // Row contents are kept as raw Python objects here; `read_rows` checks them only when the
  // coroutine first runs, so a bad row fails when awaited rather than at the call.
  std::vector<std::pair<std::string, Ref>> raw_turns;
  Ref metadata;
  if (!py::convert_arguments(desc, slots, raw_turns, metadata)) return nullptr;
  return py::new_coroutine(
      name, kStringThreadName,
      std::make_unique<BuildThreadOperation>(BuildThreadOperation::Dialect::dataset,
                                             std::vector<std::pair<std::string, RowContent>>{},
                                             std::move(metadata), std::move(raw_turns)));
}

// ---- TokenizedThread ---------------------------------------------------------------------

using TokenizedGuard = py::Borrowed<TokenizedThreadClass>;
using TokenizedEntry = std::tuple<TokenizedTurn, Turn, TurnWeight>;

PyObject* tokenized_turns(PyObject* self, PyObject*) noexcept {
  auto guard = TokenizedGuard::take(self, Use::shared);
  if (!guard) return nullptr;
  PyObject* cls = named_tuple_class("TokenizedTurn", g_tokenized_turn_class);
  if (!cls) return nullptr;
  return py::build_list(guard->inner.turns,
                        [cls](const TokenizedEntry& e) {
                          const TokenizedTurn& t = std::get<0>(e);
                          // Roles and token lists come from the tokenized turn.
                          return named_turn(cls, py::str(t.role), py::build_list(t.content));
                        })
      .release();
}

PyObject* tokenized_last_content(PyObject* self, PyObject*) noexcept {
  auto guard = TokenizedGuard::take(self, Use::shared);
  if (!guard) return nullptr;
  if (guard->inner.turns.empty()) return empty_thread_error();
  return py::build_list(std::get<0>(guard->inner.turns.back()).content).release();
}

PyObject* tokenized_len_last_turn(PyObject* self, PyObject*) noexcept {
  auto guard = TokenizedGuard::take(self, Use::shared);
  if (!guard) return nullptr;
  const auto& turns = guard->inner.turns;
  // Unlike `last_content`, an empty thread gives 0 instead of raising.
  return PyLong_FromSize_t(turns.empty() ? 0 : std::get<0>(turns.back()).content.size());
}

PyObject* tokenized_get_fragments(PyObject* self, PyObject*) noexcept {
  auto guard = TokenizedGuard::take(self, Use::shared);
  if (!guard) return nullptr;
  return py::build_list(guard->inner.turns,
                        [](const TokenizedEntry& e) {
                          // Fragments come from the source turn (the second tuple element), since
                          // the tokenized turn holds only tokens.
                          return py::build_tuple(py::str(std::get<1>(e).role),
                                                 fragment_dicts(std::get<1>(e)));
                        })
      .release();
}

PyObject* tokenized_get_turn_weights(PyObject* self, PyObject*) noexcept {
  auto guard = TokenizedGuard::take(self, Use::shared);
  if (!guard) return nullptr;
  return weights_list(guard->inner.turns,
                      [](const TokenizedEntry& e) -> const TurnWeight& { return std::get<2>(e); })
      .release();
}

PyObject* tokenized_reweighted(const TokenizedGuard& guard, Reweight how, uint64_t start_index) noexcept {
  TokenizedThread copy = guard->inner;
  reweight(
      copy.turns, how, start_index,
      [](const TokenizedEntry& e) -> const std::string& { return std::get<0>(e).role; },
      [](TokenizedEntry& e) -> TurnWeight& { return std::get<2>(e); });
  // The copy keeps the receiver's metadata reference, as in the StringThread editors.
  return py::new_instance<TokenizedThreadClass>(TokenizedThreadRecord{std::move(copy), guard->metadata});
}

PyObject* tokenized_reweight(PyObject* self, Reweight how) noexcept {
  auto guard = TokenizedGuard::take(self, Use::shared);
  if (!guard) return nullptr;
  return tokenized_reweighted(guard, how, 0);
}

PyObject* tokenized_all_assistant(PyObject* self, PyObject*) noexcept {
  return tokenized_reweight(self, Reweight::all);
}
PyObject* tokenized_last_assistant(PyObject* self, PyObject*) noexcept {
  return tokenized_reweight(self, Reweight::last);
}

PyObject* tokenized_uuid(PyObject* self, PyObject*) noexcept {
  auto guard = TokenizedGuard::take(self, Use::shared);
  if (!guard) return nullptr;
  return uuid_object(guard->inner.uuid);
}

PyObject* tokenized_thread_repr(PyObject* self) noexcept {
  auto guard = TokenizedGuard::take(self, Use::shared);
  if (!guard) return nullptr;
  // Only the turn count is shown, not the turns themselves.
  return PyUnicode_FromFormat("TokenizedThreadWithMetadata(turns=%zu, metadata=...)",
                              guard->inner.turns.size());
}

// ---- tables ------------------------------------------------------------------------------

constexpr char kStringClass[] = "StringThread", kTokenizedClass[] = "TokenizedThread";

// The string passed with each method is its docstring, carrying the text signature before the `--`
// line.
PyMethodDef string_thread_methods[] = {
    py::fast("system", append_text<kSystem, system_turn, 10>, "system($self, content)\n--\n\n"),
    py::fast("user", append_text<kUser, user_turn, 0>, "user($self, content)\n--\n\n"),
    py::fast("assistant", append_text<kAssistant, assistant_turn, 10>, "assistant($self, content)\n--\n\n"),
    py::fast("tool", string_thread_tool, "tool($self, content, call_id=None)\n--\n\n"),
    py::fast(
        "structured", string_thread_structured,
        "structured($self, value)\n--\n\nAppend a structured output assistant turn from a pydantic BaseModel "
        "instance.\nThe schema is derived from the model's class, and the value is serialized to JSON."),
    py::no_args("with_weight_all_assistant_turns", string_all_assistant,
                "with_weight_all_assistant_turns($self)\n--\n\n"),
    py::no_args("with_weight_last_assistant_turn", string_last_assistant,
                "with_weight_last_assistant_turn($self)\n--\n\n"),
    py::fast("with_weight_assistant_turns_from_index",
             reweight_from_index<StringThreadClass, kStringClass, string_reweighted>,
             "with_weight_assistant_turns_from_index($self, start_index)\n--\n\n"),
    py::fast_static("from_fragments", string_from_fragments,
                    "from_fragments(raw_turns, metadata=None)\n--\n\n"),
    py::fast_static("from_dataset", string_from_dataset, "from_dataset(raw_turns, metadata)\n--\n\n"),
    py::no_args("to_json", string_to_json, "to_json($self)\n--\n\n"),
    py::fast_static("from_json", string_from_json, "from_json(json_str)\n--\n\n"),
    py::no_args("messages", string_messages, "messages($self)\n--\n\n"),
    py::no_args("get_turns", string_get_turns, "get_turns($self)\n--\n\n"),
    py::no_args("get_fragments", string_get_fragments, "get_fragments($self)\n--\n\n"),
    py::no_args("last_turn_fragments", string_last_turn_fragments, "last_turn_fragments($self)\n--\n\n"),
    py::no_args("last_content", string_last_content, "last_content($self)\n--\n\n"),
    py::no_args("completion", string_completion, "completion($self)\n--\n\n"),
    py::no_args("uuid", string_uuid, "uuid($self)\n--\n\n"),
    py::no_args("get_turn_weights", string_get_turn_weights, "get_turn_weights($self)\n--\n\n"),
    {},
};

// `turns` and `get_turns` are two names for the same function.
PyMethodDef tokenized_thread_methods[] = {
    py::no_args("turns", tokenized_turns, "turns($self)\n--\n\n"),
    py::no_args("get_turns", tokenized_turns, "get_turns($self)\n--\n\n"),
    py::no_args("last_content", tokenized_last_content, "last_content($self)\n--\n\n"),
    py::no_args("len_last_turn", tokenized_len_last_turn, "len_last_turn($self)\n--\n\n"),
    py::no_args("get_fragments", tokenized_get_fragments, "get_fragments($self)\n--\n\n"),
    py::no_args("get_turn_weights", tokenized_get_turn_weights, "get_turn_weights($self)\n--\n\n"),
    py::no_args("with_weight_all_assistant_turns", tokenized_all_assistant,
                "with_weight_all_assistant_turns($self)\n--\n\n"),
    py::no_args("with_weight_last_assistant_turn", tokenized_last_assistant,
                "with_weight_last_assistant_turn($self)\n--\n\n"),
    py::fast("with_weight_assistant_turns_from_index",
             reweight_from_index<TokenizedThreadClass, kTokenizedClass, tokenized_reweighted>,
             "with_weight_assistant_turns_from_index($self, start_index)\n--\n\n"),
    py::no_args("uuid", tokenized_uuid, "uuid($self)\n--\n\n"),
    {},
};

/// `metadata` of either class: the stored object; set replaces it on this object only.
template <class C>
int set_metadata(PyObject* self, PyObject* value, void*) noexcept {
  // A null value means deletion, which metadata refuses.
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  // An exclusive guard, unlike the shared one readers take, since the record is changed here.
  auto guard = py::Borrowed<C>::take(self, Use::exclusive);
  if (!guard) return -1;
  // Only this object changes; threads derived from it earlier still hold the old metadata.
  guard->metadata = Ref::borrow(value);
  return 0;
}

template <class C>
PyObject* get_metadata(PyObject* self, void*) noexcept {
  auto guard = py::Borrowed<C>::take(self, Use::shared);
  if (!guard) return nullptr;
  // Returns a new reference to the stored object itself, so changes to a mutable metadata object
  // are seen by every thread sharing it.
  return Py_NewRef(guard->metadata.get());
}

PyGetSetDef string_thread_getsets[] = {
    {"metadata", get_metadata<StringThreadClass>, set_metadata<StringThreadClass>, "", nullptr},
    {},
};
PyGetSetDef tokenized_thread_getsets[] = {
    {"metadata", get_metadata<TokenizedThreadClass>, set_metadata<TokenizedThreadClass>, "", nullptr},
    {},
};

}  // namespace

const py::ClassSpec& StringThreadClass::spec() {
  static const py::ClassSpec s{"StringThread",
                               "StringThread(turns=None, metadata=None)\n--\n\n",
                               sizeof(py::Instance<StringThreadRecord>),
                               true,
                               false,
                               nullptr,
                               string_thread_new,
                               string_thread_repr,
                               string_thread_methods,
                               string_thread_getsets,
                               py::dealloc<StringThreadRecord>};
  return s;
}

const py::ClassSpec& TokenizedThreadClass::spec() {
  // Unlike StringThread, this spec gives no docstring and no constructor function.
  static const py::ClassSpec s{"TokenizedThread",
                               nullptr,
                               sizeof(py::Instance<TokenizedThreadRecord>),
                               false,
                               false,
                               nullptr,
                               nullptr,
                               tokenized_thread_repr,
                               tokenized_thread_methods,
                               tokenized_thread_getsets,
                               py::dealloc<TokenizedThreadRecord>};
  return s;
}

}  // namespace velmora
