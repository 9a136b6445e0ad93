// A 1024x1024 RGBA picture (smooth gradients with some noise, like a photo with an alpha mask):
// decode_image per format beside a bare decode with the format's library, and the QOI wire encoding.
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "images/image.hpp"

namespace {

using velmora::protocol::Image;
using velmora::protocol::PixelLayout;
using Bytes = std::vector<std::uint8_t>;

// Width and height of the test picture, and the divisor basis for its gradients.
constexpr std::uint32_t kSide = 1024;

const Image& picture() {
  static const Image image = [] {
    std::mt19937 random(7);
    // 1024 × 1024 × 4 = 4194304 bytes of RGBA.
    Bytes px(std::size_t{kSide} * kSide * 4);
    for (std::uint32_t y = 0; y < kSide; ++y) {
      for (std::uint32_t x = 0; x < kSide; ++x) {
        std::uint8_t* p = px.data() + (std::size_t{y} * kSide + x) * 4;
        // random() % 9 is 0..8, so noise lies in [-4, 4].
        const int noise = static_cast<int>(random() % 9) - 4;
        // x / 4 spans 0..255 across the row; the clamp keeps noisy ends in range, e.g. x = 1023
        // with noise +4 gives 259, clamped to 255.
        p[0] = static_cast<std::uint8_t>(std::clamp<int>(x / 4 + noise, 0, 255));
        p[1] = static_cast<std::uint8_t>(std::clamp<int>(y / 4 + noise, 0, 255));
        // (x + y) / 8 reaches at most 2046 / 8 = 255; the mask keeps the value in a byte.
        p[2] = static_cast<std::uint8_t>(((x + y) / 8) & 255);
        // Opaque inside a circle of radius 400 around (512, 512), transparent outside; for x < 512
        // the unsigned difference wraps, but its square taken modulo 2^32 still equals the true
        // square, which is at most 262144.
        p[3] = (x - 512) * (x - 512) + (y - 512) * (y - 512) < 400 * 400 ? 255 : 0;
      }
    }
    return Image::from_pixels(kSide, kSide, PixelLayout::Rgba8, std::move(px));
  }();
  return image;
}

// Drops alpha by copying the first three bytes of every four-byte pixel.
Bytes rgb_of(const Image& image) {
  Bytes rgb;
  rgb.reserve(std::size_t{image.width()} * image.height() * 3);
  const auto px = image.pixels();
  for (std::size_t i = 0; i < px.size(); i += 4) rgb.insert(rgb.end(), {px[i], px[i + 1], px[i + 2]});
  return rgb;
}

const Bytes& png_file() {
  // Each encoded file is built once on first use and then reused by both the decode_image and the
  // bare-library benchmarks.
  static const Bytes bytes = velmora::protocol::encode_png(picture());
  return bytes;
}
const Bytes& qoi_file() {
  static const Bytes bytes = velmora::protocol::encode_qoi(picture()).value();
  return bytes;
}
const Bytes& webp_file() {
  static const Bytes bytes = [] {
    std::uint8_t* out = nullptr;
    // The stride is kSide * 4 = 4096 bytes per row; libwebp allocates the output, so it is copied
    // into a vector before WebPFree releases it.
    const std::size_t n = WebPEncodeLosslessRGBA(picture().pixels().data(), kSide, kSide, kSide * 4, &out);
    Bytes b(out, out + n);
    WebPFree(out);
    return b;
  }();
  return bytes;
}
const Bytes& jpeg_file() {
  static const Bytes bytes = [] {
    // The JPEG is encoded from three channels, so its decoded result has no alpha.
    const Bytes rgb = rgb_of(picture());
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    // The error manager must be attached before jpeg_create_compress.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // libjpeg allocates buf and sets size as the compressor writes; both are final after
    // jpeg_finish_compress.
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = c.image_height = kSide;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // jpeg_set_defaults depends on in_color_space, so the colour fields are set before it.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < kSide) {
      // libjpeg takes a non-const row pointer; each row starts next_scanline × 3072 bytes into the
      // RGB buffer.
      auto* row = const_cast<JSAMPROW>(rgb.data() + std::size_t{c.next_scanline} * kSide * 3);
      jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes b(buf, buf + size);
    // The memory destination's buffer is released with free by the caller.
    std::free(buf);
    return b;
  }();
  return bytes;
}

// `file` is called before the timing loop, so building the encoded file stays out of the
// measurement.
void decode(benchmark::State& state, const Bytes& (*file)()) {
  const Bytes& bytes = file();
  for (auto _ : state) {
    auto image = velmora::protocol::decode_image(bytes);
    // A failed decode marks the benchmark as errored instead of reporting a time.
    if (!image) state.SkipWithError(image.error().message.c_str());
    benchmark::DoNotOptimize(image);
  }
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}
// BENCHMARK_CAPTURE registers decode under a per-format name with the file accessor bound as its
// argument.
BENCHMARK_CAPTURE(decode, png, png_file)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, jpeg, jpeg_file)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, webp_lossless, webp_file)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, qoi, qoi_file)->Unit(benchmark::kMillisecond);

// The libraries on their own, each through its simplest whole-image call.
void library_decode_png(benchmark::State& state) {
  const Bytes& bytes = png_file();
  Bytes out(std::size_t{kSide} * kSide * 4);
  for (auto _ : state) {
    png_image image;
    // The simplified libpng API needs a zeroed png_image with its version set before begin_read.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    png_image_begin_read_from_memory(&image, bytes.data(), bytes.size());
    // Set after begin_read, this asks for RGBA output whatever the file stores.
    image.format = PNG_FORMAT_RGBA;
    // A row stride of 0 lets libpng derive it from width and format.
    png_image_finish_read(&image, nullptr, out.data(), 0, nullptr);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(library_decode_png)->Unit(benchmark::kMillisecond);

void library_decode_jpeg(benchmark::State& state) {
  const Bytes& bytes = jpeg_file();
  Bytes out(std::size_t{kSide} * kSide * 3);
  for (auto _ : state) {
    // Setup and teardown of the decompressor are inside the loop, so each iteration pays them.
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, bytes.data(), bytes.size());
    jpeg_read_header(&d, TRUE);
    // Must be set between jpeg_read_header and jpeg_start_decompress to take effect.
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    while (d.output_scanline < d.output_height) {
      JSAMPROW row = out.data() + std::size_t{d.output_scanline} * kSide * 3;
      jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(library_decode_jpeg)->Unit(benchmark::kMillisecond);

void library_decode_webp(benchmark::State& state) {
  const Bytes& bytes = webp_file();
  Bytes out(std::size_t{kSide} * kSide * 4);
  for (auto _ : state) {
    // Decodes straight into the preallocated 4 MiB buffer with a 4096-byte stride, so no
    // allocation happens in the loop.
    WebPDecodeRGBAInto(bytes.data(), bytes.size(), out.data(), out.size(), kSide * 4);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(library_decode_webp)->Unit(benchmark::kMillisecond);

void encode_qoi(benchmark::State& state) {
  for (auto _ : state) {
    auto bytes = velmora::protocol::encode_qoi(picture());
    benchmark::DoNotOptimize(bytes);
  }
  // The reported size comes from the cached encoding, not from the timed ones.
  state.counters["qoi_bytes"] = static_cast<double>(qoi_file().size());
}
BENCHMARK(encode_qoi)->Unit(benchmark::kMillisecond);

// The wire form of an image that needs converting first (16-bit RGBA → Rgba8, then QOI).
void encode_qoi_for_wire_rgba16(benchmark::State& state) {
  // Eight bytes per pixel: four 16-bit channels.
  static const Image wide = [] {
    Bytes px(std::size_t{kSide} * kSide * 8);
    const auto src = picture().pixels();
    for (std::size_t i = 0; i < src.size(); ++i) {
      // Multiplying by 257 maps 0..255 onto the full 0..65535 range, e.g. 255 × 257 = 65535;
      // memcpy stores it in host byte order.
      const std::uint16_t v = static_cast<std::uint16_t>(src[i] * 257);
      std::memcpy(px.data() + 2 * i, &v, 2);
    }
    return Image::from_pixels(kSide, kSide, PixelLayout::Rgba16, std::move(px));
  }();
  for (auto _ : state) {
    auto bytes = velmora::protocol::encode_qoi_for_wire(wide);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(encode_qoi_for_wire_rgba16)->Unit(benchmark::kMillisecond);

void image_to_data_url(benchmark::State& state) {
  for (auto _ : state) {
    // Each iteration builds the whole data URL from the same 1024×1024 picture.
    auto url = velmora::protocol::image_to_data_url(picture());
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(image_to_data_url)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
