// The byte scan that JSON strings share between the writer and the reader: the run of bytes that
// need no escape, sixteen bytes at a time where the processor has SSE2.
#pragma once

#include <bit>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora::codec::detail {

/// True for the bytes that end a plain run inside a JSON string: the quotation mark, the backslash
/// and U+0000..U+001F.
constexpr bool ends_json_run(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

/// The length of the run at `p` that holds no byte ending a plain run.
inline std::size_t json_plain_run(const unsigned char* p, const unsigned char* end) {
  const unsigned char* start = p;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                      _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop)))
      return static_cast<std::size_t>(p - start) + static_cast<std::size_t>(std::countr_zero(mask));
  }
#endif
  while (p < end && !ends_json_run(*p)) ++p;
  return static_cast<std::size_t>(p - start);
}

}  // namespace velmora::codec::detail
