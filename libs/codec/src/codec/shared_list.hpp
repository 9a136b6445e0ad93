// A persistent list: its copies share their elements, and an append shares all but the list's end.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora::codec {

/// A sequence of immutable elements whose copies share them. Copying a list takes two reference
/// counts; appending to it copies at most one leaf of 32 pointers and one path of the tree, whatever
/// its length; an element never changes once it is in a list (editing makes a new element). The
/// elements sit in a 32-way tree of full leaves plus a tail leaf holding the last 1 to 32, as in
/// the persistent vectors of functional languages. Counts are atomic: a copy may be released on
/// another thread. A list object itself, like any value, is used by one thread at a time.
template <class T>
class SharedList {
  static constexpr unsigned kBits = 5;
  static constexpr std::uint32_t kWidth = 1u << kBits;
  static constexpr std::size_t kMask = kWidth - 1;

  struct Counted {
    std::atomic<std::uint32_t> refs{1};
  };
  struct Item : Counted {
    T value;
    template <class... Args>
    explicit Item(Args&&... args) : value(std::forward<Args>(args)...) {}
  };
  /// A leaf (slots are items) or a branch (slots are nodes one level down), slots following the head.
  struct alignas(alignof(Counted*)) Node : Counted {
    std::uint8_t count = 0;  // at most kWidth, like the capacity: the head stays 8 bytes
    std::uint8_t capacity = 0;
    Counted** slots() noexcept { return reinterpret_cast<Counted**>(this + 1); }
    Counted* const* slots() const noexcept { return reinterpret_cast<Counted* const*>(this + 1); }
  };

 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = const T&;
  using const_reference = const T&;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    const T& operator*() const noexcept { return static_cast<const Item*>(leaf_[index_ & kMask])->value; }
    const T* operator->() const noexcept { return &**this; }
    const T& operator[](difference_type n) const noexcept { return (*list_)[index_ + n]; }
    const_iterator& operator++() noexcept {
      ++index_;
      if ((index_ & kMask) == 0) find_leaf();
      return *this;
    }
    const_iterator operator++(int) noexcept {
      auto before = *this;
      ++*this;
      return before;
    }
    const_iterator& operator--() noexcept { return *this -= 1; }
    const_iterator operator--(int) noexcept {
      auto before = *this;
      --*this;
      return before;
    }
    const_iterator& operator+=(difference_type n) noexcept {
      index_ += static_cast<std::size_t>(n);
      find_leaf();
      return *this;
    }
    const_iterator& operator-=(difference_type n) noexcept { return *this += -n; }
    friend const_iterator operator+(const_iterator it, difference_type n) noexcept { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) noexcept { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) noexcept { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) noexcept {
      return static_cast<difference_type>(a.index_ - b.index_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
      return a.index_ == b.index_;
    }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) noexcept {
      return a.index_ <=> b.index_;
    }

   private:
    friend class SharedList;
    const_iterator(const SharedList* list, std::size_t index) noexcept : list_(list), index_(index) {
      find_leaf();
    }
    void find_leaf() noexcept { leaf_ = index_ < list_->size_ ? list_->leaf_of(index_) : nullptr; }

    const SharedList* list_ = nullptr;
    std::size_t index_ = 0;
    Counted* const* leaf_ = nullptr;
  };
  using iterator = const_iterator;

  SharedList() noexcept = default;
  SharedList(std::initializer_list<T> items) { append(items.begin(), items.end()); }
  template <std::input_iterator It>
  SharedList(It first, It last) {
    append(first, last);
  }
  SharedList(const std::vector<T>& items) { append(items.begin(), items.end()); }
  SharedList(std::vector<T>&& items) {
    append(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }
  SharedList(const SharedList& other) noexcept
      : size_(other.size_), shift_(other.shift_), root_(other.root_), tail_(other.tail_) {
    if (root_) retain(root_);
    if (tail_) retain(tail_);
  }
  SharedList(SharedList&& other) noexcept
      : size_(std::exchange(other.size_, 0)),
        shift_(std::exchange(other.shift_, kBits)),
        root_(std::exchange(other.root_, nullptr)),
        tail_(std::exchange(other.tail_, nullptr)) {}
  SharedList& operator=(const SharedList& other) noexcept {
    SharedList copy(other);
    swap(copy);
    return *this;
  }
  SharedList& operator=(SharedList&& other) noexcept {
    SharedList taken(std::move(other));
    swap(taken);
    return *this;
  }
  ~SharedList() { clear(); }

  void swap(SharedList& other) noexcept {
    std::swap(size_, other.size_);
    std::swap(shift_, other.shift_);
    std::swap(root_, other.root_);
    std::swap(tail_, other.tail_);
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const T& operator[](std::size_t i) const noexcept {
    return static_cast<const Item*>(leaf_of(i)[i & kMask])->value;
  }
  const T& front() const noexcept { return (*this)[0]; }
  const T& back() const noexcept { return static_cast<const Item*>(tail_->slots()[tail_->count - 1])->value; }
  const_iterator begin() const noexcept { return const_iterator(this, 0); }
  const_iterator end() const noexcept { return const_iterator(this, size_); }

  /// Room for `n` elements in all, so that building a short list allocates its tail once.
  void reserve(std::size_t n) {
    std::size_t start = tail_start();
    if (n <= start || (tail_ && !unique(tail_))) return;
    std::size_t need = std::min<std::size_t>(n - start, kWidth);
    if (!tail_ || tail_->capacity < need) tail_ = writable(tail_, need, 0, need);
  }

  void push_back(const T& value) { push_item(new Item(value)); }
  void push_back(T&& value) { push_item(new Item(std::move(value))); }
  /// The new last element, which may be filled in until the list is first copied.
  template <class... Args>
  T& emplace_back(Args&&... args) {
    Item* item = new Item(std::forward<Args>(args)...);
    push_item(item);
    return item->value;
  }

  void clear() noexcept {
    if (root_) release_node(root_, shift_);
    if (tail_) release_node(tail_, 0);
    root_ = tail_ = nullptr;
    size_ = 0;
    shift_ = kBits;
  }

  /// Replaces each element for which `changes(element)` holds by a copy of it, made in its new place,
  /// that `change` then edits; the others stay shared. `changes` is asked once per element, in order.
  /// When no element changes, the list stays as it is, tree and all.
  template <class Changes, class Change>
  void edit_each(Changes&& changes, Change&& change) {
    auto it = begin();
    while (it != end() && !changes(*it)) ++it;
    if (it == end()) return;
    SharedList out;
    out.reserve(size_);
    for (auto kept = begin(); kept != it; ++kept) out.push_shared(kept);
    for (bool changed = true;;) {
      if (changed) {
        Item* copy = new Item(*it);
        change(copy->value);
        out.push_item(copy);
      } else {
        out.push_shared(it);
      }
      if (++it == end()) break;
      changed = changes(*it);
    }
    swap(out);
  }

  friend bool operator==(const SharedList& a, const SharedList& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  static void retain(Counted* c) noexcept { c->refs.fetch_add(1, std::memory_order_relaxed); }
  static bool unique(const Counted* c) noexcept { return c->refs.load(std::memory_order_acquire) == 1; }
  /// Drops one reference; true when it was the last. Acquire-release on the decrement itself rather
  /// than a separate fence: the same instruction on x86, and thread sanitizers follow it.
  static bool drop(Counted* c) noexcept { return c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1; }

  static Node* new_node(std::size_t capacity) {
    void* memory = ::operator new(sizeof(Node) + capacity * sizeof(Counted*));
    Node* node = ::new (memory) Node;
    node->capacity = static_cast<std::uint8_t>(capacity);
    return node;
  }
  static void free_node(Node* node) noexcept {
    node->~Node();
    ::operator delete(static_cast<void*>(node));
  }
  /// Releases one reference to a node whose slots lie `level` bits above the items.
  static void release_node(Node* node, unsigned level) noexcept {
    if (!drop(node)) return;
    for (std::size_t i = 0; i < node->count; ++i) {
      Counted* slot = node->slots()[i];
      if (level == 0) {
        if (drop(slot)) delete static_cast<Item*>(slot);
      } else {
        release_node(static_cast<Node*>(slot), level - kBits);
      }
    }
    free_node(node);
  }

  /// `node` (owned; may be null) as a node this list alone holds with at least `need` slots: the
  /// node itself when it is, else a copy of capacity `capacity` (at least `need`).
  static Node* writable(Node* node, std::size_t need, unsigned level, std::size_t capacity) {
    if (node && node->capacity >= need && unique(node)) return node;
    Node* copy = new_node(std::max(need, capacity));
    if (!node) return copy;
    copy->count = node->count;
    std::copy_n(node->slots(), node->count, copy->slots());
    if (unique(node)) {
      free_node(node);  // the slots' references move to the copy
    } else {
      for (std::size_t i = 0; i < node->count; ++i) retain(node->slots()[i]);
      release_node(node, level);
    }
    return copy;
  }

  std::size_t tail_start() const noexcept { return size_ == 0 ? 0 : ((size_ - 1) >> kBits) << kBits; }

  Counted* const* leaf_of(std::size_t i) const noexcept {
    if (i >= tail_start()) return tail_->slots();
    const Node* node = root_;
    for (unsigned level = shift_; level > 0; level -= kBits)
      node = static_cast<const Node*>(node->slots()[(i >> level) & kMask]);
    return node->slots();
  }

  template <class It>
  void append(It first, It last) {
    if constexpr (std::forward_iterator<It>)
      reserve(size_ + static_cast<std::size_t>(std::distance(first, last)));
    for (; first != last; ++first) push_item(new Item(*first));
  }

  /// Appends the element at `at` of another list, shared with it.
  void push_shared(const const_iterator& at) {
    Counted* shared = at.leaf_[at.index_ & kMask];
    retain(shared);
    push_item(static_cast<Item*>(shared));
  }

  /// Appends an item, taking over one reference to it.
  void push_item(Item* item) {
    std::size_t in_tail = size_ - tail_start();
    if (size_ != 0 && in_tail == kWidth) {
      push_leaf(tail_);
      tail_ = new_node(kWidth);
      in_tail = 0;
    } else if (!tail_ || in_tail == tail_->capacity || !unique(tail_)) {
      // A shared tail is copied to its exact size: the copy is usually the end of a new thread.
      std::size_t grown = tail_ && unique(tail_) ? std::min<std::size_t>(2 * tail_->capacity, kWidth) : 0;
      tail_ = writable(tail_, in_tail + 1, 0, grown);
    }
    tail_->slots()[in_tail] = item;
    tail_->count = static_cast<std::uint8_t>(in_tail + 1);
    ++size_;
  }

  /// Moves the full tail `leaf` (owned) into the tree; `size_` still counts its items.
  void push_leaf(Node* leaf) {
    if (!root_) {
      root_ = new_node(kWidth);
      root_->slots()[0] = leaf;
      root_->count = 1;
      shift_ = kBits;
    } else if ((size_ >> kBits) > (std::size_t{1} << shift_)) {
      Node* top = new_node(kWidth);
      top->slots()[0] = root_;
      top->slots()[1] = new_path(shift_, leaf);
      top->count = 2;
      root_ = top;
      shift_ += kBits;
    } else {
      root_ = push_leaf(shift_, root_, leaf);
    }
  }

  Node* push_leaf(unsigned level, Node* parent, Node* leaf) {
    std::size_t index = ((size_ - 1) >> level) & kMask;
    parent = writable(parent, index + 1, level, kWidth);
    Counted*& slot = parent->slots()[index];
    if (level == kBits) {
      slot = leaf;
    } else if (index < parent->count) {
      slot = push_leaf(level - kBits, static_cast<Node*>(slot), leaf);
    } else {
      slot = new_path(level - kBits, leaf);
    }
    parent->count = static_cast<std::uint8_t>(std::max<std::size_t>(parent->count, index + 1));
    return parent;
  }

  static Counted* new_path(unsigned level, Node* leaf) {
    if (level == 0) return leaf;
    Node* node = new_node(kWidth);
    node->slots()[0] = new_path(level - kBits, leaf);
    node->count = 1;
    return node;
  }

  std::size_t size_ = 0;
  unsigned shift_ = kBits;
  Node* root_ = nullptr;  // the full leaves before the tail; null while there are none
  Node* tail_ = nullptr;  // null only when empty
};

/// The first members of a shared list of pairs, seen as a list of their own and encoded as one: a
/// record that carries only the first halves (a thread's turns without their weights) holds the
/// thread's list itself rather than copies of them. Built from elements (by a reader, say), it makes
/// pairs with default second members. Equal when the first members are.
template <class A, class B>
class SharedFirsts {
 public:
  using Pairs = SharedList<std::pair<A, B>>;
  using value_type = A;
  using size_type = std::size_t;
  using reference = const A&;
  using const_reference = const A&;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = A;
    using difference_type = std::ptrdiff_t;
    using pointer = const A*;
    using reference = const A&;

    const_iterator() = default;
    explicit const_iterator(typename Pairs::const_iterator at) : at_(at) {}
    const A& operator*() const noexcept { return at_->first; }
    const A* operator->() const noexcept { return &at_->first; }
    const_iterator& operator++() noexcept {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) noexcept {
      auto before = *this;
      ++at_;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept { return a.at_ == b.at_; }

   private:
    typename Pairs::const_iterator at_;
  };
  using iterator = const_iterator;

  SharedFirsts() = default;
  explicit SharedFirsts(Pairs pairs) noexcept : pairs_(std::move(pairs)) {}
  SharedFirsts(std::initializer_list<A> items) {
    pairs_.reserve(items.size());
    for (const A& a : items) pairs_.emplace_back(a, B{});
  }
  SharedFirsts(std::vector<A> items) {
    pairs_.reserve(items.size());
    for (A& a : items) pairs_.emplace_back(std::move(a), B{});
  }

  std::size_t size() const noexcept { return pairs_.size(); }
  bool empty() const noexcept { return pairs_.empty(); }
  const A& operator[](std::size_t i) const noexcept { return pairs_[i].first; }
  const_iterator begin() const noexcept { return const_iterator(pairs_.begin()); }
  const_iterator end() const noexcept { return const_iterator(pairs_.end()); }
  const Pairs& pairs() const noexcept { return pairs_; }

  void clear() noexcept { pairs_.clear(); }
  void reserve(std::size_t n) { pairs_.reserve(n); }
  /// The new last element, which may be filled in until the list is first copied.
  A& emplace_back() { return pairs_.emplace_back().first; }
  void push_back(A a) { pairs_.emplace_back(std::move(a), B{}); }

  friend bool operator==(const SharedFirsts& a, const SharedFirsts& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  Pairs pairs_;
};

}  // namespace velmora::codec
