// Class objects of the conversation threads.
#include "bridge/attributes.hpp"
#include "bridge/stub.hpp"
#include "classes.hpp"

namespace velmora {
namespace {

constexpr char kStringThread[] = "StringThread";

PyObject* string_thread_repr(PyObject* self) noexcept {
  auto guard = py::Borrowed<StringThreadClass>::take(self, py::Use::shared);
  if (!guard) return nullptr;
  return py::str("StringThread()").release();
}

PyObject* tokenized_thread_repr(PyObject* self) noexcept {
  auto guard = py::Borrowed<TokenizedThreadClass>::take(self, py::Use::shared);
  if (!guard) return nullptr;
  return py::str("TokenizedThread()").release();
}

PyGetSetDef string_thread_getsets[] = {
    py::read_write<StringThreadClass, &StringThreadRecord::metadata>("metadata"),
    {},
};
PyGetSetDef tokenized_thread_getsets[] = {
    py::read_write<TokenizedThreadClass, &TokenizedThreadRecord::metadata>("metadata"),
    {},
};

}  // namespace

const py::ClassSpec& StringThreadClass::spec() {
  static const py::ClassSpec s{"StringThread", "StringThread(turns=None, metadata=None)\n--\n\n",
                               sizeof(py::Instance<StringThreadRecord>), true, false, nullptr,
                               py::unavailable_new<kStringThread>, string_thread_repr, nullptr,
                               string_thread_getsets, py::dealloc<StringThreadRecord>};
  return s;
}

const py::ClassSpec& TokenizedThreadClass::spec() {
  static const py::ClassSpec s{"TokenizedThread", nullptr,
                               sizeof(py::Instance<TokenizedThreadRecord>), false, false,
                               nullptr, nullptr, tokenized_thread_repr, nullptr,
                               tokenized_thread_getsets, py::dealloc<TokenizedThreadRecord>};
  return s;
}

}  // namespace velmora
