// Helpers shared by the reply, event and frame tests: outcome texts of reads, byte literals.
#pragma once

#include "codec/api.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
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

/// "ok" or the full error text (message and position) of reading a T from `text`.
template <class T>
std::string json_outcome(std::string_view text) {
  auto r = codec::from_json<T>(text);
  return r ? std::string("ok") : r.error().text();
}

/// "ok" or the error kind's name of reading a T from `data`.
template <class T>
std::string compact_outcome(const std::vector<std::uint8_t>& data) {
  auto r = codec::from_compact<T>(data);
  return r ? std::string("ok") : std::string(r.error().name());
}

template <class T>
T json_value_of(std::string_view text) {
  auto r = codec::from_json<T>(text);
  EXPECT_TRUE(r.has_value()) << text << " -> " << (r ? "" : r.error().text());
  return r ? *r : T{};
}

template <class T>
T compact_value_of(const std::vector<std::uint8_t>& data) {
  auto r = codec::from_compact<T>(data);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().name());
  return r ? *r : T{};
}

template <class T>
std::vector<std::uint8_t> compact_of(const T& value) {
  auto r = codec::to_compact(value);
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::vector<std::uint8_t>{};
}

template <class T>
std::string json_of(const T& value) {
  auto r = codec::to_json(value);
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::string{};
}

}  // namespace velmora::protocol::testing
