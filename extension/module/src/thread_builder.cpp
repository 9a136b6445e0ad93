// Builds threads fragment by fragment from fragment dicts; the only suspension is an image load.
#include "thread_builder.hpp"

#include <optional>
#include <variant>

#include "bridge/blocking.hpp"
#include "images/image_source.hpp"
#include "module_base/module_error.hpp"
#include "thread_common.hpp"

namespace velmora {
namespace {

using namespace protocol;
using py::Ref;

/// The content of one row: a text, or fragment dicts.
using RowContent = std::variant<std::string, std::vector<FragmentMap>>;
using Rows = std::vector<std::pair<std::string, RowContent>>;

/// Runs over rows of (role, content), reading each fragment dict through the fragment table and
/// suspending on image loads.
class BuildThreadOperation final : public py::Operation {
 public:
  BuildThreadOperation(Dialect dialect, Rows rows, Ref metadata,
                       std::vector<std::pair<std::string, Ref>> unread = {})
      : dialect_(dialect),
        rows_(std::move(rows)),
        unread_(std::move(unread)),
        metadata_(std::move(metadata)) {}

  py::Poll poll(const py::WakeHandle& waker) override {
    if (!unread_.empty() && !read_rows()) return fail(std::move(message_));
    for (; row_ < rows_.size(); ++row_) {
      auto& [role, content] = rows_[row_];
      if (auto* text = std::get_if<std::string>(&content)) {
        thread_.turns.emplace_back(text_turn(role, std::move(*text)), per_token_weight(0.0f));
        continue;
      }
      auto& maps = std::get<std::vector<FragmentMap>>(content);
      for (; fragment_ < maps.size(); ++fragment_) {
        if (!image_load_) {
          ReadFragment read = read_fragment(maps[fragment_], dialect_);
          if (auto* error = std::get_if<FragmentError>(&read)) return fail(std::move(error->message));
          if (auto* made = std::get_if<TurnContentFragment>(&read)) {
            fragments_.push_back(std::move(*made));
            continue;
          }
          // A local file is read (and a data URL decoded) here, without the interpreter lock: a slow
          // disk must not hold up the process's other threads.
          image_load_.emplace(py::block_unlocked(
              [&] { return ImageSourceLoad::start(std::move(std::get<ImageToLoad>(read).source)); }));
        }
        auto loaded = image_load_->poll([waker] { waker->wake(); });
        if (!loaded) return py::Poll::pending();
        image_load_.reset();
        if (!*loaded)
          return fail(std::string(dialect_texts(dialect_).image_failed) + loaded->error().display());
        fragments_.emplace_back(std::in_place_type<fragment::Image>, std::move(**loaded));
      }
      // The fragments form weighs its last turn alone; every row gives one turn.
      float mult = dialect_ == Dialect::fragments && row_ + 1 == rows_.size() ? 1.0f : 0.0f;
      thread_.turns.emplace_back(Turn{role, std::move(fragments_)}, per_token_weight(mult));
      fragments_ = {};
      fragment_ = 0;
    }
    Ref object = Ref::steal(new_string_thread(std::move(thread_), metadata_));
    if (!object) return py::Poll::failed();
    return py::Poll::ready(std::move(object));
  }

 private:
  /// A dataset row's content is read when the coroutine first runs: a str, or a
  /// sequence of str-to-str dicts; the first bad row ends the call.
  bool read_rows() {
    for (auto& [role, object] : unread_) {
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
    ModuleError error = dialect_ == Dialect::fragments
                            ? ModuleError{ModuleError::HttpError{std::move(message)}}
                            : ModuleError{ModuleError::InvalidDatasetFormat{{std::move(message)}}};
    module_error_to_exception(std::move(error));
    return py::Poll::failed();
  }

  Dialect dialect_;
  Rows rows_;
  std::vector<std::pair<std::string, Ref>> unread_;
  Ref metadata_;
  std::string message_;
  StringThread thread_;
  std::optional<ImageSourceLoad> image_load_;
  FragmentList fragments_;
  size_t row_ = 0, fragment_ = 0;
};

}  // namespace

py::Async from_fragments(std::vector<std::pair<std::string, std::vector<FragmentMap>>> raw_turns,
                         Ref metadata) noexcept {
  Rows rows;
  rows.reserve(raw_turns.size());
  for (auto& [role, maps] : raw_turns) rows.emplace_back(std::move(role), std::move(maps));
  return std::make_unique<BuildThreadOperation>(Dialect::fragments, std::move(rows), std::move(metadata));
}

py::Async from_dataset(std::vector<std::pair<std::string, Ref>> raw_turns, Ref metadata) noexcept {
  return std::make_unique<BuildThreadOperation>(Dialect::dataset, Rows{}, std::move(metadata),
                                                std::move(raw_turns));
}

}  // namespace velmora
