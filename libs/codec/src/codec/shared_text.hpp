// An immutable text whose copies share it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "fatal/panic.hpp"

namespace velmora::codec {

/// An immutable UTF-8 text, held once: copying it takes a reference (one atomic count), so copying a
/// record that holds texts of any length copies no characters. Its codecs are the string's. The empty
/// text holds nothing.
class SharedText {
 public:
  SharedText() noexcept = default;
  SharedText(std::string_view text) : rep_(make(text)) {}
  SharedText(const std::string& text) : SharedText(std::string_view(text)) {}
  SharedText(const char* text) : SharedText(std::string_view(text)) {}
  SharedText(const SharedText& other) noexcept : rep_(other.rep_) {
    if (rep_) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedText(SharedText&& other) noexcept : rep_(std::exchange(other.rep_, nullptr)) {}
  SharedText& operator=(SharedText other) noexcept {
    std::swap(rep_, other.rep_);
    return *this;
  }
  ~SharedText() {
    if (rep_ && rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) ::operator delete(rep_);
  }

  std::string_view view() const noexcept { return rep_ ? std::string_view(rep_->chars(), rep_->size) : ""; }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }
  std::size_t size() const noexcept { return rep_ ? rep_->size : 0; }
  bool empty() const noexcept { return size() == 0; }

  friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
    return a.rep_ == b.rep_ || a.view() == b.view();
  }
  friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.view() == b; }

 private:
  /// Eight bytes before the characters, as a string's heap block has none: a text costs what a string does.
  struct Rep {
    std::atomic<std::uint32_t> refs{1};
    std::uint32_t size = 0;
    char* chars() noexcept { return reinterpret_cast<char*>(this + 1); }
    const char* chars() const noexcept { return reinterpret_cast<const char*>(this + 1); }
  };

  /// One allocation: the count, the size and the characters after them.
  static Rep* make(std::string_view text) {
    if (text.empty()) return nullptr;
    if (text.size() > UINT32_MAX) velmora::panic("a text of 4 GiB or more cannot be held");
    Rep* rep = ::new (::operator new(sizeof(Rep) + text.size())) Rep;
    rep->size = static_cast<std::uint32_t>(text.size());
    std::memcpy(rep->chars(), text.data(), text.size());
    return rep;
  }

  Rep* rep_ = nullptr;
};

/// Appends `text` to a std::string (`out += text` reads as a string append).
inline std::string& operator+=(std::string& out, const SharedText& text) { return out.append(text.view()); }

}  // namespace velmora::codec
