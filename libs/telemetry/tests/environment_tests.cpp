/*
 * Checks the UTF-8 helpers and environment lookups: lossy conversion replaces ill-formed input,
 * and a value that is not valid UTF-8 reads as unset through get_unicode while get still returns
 * it.
 */
#include <gtest/gtest.h>

#include "telemetry/environment.hpp"

namespace velmora::telemetry {
namespace {

TEST(Utf8, LossyReplacesEachIllFormedSequence) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated three-byte sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate code point
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    // A text counts as valid exactly when lossy conversion leaves it unchanged, so each case
    // checks both helpers.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Environment, InvalidUnicodeCountsAsUnsetAndEmptyAsSet) {
  // Key A is given twice, and get returns the first value.
  MapEnvironment env({{"A", "\xFF"}, {"B", ""}, {"A", "second"}});
  EXPECT_EQ(env.get("A"), std::optional<std::string>("\xFF"));
  EXPECT_EQ(env.get_unicode("A"), std::nullopt);
  EXPECT_EQ(env.get_unicode("B"), std::optional<std::string>(""));
  EXPECT_EQ(env.get_unicode("C"), std::nullopt);
}

}  // namespace
}  // namespace velmora::telemetry
