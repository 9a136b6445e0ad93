/*
 * Tests the value grammar for environment texts and the two steps built on it. parse_env_value
 * turns one text into a number, boolean, string, single char, list or table, and falls back to the
 * whole text as a string when a form is malformed. env_layer turns prefixed variable names into a
 * nested table, and merge_env_value lays one value over another.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "http_client/env_value.hpp"

namespace velmora::http_client {
namespace {

// Surrounding spaces are trimmed unless nothing else remains, as with three spaces. The text falls
// back whole when an integer overflows u64 or i64, a list has a trailing comma or no closing
// bracket, a table key holds a dot, a quoted string has an unknown escape, or a quoted char holds
// more than one character. One bad element, such as the quoted path with \c, turns the whole list
// back into text.
TEST(EnvValueGrammar, ScalarsListsTablesAndFallbackToWholeText) {
  struct Case {
    const char* text;
    EnvValue expected;
  } cases[] = {
      {"30", EnvValue(std::uint64_t{30})},
      {" 30 ", EnvValue(std::uint64_t{30})},
      {"+7", EnvValue(std::uint64_t{7})},
      {"-1", EnvValue(std::int64_t{-1})},
      {"2.5", EnvValue(2.5)},
      {"1.", EnvValue(1.0)},
      {".5", EnvValue(0.5)},
      {"1.5e3", EnvValue(1500.0)},
      {"1e3", EnvValue("1e3")},
      {"inf", EnvValue("inf")},
      {"nan", EnvValue("nan")},
      {"18446744073709551616", EnvValue("18446744073709551616")},
      {"-9223372036854775809", EnvValue("-9223372036854775809")},
      {"true", EnvValue(true)},
      {"false", EnvValue(false)},
      {"True", EnvValue("True")},
      {"trueish", EnvValue("trueish")},
      {"probe/1.0", EnvValue("probe/1.0")},
      {"  hello world  ", EnvValue("hello world")},
      {"a,b", EnvValue("a,b")},
      {"", EnvValue("")},
      {"   ", EnvValue("   ")},
      {"[a.pem, b.pem]", EnvValue(EnvList{EnvValue("a.pem"), EnvValue("b.pem")})},
      {"[]", EnvValue(EnvList{})},
      {"[1, [2], {k=v}]",
       EnvValue(EnvList{EnvValue(std::uint64_t{1}), EnvValue(EnvList{EnvValue(std::uint64_t{2})}),
                        EnvValue(EnvTable{{"k", EnvValue("v")}})})},
      {"[a,]", EnvValue("[a,]")},
      {"[a", EnvValue("[a")},
      {"{timeout_secs=5, Key-2 = x y }",
       EnvValue(EnvTable{{"timeout_secs", EnvValue(std::uint64_t{5})}, {"Key-2", EnvValue("x y")}})},
      {"{}", EnvValue(EnvTable{})},
      {"{a.b=1}", EnvValue("{a.b=1}")},
      {"\"1.0\"", EnvValue("1.0")},
      {"\"a\\\"b\\\\c\\n\\t\\u00e9\\U0001F600\"", EnvValue("a\"b\\c\n\t\xC3\xA9\xF0\x9F\x98\x80")},
      {"\"a\\cb\"", EnvValue("\"a\\cb\"")},
      {"\"open", EnvValue("\"open")},
      {"'x'", EnvValue(EnvChar{"x"})},
      {"'\xC3\xA9'", EnvValue(EnvChar{"\xC3\xA9"})},
      {"'xy'", EnvValue("'xy'")},
      {"[C:\\certs\\a.pem, C:\\certs\\b.pem]",
       EnvValue(EnvList{EnvValue("C:\\certs\\a.pem"), EnvValue("C:\\certs\\b.pem")})},
      {"[\"C:\\certs\\a.pem\", C:\\certs\\b.pem]", EnvValue("[\"C:\\certs\\a.pem\", C:\\certs\\b.pem]")},
      {"30 x", EnvValue("30 x")},
      {"1 ]", EnvValue("1 ]")},
  };
  for (const auto& c : cases) {
    // On failure the message shows the text and describe_env_value of what was parsed.
    EXPECT_EQ(parse_env_value(c.text), c.expected)
        << "text: [" << c.text << "] got " << describe_env_value(parse_env_value(c.text));
  }
}

// A decimal too large for a double saturates to infinity and one too small becomes zero, rather
// than falling back to text.
TEST(EnvValueGrammar, FloatsBeyondRangeSaturate) {
  std::string huge = "1" + std::string(400, '0') + ".0";
  auto v = parse_env_value(huge);
  ASSERT_TRUE(std::holds_alternative<double>(v.v));
  EXPECT_TRUE(std::isinf(std::get<double>(v.v)));
  auto tiny = parse_env_value("0." + std::string(400, '0') + "1");
  ASSERT_TRUE(std::holds_alternative<double>(tiny.v));
  EXPECT_EQ(std::get<double>(tiny.v), 0.0);
}

// Names are trimmed, and the prefix matches whatever the case. The rest is lower-cased and split
// into nested keys on double underscores and on a dot, and a later duplicate wins. Names with an
// empty part, such as four underscores, a leading dot or nothing after the prefix, are skipped.
// Names without the prefix are dropped.
TEST(EnvLayer, NamesPrefixNestingAndOrder) {
  std::vector<std::pair<std::string, std::string>> vars = {
      {"TESSARIN_HTTP_CLIENT__TIMEOUT_SECS", "30"},
      {"tessarin_http_client__connect_timeout_secs", "4"},
      {"  Tessarin_Http_Client__User_Agent  ", "ua"},
      {"TESSARIN_HTTP_CLIENT____X", "skipped"},
      {"TESSARIN_", "skipped"},
      {"TESSARIN_.A", "skipped"},
      {"TESSARIN_A.B", "1"},
      {"OTHER_HTTP_CLIENT__TIMEOUT_SECS", "9"},
      {"TESSARIN_HTTP_CLIENT__TIMEOUT_SECS", "31"},  // later wins
      {"TESSARIN_API_KEY", "k"},
  };
  EnvTable got = env_layer(vars, "TESSARIN_");
  EnvTable expected{
      {"http_client", EnvValue(EnvTable{{"timeout_secs", EnvValue(std::uint64_t{31})},
                                        {"connect_timeout_secs", EnvValue(std::uint64_t{4})},
                                        {"user_agent", EnvValue("ua")}})},
      {"a", EnvValue(EnvTable{{"b", EnvValue(std::uint64_t{1})}})},
      {"api_key", EnvValue("k")},
  };
  EXPECT_EQ(EnvValue(got), EnvValue(expected));
}

// Tables merge key by key and keep keys only the base has. Lists and scalars replace the old value
// whole, and a non-table replaces a table.
TEST(EnvMerge, TablesMergeOtherValuesReplace) {
  EnvValue base(EnvTable{
      {"a", EnvValue(EnvTable{{"x", EnvValue(std::uint64_t{1})}, {"y", EnvValue(std::uint64_t{2})}})},
      {"l", EnvValue(EnvList{EnvValue("p")})}});
  merge_env_value(base, EnvValue(EnvTable{{"a", EnvValue(EnvTable{{"y", EnvValue(std::uint64_t{3})}})},
                                          {"l", EnvValue(EnvList{EnvValue("q")})}}));
  EnvValue expected(EnvTable{
      {"a", EnvValue(EnvTable{{"x", EnvValue(std::uint64_t{1})}, {"y", EnvValue(std::uint64_t{3})}})},
      {"l", EnvValue(EnvList{EnvValue("q")})}});
  EXPECT_EQ(base, expected);
  merge_env_value(base, EnvValue(EnvTable{{"a", EnvValue("text")}}));
  EXPECT_EQ(std::get<EnvTable>(base.v).at("a"), EnvValue("text"));
}

}  // namespace
}  // namespace velmora::http_client
