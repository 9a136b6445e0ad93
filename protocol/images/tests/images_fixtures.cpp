/*
 * Builds small in-memory image files for tests by feeding caller-supplied pixels to the libpng,
 * libjpeg, giflib and libwebp encoders, and returns each encoded file as a Bytes buffer. The PNG
 * and GIF paths write through callbacks that append to a local Bytes passed as the library's user
 * pointer. The JPEG and WebP paths encode into library-allocated buffers, which are copied out and
 * then freed. libpng errors, a failed GIF open and a failed WebP encode are raised as
 * std::runtime_error.
 */
#include "images_fixtures.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>

namespace velmora::protocol::testing {

namespace {
// libpng write callback: appends each chunk of n encoded bytes to the Bytes registered as the io
// pointer by png_set_write_fn.
void png_append(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
// Output goes only to memory, so a flush has nothing to do.
void png_no_flush(png_structp) {}
}  // namespace

Bytes make_png(std::uint32_t width, std::uint32_t height, int color_type, int bit_depth,
               const std::vector<std::uint16_t>& samples, const Bytes& palette, const Bytes& trns,
               bool interlaced) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng longjmps back here on any error, and the throw turns that into a C++ exception.
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("PNG fixture failed");
  png_set_write_fn(png, &out, png_append, png_no_flush);
  png_set_IHDR(png, info, width, height, bit_depth, color_type,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!palette.empty()) {
    // The palette is packed RGB triples, and integer division drops an incomplete tail, so 7 bytes
    // give 2 entries.
    std::vector<png_color> colors(palette.size() / 3);
    for (std::size_t i = 0; i < colors.size(); ++i)
      colors[i] = {palette[3 * i], palette[3 * i + 1], palette[3 * i + 2]};
    png_set_PLTE(png, info, colors.data(), static_cast<int>(colors.size()));
  }
  std::vector<png_color_16> trns_color(1);
  if (!trns.empty()) {
    if (color_type == PNG_COLOR_TYPE_PALETTE) {
      // For palette images, trns holds one alpha byte per palette entry.
      png_set_tRNS(png, info, trns.data(), static_cast<int>(trns.size()), nullptr);
    } else {
      // Grey: one 16-bit value; RGB: three.
      auto v = [&](int i) { return static_cast<png_uint_16>((trns[2 * i] << 8) | trns[2 * i + 1]); };
      // Values are read big-endian from byte pairs, so a grey key needs 2 bytes and an RGB key 6.
      // gray is always filled from the first pair.
      trns_color[0].gray = v(0);
      if (trns.size() >= 6) trns_color[0].red = v(0), trns_color[0].green = v(1), trns_color[0].blue = v(2);
      png_set_tRNS(png, info, nullptr, 0, trns_color.data());
    }
  }
  png_write_info(png, info);
  // Any colour type other than the three named here is treated as RGBA with four samples.
  int channels = color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_PALETTE ? 1
                 : color_type == PNG_COLOR_TYPE_GRAY_ALPHA                                 ? 2
                 : color_type == PNG_COLOR_TYPE_RGB                                        ? 3
                                                                                           : 4;
  // Pack each row by hand: bit depths below 8 pack several samples per byte, 16 is big-endian.
  const std::size_t row_samples = std::size_t{width} * channels;
  // Round bits up to whole bytes: width 3, one channel, depth 2 gives 6 bits, so 1 byte.
  const std::size_t row_bytes = (row_samples * bit_depth + 7) / 8;
  std::vector<Bytes> rows(height, Bytes(row_bytes, 0));
  std::vector<png_bytep> row_ptrs(height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::size_t i = 0; i < row_samples; ++i) {
      // samples is row-major with one entry per channel, and at() throws out_of_range if it is too
      // short.
      const std::uint16_t s = samples.at(y * row_samples + i);
      if (bit_depth == 16) {
        rows[y][2 * i] = static_cast<std::uint8_t>(s >> 8);
        rows[y][2 * i + 1] = static_cast<std::uint8_t>(s);
      } else if (bit_depth == 8) {
        rows[y][i] = static_cast<std::uint8_t>(s);
      } else {
        const std::size_t bit = i * bit_depth;
        // Sub-byte samples fill each byte from the high bits. At depth 2, sample 1 starts at bit 2
        // and shifts left by 8-2-2=4. Rows start zeroed, so OR-ing samples in is enough.
        rows[y][bit / 8] |= static_cast<std::uint8_t>(s << (8 - bit_depth - bit % 8));
      }
    }
    row_ptrs[y] = rows[y].data();
  }
  png_write_image(png, row_ptrs.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

Bytes make_jpeg(std::uint32_t width, std::uint32_t height, int components, const Bytes& pixels,
                bool progressive) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  // libjpeg's standard error manager handles fatal errors by exiting rather than by throwing.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // jpeg_mem_dest allocates and grows the buffer itself. After finishing, buffer and size describe
  // the file, and the buffer must be released with free.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  // One component means grey and four mean CMYK. Any other count is treated as RGB.
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_RGB;
  // jpeg_set_defaults reads in_color_space, so the colour space has to be set before this call.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 100, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < height) {
    // pixels is interleaved row-major, width*components bytes per row. The const_cast is needed
    // because libjpeg's row type is non-const.
    auto* row = const_cast<JSAMPROW>(pixels.data() + std::size_t{cinfo.next_scanline} * width * components);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

namespace {
// giflib output callback: returning n reports the whole chunk as written.
int gif_append(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}
}  // namespace

Bytes make_gif(std::uint32_t width, std::uint32_t height, const Bytes& palette, const Bytes& indices,
               std::optional<int> transparent, bool interlaced) {
  Bytes out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, gif_append, &error);
  if (!gif) throw std::runtime_error("GIF fixture failed");
  // true selects GIF89a, the version that carries the graphics control extension.
  EGifSetGifVersion(gif, true);
  const int count = static_cast<int>(palette.size() / 3);
  ColorMapObject* map = GifMakeMapObject(count, nullptr);
  for (int i = 0; i < count; ++i) map->Colors[i] = {palette[3 * i], palette[3 * i + 1], palette[3 * i + 2]};
  // Colour resolution 8 and background index 0. The map becomes the global colour table.
  EGifPutScreenDesc(gif, static_cast<int>(width), static_cast<int>(height), 8, 0, map);
  if (transparent) {
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    gcb.TransparentColor = *transparent;
    GifByteType ext[4];
    // Serializes the control block into the 4-byte extension payload and returns its length.
    const std::size_t n = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
  }
  // A single frame at the origin covers the whole screen. With no local map, the global table
  // applies.
  EGifPutImageDesc(gif, 0, 0, static_cast<int>(width), static_cast<int>(height), interlaced, nullptr);
  auto put_row = [&](std::uint32_t y) {
    EGifPutLine(gif, const_cast<GifPixelType*>(indices.data() + std::size_t{y} * width),
                static_cast<int>(width));
  };
  if (interlaced) {
    // EGifPutLine writes rows in the order given, so interlaced rows must arrive in GIF's
    // four-pass order. With height 5, that gives rows 0, 4, 2, 1, 3.
    static constexpr std::uint32_t start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (std::uint32_t y = start[pass]; y < height; y += step[pass]) put_row(y);
  } else {
    for (std::uint32_t y = 0; y < height; ++y) put_row(y);
  }
  // Closing writes the trailer and releases gif.
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

Bytes make_webp_lossless(std::uint32_t width, std::uint32_t height, bool alpha, const Bytes& pixels) {
  std::uint8_t* out = nullptr;
  // Rows are packed with no padding, at 3 or 4 bytes per pixel.
  const int stride = static_cast<int>(width * (alpha ? 4 : 3));
  const std::size_t size = alpha ? WebPEncodeLosslessRGBA(pixels.data(), static_cast<int>(width),
                                                          static_cast<int>(height), stride, &out)
                                 : WebPEncodeLosslessRGB(pixels.data(), static_cast<int>(width),
                                                         static_cast<int>(height), stride, &out);
  // libwebp returns 0 on failure.
  if (size == 0) throw std::runtime_error("WebP fixture failed");
  Bytes bytes(out, out + size);
  // The buffer was allocated by libwebp, so it must be released with WebPFree.
  WebPFree(out);
  return bytes;
}

// Conversions copy byte for byte, with no character encoding applied.
Bytes to_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string to_string(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace velmora::protocol::testing
