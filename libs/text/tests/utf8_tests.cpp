// UTF-8 in bulk: ASCII runs, the shape of a text and its decoding into fixed-width units, checked
// against a plain decoder over texts whose characters sit at every offset of the blocks.
#include <gtest/gtest.h>

#include "text/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::text {
namespace {

std::string utf8_of(char32_t cp) {
  std::string out;
  append_utf8(out, cp);
  return out;
}

constexpr Utf8Blocks kEveryBlocks[] = {Utf8Blocks::plain, Utf8Blocks::ssse3, Utf8Blocks::avx2,
                                       Utf8Blocks::avx512};

/// Measures and decodes with each width of blocks (those the processor lacks fall back to narrower
/// ones), checks that all agree and that none writes past the shape's end, and gives the result.
template <class Unit>
std::vector<Unit> decoded(const std::string& text, const Utf8Shape& shape, bool& ok) {
  std::vector<Unit> first;
  const Utf8Shape measured = utf8_shape(text, Utf8Blocks::plain);
  for (Utf8Blocks blocks : kEveryBlocks) {
    const Utf8Shape again = utf8_shape(text, blocks);
    EXPECT_EQ(again.code_points, measured.code_points);
    EXPECT_EQ(again.width, measured.width);
    std::vector<Unit> out(shape.code_points + 1, Unit{0x5A});
    const bool this_ok = decode_utf8(text, shape, out.data(), blocks);
    EXPECT_EQ(out.back(), Unit{0x5A}) << "wrote past the end";
    out.pop_back();
    if (blocks == Utf8Blocks::plain) {
      ok = this_ok;
      first = std::move(out);
      continue;
    }
    EXPECT_EQ(this_ok, ok) << "blocks " << static_cast<int>(blocks);
    if (ok && this_ok) EXPECT_EQ(out, first) << "blocks " << static_cast<int>(blocks);
  }
  return first;
}

TEST(Utf8, CodePointsAreWrittenInTheirShortestForm) {
  const struct {
    char32_t cp;
    std::string bytes;
  } cases[] = {
      {U'\0', std::string(1, '\0')},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD800, "\xED\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    append_utf8(out, c.cp);
    EXPECT_EQ(out, "x" + c.bytes) << static_cast<std::uint32_t>(c.cp);
  }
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

// Texts of every length that mix characters of every UTF-8 length densely, so that any character may
// start at any offset of a block, straddle two blocks or end a text.
TEST(Utf8, DenseMixesDecodeAtEveryLength) {
  const std::u32string alphabet = U"a\u00e9b\u00ffc\u6771\u2014 \u0100\U0001F600\uffff\u00c4z";
  for (unsigned width : {1u, 2u, 4u}) {
    for (std::size_t length = 0; length < 200; ++length) {
      std::u32string points;
      for (std::size_t i = 0; i < length; ++i) {
        char32_t cp = alphabet[(i * 5 + length) % alphabet.size()];
        if (width == 1 && cp > 0xFF) cp = U'q';
        if (width == 2 && cp > 0xFFFF) cp = U'\u6771';
        points += cp;
      }
      std::string text;
      for (char32_t cp : points) text += utf8_of(cp);
      Utf8Shape shape = utf8_shape(text);
      ASSERT_EQ(shape.code_points, points.size());
      shape.width = width;  // a wider form than needed decodes too
      bool ok = false;
      std::u32string got;
      if (width == 1) {
        auto units = decoded<std::uint8_t>(text, shape, ok);
        got.assign(units.begin(), units.end());
      } else if (width == 2) {
        auto units = decoded<std::uint16_t>(text, shape, ok);
        got.assign(units.begin(), units.end());
      } else {
        auto units = decoded<std::uint32_t>(text, shape, ok);
        got.assign(units.begin(), units.end());
      }
      ASSERT_TRUE(ok) << width << " " << length;
      ASSERT_EQ(got, points) << width << " " << length;
    }
  }
}

/// A plain strict decoder: the code points of `text`, or nothing when it is not UTF-8.
std::optional<std::u32string> strict_decode(const std::string& text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    const std::size_t length = b0 < 0x80   ? 1
                               : b0 < 0xC2 ? 0
                               : b0 < 0xE0 ? 2
                               : b0 < 0xF0 ? 3
                               : b0 < 0xF5 ? 4
                                           : 0;
    if (length == 0 || i + length > text.size()) return std::nullopt;
    char32_t cp = length == 1 ? b0 : b0 & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3F);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out += cp;
    i += length;
  }
  return out;
}

// Every one-byte change of texts in each form decodes exactly as a plain strict decoder says: the
// same code points, or a refusal when the text is not UTF-8 or holds a character too wide for the
// form.
TEST(Utf8, EveryByteChangeAgreesWithAPlainDecoder) {
  const std::u32string bases[] = {
      U"Gr\u00f6\u00dfe des Caf\u00e9s, na\u00efve \u00c4ra; d\u00e9j\u00e0 vu \u00e0 la carte.",
      U"Gr\u00f6\u00dfe \u2014 na\u00efve; \u6771\u4eac\u306e\u5929\u6c17\u306f\u6674\u308c.",
      U"\u6771\u4eac\u306e\u5929\u6c17\u306f\u6674\u308c\u6771\u4eac\u306e\u5929\u6c17\u306f\u6674",
  };
  const unsigned char replacements[] = {0x00, 'a',  0x7F, 0x80, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                        0xC3, 0xC4, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  for (std::size_t shift = 0; shift < 64; ++shift) {
    for (const std::u32string& base : bases) {
      // Each shift puts the characters at other offsets of the blocks (up to 64 bytes); the text is
      // long enough for two of the widest.
      std::string clean(shift, 'x');
      for (int twice = 0; twice < 2; ++twice)
        for (char32_t cp : base) clean += utf8_of(cp);
      for (std::size_t at = 0; at < clean.size(); ++at) {
        for (unsigned char b : replacements) {
          std::string text = clean;
          text[at] = static_cast<char>(b);
          const auto expected = strict_decode(text);
          const Utf8Shape measured = utf8_shape(text);
          for (unsigned width : {1u, 2u}) {
            Utf8Shape shape = measured;
            shape.width = width;
            const char32_t widest = width == 1 ? 0xFF : 0xFFFF;
            const bool fits = expected && std::all_of(expected->begin(), expected->end(),
                                                      [&](char32_t cp) { return cp <= widest; });
            bool ok = false;
            std::u32string got;
            if (width == 1) {
              auto units = decoded<std::uint8_t>(text, shape, ok);
              got.assign(units.begin(), units.end());
            } else {
              auto units = decoded<std::uint16_t>(text, shape, ok);
              got.assign(units.begin(), units.end());
            }
            ASSERT_EQ(ok, fits) << "byte " << int(b) << " at " << at << " width " << width << " shift "
                                << shift;
            if (fits) ASSERT_EQ(got, *expected);
          }
        }
      }
    }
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
      "\xF0\x8F\xBF\xBF",  // overlong four-byte form
      "\xF9\x90\x80\x80",  // a lead byte of a five-byte form, never in UTF-8
      "\xE6\x9D",          // a three-byte character cut short
      "\xFF",              // never in UTF-8
  };
  for (const std::string& fault : faults) {
    for (std::size_t at : {0, 5, 15, 16, 30, 47, 60, 63, 64, 100, 127}) {
      for (std::size_t after : {0, 40, 140}) {
        std::string text = std::string(at, 'a') + fault + std::string(after, 'b');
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
