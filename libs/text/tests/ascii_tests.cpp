// ASCII text helpers: which bytes each one trims, folds, splits and reads as digits.
#include <gtest/gtest.h>

#include "text/ascii.hpp"

#include <array>

namespace velmora::text {
namespace {

TEST(Trim, OnlyTheGivenBytesAtEitherEnd) {
  struct Case {
    std::string_view input, chars, expected;
  };
  const Case cases[] = {
      {" \ta b\t ", kBlanks, "a b"},
      {"\r\n x\r\n", kBlanks, "\r\n x\r\n"},
      {"\v x \f", kAsciiWhitespace, "\v x"},
      {"\v x \f", kWhitespace, "x"},
      {" \t ", kWhitespace, ""},
      {"", kWhitespace, ""},
  };
  // The input is streamed into the failure message, quoted so that blanks at its ends stay
  // visible.
  for (const Case& c : cases) EXPECT_EQ(trim(c.input, c.chars), c.expected) << '"' << c.input << '"';
}

TEST(CaseInsensitive, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(iequals("Content-Type", "content-TYPE"));
  EXPECT_FALSE(iequals("a", "ab"));
  // Bytes that differ by 0x20 but are no letters stay apart.
  EXPECT_FALSE(iequals("[", "{"));
  EXPECT_FALSE(iequals("@", "`"));
  // The second bytes also differ by 0x20, but bytes above 0x7F are not letters and must not fold.
  EXPECT_FALSE(iequals("\xC3\x84", "\xC3\xA4"));
  EXPECT_TRUE(istarts_with("TESSARIN_HTTP", "tessarin_"));
  // A text shorter than the prefix gives false rather than reading past its end.
  EXPECT_FALSE(istarts_with("TESS", "tessarin_"));
  EXPECT_EQ(ascii_lowercase("NO_Proxy.EXAMPLE-1"), "no_proxy.example-1");
}

TEST(SplitList, TrimsItemsAndDropsEmptyOnes) {
  using Items = std::vector<std::string_view>;
  EXPECT_EQ(split_list(" a, ,b\t,", ',', kBlanks), (Items{"a", "b"}));
  // Only the given bytes are trimmed, so kBlanks keeps the newline inside the item.
  EXPECT_EQ(split_list("a\n,b", ',', kBlanks), (Items{"a\n", "b"}));
  EXPECT_EQ(split_list("a\n,b", ',', kWhitespace), (Items{"a", "b"}));
  EXPECT_EQ(split_list("x=1;y", ';', kBlanks), (Items{"x=1", "y"}));
  // Items that trim down to nothing are dropped, so a text of separators alone gives an empty
  // list.
  EXPECT_EQ(split_list(",,", ',', kBlanks), Items{});
  EXPECT_EQ(split_list("", ',', kBlanks), Items{});
}

TEST(Hex, DigitsOfTheAcceptedCase) {
  struct Case {
    char c;
    int either, lower, upper;
  };
  // -1 means the byte is no digit in that case; '/', ':', '@' and '`' sit just outside the ranges
  // '0'-'9', 'A'-'F' and 'a'-'f'.
  const Case cases[] = {
      {'0', 0, 0, 0},    {'9', 9, 9, 9},    {'a', 10, 10, -1}, {'f', 15, 15, -1},
      {'A', 10, -1, 10}, {'F', 15, -1, 15}, {'g', -1, -1, -1}, {'G', -1, -1, -1},
      {'/', -1, -1, -1}, {':', -1, -1, -1}, {'@', -1, -1, -1}, {'`', -1, -1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex_digit_value(c.c), c.either) << c.c;
    EXPECT_EQ(hex_digit_value(c.c, HexCase::Lower), c.lower) << c.c;
    EXPECT_EQ(hex_digit_value(c.c, HexCase::Upper), c.upper) << c.c;
  }
}

TEST(Hex, TextOfBytesAndBack) {
  const std::array<std::uint8_t, 4> bytes{0x00, 0x0F, 0xA5, 0xFF};
  EXPECT_EQ(hex_text(bytes), "000fa5ff");
  std::string upper;
  append_hex(upper, 0xA5, HexCase::Upper);
  EXPECT_EQ(upper, "A5");

  std::array<std::uint8_t, 4> out{};
  // Without a case given, mixed case is accepted; the 4-byte output needs exactly 8 digits.
  EXPECT_TRUE(parse_hex("000FA5ff", out));
  EXPECT_EQ(out, bytes);
  EXPECT_FALSE(parse_hex("000FA5ff", out, HexCase::Lower));
  // Seven digits are too few and ten too many for 4 bytes, so both fail, as does a non-hex 'g'.
  EXPECT_FALSE(parse_hex("000fa5f", out));
  EXPECT_FALSE(parse_hex("000fa5ff00", out));
  EXPECT_FALSE(parse_hex("000fa5fg", out));
}

}  // namespace
}  // namespace velmora::text
