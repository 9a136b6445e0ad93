// Hot loops of the compact encoding: token and weight lists.
#include "codec/compact.hpp"

#include "codec/debug_writer.hpp"

#include <algorithm>
#include <bit>

#if defined(__x86_64__) && defined(__GNUC__)
#include <tmmintrin.h>
#endif

namespace velmora::codec {

// Float lists are copied as they lie in memory.
static_assert(std::endian::native == std::endian::little);

std::string_view CompactError::text() const {
  switch (kind) {
    case CompactErrorKind::UnexpectedEnd:
      return "Hit the end of buffer, expected more data";
    case CompactErrorKind::BadVarint:
      return "Found a varint that didn't terminate. Is the usize too big for this platform?";
    case CompactErrorKind::BadBool:
      return "Found a bool that wasn't 0 or 1";
    case CompactErrorKind::BadUtf8:
      return "Tried to parse invalid utf-8";
    case CompactErrorKind::BadOption:
      return "Found an Option discriminant that wasn't 0 or 1";
    case CompactErrorKind::ValueRejected:
      return "Deserialization error";
    case CompactErrorKind::EncodeFailed:
      return "Serialization error";
  }
  return "Deserialization error";
}

std::string_view CompactError::name() const {
  switch (kind) {
    case CompactErrorKind::UnexpectedEnd:
      return "UnexpectedEnd";
    case CompactErrorKind::BadVarint:
      return "BadVarint";
    case CompactErrorKind::BadBool:
      return "BadBool";
    case CompactErrorKind::BadUtf8:
      return "BadUtf8";
    case CompactErrorKind::BadOption:
      return "BadOption";
    case CompactErrorKind::ValueRejected:
      return "ValueRejected";
    case CompactErrorKind::EncodeFailed:
      return "EncodeFailed";
  }
  return "ValueRejected";
}

namespace {

inline std::uint8_t* put_varint(std::uint8_t* o, std::uint64_t v) {
  while (v >= 0x80) {
    *o++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *o++ = static_cast<std::uint8_t>(v);
  return o;
}

inline std::size_t varint_size(std::uint32_t v) {
  return 1 + (v >= (1u << 7)) + (v >= (1u << 14)) + (v >= (1u << 21)) + (v >= (1u << 28));
}

}  // namespace

std::size_t u32_list_bytes(std::span<const std::uint32_t> values) {
  std::size_t bytes = 1;
  for (std::uint64_t n = values.size(); n >= 0x80; n >>= 7) ++bytes;
  for (std::uint32_t v : values) bytes += varint_size(v);
  return bytes;
}

void CompactWriter::u32_list(std::span<const std::uint32_t> values) {
  // Sized exactly first: a long token list is written once into room made for it, nothing more.
  const std::size_t old = out_.size();
  out_.resize(old + u32_list_bytes(values));
  std::uint8_t* o = put_varint(out_.data() + old, values.size());
  for (std::uint32_t v : values) {
    if (v < 0x80) {
      *o++ = static_cast<std::uint8_t>(v);
    } else {
      o = put_varint(o, v);
    }
  }
}

void CompactWriter::put_growing(std::uint8_t v) { out_.push_back(v); }

void CompactWriter::long_varint(std::uint64_t v) {
  std::uint8_t buf[10];
  const std::size_t n = static_cast<std::size_t>(put_varint(buf, v) - buf);
  out_.insert(out_.end(), buf, buf + n);
}

void CompactWriter::u64_list(std::span<const std::uint64_t> values) {
  const std::size_t old = out_.size();
  out_.resize(old + 10 + values.size() * 10);
  std::uint8_t* o = put_varint(out_.data() + old, values.size());
  for (std::uint64_t v : values) o = put_varint(o, v);
  out_.resize(static_cast<std::size_t>(o - out_.data()));
}

void CompactWriter::f32_list(std::span<const float> values) {
  varint(values.size());
  raw(values.data(), values.size() * 4);  // the host is little-endian, as the wire
}

bool CompactReader::varint32(std::uint32_t& v) {
  std::uint32_t value = 0;
  for (int k = 0; k < 5; ++k) {
    if (pos_ >= end_) return fail(CompactErrorKind::UnexpectedEnd);
    std::uint8_t b = *pos_++;
    if (k == 4) {
      if (b > 0x0F) return fail(CompactErrorKind::BadVarint);
      value |= static_cast<std::uint32_t>(b) << 28;
      break;
    }
    value |= static_cast<std::uint32_t>(b & 0x7F) << (7 * k);
    if (!(b & 0x80)) break;
  }
  v = value;
  return true;
}

bool CompactReader::varint64(std::uint64_t& v) {
  std::uint64_t value = 0;
  for (int k = 0; k < 10; ++k) {
    if (pos_ >= end_) return fail(CompactErrorKind::UnexpectedEnd);
    std::uint8_t b = *pos_++;
    if (k == 9) {
      if (b > 0x01) return fail(CompactErrorKind::BadVarint);
      value |= static_cast<std::uint64_t>(b) << 63;
      break;
    }
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * k);
    if (!(b & 0x80)) break;
  }
  v = value;
  return true;
}

bool CompactReader::boolean(bool& v) {
  if (pos_ >= end_) return fail(CompactErrorKind::UnexpectedEnd);
  std::uint8_t b = *pos_++;
  if (b > 1) return fail(CompactErrorKind::BadBool);
  v = b == 1;
  return true;
}

bool CompactReader::option_tag(bool& present) {
  if (pos_ >= end_) return fail(CompactErrorKind::UnexpectedEnd);
  std::uint8_t b = *pos_++;
  if (b > 1) return fail(CompactErrorKind::BadOption);
  present = b == 1;
  return true;
}

bool CompactReader::text(std::string& out) {
  std::string_view s;
  if (!text_view(s)) return false;
  out.assign(s);
  return true;
}

bool CompactReader::text_view(std::string_view& out) {
  std::uint64_t n;
  if (!varint64(n)) return false;
  if (n > remaining()) return fail(CompactErrorKind::UnexpectedEnd);
  std::string_view s(reinterpret_cast<const char*>(pos_), static_cast<std::size_t>(n));
  if (!is_valid_utf8(s)) return fail(CompactErrorKind::BadUtf8);
  out = s;
  pos_ += n;
  return true;
}

bool CompactReader::bytes(std::vector<std::uint8_t>& out) {
  std::uint64_t n;
  if (!varint64(n)) return false;
  if (n > remaining()) return fail(CompactErrorKind::UnexpectedEnd);
  out.assign(pos_, pos_ + n);
  pos_ += n;
  return true;
}

namespace {

/// Reads one varint of at most five bytes at `p`, which has five bytes readable; false when its
/// fifth byte holds more than the four bits a 32-bit value has left.
inline bool whole_varint32(const std::uint8_t*& p, std::uint32_t& out) {
  std::uint32_t b = p[0];
  if (b < 0x80) {
    out = b;
    p += 1;
    return true;
  }
  std::uint32_t value = b & 0x7F;
  b = p[1];
  value |= (b & 0x7F) << 7;
  if (b < 0x80) {
    out = value;
    p += 2;
    return true;
  }
  b = p[2];
  value |= (b & 0x7F) << 14;
  if (b < 0x80) {
    out = value;
    p += 3;
    return true;
  }
  b = p[3];
  value |= (b & 0x7F) << 21;
  if (b < 0x80) {
    out = value;
    p += 4;
    return true;
  }
  b = p[4];
  p += 5;
  out = value | (b << 28);
  return b <= 0x0F;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define VELMORA_VARINT_BLOCKS 1

// Up to four varints of at most three bytes (values below 2^21, as token ids are) decoded at once:
// the high bits of the next twelve bytes say where each varint ends, and a shuffle chosen by them
// (SSSE3, chosen at run time) moves each varint's bytes into a 32-bit lane of its own.
struct VarintBlocks {
  struct Shape {
    std::uint8_t count;  // varints decoded, 0 when the first is longer than three bytes
    std::uint8_t bytes;  // bytes they take
  };
  alignas(16) std::uint8_t shuffle[4096][16];
  Shape shape[4096];

  VarintBlocks() {
    for (unsigned high = 0; high < 4096; ++high) {
      unsigned at = 0, count = 0;
      std::fill_n(shuffle[high], 16, std::uint8_t{0x80});
      while (count < 4) {
        unsigned last = at;
        while (last < 12 && (high >> last & 1)) ++last;
        if (last >= 12 || last - at >= 3) break;
        for (unsigned b = at; b <= last; ++b)
          shuffle[high][count * 4 + (b - at)] = static_cast<std::uint8_t>(b);
        ++count;
        at = last + 1;
      }
      shape[high] = {static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(at)};
    }
  }
};

const VarintBlocks& varint_blocks() {
  static const VarintBlocks blocks;
  return blocks;
}

bool has_byte_shuffles() {
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}

/// Decodes into [o, o_end) from `p`, while sixteen bytes are readable; gives false at a malformed
/// varint. Leaves `p` and `o` where it stopped.
/// The varints of at most three bytes at `at`, as `high` (the next twelve bytes' high bits) shapes
/// them, written to `o`: four lanes, the unused ones zero.
[[gnu::target("ssse3")]] inline void four_varints(const VarintBlocks& blocks, const std::uint8_t* at,
                                                  unsigned high, std::uint32_t* o) {
  const __m128i lanes =
      _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)),
                       _mm_load_si128(reinterpret_cast<const __m128i*>(blocks.shuffle[high])));
  const __m128i values =
      _mm_or_si128(_mm_and_si128(lanes, _mm_set1_epi32(0x7F)),
                   _mm_or_si128(_mm_and_si128(_mm_srli_epi32(lanes, 1), _mm_set1_epi32(0x3F80)),
                                _mm_and_si128(_mm_srli_epi32(lanes, 2), _mm_set1_epi32(0x1FC000))));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), values);
}

[[gnu::target("ssse3")]] bool varint_list_blocks(const std::uint8_t*& p, const std::uint8_t* end,
                                                 std::uint32_t*& o, std::uint32_t* o_end) {
  const VarintBlocks& blocks = varint_blocks();
  while (end - p >= 32 && o_end - o >= 8) {
    // Two steps per round from one reading of 32 bytes' high bits: where the second step starts
    // waits only on the first step's shape.
    const unsigned high =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))) |
        static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16))))
            << 16;
    const VarintBlocks::Shape first = blocks.shape[high & 0xFFF];
    if (first.count == 0) {
      if (!whole_varint32(p, *o++)) return false;
      continue;
    }
    four_varints(blocks, p, high & 0xFFF, o);
    o += first.count;
    p += first.bytes;
    const unsigned next = (high >> first.bytes) & 0xFFF;
    const VarintBlocks::Shape second = blocks.shape[next];
    four_varints(blocks, p, next, o);
    o += second.count;
    p += second.bytes;
  }
  while (end - p >= 16 && o < o_end) {
    const unsigned high =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))) &
        0xFFF;
    const VarintBlocks::Shape shape = blocks.shape[high];
    if (shape.count != 0 && o_end - o >= 4) {
      four_varints(blocks, p, high, o);
      o += shape.count;
      p += shape.bytes;
      continue;
    }
    if (!whole_varint32(p, *o++)) return false;
  }
  return true;
}
#endif

}  // namespace

bool CompactReader::u32_list(std::vector<std::uint32_t>& out) {
  std::uint64_t n;
  if (!varint64(n)) return false;
  out.clear();
  // Every element takes at least one byte, so a count beyond the input can never be satisfied.
  if (n > remaining()) return fail(CompactErrorKind::UnexpectedEnd);
  // Grow in steps of at most 1 MiB so that a hostile count costs no more than the data read.
  constexpr std::size_t kChunk = kReserveCap / sizeof(std::uint32_t);
  std::size_t done = 0;
  while (done < n) {
    std::size_t chunk = std::min<std::size_t>(static_cast<std::size_t>(n) - done, kChunk);
    out.resize(done + chunk);
    std::uint32_t* o = out.data() + done;
    std::uint32_t* const o_end = o + chunk;
    // The cursor is kept in a local: the stores of the values would otherwise make the compiler
    // reload it from the reader for each one.
    const std::uint8_t* p = pos_;
#if defined(VELMORA_VARINT_BLOCKS)
    if (has_byte_shuffles() && !varint_list_blocks(p, end_, o, o_end)) {
      pos_ = p;
      return fail(CompactErrorKind::BadVarint);
    }
#endif
    // While a whole varint is available; the last few go through `varint32`.
    for (; o < o_end && end_ - p >= 5; ++o) {
      if (!whole_varint32(p, *o)) {
        pos_ = p;
        return fail(CompactErrorKind::BadVarint);
      }
    }
    pos_ = p;
    for (; o < o_end; ++o)
      if (!varint32(*o)) return false;
    done += chunk;
  }
  return true;
}

bool CompactReader::u64_list(std::vector<std::uint64_t>& out) {
  std::uint64_t n;
  if (!varint64(n)) return false;
  out.clear();
  if (n > remaining()) return fail(CompactErrorKind::UnexpectedEnd);
  out.resize(static_cast<std::size_t>(n));
  for (auto& v : out) {
    if (!varint64(v)) return false;
  }
  return true;
}

bool CompactReader::f32_list(std::vector<float>& out) {
  std::uint64_t n;
  if (!varint64(n)) return false;
  out.clear();
  if (n > remaining() / 4) return fail(CompactErrorKind::UnexpectedEnd);
  out.resize(static_cast<std::size_t>(n));
  if (n != 0) std::memcpy(out.data(), pos_, static_cast<std::size_t>(n) * 4);
  pos_ += n * 4;
  return true;
}

}  // namespace velmora::codec
