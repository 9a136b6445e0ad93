// The protocol's unsigned LEB128 integers, as the benchmark peer and the raw client write and read them.
#pragma once

#include <cstdint>
#include <vector>

namespace velmora::bench {

inline void varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

/// Reads one from `p` (moved past it); a truncated one reads as what it holds.
inline std::uint64_t read_varint(const std::uint8_t*& p, const std::uint8_t* end) {
  std::uint64_t v = 0;
  int shift = 0;
  while (p < end) {
    std::uint8_t b = *p++;
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
    shift += 7;
  }
  return v;
}

}  // namespace velmora::bench
