// Helpers shared by the request and turn tests: encodings with their outcome checked.
#pragma once

#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "protocol/requests.hpp"
#include "protocol/turns.hpp"

#include <initializer_list>
#include <string>
#include <vector>

namespace velmora::protocol::testing {

inline std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

inline std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

template <class T>
std::string json(const T& v) {
  auto r = codec::to_json(v);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : std::string();
}

template <class T>
std::vector<std::uint8_t> binary(const T& v) {
  auto r = codec::to_compact(v);
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::vector<std::uint8_t>{};
}

/// Reads back both encodings and compares with the original.
template <class T>
void expect_round_trip(const T& v) {
  auto j = codec::from_json<T>(json(v));
  ASSERT_TRUE(j.has_value()) << j.error().text() << "\n" << json(v);
  EXPECT_TRUE(*j == v) << json(v);
  auto b = codec::from_compact<T>(binary(v));
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_TRUE(*b == v) << json(v);
}

/// A w by h image of the given layout whose samples count up from `seed`.
inline Image test_image(std::uint32_t w, std::uint32_t h, PixelLayout layout, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * bytes_per_pixel(layout));
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(seed + i * 37);
  return Image::from_pixels(w, h, layout, std::move(px));
}

}  // namespace velmora::protocol::testing
