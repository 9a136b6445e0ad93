// The compact binary encoding: varints, zigzag, little-endian floats, length-prefixed texts.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::codec {

enum class CompactErrorKind : std::uint8_t {
  UnexpectedEnd,
  BadVarint,
  BadBool,
  BadUtf8,
  BadOption,
  ValueRejected,
  EncodeFailed,
};

/// A failure of the compact encoding: one fixed text per kind, no detail.
struct CompactError {
  CompactErrorKind kind = CompactErrorKind::UnexpectedEnd;
  std::string_view text() const;
  /// The kind's name ("UnexpectedEnd"), for diagnostic forms.
  std::string_view name() const;
  bool operator==(const CompactError&) const = default;
};

/// The bytes `CompactWriter::u32_list` writes for `values`, its count included.
std::size_t u32_list_bytes(std::span<const std::uint32_t> values);

/// Appends to a caller-owned byte buffer; never fails by itself. A value with its own writer
/// that cannot be encoded calls `fail()`; the caller discards the buffer.
class CompactWriter {
 public:
  explicit CompactWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  std::vector<std::uint8_t>& out() { return out_; }

  void u8(std::uint8_t v) { put(v); }
  void varint(std::uint64_t v) {
    if (v < 0x80) [[likely]] {  // lengths, indexes and small numbers: most of them
      put(static_cast<std::uint8_t>(v));
      return;
    }
    long_varint(v);
  }
  void zigzag32(std::int32_t v) {
    varint(static_cast<std::uint32_t>((static_cast<std::uint32_t>(v) << 1) ^
                                      static_cast<std::uint32_t>(v >> 31)));
  }
  void zigzag64(std::int64_t v) {
    varint((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
  }
  void boolean(bool v) { put(v ? 1 : 0); }
  void option_tag(bool present) { put(present ? 1 : 0); }
  void length(std::size_t n) { varint(n); }
  void variant_index(std::uint32_t i) { varint(i); }
  void f32(float v) { raw(&v, 4); }
  void f64(double v) { raw(&v, 8); }
  void bytes(std::span<const std::uint8_t> b) {
    varint(b.size());
    out_.insert(out_.end(), b.begin(), b.end());
  }
  void text(std::string_view s) {
    varint(s.size());
    raw(s.data(), s.size());
  }
  void raw(const void* p, std::size_t n) {
    if (n == 0) return;
    const auto* b = static_cast<const std::uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }

  void u32_list(std::span<const std::uint32_t> values);
  void u64_list(std::span<const std::uint64_t> values);
  void f32_list(std::span<const float> values);

  void fail() { failed_ = true; }
  bool failed() const { return failed_; }

 private:
  // Most of what a record writes is single bytes: the common case is kept small enough to inline
  // where it is written, and the vector's growth stays out of line.
  [[gnu::always_inline]] void put(std::uint8_t v) {
    if (out_.size() != out_.capacity()) [[likely]]
      out_.push_back(v);
    else
      put_growing(v);
  }
  [[gnu::noinline]] void put_growing(std::uint8_t v);
  [[gnu::noinline]] void long_varint(std::uint64_t v);

  std::vector<std::uint8_t>& out_;
  bool failed_ = false;
};

/// A cursor over one message's bytes. Every read returns false on failure and keeps the first
/// error kind; bytes after the expected value are never examined.
class CompactReader {
 public:
  /// Lists reserve at most this many bytes in advance, whatever their announced count.
  static constexpr std::size_t kReserveCap = 1u << 20;

  explicit CompactReader(std::span<const std::uint8_t> bytes)
      : pos_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }
  bool failed() const { return failed_; }
  CompactError error() const { return {error_}; }
  bool fail(CompactErrorKind kind) {
    if (!failed_) {
      failed_ = true;
      error_ = kind;
    }
    return false;
  }

  bool u8(std::uint8_t& v) {
    if (pos_ >= end_) return fail(CompactErrorKind::UnexpectedEnd);
    v = *pos_++;
    return true;
  }
  bool varint32(std::uint32_t& v);
  bool varint64(std::uint64_t& v);
  bool zigzag32(std::int32_t& v) {
    std::uint32_t z;
    if (!varint32(z)) return false;
    v = static_cast<std::int32_t>((z >> 1) ^ (0u - (z & 1)));
    return true;
  }
  bool zigzag64(std::int64_t& v) {
    std::uint64_t z;
    if (!varint64(z)) return false;
    v = static_cast<std::int64_t>((z >> 1) ^ (0ull - (z & 1)));
    return true;
  }
  bool boolean(bool& v);
  /// 0 absent, 1 present; anything else is BadOption.
  bool option_tag(bool& present);
  bool length(std::uint64_t& n) { return varint64(n); }
  bool variant_index(std::uint32_t& i) { return varint32(i); }
  bool f32(float& v) { return raw(&v, 4); }
  bool f64(double& v) { return raw(&v, 8); }
  bool raw(void* p, std::size_t n) {
    if (remaining() < n) return fail(CompactErrorKind::UnexpectedEnd);
    if (n != 0) std::memcpy(p, pos_, n);
    pos_ += n;
    return true;
  }
  bool text(std::string& out);
  /// The text in place, in the bytes being read.
  bool text_view(std::string_view& out);
  bool bytes(std::vector<std::uint8_t>& out);
  /// Room to reserve for a list of `count` elements of `element_size` bytes in memory.
  std::size_t reserve_hint(std::uint64_t count, std::size_t element_size) const {
    if (count > remaining()) return 0;
    std::size_t cap = kReserveCap / (element_size ? element_size : 1);
    return count < cap ? static_cast<std::size_t>(count) : cap;
  }

  bool u32_list(std::vector<std::uint32_t>& out);
  bool u64_list(std::vector<std::uint64_t>& out);
  bool f32_list(std::vector<float>& out);

 private:
  const std::uint8_t* pos_;
  const std::uint8_t* end_;
  bool failed_ = false;
  CompactErrorKind error_ = CompactErrorKind::UnexpectedEnd;
};

}  // namespace velmora::codec
