// A vector that holds its first few elements in place, without an allocation.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora::codec {

/// A sequence with the interface of std::vector's common members that keeps up to `N` elements in
/// the object itself: a turn's content is one fragment far more often than not.
template <class T, std::size_t N>
class SmallVector {
  // N must be at least one and fit the uint32_t capacity field, and T's move must not throw,
  // because take() and grow() move elements with no way to undo a half-finished move.
  static_assert(N > 0 && N < UINT32_MAX);
  static_assert(std::is_nothrow_move_constructible_v<T>);

 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using iterator = T*;
  using const_iterator = const T*;

  // Leaves the union uninitialized: with size_ 0 and capacity_ N, data() points at the in-place
  // items and no T is constructed.
  SmallVector() noexcept {}
  SmallVector(std::initializer_list<T> items) { assign(items.begin(), items.end()); }
  template <std::input_iterator It>
  SmallVector(It first, It last) {
    assign(first, last);
  }
  // Copies or moves element by element through assign(), so one exact reserve happens before any
  // element is built.
  SmallVector(const std::vector<T>& items) { assign(items.begin(), items.end()); }
  SmallVector(std::vector<T>&& items) {
    assign(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }
  SmallVector(const SmallVector& other) { assign(other.begin(), other.end()); }
  // Steals a heap buffer outright, or moves the in-place elements one by one.
  SmallVector(SmallVector&& other) noexcept { take(other); }
  // clear() keeps the capacity, so a heap buffer already large enough is reused and assign() only
  // grows when the source is longer.
  SmallVector& operator=(const SmallVector& other) {
    if (this != &other) {
      clear();
      assign(other.begin(), other.end());
    }
    return *this;
  }
  // release() destroys the elements and frees any heap buffer first, so take() always starts from
  // the empty in-place state it requires.
  SmallVector& operator=(SmallVector&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~SmallVector() { release(); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return capacity_; }
  // Which union member is live follows from capacity_ alone: N means in place, more than N means
  // the heap pointer.
  T* data() noexcept { return on_heap() ? storage_.heap : storage_.items; }
  const T* data() const noexcept { return on_heap() ? storage_.heap : storage_.items; }
  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + size_; }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size_; }
  // Unchecked like std::vector's; only at() checks the index and throws std::out_of_range.
  T& operator[](std::size_t i) noexcept { return data()[i]; }
  const T& operator[](std::size_t i) const noexcept { return data()[i]; }
  T& at(std::size_t i) {
    if (i >= size_) throw std::out_of_range("SmallVector::at");
    return data()[i];
  }
  const T& at(std::size_t i) const {
    if (i >= size_) throw std::out_of_range("SmallVector::at");
    return data()[i];
  }
  T& front() noexcept { return data()[0]; }
  const T& front() const noexcept { return data()[0]; }
  T& back() noexcept { return data()[size_ - 1]; }
  const T& back() const noexcept { return data()[size_ - 1]; }

  // Only ever grows; a request of N or less never leaves in-place storage.
  void reserve(std::size_t n) {
    if (n > capacity_) grow(n);
  }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) {
      // The arguments may name an element of this vector: build before moving the elements.
      T value(std::forward<Args>(args)...);
      // Capacity doubles from its current value, e.g. N = 2 goes 2, 4, 8; the product is taken in
      // std::size_t.
      grow(std::size_t{capacity_} * 2);
      T* slot = std::construct_at(data() + size_, std::move(value));
      ++size_;
      return *slot;
    }
    T* slot = std::construct_at(data() + size_, std::forward<Args>(args)...);
    ++size_;
    return *slot;
  }
  void push_back(const T& value) { emplace_back(value); }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  // Destroys the last element but keeps the capacity, so a heap buffer is not returned.
  void pop_back() noexcept { std::destroy_at(data() + --size_); }
  void clear() noexcept {
    std::destroy_n(data(), size_);
    size_ = 0;
  }

  friend bool operator==(const SmallVector& a, const SmallVector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  // Holds because grow() is only called with n above the current capacity, which is never below N.
  bool on_heap() const noexcept { return capacity_ > N; }

  template <class It>
  void assign(It first, It last) {
    if constexpr (std::forward_iterator<It>) reserve(static_cast<std::size_t>(std::distance(first, last)));
    for (; first != last; ++first) emplace_back(*first);
  }

  // on_heap() is still judged by the old capacity_ when freeing, so it frees the old buffer; the
  // heap pointer is written only after the in-place items are destroyed, since it shares their
  // bytes.
  void grow(std::size_t n) {
    T* heap = std::allocator<T>().allocate(n);
    std::uninitialized_move_n(data(), size_, heap);
    std::destroy_n(data(), size_);
    if (on_heap()) std::allocator<T>().deallocate(storage_.heap, capacity_);
    storage_.heap = heap;
    capacity_ = static_cast<std::uint32_t>(n);
  }

  // Returns the object to the in-place state; the destructor and move assignment both rely on
  // this.
  void release() noexcept {
    clear();
    if (on_heap()) std::allocator<T>().deallocate(storage_.heap, capacity_);
    capacity_ = N;
  }

  /// Takes `other`'s elements (its buffer when on the heap) and leaves it empty.
  void take(SmallVector& other) noexcept {
    // Resetting other.capacity_ to N keeps other's destructor from freeing the buffer now owned
    // here.
    if (other.on_heap()) {
      storage_.heap = other.storage_.heap;
      capacity_ = other.capacity_;
      other.capacity_ = N;
    } else {
      // The in-place branch leaves capacity_ at N, which holds because this object is fresh or
      // just released.
      std::uninitialized_move_n(other.storage_.items, other.size_, storage_.items);
      std::destroy_n(other.storage_.items, other.size_);
    }
    size_ = other.size_;
    other.size_ = 0;
  }

  // Empty constructor and destructor so the union builds and destroys no T; element lifetimes are
  // handled by construct_at and the destroy calls.
  union Storage {
    Storage() noexcept {}
    ~Storage() {}
    T items[N];
    T* heap;
  } storage_;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = N;
};

}  // namespace velmora::codec
