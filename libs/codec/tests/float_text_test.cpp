// One table per float text dialect.
#include <gtest/gtest.h>

#include "codec/float_text.hpp"

#include <cmath>
#include <limits>

namespace velmora::codec {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// json_float_text writes the fewest digits that read back to the same value, adds .0 to whole
// numbers and writes null for NaN and the infinities. For example, 1234567936 has the shortest
// digits 1234568, padded with zeros to 1234568000.0.
TEST(FloatText, WorkerJson) {
  struct Row {
    float value;
    const char* text;
  };
  // For f32 the rows put the switch to exponent form between 1e-7 and 1e-6 and between 1e12 and
  // 1e13. Positive exponents carry a plus sign, as in 1e+13.
  const Row rows[] = {
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {300.0f, "300.0"},
      {-2.25f, "-2.25"},
      {0.5f, "0.5"},
      {1e-7f, "1e-7"},
      {1.5e-5f, "0.000015"},
      {1e-6f, "0.000001"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {3.4028235e38f, "3.4028235e+38"},
      {-0.0f, "-0.0"},
      {16777216.0f, "16777216.0"},
      {16777215.0f, "16777215.0"},
      {-16777215.0f, "-16777215.0"},
      {0.0f, "0.0"},
      {16777218.0f, "16777218.0"},
      {1234567936.0f, "1234568000.0"},
      {1e10f, "10000000000.0"},
      {kNaN, "null"},
      {kInf, "null"},
      {-kInf, "null"},
      {1.17549435e-38f, "1.1754944e-38"},
  };
  for (const Row& r : rows) EXPECT_EQ(json_float_text(r.value), r.text) << r.text;
  struct DRow {
    double value;
    const char* text;
  };
  // For f64 the switch points lie between 1e-6 and 1e-5 and between 1e15 and 1e16, so 1e-6 goes to
  // exponent form here but not as an f32.
  const DRow drows[] = {
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1e-5, "0.00001"},
      {-0.0, "-0.0"},
      {9007199254740991.0, "9007199254740991.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {1e-6, "1e-6"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::nan(""), "null"},
  };
  for (const DRow& r : drows) EXPECT_EQ(json_float_text(r.value), r.text) << r.text;
}

// debug_float_text keeps decimal form from 1e-4 to 1e15 in these rows and uses an exponent with no
// plus sign outside that, as in 1e-5 or 1e16. NaN and the infinities print as NaN, inf and -inf.
TEST(FloatText, Diagnostic) {
  struct Row {
    float value;
    const char* text;
  };
  const Row rows[] = {
      {1.0f, "1.0"},      {0.5f, "0.5"},       {-2.25f, "-2.25"}, {0.0001f, "0.0001"},
      {0.00001f, "1e-5"}, {1.5e-5f, "1.5e-5"}, {1e16f, "1e16"},   {1e15f, "1000000000000000.0"},
      {3.0f, "3.0"},      {0.1f, "0.1"},       {0.0f, "0.0"},     {-0.0f, "-0.0"},
      {kNaN, "NaN"},      {kInf, "inf"},       {-kInf, "-inf"},   {123456.7f, "123456.7"},
  };
  for (const Row& r : rows) EXPECT_EQ(debug_float_text(r.value), r.text) << r.text;
  EXPECT_EQ(debug_float_text(0.1), "0.1");
  EXPECT_EQ(debug_float_text(1e300), "1e300");
}

// This is the text of the JSON reader's floating point errors: 18446744073709551616 appears there
// as 1.8446744073709552e19. Unlike the diagnostic form, 1e-5 stays decimal here.
TEST(FloatText, ReaderDescriptions) {
  struct Row {
    double value;
    const char* text;
  };
  const Row rows[] = {
      {1.5, "1.5"},
      {1.0, "1.0"},
      {1e20, "1e20"},
      {7.0, "7.0"},
      {-0.0, "-0.0"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {-2.5e-300, "-2.5e-300"},
  };
  for (const Row& r : rows) EXPECT_EQ(reader_float_text(r.value), r.text) << r.text;
}

TEST(FloatText, ThreeDecimals) {
  struct Row {
    float value;
    const char* text;
  };
  // Exact halves round to the even digit: 0.0625 becomes 0.062 and 0.1875 becomes 0.188.
  const Row rows[] = {
      {0.5f, "0.500"}, {-1.25f, "-1.250"}, {1000.0f, "1000.000"}, {0.1f, "0.100"},
      {2.0f, "2.000"}, {0.0625f, "0.062"}, {0.1875f, "0.188"},    {0.0f, "0.000"},
      {kNaN, "NaN"},   {kInf, "inf"},      {-kInf, "-inf"},
  };
  for (const Row& r : rows) EXPECT_EQ(three_decimal_text(r.value), r.text) << r.text;
}

}  // namespace
}  // namespace velmora::codec
