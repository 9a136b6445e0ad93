// Host helpers that every bridge file shares.
#include "bridge/py.hpp"

#include <cstring>

#include "text/utf8.hpp"

namespace velmora::py {

Ref str(std::string_view text) noexcept {
  const auto size = static_cast<Py_ssize_t>(text.size());
  // The host's own decoding is as quick for short texts; longer ones are read sixteen bytes at a time
  // and decoded straight into the str's own form.
  constexpr size_t kShort = 64;
  if (text.size() < kShort) return Ref::steal(PyUnicode_FromStringAndSize(text.data(), size));
  {
    // Most texts are ASCII: copied as they are checked, in one pass.
    Ref out = Ref::steal(PyUnicode_New(size, 127));
    if (!out) return out;
    if (text::copy_ascii(text, static_cast<char*>(PyUnicode_DATA(out.get())))) return out;
  }
  const text::Utf8Shape shape = text::utf8_shape(text);
  const Py_UCS4 widest = shape.width == 1 ? 0xFF : shape.width == 2 ? 0xFFFF : 0x10FFFF;
  Ref out = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(shape.code_points), widest));
  if (!out) return out;
  if (text::decode_utf8(text, shape, PyUnicode_DATA(out.get()))) return out;
  // Not UTF-8: the host's decoder raises its own error for it.
  return Ref::steal(PyUnicode_FromStringAndSize(text.data(), size));
}

namespace {

struct KeptText {
  std::string text;
  bool in_use = false;
};
thread_local KeptText kept_text;

// Beyond this, a buffer is given back after use rather than kept for the thread's life.
constexpr size_t kKeptCapacity = size_t{4} << 20;

}  // namespace

ScratchText::ScratchText() noexcept : text_(&own_), kept_(!kept_text.in_use) {
  if (kept_) {
    kept_text.in_use = true;
    text_ = &kept_text.text;
    text_->clear();
  }
}

ScratchText::~ScratchText() {
  if (!kept_) return;
  if (text_->capacity() > kKeptCapacity) std::string().swap(*text_);
  kept_text.in_use = false;
}

std::string type_qualname(PyObject* object) {
  Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(object)));
  if (!name) {
    PyErr_Clear();
    return Py_TYPE(object)->tp_name;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (!text) {
    PyErr_Clear();
    return Py_TYPE(object)->tp_name;
  }
  return std::string(text, static_cast<size_t>(size));
}

void ensure_error_set() noexcept {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
}

}  // namespace velmora::py
