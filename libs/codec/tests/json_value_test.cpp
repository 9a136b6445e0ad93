// The JSON value: number forms, insertion order, replacement in place, reading and writing.
#include <gtest/gtest.h>

#include "codec_testing/test_support.hpp"

namespace velmora::codec::testing {
namespace {

// Integer text reads as U64 when it has no sign, and as I64 when it has a minus sign. Text with a
// fraction or exponent reads as F64, and so does "-0". Because 1e400 is beyond a double's range,
// the whole read fails. Column 60 is the last character of 1e400.
TEST(JsonValue, NumberForms) {
  auto v = from_json<JsonValue>("[1,-1,1.5,-0,18446744073709551615,-9223372036854775808,1e400]");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "number out of range at line 1 column 60");

  // This is the same array with 1e2 as its last item, so it reads cleanly. The two extremes fit
  // exactly in their integer kinds.
  auto a = from_json<JsonValue>("[1,-1,1.5,-0,18446744073709551615,-9223372036854775808,1e2]").value();
  const auto& items = *a.as_array();
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items[0].as_number()->kind, JsonNumber::Kind::U64);
  EXPECT_EQ(items[1].as_number()->kind, JsonNumber::Kind::I64);
  EXPECT_EQ(items[2].as_number()->kind, JsonNumber::Kind::F64);
  EXPECT_EQ(items[3].as_number()->kind, JsonNumber::Kind::F64);
  EXPECT_EQ(items[4].as_number()->u, UINT64_MAX);
  EXPECT_EQ(items[5].as_number()->i, INT64_MIN);
  // Integers are written back as they were read. Every F64 is written with a fraction, so -0
  // becomes -0.0 and 1e2 becomes 100.0.
  EXPECT_EQ(to_json(a).value(), "[1,-1,1.5,-0.0,18446744073709551615,-9223372036854775808,100.0]");
  // JSON has no number for NaN, so building a value from NaN gives Null.
  EXPECT_EQ(JsonValue(std::nan("")).kind(), JsonValue::Kind::Null);
  EXPECT_EQ(JsonValue(-3).as_number()->kind, JsonNumber::Kind::I64);
  // A non-negative int becomes U64 and a negative one becomes I64, matching how text is read.
  EXPECT_EQ(JsonValue(3).as_number()->kind, JsonNumber::Kind::U64);
}

TEST(JsonValue, ObjectsKeepInsertionOrderAndReplaceInPlace) {
  JsonObject o;
  o.insert("b", JsonValue(1));
  o.insert("a", JsonValue(2));
  // Inserting "b" a second time replaces its value but keeps its first position, so "b" is still
  // written before "a".
  o.insert("b", JsonValue("x"));
  EXPECT_EQ(to_json(JsonValue(o)).value(), R"({"b":"x","a":2})");
  // The same rule when reading, also past the size where lookups use an index.
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += R"("k3":"again","k39":null})";
  auto v = from_json<JsonValue>(text).value();
  const JsonObject& read = *v.as_object();
  ASSERT_EQ(read.size(), 40u);
  EXPECT_EQ(read.entries()[3].first, "k3");
  EXPECT_EQ(*read.entries()[3].second.as_string(), "again");
  EXPECT_TRUE(read.find("k39")->is_null());
  // A missing key gives a null pointer, not a Null value.
  EXPECT_EQ(read.find("nope"), nullptr);
}

TEST(JsonValue, TextRoundTripAndDiagnosticForm) {
  const char* text = R"({"a":[true,false,null,"s\n",{"x":-2.5e-7}],"b":{}})";
  auto v = from_json<JsonValue>(text).value();
  // Writing reproduces the input byte for byte, including the \n escape and the exponent form of
  // -2.5e-7.
  EXPECT_EQ(to_json(v).value(), text);
  EXPECT_EQ(
      debug_form(v),
      R"(Object {"a": Array [Bool(true), Bool(false), Null, String("s\n"), Object {"x": Number(-2.5e-7)}], "b": Object {}})");
  // Column 8 is the closing brace that follows the comma.
  EXPECT_EQ(from_json<JsonValue>("{\"a\":1,}").error().text(), "trailing comma at line 1 column 8");
  // The space at column 4 is skipped, and the error points at the second bracket, in column 5.
  EXPECT_EQ(from_json<JsonValue>("[1] [").error().text(), "trailing characters at line 1 column 5");
}

}  // namespace
}  // namespace velmora::codec::testing
