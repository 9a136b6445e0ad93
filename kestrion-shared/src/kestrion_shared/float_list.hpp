// A float list that may be kept as its values at the set positions of a shared mask, 0.0 elsewhere.
#pragma once

#include "codec/codec_decl.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace velmora::protocol {

/// One bit per position of a list. Built once, then shared read-only by the lists laid over it.
class PositionMask {
 public:
  /// The positions i < `size` for which `is_set(i)` holds.
  template <class IsSet>
  static PositionMask of(std::size_t size, IsSet&& is_set) {
    PositionMask mask;
    mask.size_ = size;
    mask.words_.assign((size + 63) / 64, 0);
    for (std::size_t i = 0; i < size; ++i)
      mask.words_[i >> 6] |= static_cast<std::uint64_t>(is_set(i) ? 1 : 0) << (i & 63);
    for (std::uint64_t word : mask.words_) mask.count_ += static_cast<std::size_t>(std::popcount(word));
    return mask;
  }

  std::size_t size() const { return size_; }
  /// The number of set positions.
  std::size_t count() const { return count_; }
  bool test(std::size_t i) const { return (words_[i >> 6] >> (i & 63)) & 1; }

  /// Calls `run(begin, end)` for each maximal run of set positions in [from, size), in order.
  template <class Run>
  void for_each_set_run(std::size_t from, Run&& run) const {
    for (std::size_t i = next(from, true); i < size_;) {
      const std::size_t end = next(i, false);
      run(i, end);
      i = next(end, true);
    }
  }

 private:
  /// The first position at or after `from` whose bit is `set`; `size()` when there is none.
  std::size_t next(std::size_t from, bool set) const {
    std::size_t w = from >> 6;
    if (w >= words_.size()) return size_;
    const std::uint64_t flip = set ? 0 : ~std::uint64_t{0};
    std::uint64_t bits = (words_[w] ^ flip) & (~std::uint64_t{0} << (from & 63));
    while (bits == 0) {
      if (++w == words_.size()) return size_;
      bits = words_[w] ^ flip;
    }
    // Bits past the end are clear: a clear run that reaches them ends at the list's end.
    return std::min(size_, (w << 6) + static_cast<std::size_t>(std::countr_zero(bits)));
  }

  std::vector<std::uint64_t> words_;
  std::size_t size_ = 0;
  std::size_t count_ = 0;
};

/// A list of floats, kept as the list itself or, for a list that is 0.0 off a mask, as its values at
/// the mask's set positions: a long list with few set positions is held in little more than its
/// values, and several lists share one mask. Every encoding writes the list it stands for; readers
/// give the list itself. Lists compare by their elements, whatever their form.
class FloatList {
 public:
  FloatList() = default;
  FloatList(std::vector<float> values) : values_(std::move(values)) {}
  FloatList(std::initializer_list<float> values) : values_(values) {}
  /// `values` at the set positions of `mask`, in order, and 0.0 at the others. The caller gives
  /// exactly one value per set position.
  FloatList(std::vector<float> values, std::shared_ptr<const PositionMask> mask)
      : values_(std::move(values)), mask_(std::move(mask)) {}

  std::size_t size() const { return mask_ ? mask_->size() - start_ : values_.size(); }
  bool empty() const { return size() == 0; }
  /// Whether the list is kept over a mask; if not, `values()` is the list.
  bool masked() const { return mask_ != nullptr; }
  std::span<const float> values() const { return values_; }

  /// Removes the first element; the list must not be empty. Values move down in their buffer.
  void drop_first() {
    if (!mask_ || mask_->test(start_)) values_.erase(values_.begin());
    if (mask_) ++start_;
  }

  /// Calls `run(position, values)` for each run of the list's values in order; every position that
  /// no run covers holds 0.0. A list kept as itself is one run at 0.
  template <class Run>
  void for_each_run(Run&& run) const {
    if (!mask_) {
      if (!values_.empty()) run(std::size_t{0}, std::span<const float>(values_));
      return;
    }
    const float* next = values_.data();
    mask_->for_each_set_run(start_, [&](std::size_t begin, std::size_t end) {
      run(begin - start_, std::span<const float>(next, end - begin));
      next += end - begin;
    });
  }

  /// The elements, 0.0 filled in.
  std::vector<float> to_vector() const {
    if (!mask_) return values_;
    std::vector<float> out(size(), 0.0f);
    for_each_run(
        [&](std::size_t at, std::span<const float> run) { std::ranges::copy(run, out.begin() + at); });
    return out;
  }

  friend bool operator==(const FloatList& a, const FloatList& b) { return a.to_vector() == b.to_vector(); }

 private:
  std::vector<float> values_;
  std::shared_ptr<const PositionMask> mask_;  // null: `values_` is the list
  std::size_t start_ = 0;                     // positions of the mask before the list's first
};

}  // namespace velmora::protocol

/// Written as the full list: an array of numbers in JSON, a length and little-endian floats in
/// binary, [a, b] in diagnostics.
VELMORA_CODEC_DECLARE(velmora::protocol::FloatList);
