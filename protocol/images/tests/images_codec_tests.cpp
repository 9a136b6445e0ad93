// Decoding by content, the QOI codec, layout conversion and PNG data URLs.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "images/image.hpp"
#include "images/image_codecs.hpp"
#include "images/image_source.hpp"
#include "images_fixtures.hpp"

namespace velmora::protocol {
namespace {

using testing::Bytes;

// Reads every sample of `image` through `sample(i)`, one per channel of each pixel, so that 8-bit
// and 16-bit layouts compare the same way as plain numbers.
std::vector<std::uint16_t> samples_of(const Image& image) {
  std::vector<std::uint16_t> out;
  // The width is widened to std::size_t before multiplying, so the sample count of a large image
  // cannot wrap in 32-bit arithmetic.
  const std::size_t n = std::size_t{image.width()} * image.height() * channel_count(image.layout());
  for (std::size_t i = 0; i < n; ++i) out.push_back(image.sample(i));
  return out;
}

// Builds an image from one number per sample: each is cut to one byte for 8-bit layouts or copied
// as two bytes for 16-bit ones, then handed to `Image::from_pixels`.
Image make_image(std::uint32_t w, std::uint32_t h, PixelLayout layout,
                 const std::vector<std::uint16_t>& samples) {
  std::vector<std::uint8_t> bytes;
  for (std::uint16_t s : samples) {
    if (bytes_per_sample(layout) == 1) {
      bytes.push_back(static_cast<std::uint8_t>(s));
    } else {
      std::uint8_t two[2];
      // memcpy keeps the two bytes in the machine's own byte order, matching how `samples_of`
      // reads them back.
      std::memcpy(two, &s, 2);
      bytes.insert(bytes.end(), two, two + 2);
    }
  }
  return Image::from_pixels(w, h, layout, std::move(bytes));
}

// ---------------------------------------------------------------------------------------------
// Every format and layout the decoders give, from tiny fixtures

struct DecodeCase {
  // Shown by SCOPED_TRACE, so a failing sample names the fixture it came from.
  std::string name;
  Bytes bytes;
  std::uint32_t width, height;
  PixelLayout layout;
  // Samples in the order `samples_of` gives them: row by row, pixel by pixel, channel by channel.
  std::vector<std::uint16_t> samples;  // exact, except for JPEG (within a tolerance)
  // Largest allowed difference per sample; 0 makes the comparison exact.
  int tolerance = 0;
};

// One fixture per format and per layout the decoders produce, each with the width, height, layout
// and samples the decode must give.
std::vector<DecodeCase> decode_cases() {
  using testing::make_png;
  std::vector<DecodeCase> cases;
  const std::vector<std::uint16_t> grey = {0, 100, 255, 7, 128, 42};
  // The expected samples are the input samples, so the 8-bit grey PNG must come back unchanged as
  // L8.
  cases.push_back({"png grey 8", make_png(3, 2, PNG_COLOR_TYPE_GRAY, 8, grey), 3, 2, PixelLayout::L8, grey});
  const std::vector<std::uint16_t> grey16 = {0, 1, 65535, 300, 40000, 257};
  cases.push_back(
      {"png grey 16", make_png(3, 2, PNG_COLOR_TYPE_GRAY, 16, grey16), 3, 2, PixelLayout::L16, grey16});
  // 1-bit grey expands to 0 and 255.
  cases.push_back({"png grey 1 bit",
                   make_png(3, 2, PNG_COLOR_TYPE_GRAY, 1, {1, 0, 1, 0, 0, 1}),
                   3,
                   2,
                   PixelLayout::L8,
                   {255, 0, 255, 0, 0, 255}});
  // Grey and alpha interleaved: grey 10 with alpha 255, grey 20 with alpha 0, and so on.
  const std::vector<std::uint16_t> ga = {10, 255, 20, 0, 30, 128, 40, 1};
  cases.push_back(
      {"png grey alpha 8", make_png(2, 2, PNG_COLOR_TYPE_GRAY_ALPHA, 8, ga), 2, 2, PixelLayout::La8, ga});
  const std::vector<std::uint16_t> ga16 = {1000, 65535, 2, 0};
  cases.push_back({"png grey alpha 16", make_png(2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 16, ga16), 2, 1,
                   PixelLayout::La16, ga16});
  const std::vector<std::uint16_t> rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 1, 2, 3};
  cases.push_back({"png rgb 8", make_png(2, 2, PNG_COLOR_TYPE_RGB, 8, rgb), 2, 2, PixelLayout::Rgb8, rgb});
  const std::vector<std::uint16_t> rgb16 = {65535, 0, 1, 256, 512, 4095};
  cases.push_back(
      {"png rgb 16", make_png(2, 1, PNG_COLOR_TYPE_RGB, 16, rgb16), 2, 1, PixelLayout::Rgb16, rgb16});
  const std::vector<std::uint16_t> rgba = {1, 2, 3, 4, 250, 251, 252, 253};
  cases.push_back(
      {"png rgba 8", make_png(2, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8, rgba), 2, 1, PixelLayout::Rgba8, rgba});
  const std::vector<std::uint16_t> rgba16 = {1, 2, 3, 4, 65000, 65001, 65002, 65003};
  cases.push_back({"png rgba 16", make_png(2, 1, PNG_COLOR_TYPE_RGB_ALPHA, 16, rgba16), 2, 1,
                   PixelLayout::Rgba16, rgba16});
  // Three palette entries of three bytes each; index 2 is (9,8,7), which is why the first expected
  // pixel is 9, 8, 7.
  const Bytes palette = {255, 0, 0, 0, 0, 255, 9, 8, 7};
  cases.push_back({"png palette",
                   make_png(3, 1, PNG_COLOR_TYPE_PALETTE, 8, {2, 0, 1}, palette),
                   3,
                   1,
                   PixelLayout::Rgb8,
                   {9, 8, 7, 255, 0, 0, 0, 0, 255}});
  // A 2-bit palette PNG whose tRNS gives index 0 alpha 0 and index 1 alpha 128; index 2 has no
  // entry and stays opaque, so the result becomes Rgba8.
  cases.push_back({"png palette with tRNS",
                   make_png(3, 1, PNG_COLOR_TYPE_PALETTE, 2, {2, 0, 1}, palette, {0, 128}),
                   3,
                   1,
                   PixelLayout::Rgba8,
                   {9, 8, 7, 255, 255, 0, 0, 0, 0, 0, 255, 128}});
  // A grey tRNS colour becomes an alpha channel.
  cases.push_back({"png grey with tRNS",
                   make_png(2, 1, PNG_COLOR_TYPE_GRAY, 8, {5, 6}, {}, {0, 6}),
                   2,
                   1,
                   PixelLayout::La8,
                   {5, 255, 6, 0}});
  // 9 × 9 pixels, enough rows and columns to fill every pass of an interlaced PNG.
  std::vector<std::uint16_t> big_rgb;
  // A simple repeating pattern: sample i is i·7 mod 256, e.g. sample 37 is 259 mod 256 = 3.
  for (int i = 0; i < 9 * 9 * 3; ++i) big_rgb.push_back(static_cast<std::uint16_t>(i * 7 % 256));
  cases.push_back({"png interlaced", make_png(9, 9, PNG_COLOR_TYPE_RGB, 8, big_rgb, {}, {}, true), 9, 9,
                   PixelLayout::Rgb8, big_rgb});

  // JPEG is lossy: flat colours come back within a small tolerance.
  Bytes jpeg_rgb;
  std::vector<std::uint16_t> jpeg_rgb_samples;
  // Every one of the 64 pixels is the same colour (200,40,90); a flat block keeps the lossy error
  // within the tolerance of 4.
  for (int i = 0; i < 8 * 8; ++i) jpeg_rgb.insert(jpeg_rgb.end(), {200, 40, 90});
  for (auto b : jpeg_rgb) jpeg_rgb_samples.push_back(b);
  cases.push_back(
      {"jpeg rgb", testing::make_jpeg(8, 8, 3, jpeg_rgb), 8, 8, PixelLayout::Rgb8, jpeg_rgb_samples, 4});
  // A flat grey block of 77; grey needs only a tolerance of 2.
  Bytes jpeg_grey(8 * 8, 77);
  cases.push_back({"jpeg grey", testing::make_jpeg(8, 8, 1, jpeg_grey), 8, 8, PixelLayout::L8,
                   std::vector<std::uint16_t>(64, 77), 2});

  // Four palette entries: black, red, green and (1,2,3). GIF always decodes to Rgba8, here with
  // alpha 255 throughout.
  const Bytes gif_palette = {0, 0, 0, 255, 0, 0, 0, 255, 0, 1, 2, 3};
  cases.push_back({"gif",
                   testing::make_gif(2, 2, gif_palette, {1, 2, 3, 0}),
                   2,
                   2,
                   PixelLayout::Rgba8,
                   {255, 0, 0, 255, 0, 255, 0, 255, 1, 2, 3, 255, 0, 0, 0, 255}});
  // Index 2 is marked transparent, so its pixel becomes (0,0,0,0) rather than green.
  cases.push_back({"gif with transparency",
                   testing::make_gif(2, 1, gif_palette, {1, 2}, 2),
                   2,
                   1,
                   PixelLayout::Rgba8,
                   {255, 0, 0, 255, 0, 0, 0, 0}});
  // A 1 × 9 interlaced GIF: one index per row, cycling 0 to 3, each expected as its palette colour
  // with alpha 255.
  Bytes gif_indices;
  std::vector<std::uint16_t> gif_expected;
  for (int y = 0; y < 9; ++y) {
    const std::uint8_t index = static_cast<std::uint8_t>(y % 4);
    gif_indices.push_back(index);
    for (int c = 0; c < 3; ++c) gif_expected.push_back(gif_palette[3 * index + c]);
    gif_expected.push_back(255);
  }
  cases.push_back({"gif interlaced", testing::make_gif(1, 9, gif_palette, gif_indices, std::nullopt, true), 1,
                   9, PixelLayout::Rgba8, gif_expected});

  // Two by two RGBA pixels with differing alpha, so the lossless WebP must keep the alpha channel.
  const Bytes webp_rgba = {10, 20, 30, 128, 40, 50, 60, 255, 70, 80, 90, 200, 1, 2, 3, 4};
  cases.push_back({"webp lossless rgba", testing::make_webp_lossless(2, 2, true, webp_rgba), 2, 2,
                   PixelLayout::Rgba8, std::vector<std::uint16_t>(webp_rgba.begin(), webp_rgba.end())});
  // The same layout without alpha: the lossless WebP is expected to decode as Rgb8.
  const Bytes webp_rgb = {10, 20, 30, 40, 50, 60, 70, 80, 90};
  cases.push_back({"webp lossless rgb", testing::make_webp_lossless(3, 1, false, webp_rgb), 3, 1,
                   PixelLayout::Rgb8, std::vector<std::uint16_t>(webp_rgb.begin(), webp_rgb.end())});

  // The QOI fixture is produced by this library's own encoder, so the case also checks that
  // decoding detects the QOI signature.
  const Image qoi_source = make_image(2, 1, PixelLayout::Rgba8, {1, 2, 3, 4, 5, 6, 7, 8});
  cases.push_back(
      {"qoi", encode_qoi(qoi_source).value(), 2, 1, PixelLayout::Rgba8, {1, 2, 3, 4, 5, 6, 7, 8}});
  return cases;
}

// Each fixture must decode with its size, its layout (compared by name) and its samples within the
// tolerance.
TEST(ImageDecode, EveryFormatAndLayoutKeepsItsLayout) {
  for (const auto& c : decode_cases()) {
    SCOPED_TRACE(c.name);
    auto image = decode_image(c.bytes);
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->width(), c.width);
    EXPECT_EQ(image->height(), c.height);
    EXPECT_EQ(layout_name(image->layout()), layout_name(c.layout));
    const auto got = samples_of(*image);
    ASSERT_EQ(got.size(), c.samples.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Both samples are widened to int before subtracting, so the difference cannot wrap around
      // as unsigned.
      EXPECT_LE(std::abs(int{got[i]} - int{c.samples[i]}), c.tolerance) << "sample " << i;
    }
  }
}

// Each case pairs some leading bytes with the exact error text: unknown bytes, recognised but
// unsupported formats, and supported signatures followed by truncated data.
TEST(ImageDecode, FormatIsTakenFromTheLeadingBytesOnly) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // A RIFF container that is not WebP is not recognised as any format, unlike a real WebP
  // signature.
  const std::vector<Case> cases = {
      {"", "The image format could not be determined"},
      {"hello world", "The image format could not be determined"},
      {"<html><body>Not Found</body></html>", "The image format could not be determined"},
      {"BM\x10\x00\x00\x00", "The image format Bmp is not supported"},
      {std::string("II*\0", 4) + "xxxx", "The image format Tiff is not supported"},
      {std::string("MM\0*", 4) + "xxxx", "The image format Tiff is not supported"},
      {"DDS \x7c", "The image format Dds is not supported"},
      {std::string("\0\0\1\0", 4), "The image format Ico is not supported"},
      {"#?RADIANCE\n", "The image format Hdr is not supported"},
      {std::string("\0\0\0\x1c", 4) + "ftypavif", "The image format Avif is not supported"},
      {"\x76\x2f\x31\x01", "The image format OpenExr is not supported"},
      {"farbfeld", "The image format Farbfeld is not supported"},
      {"P6\n1 1\n255\n", "The image format Pnm is not supported"},
      {"RIFF\0\0\0\0WAVE", "The image format could not be determined"},
      // Signatures of decodable formats whose data is cut short.
      {"\x89PNG\r\n\x1a\n", "Format error decoding Png: unexpected end of file"},
      {"qoif", "Format error decoding Qoi: file is too short for a header"},
  };
  // None of these inputs may decode; only the error text differs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto image = decode_image(testing::to_bytes(c.bytes));
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message, c.text);
  }
}

// ---------------------------------------------------------------------------------------------
// QOI golden bytes, worked out by hand from the format's op rules

TEST(ImageQoi, GoldenRgbaTwoByTwo) {
  // (255,0,0,255): DIFF from the start pixel (0,0,0,255) with dr = -1 → 0x40 | 1<<4 | 2<<2 | 2 = 0x5a.
  // Same pixel again: a run of 1, written when the next pixel differs → 0xc0.
  // (10,20,30,128): alpha changed → RGBA op.
  // (255,0,0,255): its hash (255·3 + 255·11) % 64 = 50 is in the index → INDEX 0x32.
  const Image image =
      make_image(2, 2, PixelLayout::Rgba8, {255, 0, 0, 255, 255, 0, 0, 255, 10, 20, 30, 128, 255, 0, 0, 255});
  // The header is the magic, width and height as big-endian 32-bit numbers, 4 channels and colour
  // space 0; the stream ends with seven zero bytes and a one.
  const Bytes golden = {'q',  'o',  'i',  'f', 0,  0,  0,   2,    0, 0, 0, 2, 4, 0,  // header
                        0x5a, 0xc0, 0xff, 10,  20, 30, 128, 0x32,                    // ops
                        0,    0,    0,    0,   0,  0,  0,   1};                      // end marker
  // Encoding must give exactly these bytes, and decoding them must give back an image equal to the
  // original.
  auto encoded = encode_qoi(image);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, golden);
  auto decoded = decode_qoi(golden);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, image);
}

TEST(ImageQoi, GoldenRgbTwoByTwo) {
  // (100,100,100): too far for DIFF/LUMA → RGB op. (110,105,98): dg = 5, dr-dg = 5, db-dg = -7 → LUMA
  // 0x80 | 37, (13 << 4) | 1. (100,100,100) again: hash 17 in the index → 0x11. (101,99,100): DIFF
  // with 1, -1, 0 → 0x40 | 3<<4 | 1<<2 | 2 = 0x76.
  const Image image =
      make_image(2, 2, PixelLayout::Rgb8, {100, 100, 100, 110, 105, 98, 100, 100, 100, 101, 99, 100});
  // Same header layout with 3 channels; 0xfe is the RGB op, followed by its three colour bytes.
  const Bytes golden = {'q', 'o', 'i', 'f',  0,    0,    0,    2, 0, 0, 0, 2, 3, 0, 0xfe,
                        100, 100, 100, 0xa5, 0xd1, 0x11, 0x76, 0, 0, 0, 0, 0, 0, 0, 1};
  auto encoded = encode_qoi(image);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, golden);
  auto decoded = decode_qoi(golden);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, image);
}

TEST(ImageQoi, RoundTripsLongRunsAndEveryOp) {
  // 200 equal pixels need runs of 62 + 62 + 62 + 14; then a pseudo-random stretch hits every op.
  std::vector<std::uint16_t> samples;
  for (int i = 0; i < 200; ++i) samples.insert(samples.end(), {9, 9, 9, 9});
  std::uint32_t state = 12345;
  // A fixed linear congruential generator, so the "random" stretch is the same on every run; each
  // call returns bits 16 to 30 of the new state.
  auto next = [&state] { return state = state * 1103515245u + 12345u, (state >> 16) & 0x7fff; };
  // Starts at 800 samples and adds exactly four each round, so the loop stops at 1024 samples: 16
  // × 16 pixels of four channels.
  while (samples.size() < 16 * 16 * 4) {
    // Offset of the last pixel so far, from which the small and shared steps are taken.
    const std::size_t prev = samples.size() - 4;
    switch (next() % 4) {
      case 0:  // anything: RGB or RGBA ops
        for (int c = 0; c < 4; ++c) samples.push_back(static_cast<std::uint16_t>(next() % 256));
        break;
      case 1:  // small steps: DIFF
        for (int c = 0; c < 3; ++c)
          samples.push_back(static_cast<std::uint16_t>((samples[prev + c] + next() % 4 + 254) % 256));
        samples.push_back(samples[prev + 3]);
        break;
      case 2:  // a shared larger step: LUMA
        // The channels move by d, d+1 and d+2 with d below 40; the larger steps fall outside the
        // LUMA range and need an RGB op instead.
        for (int c = 0, d = static_cast<int>(next() % 40); c < 3; ++c)
          samples.push_back(static_cast<std::uint16_t>((samples[prev + c] + d + c) % 256));
        samples.push_back(samples[prev + 3]);
        break;
      default: {  // an earlier pixel: INDEX
        // Picks the start of any pixel already produced, so the encoder may find it in its index.
        const std::size_t earlier = (next() % (samples.size() / 4)) * 4;
        for (int c = 0; c < 4; ++c) samples.push_back(samples[earlier + c]);
      }
    }
  }
  for (PixelLayout layout : {PixelLayout::Rgba8, PixelLayout::Rgb8}) {
    std::vector<std::uint16_t> s = samples;
    // For Rgb8 the same number stream is cut to three samples per pixel, so the pixels and the ops
    // they need differ from the RGBA pass.
    s.resize(16 * 16 * channel_count(layout));
    const Image image = make_image(16, 16, layout, s);
    auto encoded = encode_qoi(image);
    ASSERT_TRUE(encoded);
    auto decoded = decode_qoi(*encoded);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, image);
  }
  // A flat row of 200 pixels (9,9,9,9): one RGBA op, then runs of 62, 62, 62 and 13.
  const Image flat = make_image(200, 1, PixelLayout::Rgba8, std::vector<std::uint16_t>(800, 9));
  // 0xfd is a run of 62 and 0xc0 | 12 a run of 13: 1 + 3 × 62 + 13 = 200 pixels.
  const Bytes expected_ops = {0xff, 9, 9, 9, 9, 0xfd, 0xfd, 0xfd, 0xc0 | 12};
  auto flat_encoded = encode_qoi(flat);
  ASSERT_TRUE(flat_encoded);
  // Skips the 14-byte header and the 8-byte end marker, leaving only the ops.
  EXPECT_EQ(Bytes(flat_encoded->begin() + 14, flat_encoded->end() - 8), expected_ops);
}

TEST(ImageQoi, MalformedInputIsAnErrorNeverACrash) {
  // A known-good 2 × 2 RGBA stream, the base for the cut and changed inputs below.
  const Bytes good = encode_qoi(make_image(2, 2, PixelLayout::Rgba8,
                                           {255, 0, 0, 255, 255, 0, 0, 255, 10, 20, 30, 128, 255, 0, 0, 255}))
                         .value();
  // Writes a 14-byte QOI header with width and height big-endian, followed by no pixel data.
  auto header = [](std::uint32_t w, std::uint32_t h, std::uint8_t channels, std::uint8_t space) {
    Bytes b = {'q', 'o', 'i', 'f'};
    for (std::uint32_t v : {w, h}) {
      for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
    }
    b.push_back(channels);
    b.push_back(space);
    return b;
  };
  struct Case {
    Bytes bytes;
    std::string text;
  };
  // Each case must fail with exactly this text.
  const std::vector<Case> cases = {
      {{'q', 'o', 'i', 'x', 0, 0, 0, 1, 0, 0, 0, 1, 4, 0}, "Format error decoding Qoi: invalid magic bytes"},
      {header(1, 1, 5, 0), "Format error decoding Qoi: invalid number of channels: 5"},
      {header(1, 1, 4, 2), "Format error decoding Qoi: invalid colour space: 2"},
      {header(0, 7, 4, 0), "Format error decoding Qoi: invalid image dimensions: 0x7"},
      {header(2, 2, 4, 0), "Format error decoding Qoi: unexpected end of pixel data"},
      {Bytes(good.begin(), good.begin() + 16), "Format error decoding Qoi: unexpected end of pixel data"},
      // 20000 × 20000 × 4 bytes is beyond 512 MiB: refused before anything is allocated.
      {header(20000, 20000, 4, 0), "Memory limit exceeded"},
      {header(0xffffffff, 0xffffffff, 3, 0), "Memory limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto image = decode_qoi(c.bytes);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message, c.text);
  }
  // Every prefix and every single-byte change either fails or gives a whole image.
  for (std::size_t n = 0; n <= good.size(); ++n) {
    auto image = decode_qoi(Bytes(good.begin(), good.begin() + n));
    if (image) {
      EXPECT_EQ(image->pixels().size(), 16u);
    }
  }
  for (std::size_t i = 0; i < good.size(); ++i) {
    // Each byte is flipped in its lowest bit, its highest bit and all bits; a decode that succeeds
    // must still be consistent with its own header.
    for (std::uint8_t flip : {0x01, 0x80, 0xff}) {
      Bytes bad = good;
      bad[i] ^= flip;
      auto image = decode_qoi(bad);
      if (image) {
        EXPECT_EQ(image->pixels().size(),
                  std::size_t{image->width()} * image->height() * bytes_per_pixel(image->layout()));
      }
    }
  }
}

TEST(ImageQoi, AllocationLimitBoundary) {
  using image_detail::fits_allocation_limit;
  // 16384 × 8192 × 4 = 2^29 bytes: the limit itself is allowed, one more row is not.
  EXPECT_TRUE(fits_allocation_limit(16384, 8192, 4));  // exactly 512 MiB
  EXPECT_FALSE(fits_allocation_limit(16384, 8193, 4));
  // The product overflows 64 bits and must be refused rather than wrap.
  EXPECT_FALSE(fits_allocation_limit(0xffffffffu, 0xffffffffu, 8));
  // A zero dimension makes the product 0, which always fits.
  EXPECT_TRUE(fits_allocation_limit(0, 0xffffffffu, 8));
}

// ---------------------------------------------------------------------------------------------
// Limits and damage in the library decoders

std::uint32_t crc_of(const Bytes& b, std::size_t from, std::size_t to) {
  // zlib's CRC-32 over bytes [from, to), as a PNG chunk CRC is computed over the chunk type and
  // data.
  return static_cast<std::uint32_t>(crc32(0, b.data() + from, static_cast<uInt>(to - from)));
}

// Stores v big-endian at offset `at`, the byte order of PNG and QOI fields.
void put_be32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

TEST(ImageDecode, OversizedHeadersAreRefusedBeforeAllocating) {
  // PNG: IHDR claims 100000 × 100000 RGBA (the CRC fixed up).
  Bytes png = testing::make_png(1, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8, {1, 2, 3, 4});
  // In a PNG the IHDR width sits at offset 16 and the height at 20, after the 8-byte signature and
  // the chunk's length and type.
  put_be32(png, 16, 100000);
  put_be32(png, 20, 100000);
  // The IHDR CRC at offset 29 covers the type and data, bytes 12 to 28; without the fix-up the
  // decode would fail on the CRC before reaching the size check.
  put_be32(png, 29, crc_of(png, 12, 29));
  // JPEG: the SOF0 frame header claims 60000 × 60000.
  Bytes jpeg = testing::make_jpeg(8, 8, 3, Bytes(8 * 8 * 3, 50));
  // Looks for the SOF0 marker 0xFF 0xC0; the height follows at offsets 5 and 6 and the width at 7
  // and 8 from the marker, big-endian.
  for (std::size_t i = 2; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xff && jpeg[i + 1] == 0xc0) {
      jpeg[i + 5] = 60000 >> 8, jpeg[i + 6] = 60000 & 255, jpeg[i + 7] = 60000 >> 8,
               jpeg[i + 8] = 60000 & 255;
      break;
    }
  }
  // GIF: a 65535 × 65535 logical screen.
  Bytes gif = testing::make_gif(1, 1, {0, 0, 0, 1, 1, 1}, {0});
  // The GIF logical screen width and height are the little-endian 16-bit fields at bytes 6 to 9.
  gif[6] = gif[7] = gif[8] = gif[9] = 0xff;
  // WebP lossless: the VP8L header's 14-bit sizes set to 16384 × 16384.
  Bytes webp = testing::make_webp_lossless(1, 1, true, {1, 2, 3, 4});
  // Byte 20 is the VP8L signature byte; a fixture with another layout would make the header bytes
  // below land elsewhere.
  ASSERT_EQ(webp[20], 0x2f);
  // The VP8L header stores width − 1 and height − 1 in 14 bits each, then an alpha bit; here 16384
  // × 16384 with alpha is 2^30 bytes, twice the limit.
  const std::uint32_t bits = (16383u) | (16383u << 14) | (1u << 28);
  // The packed header is written little-endian into bytes 21 to 24.
  for (int i = 0; i < 4; ++i) webp[21 + i] = static_cast<std::uint8_t>(bits >> (8 * i));

  for (const auto& [name, bytes] : std::vector<std::pair<std::string, Bytes>>{
           {"png", png}, {"jpeg", jpeg}, {"gif", gif}, {"webp", webp}}) {
    SCOPED_TRACE(name);
    auto image = decode_image(bytes);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message, "Memory limit exceeded");
  }
}

/// Sets the frame size in a JPEG's start-of-frame header (baseline or progressive).
void set_jpeg_size(Bytes& jpeg, std::uint16_t width, std::uint16_t height) {
  for (std::size_t i = 2; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xff && (jpeg[i + 1] == 0xc0 || jpeg[i + 1] == 0xc2)) {
      jpeg[i + 5] = height >> 8, jpeg[i + 6] = height & 255, jpeg[i + 7] = width >> 8,
               jpeg[i + 8] = width & 255;
      return;
    }
  }
  FAIL() << "no start-of-frame header";
}

// Unlike the previous test, each header here is within the limit for its pixels alone, so only
// counting the decoders' other allocations can make it fail.
TEST(ImageDecode, EveryAllocationOfADecodeCountsAgainstTheLimit) {
  // Each picture's pixels fit in the limit; with the decoder's other buffers they do not.
  // PNG, 67 bytes: 1 × 2^29 grey pixels (exactly the limit) plus libpng's own buffers.
  Bytes png = testing::make_png(1, 1, PNG_COLOR_TYPE_GRAY, 8, {3});
  // 1 × 2^29 pixels of one byte each is exactly 2^29 bytes.
  put_be32(png, 20, 1u << 29);
  put_be32(png, 29, crc_of(png, 12, 29));
  // GIF: a 16384 × 8192 screen is exactly the limit as RGBA, before the row buffer and giflib's state.
  Bytes gif = testing::make_gif(1, 1, {0, 0, 0, 1, 1, 1}, {0});
  // Width 0x4000 = 16384 and height 0x2000 = 8192, little-endian; as RGBA that is 2^29 bytes.
  gif[6] = 0x00, gif[7] = 0x40, gif[8] = 0x00, gif[9] = 0x20;
  // Progressive grey JPEG, 16000 × 16000: 256 MB of pixels and 512 MB of coefficients held whole.
  Bytes progressive = testing::make_jpeg(8, 8, 1, Bytes(64, 50), true);
  set_jpeg_size(progressive, 16000, 16000);
  // CMYK JPEG, 11000 × 11000: 484 MB decoded as CMYK, then 363 MB more for the RGB copy.
  Bytes cmyk = testing::make_jpeg(8, 8, 4, Bytes(8 * 8 * 4, 50));
  set_jpeg_size(cmyk, 11000, 11000);
  // Lossless RGB WebP, 13000 × 13000: 507 MB of RGB, which libwebp first decodes as 676 MB of ARGB.
  Bytes webp = testing::make_webp_lossless(1, 1, false, {1, 2, 3});
  ASSERT_EQ(webp[20], 0x2f);
  // 12999 + 1 = 13000 in each 14-bit field, with the alpha bit clear.
  const std::uint32_t bits = (12999u) | (12999u << 14);
  for (int i = 0; i < 4; ++i) webp[21 + i] = static_cast<std::uint8_t>(bits >> (8 * i));

  for (const auto& [name, bytes] :
       std::vector<std::pair<std::string, Bytes>>{{"png", png},
                                                  {"gif", gif},
                                                  {"progressive jpeg", progressive},
                                                  {"cmyk jpeg", cmyk},
                                                  {"webp", webp}}) {
    SCOPED_TRACE(name);
    auto image = decode_image(bytes);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message, "Memory limit exceeded");
  }
}

/// The process's current address space in bytes.
std::uint64_t address_space() {
  // The first field of /proc/self/statm is the total program size in pages.
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

/// In a process that cannot grow by more than 48 MiB: how many of the three gave anything but the limits
/// error (each one is named on standard error).
int decode_short_of_memory(const Bytes& qoi, const Bytes& png, const Image& grey) {
  rlimit cap{};
  ::getrlimit(RLIMIT_AS, &cap);
  // Allows 48 MiB above the current size, but never more than the hard limit, which an
  // unprivileged process cannot raise.
  cap.rlim_cur = std::min<rlim_t>(address_space() + (48u << 20), cap.rlim_max);
  // 100 is a non-zero exit code, so a failed setrlimit makes the test fail instead of passing
  // untested.
  if (::setrlimit(RLIMIT_AS, &cap) != 0) return 100;
  int wrong = 0;
  // Anything other than the limits error, a success included, counts as wrong and is printed.
  auto check = [&](const char* name, const std::string& text) {
    if (text == "Memory limit exceeded") return;
    std::fprintf(stderr, "%s: %s\n", name, text.c_str());
    ++wrong;
  };
  auto from_qoi = decode_image(qoi);
  check("qoi", from_qoi ? "decoded" : from_qoi.error().message);
  auto from_png = decode_image(png);
  check("png", from_png ? "decoded" : from_png.error().message);
  // The wire encoder must also turn its failed allocation into the limits error.
  auto wire = encode_qoi_for_wire(grey);
  check("wire", wire ? "encoded" : wire.error().message);
  return wrong;
}

TEST(ImageDecode, FailedAllocationsAreLimitsErrors) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's own allocator ends the process when the address space is capped.
  GTEST_SKIP() << "the address space cannot be capped under AddressSanitizer";
#endif
  // The address-space cap is set inside the EXPECT_EXIT child, so the process running the other
  // tests keeps its normal limit.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Pictures within the limit that a process short of memory cannot hold: 256 MiB of RGBA.
  Bytes qoi = {'q', 'o', 'i', 'f', 0, 0, 0x20, 0, 0, 0, 0x20, 0, 4, 0};
  // 8192 · 8192 / 62 rounded down, plus one, runs of 62 pixels cover every pixel of the picture.
  qoi.resize(qoi.size() + 8192 * 8192 / 62 + 1, 0xfd);  // runs of 62 pixels
  Bytes png = testing::make_png(1, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8, {1, 2, 3, 4});
  put_be32(png, 16, 8192);
  put_be32(png, 20, 8192);
  put_be32(png, 29, crc_of(png, 12, 29));
  // A grey picture whose wire form needs an RGBA copy four times its size.
  const Image grey =
      Image::from_pixels(8192, 8192, PixelLayout::L8, std::vector<std::uint8_t>(8192 * 8192, 7));
  // The exit code is the count of wrong results, so exit code 0 means all three gave the limits
  // error.
  EXPECT_EXIT(std::exit(decode_short_of_memory(qoi, png, grey)), ::testing::ExitedWithCode(0), "");
}

TEST(ImageDecode, DamagedFilesFailWithTheirFormatNeverPartly) {
  std::vector<std::uint16_t> rgb;
  // A varied pattern, sample i being i·37 mod 256, so damage anywhere changes decoded pixels.
  for (int i = 0; i < 16 * 16 * 3; ++i) rgb.push_back(static_cast<std::uint16_t>((i * 37) % 256));
  Bytes rgb8(rgb.begin(), rgb.end());
  Bytes indices(16 * 16);
  for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<std::uint8_t>(i % 4);
  const std::vector<std::pair<std::string, Bytes>> fixtures = {
      {"Png", testing::make_png(16, 16, PNG_COLOR_TYPE_RGB, 8, rgb)},
      {"Jpeg", testing::make_jpeg(16, 16, 3, rgb8)},
      {"Gif", testing::make_gif(16, 16, {0, 0, 0, 9, 9, 9, 50, 50, 50, 200, 0, 0}, indices)},
      {"WebP", testing::make_webp_lossless(16, 16, false, rgb8)},
  };
  for (const auto& [format, bytes] : fixtures) {
    SCOPED_TRACE(format);
    auto whole = decode_image(bytes);
    ASSERT_TRUE(whole) << whole.error().message;
    // Cut anywhere past the signature: an error naming the format, or (for cuts in trailing chunks
    // that hold no pixels) the whole image; never a partial one.
    for (std::size_t n = 12; n < bytes.size(); ++n) {
      auto image = decode_image(Bytes(bytes.begin(), bytes.begin() + n));
      if (image) {
        EXPECT_EQ(*image, *whole) << "cut at " << n;
      } else {
        EXPECT_TRUE(image.error().message.starts_with("Format error decoding " + format + ": "))
            << "cut at " << n << ": " << image.error().message;
      }
    }
    // Changed bytes: never a crash, always a well-formed result.
    for (std::size_t i = 12; i < bytes.size(); ++i) {
      Bytes bad = bytes;
      // XOR with 0x5a changes four bits of one byte at a time.
      bad[i] ^= 0x5a;
      auto image = decode_image(bad);
      if (image) {
        EXPECT_EQ(image->pixels().size(),
                  std::size_t{image->width()} * image->height() * bytes_per_pixel(image->layout()));
      }
    }
  }
}

TEST(ImageDecode, PngCrcDamageNamesTheChunk) {
  Bytes png = testing::make_png(1, 1, PNG_COLOR_TYPE_GRAY, 8, {3});
  // Byte 29 is the first byte of the IHDR chunk's CRC.
  png[29] ^= 1;  // IHDR CRC
  auto image = decode_image(png);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().message, "Format error decoding Png: IHDR: CRC error");
}

// ---------------------------------------------------------------------------------------------
// Conversion, wire form and PNG data URLs

TEST(ImageConvert, EveryLayoutToRgba8) {
  struct Case {
    PixelLayout layout;
    std::vector<std::uint16_t> samples;  // one pixel
    std::vector<std::uint16_t> rgba;
  };
  const std::vector<Case> cases = {
      {PixelLayout::L8, {77}, {77, 77, 77, 255}},
      {PixelLayout::La8, {77, 9}, {77, 77, 77, 9}},
      {PixelLayout::Rgb8, {1, 2, 3}, {1, 2, 3, 255}},
      {PixelLayout::L16, {65535}, {255, 255, 255, 255}},
      {PixelLayout::La16, {128, 129}, {0, 0, 0, 1}},  // 128/257 rounds down, 129/257 up
      {PixelLayout::Rgb16, {257, 0, 32896}, {1, 0, 128, 255}},
      {PixelLayout::Rgba16, {65535, 65406, 385, 0}, {255, 254, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(layout_name(c.layout));
    const Image converted = to_rgba8(make_image(1, 1, c.layout, c.samples));
    EXPECT_EQ(converted.layout(), PixelLayout::Rgba8);
    EXPECT_EQ(samples_of(converted), c.rgba);
  }
  const Image rgba = make_image(1, 1, PixelLayout::Rgba8, {1, 2, 3, 4});
  // An image already in Rgba8 comes back sharing its pixel buffer, with no copy made.
  EXPECT_TRUE(to_rgba8(rgba).shares_pixels_with(rgba));
}

TEST(ImageWire, OtherLayoutsTravelAsRgba8AndEmptyImagesAreRefused) {
  // A grey image is converted to Rgba8 for the wire, each grey value copied into R, G and B with
  // alpha 255.
  auto grey = encode_qoi_for_wire(make_image(2, 1, PixelLayout::L8, {0, 200}));
  ASSERT_TRUE(grey);
  auto back = decode_qoi(*grey);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->layout(), PixelLayout::Rgba8);
  EXPECT_EQ(samples_of(*back), (std::vector<std::uint16_t>{0, 0, 0, 255, 200, 200, 200, 255}));

  // Wide samples are reduced as in `to_rgba8`: 257 becomes 1 and 32896 becomes 128.
  auto wide = encode_qoi_for_wire(make_image(1, 1, PixelLayout::Rgba16, {65535, 0, 257, 32896}));
  ASSERT_TRUE(wide);
  EXPECT_EQ(samples_of(decode_qoi(*wide).value()), (std::vector<std::uint16_t>{255, 0, 1, 128}));

  // Rgb8 is taken as it is and keeps three channels on the wire.
  auto rgb = encode_qoi_for_wire(make_image(1, 1, PixelLayout::Rgb8, {5, 6, 7}));
  ASSERT_TRUE(rgb);
  EXPECT_EQ(decode_qoi(*rgb)->layout(), PixelLayout::Rgb8);

  // A default image and a 0 × 5 image have no pixels, and the error text shows their dimensions.
  for (const Image& empty : {Image(), make_image(0, 5, PixelLayout::L8, {})}) {
    auto refused = encode_qoi_for_wire(empty);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              fmt::format("Format error encoding Qoi: invalid image dimensions: {}x{}", empty.width(),
                          empty.height()));
  }
  // Unlike `encode_qoi_for_wire`, `encode_qoi` converts nothing and refuses any layout other than
  // Rgb8 and Rgba8.
  auto direct = encode_qoi(make_image(1, 1, PixelLayout::La16, {1, 2}));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message, "The encoder or decoder for Qoi does not support the color type `La16`");
  EXPECT_EQ(image_write_error(), "Failed writing image to buffer");
}

TEST(ImagePng, DataUrlKeepsEveryLayout) {
  const std::vector<std::pair<PixelLayout, std::vector<std::uint16_t>>> cases = {
      {PixelLayout::L8, {0, 9, 255, 1}},
      {PixelLayout::La8, {0, 9, 255, 1, 3, 4, 5, 6}},
      {PixelLayout::Rgb8, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {PixelLayout::Rgba8, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {PixelLayout::L16, {0, 1, 65535, 4242}},
      {PixelLayout::La16, {0, 1, 65535, 4242, 7, 8, 9, 10}},
      {PixelLayout::Rgb16, {1, 300, 65535, 4, 5, 6, 7, 8, 9, 10, 11, 60000}},
      {PixelLayout::Rgba16, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 65535}},
  };
  for (const auto& [layout, samples] : cases) {
    SCOPED_TRACE(layout_name(layout));
    const Image image = make_image(2, 2, layout, samples);
    // Every layout, 16-bit ones included, must come back through the PNG data URL equal to the
    // original.
    const std::string url = image_to_data_url(image);
    ASSERT_TRUE(url.starts_with("data:image/png;base64,"));
    auto back = decode_data_url(url);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, image);
  }
}

TEST(ImageHandle, CopiesSharePixels) {
  const Image image = make_image(2, 1, PixelLayout::Rgb8, {1, 2, 3, 4, 5, 6});
  // Copying an image copies a handle; both point at the same pixel buffer.
  const Image copy = image;  // NOLINT(performance-unnecessary-copy-initialization)
  std::vector<Image> many(3, image);
  EXPECT_TRUE(copy.shares_pixels_with(image));
  EXPECT_EQ(copy.pixels().data(), image.pixels().data());
  for (const auto& c : many) EXPECT_EQ(c.pixels().data(), image.pixels().data());
  // Equality compares content: an equal image with its own buffer is equal without sharing pixels.
  const Image equal_but_separate = make_image(2, 1, PixelLayout::Rgb8, {1, 2, 3, 4, 5, 6});
  EXPECT_FALSE(equal_but_separate.shares_pixels_with(image));
  EXPECT_EQ(equal_but_separate, image);
  // A single differing sample or a different shape with the same bytes both make the images
  // unequal.
  EXPECT_NE(make_image(2, 1, PixelLayout::Rgb8, {1, 2, 3, 4, 5, 7}), image);
  EXPECT_NE(make_image(1, 2, PixelLayout::Rgb8, {1, 2, 3, 4, 5, 6}), image);
  // A default image has no pixels and reports the Rgba8 layout.
  EXPECT_EQ(Image().width(), 0u);
  EXPECT_EQ(Image().layout(), PixelLayout::Rgba8);
}

}  // namespace
}  // namespace velmora::protocol
