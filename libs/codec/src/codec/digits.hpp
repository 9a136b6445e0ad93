// Decimal digits of unsigned integers, two at a time, for the hot loops of the text writers.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace velmora::codec::detail {

inline constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> out{};
  for (int i = 0; i < 100; ++i) {
    out[2 * i] = static_cast<char>('0' + i / 10);
    out[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return out;
}();

inline constexpr std::array<std::uint64_t, 20> kPowersOf10 = [] {
  std::array<std::uint64_t, 20> out{};
  std::uint64_t p = 1;
  for (auto& x : out) {
    x = p;
    p *= 10;
  }
  return out;
}();

/// The number of decimal digits of `v` (1 for 0).
inline int digit_count(std::uint64_t v) {
  // log10(2) ~ 1233 / 4096: a first guess from the bit width, corrected by one comparison.
  // `v | 1` counts 0 as one digit and moves no other value across a power of ten.
  const std::uint64_t w = v | 1;
  const int guess = (std::bit_width(w) * 1233) >> 12;
  return guess + 1 - (w < kPowersOf10[static_cast<std::size_t>(guess)]);
}

/// Writes the `n` digits of `v` (n == digit_count(v)) at `o`; 32-bit values take 32-bit divisions.
template <class U>
inline void write_digits_of(char* o, U v, int n) {
  char* p = o + n;
  while (v >= 100) {
    const U rest = v / 100;
    const auto pair = static_cast<std::size_t>(v - rest * 100) * 2;
    v = rest;
    p -= 2;
    std::memcpy(p, &kDigitPairs[pair], 2);
  }
  if (v >= 10) {
    p -= 2;
    std::memcpy(p, &kDigitPairs[static_cast<std::size_t>(v) * 2], 2);
  } else {
    *--p = static_cast<char>('0' + v);
  }
}

inline void write_digits(char* o, std::uint64_t v, int n) {
  if (v <= UINT32_MAX) {
    write_digits_of(o, static_cast<std::uint32_t>(v), n);
  } else {
    write_digits_of(o, v, n);
  }
}

/// Writes the digits of `v` at `o` and returns the end.
inline char* write_unsigned(char* o, std::uint64_t v) {
  const int n = digit_count(v);
  write_digits(o, v, n);
  return o + n;
}

}  // namespace velmora::codec::detail
