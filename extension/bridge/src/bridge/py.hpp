// Owning references and small helpers over the CPython C API.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::py {

/// A string literal usable as a template argument: `M::def<"generate", ...>`.
template <size_t N>
struct Literal {
  char chars[N]{};
  constexpr Literal(const char (&text)[N]) { std::copy_n(text, N, chars); }
  constexpr std::string_view view() const { return {chars, N - 1}; }
  constexpr bool empty() const { return N == 1; }
};

/// An owned (strong) reference. Must be released with the interpreter lock held.
class Ref {
 public:
  Ref() noexcept = default;
  /// Takes ownership of a new reference (may be null).
  static Ref steal(PyObject* o) noexcept { return Ref(o); }
  /// Adds a reference to a borrowed one.
  static Ref borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref& other) noexcept : obj_(other.obj_) { Py_XINCREF(obj_); }
  Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(obj_, other.obj_);
    return *this;
  }
  ~Ref() { Py_XDECREF(obj_); }

  PyObject* get() const noexcept { return obj_; }
  /// Gives up ownership: the caller now owns the reference.
  PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
  explicit operator bool() const noexcept { return obj_ != nullptr; }

 private:
  explicit Ref(PyObject* o) noexcept : obj_(o) {}
  PyObject* obj_ = nullptr;
};

/// A new str from UTF-8 text; null with an exception set on failure (text that is not UTF-8).
Ref str(std::string_view text) noexcept;

/// A text buffer kept per thread for texts written only to be handed to the host as a str, so their
/// capacity is reused from one call to the next. Empty when taken; a nested use gets a buffer of its
/// own.
class ScratchText {
 public:
  ScratchText() noexcept;
  ~ScratchText();
  ScratchText(const ScratchText&) = delete;
  ScratchText& operator=(const ScratchText&) = delete;
  std::string& text() noexcept { return *text_; }

 private:
  std::string* text_;
  std::string own_;
  bool kept_;
};

/// The qualified name of an object's type, as the host's own messages print it.
std::string type_qualname(PyObject* object);

/// Ensures an exception is pending after a host call reported failure: when the host
/// set none, raises SystemError "attempted to fetch exception but none was set".
void ensure_error_set() noexcept;

/// Raises `type` with `message` and returns null, for use in `return raise(...)`.
inline PyObject* raise(PyObject* type, std::string_view message) noexcept {
  if (auto text = str(message)) PyErr_SetObject(type, text.get());
  return nullptr;
}

}  // namespace velmora::py
