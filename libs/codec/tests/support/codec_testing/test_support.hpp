// Helpers shared by the codec tests: outcome texts of a read.
#pragma once

#include "codec/codec.hpp"

#include <string>
#include <string_view>

namespace velmora::codec::testing {

/// "ok" or the full error text of reading a T from `text`.
template <class T>
std::string json_outcome(std::string_view text) {
  auto r = from_json<T>(text);
  return r ? std::string("ok") : r.error().text();
}

template <class T>
T json_value_of(std::string_view text) {
  auto r = from_json<T>(text);
  EXPECT_TRUE(r.has_value()) << text << " -> " << (r ? "" : r.error().text());
  return r ? *r : T{};
}

inline std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

}  // namespace velmora::codec::testing
