// The byte scan that JSON strings share between the writer and the reader: the run of bytes that
// need no escape, sixteen bytes at a time where the processor has SSE2, 64 where it has AVX-512BW.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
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

#if defined(__x86_64__) && defined(__GNUC__)
#define VELMORA_JSON_WIDE_SCAN 1

inline bool has_wide_json_scan() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return yes;
}

/// `json_plain_run` 64 bytes at a time, the last block read through a mask (so never past `end`);
/// only where `has_wide_json_scan()`.
[[gnu::target("avx512f,avx512bw,bmi2")]] inline std::size_t json_plain_run_wide(const unsigned char* p,
                                                                                const unsigned char* end) {
  const unsigned char* start = p;
  const __m512i quote = _mm512_set1_epi8('"');
  const __m512i backslash = _mm512_set1_epi8('\\');
  const __m512i space = _mm512_set1_epi8(0x20);
  for (;;) {
    const auto left = static_cast<std::size_t>(end - p);
    const __mmask64 present =
        left >= 64 ? ~__mmask64{0} : _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(left));
    const __m512i v = _mm512_maskz_loadu_epi8(present, p);
    const __mmask64 stop = (_mm512_cmpeq_epi8_mask(v, quote) | _mm512_cmpeq_epi8_mask(v, backslash) |
                            _mm512_cmplt_epu8_mask(v, space)) &
                           present;
    if (stop) return static_cast<std::size_t>(p - start) + static_cast<std::size_t>(std::countr_zero(stop));
    if (left <= 64) return static_cast<std::size_t>(end - start);
    p += 64;
  }
}
#endif

}  // namespace velmora::codec::detail
