// UTF-8 in bulk: sixteen bytes at a time where the processor has SSE2 (every x86-64), eight
// bytes at a time elsewhere; texts of the one- and two-byte forms are decoded 64 bytes at a time where
// the processor has AVX-512 (VBMI2), 32 where it has AVX2, sixteen where it has SSSE3, others character
// by character.
#include "text/utf8.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace velmora::text {
namespace {

using Byte = unsigned char;

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

template <class Unit>
inline void widen(const Byte* p, std::size_t n, Unit* o) {
  if constexpr (sizeof(Unit) == 1) {
    std::memcpy(o, p, n);
  } else {
    for (std::size_t i = 0; i < n; ++i) o[i] = p[i];
  }
}

#if defined(__SSE2__)
/// Sixteen ASCII bytes to sixteen units.
template <class Unit>
inline void widen16(__m128i v, Unit* o) {
  const __m128i zero = _mm_setzero_si128();
  if constexpr (sizeof(Unit) == 1) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
  } else if constexpr (sizeof(Unit) == 2) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(v, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8), _mm_unpackhi_epi8(v, zero));
  } else {
    __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi16(lo, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 4), _mm_unpackhi_epi16(lo, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8), _mm_unpacklo_epi16(hi, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 12), _mm_unpackhi_epi16(hi, zero));
  }
}
#endif

/// Copies the ASCII run at `p` (stopping before the first other byte or near the end) and
/// advances both cursors.
template <class Unit>
inline void copy_ascii_run(const Byte*& p, const Byte* end, Unit*& o, const Unit* oend) {
#if defined(__SSE2__)
  while (end - p >= 16 && oend - o >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(v));
    // The whole block is widened even when only its prefix is ASCII: the units past the prefix are
    // overwritten by the characters decoded next.
    widen16(v, o);
    if (mask == 0) {
      p += 16;
      o += 16;
      continue;
    }
    std::size_t n = static_cast<std::size_t>(std::countr_zero(mask));
    p += n;
    o += n;
    return;
  }
#endif
  while (end - p >= 8 && oend - o >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    std::uint64_t high = w & kHighBits;
    std::size_t n = high ? static_cast<std::size_t>(std::countr_zero(high)) / 8 : 8;
    widen(p, n, o);
    p += n;
    o += n;
    if (high) return;
  }
}

/// Decodes the character at `p` (which is before `end`) into `*o`; false when it is not UTF-8 or
/// does not fit `Unit`.
template <class Unit>
inline bool decode_char(const Byte*& p, const Byte* end, Unit*& o) {
  constexpr std::uint32_t kMax = sizeof(Unit) == 1 ? 0xFF : sizeof(Unit) == 2 ? 0xFFFF : 0x10FFFF;
  const std::uint32_t b0 = *p;
  std::uint32_t cp;
  if (b0 < 0x80) {
    cp = b0;
    p += 1;
  } else if (b0 < 0xC2) {
    return false;
  } else if (b0 < 0xE0) {
    if (end - p < 2 || (p[1] & 0xC0) != 0x80) return false;
    cp = ((b0 & 0x1F) << 6) | (p[1] & 0x3F);
    p += 2;
  } else if (b0 < 0xF0) {
    if (end - p < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return false;
    cp = ((b0 & 0x0F) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3F);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += 3;
  } else if (b0 < 0xF5) {
    if (end - p < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return false;
    cp = ((b0 & 0x07) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3F);
    if (cp < 0x10000 || cp > 0x10FFFF) return false;
    p += 4;
  } else {
    return false;
  }
  if (cp > kMax) return false;
  *o++ = static_cast<Unit>(cp);
  return true;
}

template <class Unit>
bool decode_plain(const Byte* p, const Byte* end, Unit* o, const Unit* oend) {
  while (p < end) {
    copy_ascii_run(p, end, o, oend);
    if (p >= end) break;
    if (o >= oend || !decode_char(p, end, o)) return false;
  }
  return o == oend;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define VELMORA_UTF8_BLOCKS 1

// Sixteen bytes decoded at once into the one- or two-byte form: every byte is decoded as if a
// character started there (its continuation bytes read from loads one and two bytes further on), the
// bytes that start characters are told apart by their high bits, and a byte shuffle (SSSE3 and POPCNT,
// chosen at run time) gathers their units. A character may run into the next block: the continuation
// bytes it owes there are carried over and checked with that block, so every block is sixteen bytes
// and one block's work does not wait for the last. A block with a byte this path does not take (a
// four-byte character, a character too wide for the form, a byte never in UTF-8) is decoded character
// by character, which also finds every fault.

/// For each 8-bit mask: the shuffle that gathers the bytes (Width 1) or the 16-bit units (Width 2)
/// at the mask's set bits to the front.
template <unsigned Width>
constexpr auto make_gather_table() {
  std::array<std::array<Byte, 16>, 256> table{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    unsigned at = 0;
    for (unsigned lane = 0; lane < 8; ++lane) {
      if (!(mask >> lane & 1)) continue;
      for (unsigned b = 0; b < Width; ++b) table[mask][at * Width + b] = static_cast<Byte>(lane * Width + b);
      ++at;
    }
    for (unsigned i = at * Width; i < 16; ++i) table[mask][i] = 0x80;  // zero
  }
  return table;
}
alignas(16) constexpr auto kGather1 = make_gather_table<1>();
alignas(16) constexpr auto kGather2 = make_gather_table<2>();

inline __m128i load16(const Byte* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline unsigned bits(__m128i bytes) { return static_cast<unsigned>(_mm_movemask_epi8(bytes)); }
inline __m128i bytes_below(__m128i v, int limit) {
  return _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(limit)));
}
inline __m128i bytes_above(__m128i v, int limit) {
  return _mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(limit)));
}

/// The bit of each continuation byte (0x80..0xBF: below 0xC0 as a signed byte, ASCII above it).
inline unsigned continuation_bits(__m128i v) { return bits(bytes_below(v, 0xC0)); }

/// Stores the units (one- or two-byte) of the 16 positions whose bits are set in `keep`, in order.
template <class Unit>
[[gnu::target("ssse3,popcnt")]] inline void gather(__m128i lo, __m128i hi, unsigned keep, Unit*& o) {
  const unsigned first = keep & 0xFF, second = keep >> 8;
  const auto& table = sizeof(Unit) == 1 ? kGather1 : kGather2;
  const __m128i a =
      _mm_shuffle_epi8(lo, _mm_load_si128(reinterpret_cast<const __m128i*>(table[first].data())));
  const __m128i b =
      _mm_shuffle_epi8(hi, _mm_load_si128(reinterpret_cast<const __m128i*>(table[second].data())));
  if constexpr (sizeof(Unit) == 1) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), a);
    o += std::popcount(first);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), b);
  } else {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), a);
    o += std::popcount(first);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), b);
  }
  o += std::popcount(second);
}

/// The block at `p` (18 bytes readable) into the one-byte form: ASCII and two-byte characters led by
/// C2 or C3. `owed`: the continuation bytes that the block's first positions owe the last block, set
/// to those the next block owes this one. False (nothing written) when the block is not of that kind
/// or not UTF-8.
[[gnu::target("ssse3,popcnt")]] inline bool block_to_latin1(const Byte* p, unsigned& owed, std::uint8_t*& o) {
  const __m128i v = load16(p), next = load16(p + 1);
  const unsigned continuation = continuation_bits(v);
  const unsigned leads = bits(_mm_and_si128(bytes_above(v, 0xC1), bytes_below(v, 0xC4)));
  if ((bits(v) & ~continuation & ~leads) != 0) return false;
  if (continuation != (((leads << 1) | owed) & 0xFFFF)) return false;
  owed = leads >> 15;
  const __m128i two =
      _mm_or_si128(_mm_and_si128(_mm_slli_epi16(v, 6), _mm_set1_epi8(static_cast<char>(0xC0))),
                   _mm_and_si128(next, _mm_set1_epi8(0x3F)));
  const __m128i wide = _mm_cmplt_epi8(v, _mm_setzero_si128());
  const __m128i units = _mm_or_si128(_mm_andnot_si128(wide, v), _mm_and_si128(wide, two));
  gather(units, _mm_srli_si128(units, 8), ~continuation & 0xFFFF, o);
  return true;
}

/// The two-byte units of the characters at byte positions 0..7 of `b0` (`b1` and `b2`: the bytes one
/// and two further on), each as if a character of one, two or three bytes started there.
inline __m128i units_of(__m128i b0, __m128i b1, __m128i b2, __m128i lead3) {
  const __m128i low6 = _mm_set1_epi16(0x3F);
  const __m128i two =
      _mm_or_si128(_mm_slli_epi16(_mm_and_si128(b0, _mm_set1_epi16(0x1F)), 6), _mm_and_si128(b1, low6));
  const __m128i three =
      _mm_or_si128(_mm_or_si128(_mm_slli_epi16(b0, 12), _mm_slli_epi16(_mm_and_si128(b1, low6), 6)),
                   _mm_and_si128(b2, low6));
  const __m128i ascii = _mm_cmplt_epi16(b0, _mm_set1_epi16(0x80));
  const __m128i wide = _mm_or_si128(_mm_and_si128(lead3, three), _mm_andnot_si128(lead3, two));
  return _mm_or_si128(_mm_and_si128(ascii, b0), _mm_andnot_si128(ascii, wide));
}

/// The block at `p` (18 bytes readable) into the two-byte form: characters of one to three bytes.
/// `owed` as for `block_to_latin1`.
[[gnu::target("ssse3,popcnt")]] inline bool block_to_ucs2(const Byte* p, unsigned& owed, std::uint16_t*& o) {
  const __m128i v = load16(p), v1 = load16(p + 1), v2 = load16(p + 2);
  const unsigned continuation = continuation_bits(v);
  const __m128i lead3_bytes = _mm_and_si128(bytes_above(v, 0xDF), bytes_below(v, 0xF0));
  const unsigned lead2 = bits(_mm_and_si128(bytes_above(v, 0xC1), bytes_below(v, 0xE0)));
  const unsigned lead3 = bits(lead3_bytes);
  if ((bits(v) & ~continuation & ~lead2 & ~lead3) != 0) return false;
  const unsigned wanted = (lead2 << 1) | (lead3 << 1) | (lead3 << 2) | owed;
  if (continuation != (wanted & 0xFFFF)) return false;
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = units_of(_mm_unpacklo_epi8(v, zero), _mm_unpacklo_epi8(v1, zero),
                              _mm_unpacklo_epi8(v2, zero), _mm_unpacklo_epi8(lead3_bytes, lead3_bytes));
  const __m128i hi = units_of(_mm_unpackhi_epi8(v, zero), _mm_unpackhi_epi8(v1, zero),
                              _mm_unpackhi_epi8(v2, zero), _mm_unpackhi_epi8(lead3_bytes, lead3_bytes));
  // Three-byte forms of code points below U+0800 (overlong) or of surrogates are not UTF-8; only
  // the leads E0 and ED can start them.
  const __m128i risky = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE0))),
                                     _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xED))));
  if (bits(risky) != 0) {
    const __m128i top_mask = _mm_set1_epi16(static_cast<short>(0xF800));
    const __m128i surrogate = _mm_set1_epi16(static_cast<short>(0xD800));
    const __m128i top_lo = _mm_and_si128(lo, top_mask), top_hi = _mm_and_si128(hi, top_mask);
    const __m128i bad =
        _mm_packs_epi16(_mm_or_si128(_mm_cmpeq_epi16(top_lo, zero), _mm_cmpeq_epi16(top_lo, surrogate)),
                        _mm_or_si128(_mm_cmpeq_epi16(top_hi, zero), _mm_cmpeq_epi16(top_hi, surrogate)));
    if (bits(bad) & lead3) return false;
  }
  owed = wanted >> 16;
  gather(lo, hi, ~continuation & 0xFFFF, o);
  return true;
}

/// Steps over the continuation bytes that the last block's character owes, checking each.
inline bool pay_owed(const Byte*& p, const Byte* end, unsigned owed) {
  for (; owed; owed >>= 1, ++p)
    if (p >= end || (*p & 0xC0) != 0x80) return false;
  return true;
}

/// Decodes from `p`, whose first bytes may be the continuation bytes `owed` to a character decoded
/// already.
template <class Unit>
[[gnu::target("ssse3,popcnt")]] bool decode_blocks(const Byte* p, const Byte* end, Unit* o, const Unit* oend,
                                                   unsigned owed) {
  while (end - p >= 18 && oend - o >= 16) {
    const __m128i v = load16(p);
    if (owed == 0 && bits(v) == 0) {
      widen16(v, o);
      p += 16;
      o += 16;
      continue;
    }
    bool decoded;
    if constexpr (sizeof(Unit) == 1)
      decoded = block_to_latin1(p, owed, o);
    else
      decoded = block_to_ucs2(p, owed, o);
    if (decoded) {
      p += 16;
      continue;
    }
    // Character by character up to the end of the block (the last may go past it).
    const Byte* block_end = p + 16;
    if (!pay_owed(p, end, std::exchange(owed, 0))) return false;
    while (p < block_end)
      if (o >= oend || !decode_char(p, end, o)) return false;
  }
  return pay_owed(p, end, owed) && decode_plain(p, end, o, oend);
}

// The same, 32 bytes at a time, where the processor has AVX2: classes and units of the 32 positions
// at once, gathered as four groups of eight.

template <class Unit>
[[gnu::target("avx2,popcnt")]] inline void widen32(__m256i v, Unit* o) {
  if constexpr (sizeof(Unit) == 1) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), v);
  } else {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 16),
                        _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v, 1)));
  }
}

[[gnu::target("avx2,popcnt")]] inline __m256i load32(const Byte* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
[[gnu::target("avx2,popcnt")]] inline unsigned bits32(__m256i bytes) {
  return static_cast<unsigned>(_mm256_movemask_epi8(bytes));
}
/// Bytes in (low, high), as signed bytes compare: `low` and `high` given as byte values.
[[gnu::target("avx2,popcnt")]] inline __m256i bytes_between(__m256i v, int low, int high) {
  return _mm256_and_si256(_mm256_cmpgt_epi8(v, _mm256_set1_epi8(static_cast<char>(low))),
                          _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(high)), v));
}
[[gnu::target("avx2,popcnt")]] inline unsigned continuation_bits32(__m256i v) {
  return bits32(_mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(0xC0)), v));
}

/// `block_to_latin1` for 32 bytes at `p` (34 readable).
[[gnu::target("avx2,popcnt")]] inline bool block32_to_latin1(const Byte* p, unsigned& owed,
                                                             std::uint8_t*& o) {
  const __m256i v = load32(p), next = load32(p + 1);
  const unsigned continuation = continuation_bits32(v);
  const unsigned leads = bits32(bytes_between(v, 0xC1, 0xC4));
  if ((bits32(v) & ~continuation & ~leads) != 0) return false;
  if (continuation != ((leads << 1) | owed)) return false;
  owed = leads >> 31;
  const __m256i two =
      _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi16(v, 6), _mm256_set1_epi8(static_cast<char>(0xC0))),
                      _mm256_and_si256(next, _mm256_set1_epi8(0x3F)));
  const __m256i units = _mm256_blendv_epi8(v, two, v);  // the two-byte value where the high bit is set
  const __m128i first = _mm256_castsi256_si128(units), second = _mm256_extracti128_si256(units, 1);
  gather(first, _mm_srli_si128(first, 8), ~continuation & 0xFFFF, o);
  gather(second, _mm_srli_si128(second, 8), ~continuation >> 16, o);
  return true;
}

/// `units_of` for the byte positions 0..7 and 16..23 (or 8..15 and 24..31) of 32.
[[gnu::target("avx2,popcnt")]] inline __m256i units_of32(__m256i b0, __m256i b1, __m256i b2, __m256i lead3) {
  const __m256i low6 = _mm256_set1_epi16(0x3F);
  const __m256i two = _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(b0, _mm256_set1_epi16(0x1F)), 6),
                                      _mm256_and_si256(b1, low6));
  const __m256i three = _mm256_or_si256(
      _mm256_or_si256(_mm256_slli_epi16(b0, 12), _mm256_slli_epi16(_mm256_and_si256(b1, low6), 6)),
      _mm256_and_si256(b2, low6));
  const __m256i ascii = _mm256_cmpgt_epi16(_mm256_set1_epi16(0x80), b0);
  return _mm256_blendv_epi8(_mm256_blendv_epi8(two, three, lead3), b0, ascii);
}

/// `block_to_ucs2` for 32 bytes at `p` (34 readable).
[[gnu::target("avx2,popcnt")]] inline bool block32_to_ucs2(const Byte* p, unsigned& owed, std::uint16_t*& o) {
  const __m256i v = load32(p), v1 = load32(p + 1), v2 = load32(p + 2);
  const unsigned continuation = continuation_bits32(v);
  const __m256i lead3_bytes = bytes_between(v, 0xDF, 0xF0);
  const unsigned lead2 = bits32(bytes_between(v, 0xC1, 0xE0));
  const unsigned lead3 = bits32(lead3_bytes);
  if ((bits32(v) & ~continuation & ~lead2 & ~lead3) != 0) return false;
  const std::uint64_t wanted =
      (std::uint64_t{lead2} << 1) | (std::uint64_t{lead3} << 1) | (std::uint64_t{lead3} << 2) | owed;
  if (continuation != static_cast<unsigned>(wanted)) return false;
  const __m256i zero = _mm256_setzero_si256();
  // Per 128-bit half: `lo` holds positions 0..7 and 16..23, `hi` 8..15 and 24..31.
  const __m256i lo =
      units_of32(_mm256_unpacklo_epi8(v, zero), _mm256_unpacklo_epi8(v1, zero),
                 _mm256_unpacklo_epi8(v2, zero), _mm256_unpacklo_epi8(lead3_bytes, lead3_bytes));
  const __m256i hi =
      units_of32(_mm256_unpackhi_epi8(v, zero), _mm256_unpackhi_epi8(v1, zero),
                 _mm256_unpackhi_epi8(v2, zero), _mm256_unpackhi_epi8(lead3_bytes, lead3_bytes));
  const __m256i risky = _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(0xE0))),
                                        _mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(0xED))));
  if (bits32(risky) != 0) {
    const __m256i top_mask = _mm256_set1_epi16(static_cast<short>(0xF800));
    const __m256i surrogate = _mm256_set1_epi16(static_cast<short>(0xD800));
    const __m256i top_lo = _mm256_and_si256(lo, top_mask), top_hi = _mm256_and_si256(hi, top_mask);
    // The pack keeps each half's order, so the mask's bits are the 32 positions in order.
    const __m256i bad = _mm256_packs_epi16(
        _mm256_or_si256(_mm256_cmpeq_epi16(top_lo, zero), _mm256_cmpeq_epi16(top_lo, surrogate)),
        _mm256_or_si256(_mm256_cmpeq_epi16(top_hi, zero), _mm256_cmpeq_epi16(top_hi, surrogate)));
    if (bits32(bad) & lead3) return false;
  }
  owed = static_cast<unsigned>(wanted >> 32);
  gather(_mm256_castsi256_si128(lo), _mm256_castsi256_si128(hi), ~continuation & 0xFFFF, o);
  gather(_mm256_extracti128_si256(lo, 1), _mm256_extracti128_si256(hi, 1), ~continuation >> 16, o);
  return true;
}

template <class Unit>
[[gnu::target("avx2,popcnt")]] bool decode_blocks32(const Byte* p, const Byte* end, Unit* o, const Unit* oend,
                                                    unsigned owed) {
  while (end - p >= 34 && oend - o >= 32) {
    const __m256i v = load32(p);
    if (owed == 0 && bits32(v) == 0) {
      widen32(v, o);
      p += 32;
      o += 32;
      continue;
    }
    bool decoded;
    if constexpr (sizeof(Unit) == 1)
      decoded = block32_to_latin1(p, owed, o);
    else
      decoded = block32_to_ucs2(p, owed, o);
    if (decoded) {
      p += 32;
      continue;
    }
    const Byte* block_end = p + 32;
    if (!pay_owed(p, end, std::exchange(owed, 0))) return false;
    while (p < block_end)
      if (o >= oend || !decode_char(p, end, o)) return false;
  }
  return decode_blocks(p, end, o, oend, owed);
}

// The same, 64 bytes at a time, where the processor has AVX-512 with its byte permutes and
// compression (VBMI, VBMI2): the bytes that start characters are gathered by compression, no table.
#define VELMORA_AVX512 "avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,avx2,popcnt,bmi2"

template <class Unit>
[[gnu::target(VELMORA_AVX512)]] inline void widen64(__m512i v, Unit* o) {
  if constexpr (sizeof(Unit) == 1) {
    _mm512_storeu_si512(o, v);
  } else {
    _mm512_storeu_si512(o, _mm512_cvtepu8_epi16(_mm512_castsi512_si256(v)));
    _mm512_storeu_si512(o + 32, _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(v, 1)));
  }
}

/// The byte constants of the 64-byte blocks, made once before the loop (left to itself, the compiler
/// makes them again in every block).
struct Bytes64 {
  [[gnu::target(VELMORA_AVX512)]] static __m512i byte(int b) {
    return _mm512_set1_epi8(static_cast<char>(b));
  }
  __m512i b08 = byte(0x08), b3f = byte(0x3F), bc0 = byte(0xC0), bc1 = byte(0xC1), bc4 = byte(0xC4),
          bd8 = byte(0xD8), bdf = byte(0xDF), be0 = byte(0xE0), bf0 = byte(0xF0), bf8 = byte(0xF8);
};

[[gnu::target(VELMORA_AVX512)]] inline __mmask64 continuation_bits64(__m512i v, const Bytes64& k) {
  return _mm512_cmplt_epi8_mask(v, k.bc0);
}
/// Bytes in (low, high), as signed bytes compare.
[[gnu::target(VELMORA_AVX512)]] inline __mmask64 bytes_between64(__m512i v, __m512i low, __m512i high) {
  return _mm512_cmpgt_epi8_mask(v, low) & _mm512_cmplt_epi8_mask(v, high);
}

/// `block_to_latin1` for the 64 bytes `v` at `p` (65 readable) whose high bits are `high`.
[[gnu::target(VELMORA_AVX512)]] inline bool block64_to_latin1(const Byte* p, __m512i v, __mmask64 high,
                                                              std::uint64_t& owed, std::uint8_t*& o,
                                                              const Bytes64& k) {
  const __mmask64 continuation = continuation_bits64(v, k);
  const __mmask64 leads = bytes_between64(v, k.bc1, k.bc4);
  if ((high & ~continuation & ~leads) != 0) return false;
  if (continuation != ((leads << 1) | owed)) return false;
  owed = leads >> 63;
  const __m512i next = _mm512_loadu_si512(p + 1);
  const __m512i two =
      _mm512_or_si512(_mm512_and_si512(_mm512_slli_epi16(v, 6), k.bc0), _mm512_and_si512(next, k.b3f));
  const __m512i units = _mm512_mask_blend_epi8(high, v, two);
  const __mmask64 keep = ~continuation;
  _mm512_storeu_si512(o, _mm512_maskz_compress_epi8(keep, units));
  o += std::popcount(keep);
  return true;
}

/// The two-byte units of the 32 characters whose low bytes (`low`, in order) and high bytes (`high`)
/// start at `from` (0 or 32), interleaved.
[[gnu::target(VELMORA_AVX512)]] inline __m512i interleave(__m512i low, __m512i high, int from) {
  alignas(64) static constexpr auto kIndex = [] {
    std::array<std::array<Byte, 64>, 2> index{};
    for (unsigned half = 0; half < 2; ++half)
      for (unsigned k = 0; k < 32; ++k) {
        index[half][2 * k] = static_cast<Byte>(half * 32 + k);
        index[half][2 * k + 1] = static_cast<Byte>(64 + half * 32 + k);
      }
    return index;
  }();
  return _mm512_permutex2var_epi8(low, _mm512_load_si512(kIndex[from ? 1 : 0].data()), high);
}

/// `block_to_ucs2` for the 64 bytes `v` at `p` (66 readable) whose high bits are `high`: the low and
/// high bytes of every position's unit are computed as bytes, those of the positions that start
/// characters compressed to the front, and the two interleaved into units.
[[gnu::target(VELMORA_AVX512)]] inline bool block64_to_ucs2(const Byte* p, __m512i v, __mmask64 high,
                                                            std::uint64_t& owed, std::uint16_t*& o,
                                                            const Bytes64& k) {
  const __mmask64 continuation = continuation_bits64(v, k);
  const __mmask64 lead2 = bytes_between64(v, k.bc1, k.be0);
  const __mmask64 lead3 = bytes_between64(v, k.bdf, k.bf0);
  if ((high & ~continuation & ~lead2 & ~lead3) != 0) return false;
  if (continuation != ((lead2 << 1) | (lead3 << 1) | (lead3 << 2) | owed)) return false;
  const __m512i v1 = _mm512_loadu_si512(p + 1), v2 = _mm512_loadu_si512(p + 2);
  // Two bytes: 110aaabb 10cccccc is U+0aaabbcccccc; three: 1110aaaa 10bbbbcc 10dddddd is
  // U+aaaabbbbccdddddd. `a` is the byte whose low bits begin the unit's low byte (the lead of two,
  // the second byte of three; its bits 2..5 end the high byte, bit 5 of a two-byte lead being 0),
  // `b` the byte after it. Shifts are of 16-bit lanes: the bits they carry across bytes are
  // masked off by the selections (0xCA: the first operand's bits choose the second's, else the third's).
  const __m512i a = _mm512_mask_mov_epi8(v, lead3, v1);
  const __m512i b = _mm512_mask_mov_epi8(v1, lead3, v2);
  const __m512i low =
      _mm512_mask_mov_epi8(v, high, _mm512_ternarylogic_epi32(k.b3f, b, _mm512_slli_epi16(a, 6), 0xCA));
  const __m512i aaaa = _mm512_maskz_mov_epi8(lead3, _mm512_slli_epi16(v, 4));
  const __m512i top =
      _mm512_maskz_mov_epi8(high, _mm512_ternarylogic_epi32(k.bf0, aaaa, _mm512_srli_epi16(a, 2), 0xCA));
  // Three-byte forms below U+0800 (overlong) or of surrogates are not UTF-8.
  const __mmask64 bad = _mm512_mask_cmplt_epu8_mask(lead3, top, k.b08) |
                        _mm512_mask_cmpeq_epi8_mask(lead3, _mm512_and_si512(top, k.bf8), k.bd8);
  if (bad) return false;
  // The continuation bytes that the next block owes: those of characters led at 62 and 63.
  owed = ((lead2 | lead3) >> 63) | (lead3 >> 62);
  const auto keep = static_cast<__mmask64>(~continuation);
  const __m512i packed_low = _mm512_maskz_compress_epi8(keep, low);
  const __m512i packed_high = _mm512_maskz_compress_epi8(keep, top);
  _mm512_storeu_si512(o, interleave(packed_low, packed_high, 0));
  _mm512_storeu_si512(o + 32, interleave(packed_low, packed_high, 32));
  o += std::popcount(keep);
  return true;
}

template <class Unit>
[[gnu::target(VELMORA_AVX512)]] bool decode_blocks64(const Byte* p, const Byte* end, Unit* o,
                                                     const Unit* oend) {
  std::uint64_t owed = 0;
  const Bytes64 k;
  while (end - p >= 66 && oend - o >= 64) {
    const __m512i v = _mm512_loadu_si512(p);
    const __mmask64 high = _mm512_movepi8_mask(v);
    if (owed == 0 && high == 0) {
      widen64(v, o);
      p += 64;
      o += 64;
      continue;
    }
    bool decoded;
    if constexpr (sizeof(Unit) == 1)
      decoded = block64_to_latin1(p, v, high, owed, o, k);
    else
      decoded = block64_to_ucs2(p, v, high, owed, o, k);
    if (decoded) {
      p += 64;
      continue;
    }
    const Byte* block_end = p + 64;
    if (!pay_owed(p, end, static_cast<unsigned>(std::exchange(owed, 0)))) return false;
    while (p < block_end)
      if (o >= oend || !decode_char(p, end, o)) return false;
  }
  return decode_blocks32(p, end, o, oend, static_cast<unsigned>(owed));
}

/// `utf8_shape`'s counts, 64 bytes at a time; the rest of the text is left to the caller.
[[gnu::target(VELMORA_AVX512)]] const Byte* shape_blocks64(const Byte* p, const Byte* end,
                                                           std::size_t& continuation, unsigned& widest) {
  __m512i high = _mm512_setzero_si512();
  const __m512i below_lead = _mm512_set1_epi8(static_cast<char>(0xC0));
  for (; end - p >= 64; p += 64) {
    const __m512i v = _mm512_loadu_si512(p);
    high = _mm512_max_epu8(high, v);
    continuation += static_cast<std::size_t>(std::popcount(_mm512_cmplt_epi8_mask(v, below_lead)));
  }
  // The widest byte: the maximum of the 64 lanes, folded in halves down to one.
  __m256i h = _mm256_max_epu8(_mm512_castsi512_si256(high), _mm512_extracti64x4_epi64(high, 1));
  __m128i q = _mm_max_epu8(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
  q = _mm_max_epu8(q, _mm_srli_si128(q, 8));
  q = _mm_max_epu8(q, _mm_srli_si128(q, 4));
  q = _mm_max_epu8(q, _mm_srli_si128(q, 2));
  q = _mm_max_epu8(q, _mm_srli_si128(q, 1));
  widest = std::max(widest, static_cast<unsigned>(_mm_cvtsi128_si32(q) & 0xFF));
  return p;
}

Utf8Blocks supported_blocks() {
  static const Utf8Blocks widest = [] {
    if (!__builtin_cpu_supports("ssse3") || !__builtin_cpu_supports("popcnt")) return Utf8Blocks::plain;
    if (!__builtin_cpu_supports("avx2")) return Utf8Blocks::ssse3;
    const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
                        __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2");
    return avx512 ? Utf8Blocks::avx512 : Utf8Blocks::avx2;
  }();
  return widest;
}
#else
Utf8Blocks supported_blocks() { return Utf8Blocks::plain; }
#endif

template <class Unit>
bool decode(const Byte* p, const Byte* end, Unit* o, const Unit* oend, Utf8Blocks widest) {
#if defined(VELMORA_UTF8_BLOCKS)
  if constexpr (sizeof(Unit) <= 2) {
    const Utf8Blocks blocks = std::min(widest, supported_blocks());
    if (blocks == Utf8Blocks::avx512) return decode_blocks64(p, end, o, oend);
    if (blocks == Utf8Blocks::avx2) return decode_blocks32(p, end, o, oend, 0);
    if (blocks == Utf8Blocks::ssse3) return decode_blocks(p, end, o, oend, 0);
  }
#endif
  return decode_plain(p, end, o, oend);
}

}  // namespace

std::size_t ascii_prefix(std::string_view text) {
  const auto* begin = reinterpret_cast<const Byte*>(text.data());
  const Byte* p = begin;
  const Byte* end = begin + text.size();
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    unsigned mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
    if (mask) return static_cast<std::size_t>(p - begin) + static_cast<std::size_t>(std::countr_zero(mask));
  }
#endif
  for (; end - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (std::uint64_t high = w & kHighBits)
      return static_cast<std::size_t>(p - begin) + static_cast<std::size_t>(std::countr_zero(high)) / 8;
  }
  while (p < end && *p < 0x80) ++p;
  return static_cast<std::size_t>(p - begin);
}

bool copy_ascii(std::string_view text, char* out) {
  const auto* p = reinterpret_cast<const Byte*>(text.data());
  const Byte* end = p + text.size();
#if defined(__SSE2__)
  for (; end - p >= 64; p += 64, out += 64) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)))) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), c);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), d);
  }
#endif
  for (; end - p >= 8; p += 8, out += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (w & kHighBits) return false;
    std::memcpy(out, &w, 8);
  }
  for (; p < end; ++p, ++out) {
    if (*p >= 0x80) return false;
    *out = static_cast<char>(*p);
  }
  return true;
}

Utf8Shape utf8_shape(std::string_view text) { return utf8_shape(text, Utf8Blocks::avx512); }

Utf8Shape utf8_shape(std::string_view text, Utf8Blocks widest_blocks) {
  const auto* p = reinterpret_cast<const Byte*>(text.data());
  const Byte* end = p + text.size();
  std::size_t continuation = 0;
  unsigned widest = 0;
#if defined(VELMORA_UTF8_BLOCKS)
  if (std::min(widest_blocks, supported_blocks()) == Utf8Blocks::avx512)
    p = shape_blocks64(p, end, continuation, widest);
#else
  (void)widest_blocks;
#endif
#if defined(__SSE2__)
  __m128i high = _mm_setzero_si128();
  const __m128i below_lead = _mm_set1_epi8(static_cast<char>(0xC0));
  while (end - p >= 16) {
    // Per-lane counts of continuation bytes (0x80..0xBF, the only bytes below 0xC0 as signed
    // numbers), summed before a lane can overflow.
    __m128i counts = _mm_setzero_si128();
    for (int round = 0; round < 255 && end - p >= 16; ++round, p += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      high = _mm_max_epu8(high, v);
      counts = _mm_sub_epi8(counts, _mm_cmplt_epi8(v, below_lead));
    }
    __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    continuation += static_cast<std::size_t>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
  }
  alignas(16) Byte lanes[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), high);
  for (Byte b : lanes) widest = b > widest ? b : widest;
#endif
  for (; p < end; ++p) {
    widest = *p > widest ? *p : widest;
    continuation += (*p & 0xC0) == 0x80;
  }
  Utf8Shape shape;
  shape.code_points = text.size() - continuation;
  shape.ascii = widest < 0x80;
  // The lead byte tells the widest code point: C2 and C3 start U+0080..U+00FF, E0..EF end below
  // U+10000.
  shape.width = widest < 0xC4 ? 1 : widest < 0xF0 ? 2 : 4;
  return shape;
}

bool decode_utf8(std::string_view text, const Utf8Shape& shape, void* out) {
  return decode_utf8(text, shape, out, Utf8Blocks::avx512);
}

bool decode_utf8(std::string_view text, const Utf8Shape& shape, void* out, Utf8Blocks widest) {
  const auto* p = reinterpret_cast<const Byte*>(text.data());
  const Byte* end = p + text.size();
  switch (shape.width) {
    case 1: {
      auto* o = static_cast<std::uint8_t*>(out);
      return decode(p, end, o, o + shape.code_points, widest);
    }
    case 2: {
      auto* o = static_cast<std::uint16_t*>(out);
      return decode(p, end, o, o + shape.code_points, widest);
    }
    default: {
      auto* o = static_cast<std::uint32_t*>(out);
      return decode(p, end, o, o + shape.code_points, widest);
    }
  }
}

}  // namespace velmora::text
