// Helpers shared by the record tests: outcome texts of a read, written texts.
#pragma once

#include "codec/codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace velmora::platform::testing {

/// "ok" or the full error text (message and position) of reading a whole T from `text`.
template <class T>
std::string json_outcome(std::string_view text) {
  auto r = codec::from_json<T>(text);
  return r ? std::string("ok") : r.error().text();
}

template <class T>
T json_value_of(std::string_view text) {
  auto r = codec::from_json<T>(text);
  EXPECT_TRUE(r.has_value()) << text << " -> " << (r ? "" : r.error().text());
  return r ? *r : T{};
}

template <class T>
std::string json_of(const T& value) {
  return codec::to_json(value).value();
}

}  // namespace velmora::platform::testing
