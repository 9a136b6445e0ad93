// UTF-8 in bulk: sixteen bytes at a time where the processor has SSE2 (every x86-64), eight
// bytes at a time elsewhere; only the bytes of multi-byte characters are looked at one by one.
#include "text/utf8.hpp"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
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
    if (mask == 0) {
      widen16(v, o);
      p += 16;
      o += 16;
      continue;
    }
    std::size_t n = static_cast<std::size_t>(std::countr_zero(mask));
    widen(p, n, o);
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

template <class Unit>
bool decode(const Byte* p, const Byte* end, Unit* o, const Unit* oend) {
  constexpr std::uint32_t kMax = sizeof(Unit) == 1 ? 0xFF : sizeof(Unit) == 2 ? 0xFFFF : 0x10FFFF;
  while (p < end) {
    copy_ascii_run(p, end, o, oend);
    if (p >= end) break;
    if (o >= oend) return false;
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
      if (end - p < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80)
        return false;
      cp = ((b0 & 0x07) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3F);
      if (cp < 0x10000 || cp > 0x10FFFF) return false;
      p += 4;
    } else {
      return false;
    }
    if (cp > kMax) return false;
    *o++ = static_cast<Unit>(cp);
  }
  return o == oend;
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

Utf8Shape utf8_shape(std::string_view text) {
  const auto* p = reinterpret_cast<const Byte*>(text.data());
  const Byte* end = p + text.size();
  std::size_t continuation = 0;
  unsigned widest = 0;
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
  const auto* p = reinterpret_cast<const Byte*>(text.data());
  const Byte* end = p + text.size();
  switch (shape.width) {
    case 1: {
      auto* o = static_cast<std::uint8_t*>(out);
      return decode(p, end, o, o + shape.code_points);
    }
    case 2: {
      auto* o = static_cast<std::uint16_t*>(out);
      return decode(p, end, o, o + shape.code_points);
    }
    default: {
      auto* o = static_cast<std::uint32_t*>(out);
      return decode(p, end, o, o + shape.code_points);
    }
  }
}

}  // namespace velmora::text
