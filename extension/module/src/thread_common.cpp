// Python views shared by the string and tokenized thread classes.
#include "thread_common.hpp"

#include "bridge/instance.hpp"
#include "module_base/module_error.hpp"
#include "thread_text/fragment_table.hpp"

namespace velmora {

using py::Ref;

// Moves the thread and the metadata reference into a record and hands it to `py::new_instance`;
// the thread builder treats a null result as a raised failure and reports it as `Poll::failed()`.
PyObject* new_string_thread(protocol::StringThread inner, Ref metadata) noexcept {
  return py::new_instance<StringThreadClass>(StringThreadRecord{std::move(inner), std::move(metadata)});
}

// An absent uuid stays absent (Python `None` through the optional) instead of becoming some
// placeholder text.
std::optional<std::string> uuid_text(const std::optional<codec::Uuid>& uuid) {
  if (!uuid) return std::nullopt;
  return codec::uuid_text(*uuid);
}

namespace {

// `list_fragment` offers no way to stop early, so after the first failed str conversion or
// `PyDict_SetItem` the flag makes later pairs no-ops and the whole dict is dropped, giving an
// empty Ref that `build_list` sees as failure.
Ref fragment_dict(const protocol::TurnContentFragment& fragment) noexcept {
  Ref dict = Ref::steal(py::require_container(PyDict_New()));
  bool failed = false;
  list_fragment(fragment, [&](std::string_view key, std::string_view value) {
    if (failed) return;
    Ref k = py::str(key), v = py::str(value);
    failed = !k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0;
  });
  return failed ? Ref() : dict;
}

}  // namespace

Ref fragment_dicts(const protocol::Turn& turn) noexcept {
  return py::build_list(turn.content, fragment_dict);
}

// The class is made once and cached in `cell`; if importing `collections` or calling
// `namedtuple(name, "role content")` fails, `cell` stays null, null is returned, and a later call
// tries again.
PyObject* named_tuple_class(const char* name, PyObject*& cell) noexcept {
  if (cell) return cell;
  Ref collections = py::import_module("collections");
  Ref factory = collections ? Ref::steal(PyObject_GetAttrString(collections.get(), "namedtuple")) : Ref();
  Ref made = factory ? py::call_with_two_texts(factory.get(), name, "role content") : Ref();
  // The second check matters because the import and the factory call run Python code that may fill
  // `cell` first; then the stored class wins and `made` drops the new one.
  if (made && !cell) cell = made.release();
  return cell;
}

Ref named_turn(PyObject* cls, Ref role, Ref content) noexcept {
  // A failed build of either part arrives as an empty Ref, so the failure passes straight through
  // without calling the class.
  if (!role || !content) return {};
  PyObject* args[] = {role.get(), content.get()};
  return Ref::steal(PyObject_Vectorcall(cls, args, 2, nullptr));
}

PyObject* empty_thread_error() noexcept {
  return module_error_to_exception(ModuleError{ModuleError::EmptyThread{}});
}

}  // namespace velmora
