// A float list that may be kept as its values at the set positions of a shared mask, 0.0 elsewhere.
#pragma once

#include "codec/codec_decl.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
  /// Position i is bit i % 64 of word i / 64; bits past the end are clear.
  std::span<const std::uint64_t> words() const { return words_; }

 private:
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

  /// Calls `put(element)` for each element in order.
  template <class Put>
  void for_each(Put&& put) const {
    if (!mask_) {
      for (float x : values_) put(x);
      return;
    }
    const float* next = values_.data();
    for (std::size_t p = start_; p < mask_->size(); ++p) put(mask_->test(p) ? *next++ : 0.0f);
  }

  /// Writes the elements to `out` as the host's 4-byte floats: `size() * 4` bytes. A mask word whose
  /// positions are all set or all clear takes one copy or one fill.
  void copy_to(std::uint8_t* out) const {
    if (!mask_) {
      if (!values_.empty()) std::memcpy(out, values_.data(), values_.size() * 4);
      return;
    }
    const float* next = values_.data();
    const auto words = mask_->words();
    const std::size_t end = mask_->size();
    for (std::size_t p = start_; p < end;) {
      // The positions [p, stop) of one word, as the low bits of `bits`.
      const std::size_t stop = std::min(end, ((p >> 6) + 1) << 6);
      const std::size_t n = stop - p;
      const std::uint64_t all = n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
      const std::uint64_t bits = (words[p >> 6] >> (p & 63)) & all;
      std::uint8_t* o = out + (p - start_) * 4;
      if (bits == 0) {
        std::memset(o, 0, n * 4);
      } else if (bits == all) {
        std::memcpy(o, next, n * 4);
        next += n;
      } else {
        for (std::size_t j = 0; j < n; ++j) {
          const bool set = (bits >> j) & 1;
          const float x = set ? *next : 0.0f;
          next += set;
          std::memcpy(o + j * 4, &x, 4);
        }
      }
      p = stop;
    }
  }

  /// The elements, 0.0 filled in.
  std::vector<float> to_vector() const {
    std::vector<float> out(size());
    copy_to(reinterpret_cast<std::uint8_t*>(out.data()));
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
