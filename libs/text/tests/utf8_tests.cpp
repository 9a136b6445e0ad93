// UTF-8 in bulk: ASCII runs, the shape of a text and its decoding into fixed-width units, checked
// against a plain decoder over texts whose characters sit at every offset of the 16-byte blocks.
#include <gtest/gtest.h>

#include "text/utf8.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::text {
namespace {

std::string utf8_of(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

template <class Unit>
std::vector<Unit> decoded(const std::string& text, const Utf8Shape& shape, bool& ok) {
  std::vector<Unit> out(shape.code_points + 1, Unit{0x5A});
  ok = decode_utf8(text, shape, out.data());
  EXPECT_EQ(out.back(), Unit{0x5A}) << "wrote past the end";
  out.pop_back();
  return out;
}

TEST(Utf8, ShapeAndDecodingOfEveryWidth) {
  struct Case {
    char32_t wide;
    unsigned width;
  };
  // The widest character decides the width: U+00E9 fits one byte, U+0100 and U+FFFF two, U+1F600 four.
  const Case cases[] = {{U'\u00e9', 1}, {U'\u00ff', 1}, {U'\u0100', 2},
                        {U'\u6771', 2}, {U'\uffff', 2}, {U'\U0001F600', 4}};
  for (const Case& c : cases) {
    for (std::size_t at = 0; at < 40; ++at) {
      std::u32string points(40, U'x');
      points[at] = c.wide;
      points[(at * 7) % 40] = c.wide;
      std::string text;
      for (char32_t cp : points) text += utf8_of(cp);
      const Utf8Shape shape = utf8_shape(text);
      ASSERT_FALSE(shape.ascii);
      ASSERT_EQ(shape.width, c.width) << at;
      ASSERT_EQ(shape.code_points, points.size());
      EXPECT_EQ(ascii_prefix(text), text.find(utf8_of(c.wide)));
      bool ok = false;
      if (c.width == 1) {
        auto units = decoded<std::uint8_t>(text, shape, ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(std::u32string(units.begin(), units.end()), points);
      } else if (c.width == 2) {
        auto units = decoded<std::uint16_t>(text, shape, ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(std::u32string(units.begin(), units.end()), points);
      } else {
        auto units = decoded<std::uint32_t>(text, shape, ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(std::u32string(units.begin(), units.end()), points);
      }
    }
  }
}

TEST(Utf8, AsciiTextsAreCopiedWhole) {
  for (std::size_t size : {0, 1, 7, 8, 15, 16, 63, 64, 65, 200}) {
    std::string text(size, 'q');
    std::string out(size, '\0');
    EXPECT_TRUE(copy_ascii(text, out.data()));
    EXPECT_EQ(out, text);
    EXPECT_TRUE(utf8_shape(text).ascii);
    EXPECT_EQ(ascii_prefix(text), size);
    if (size == 0) continue;
    text[size - 1] = '\xC3';
    EXPECT_FALSE(copy_ascii(text, out.data())) << size;
    EXPECT_EQ(ascii_prefix(text), size - 1);
  }
}

// Text that is not UTF-8 never decodes, wherever the fault sits, and nothing is written past the
// shape's end.
TEST(Utf8, MalformedTextIsRefused) {
  const std::string faults[] = {
      "\x80",              // a continuation byte alone
      "\xC3",              // a lead byte at the end
      "\xC3(",             // a lead byte without its continuation
      "\xC0\xAF",          // overlong two-byte form
      "\xE0\x80\xAF",      // overlong three-byte form
      "\xED\xA0\x80",      // a surrogate
      "\xF4\x90\x80\x80",  // beyond U+10FFFF
      "\xFF",              // never in UTF-8
  };
  for (const std::string& fault : faults) {
    for (std::size_t at : {0, 5, 15, 16, 30}) {
      std::string text = std::string(at, 'a') + fault + std::string(20, 'b');
      for (unsigned width : {1u, 2u, 4u}) {
        Utf8Shape shape = utf8_shape(text);
        shape.width = width;
        bool ok = true;
        if (width == 1) decoded<std::uint8_t>(text, shape, ok);
        if (width == 2) decoded<std::uint16_t>(text, shape, ok);
        if (width == 4) decoded<std::uint32_t>(text, shape, ok);
        EXPECT_FALSE(ok) << at << " width " << width;
      }
    }
  }
  // A character wider than the shape says.
  std::string text = std::string(20, 'a') + utf8_of(U'\u6771');
  Utf8Shape narrow = utf8_shape(text);
  narrow.width = 1;
  bool ok = true;
  decoded<std::uint8_t>(text, narrow, ok);
  EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace velmora::text
