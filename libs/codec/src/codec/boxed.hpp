// A value kept on the heap with the copy semantics of a plain member.
#pragma once

#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>

namespace velmora::codec {

/// Holds a T on the heap. A large, rarely used alternative of a variant stored this way costs the
/// variant one pointer, so the common small alternatives set the variant's size. Copies copy the
/// value; a moved-from box is empty and may only be assigned to or destroyed.
template <class T>
class Boxed {
 public:
  Boxed() : value_(std::make_unique<T>()) {}
  Boxed(const T& value) : value_(std::make_unique<T>(value)) {}
  Boxed(T&& value) : value_(std::make_unique<T>(std::move(value))) {}
  /// The value's own brace initialisation: `Boxed<Record>{"a", "b"}` as `Record{"a", "b"}`.
  template <class A, class B, class... More>
  Boxed(A&& a, B&& b, More&&... more)
      : value_(new T{std::forward<A>(a), std::forward<B>(b), std::forward<More>(more)...}) {}

  Boxed(const Boxed& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;

  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (!a.value_ || !b.value_) return a.value_ == b.value_;
    return *a.value_ == *b.value_;
  }

 private:
  std::unique_ptr<T> value_;
};

}  // namespace velmora::codec
