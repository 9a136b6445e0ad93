// Helpers shared by the record tests: the codec tests' outcome texts of a read, and written texts.
#pragma once

#include <gtest/gtest.h>

#include "codec/codec.hpp"
#include "codec_testing/test_support.hpp"  // the codec tests' helpers, which expect gtest before them

#include <string>

namespace velmora::platform::testing {

using codec::testing::json_outcome;
using codec::testing::json_value_of;

template <class T>
std::string json_of(const T& value) {
  return codec::to_json(value).value();
}

}  // namespace velmora::platform::testing
