// Decoded images of conversation turns: the shared pixel handle, decoding by content, the QOI wire
// encoding, PNG data URLs, and the image errors that callers show as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace velmora::protocol {

/// The pixel layouts that the decoders produce. 16-bit samples are held in the host's byte order.
enum class PixelLayout : std::uint8_t { L8, La8, Rgb8, Rgba8, L16, La16, Rgb16, Rgba16 };

/// "L8", "La8", "Rgb8", "Rgba8", "L16", "La16", "Rgb16", "Rgba16".
std::string_view layout_name(PixelLayout layout) noexcept;
/// 1 to 4.
unsigned channel_count(PixelLayout layout) noexcept;
/// 1 or 2.
unsigned bytes_per_sample(PixelLayout layout) noexcept;
inline unsigned bytes_per_pixel(PixelLayout layout) noexcept {
  return channel_count(layout) * bytes_per_sample(layout);
}

/// Formats recognised by their leading bytes; only Png, Jpeg, Gif, WebP and Qoi can be decoded.
enum class ImageFormat : std::uint8_t {
  Png,
  Jpeg,
  Gif,
  WebP,
  Pnm,
  Tiff,
  Dds,
  Bmp,
  Ico,
  Hdr,
  OpenExr,
  Farbfeld,
  Avif,
  Qoi
};
/// "Png", "Jpeg", "Gif", "WebP", "Pnm", "Tiff", "Dds", "Bmp", "Ico", "Hdr", "OpenExr", "Farbfeld", "Avif",
/// "Qoi".
std::string_view format_name(ImageFormat format) noexcept;
/// The format whose signature the bytes begin with, if any.
std::optional<ImageFormat> guess_image_format(std::span<const std::uint8_t> bytes) noexcept;

/// The most bytes that one decode allocates (512 MiB): the pixels and the decoder's other buffers
/// together; checked before allocating.
inline constexpr std::uint64_t kImageAllocationLimit = std::uint64_t{512} * 1024 * 1024;
/// The QOI encoder takes from 1 to this many pixels.
inline constexpr std::uint64_t kQoiMaxPixels = 400'000'000;

/// An immutable decoded raster image. Copies share the pixels; nothing changes them after decoding.
/// A default-constructed image is 0 by 0 Rgba8 without pixels.
class Image {
 public:
  Image();

  /// Takes over `pixels`, rows top to bottom without padding, `bytes_per_pixel(layout)` per pixel.
  /// A size that does not match the dimensions is a violated invariant (fatal).
  static Image from_pixels(std::uint32_t width, std::uint32_t height, PixelLayout layout,
                           std::vector<std::uint8_t> pixels);

  std::uint32_t width() const noexcept;
  std::uint32_t height() const noexcept;
  PixelLayout layout() const noexcept;
  /// The raw pixel bytes (for 16-bit layouts two bytes per sample, host byte order).
  std::span<const std::uint8_t> pixels() const noexcept;
  /// The sample at `index` (0 ≤ index < width·height·channels) as a number 0–255 or 0–65535.
  std::uint16_t sample(std::size_t index) const noexcept;

  /// Whether both handles refer to the very same pixel buffer.
  bool shares_pixels_with(const Image& other) const noexcept { return data_ == other.data_; }
  /// Same dimensions, layout and pixel bytes.
  friend bool operator==(const Image& a, const Image& b) noexcept;

  struct Data;

 private:
  explicit Image(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  std::shared_ptr<const Data> data_;
};

/// A failed image operation. Callers only use its display text.
struct ImageError {
  enum class Kind : std::uint8_t { Decoding, Encoding, Parameter, Limits, Unsupported, Io };
  Kind kind = Kind::Decoding;
  std::string message;  // the display text

  const std::string& display() const noexcept { return message; }

  /// "Format error decoding {format}: {cause}"; `format` absent shows as "`Unknown`".
  static ImageError decoding(std::optional<ImageFormat> format, std::string_view cause);
  /// "Format error encoding {format}: {cause}".
  static ImageError encoding(ImageFormat format, std::string_view cause);
  /// "The image format could not be determined" (no format) or "The image format {} is not supported".
  static ImageError unsupported_format(std::optional<ImageFormat> format);
  /// "The encoder or decoder for {format} does not support the color type `{layout}`".
  static ImageError unsupported_color(ImageFormat format, PixelLayout layout);
  /// "Memory limit exceeded".
  static ImageError limits();
  /// An input/output failure shown as the underlying failure's text.
  static ImageError io(std::string text);
};

/// Hook for boost::system::result::value() on an error: a misuse, hence fatal.
[[noreturn]] void throw_exception_from_error(const ImageError& e, const boost::source_location& loc);

template <class T>
using ImageResult = boost::system::result<T, ImageError>;

/// Decodes PNG, JPEG, GIF, WebP or QOI, the format detected from the leading bytes. The layout is
/// kept (palette PNG and GIF expand to RGB/RGBA). Errors: unsupported, decoding, limits (also when an
/// allocation fails).
ImageResult<Image> decode_image(std::span<const std::uint8_t> bytes);

/// Decodes QOI only (the wire form): Rgb8 for 3 channels, Rgba8 for 4. Errors: decoding, limits.
ImageResult<Image> decode_qoi(std::span<const std::uint8_t> bytes);

/// Encodes an Rgb8 or Rgba8 image as QOI (channels 3 or 4, colour space 0). Other layouts fail
/// with the unsupported colour type; no pixels or more than `kQoiMaxPixels` with an encoding error; a
/// failed allocation with the limits error.
ImageResult<std::vector<std::uint8_t>> encode_qoi(const Image& image);

/// The wire form of an image: Rgb8 and Rgba8 as they are, any other layout converted to Rgba8
/// first, then `encode_qoi`. Fails for no pixels or more than `kQoiMaxPixels`, and with the limits
/// error when an allocation fails.
ImageResult<std::vector<std::uint8_t>> encode_qoi_for_wire(const Image& image);

/// The text of the JSON writer's error when an image cannot be written: "Failed writing image to buffer".
inline constexpr std::string_view kImageWriteErrorText = "Failed writing image to buffer";
inline std::string image_write_error() { return std::string(kImageWriteErrorText); }

/// Converts to Rgba8: grey copied into red, green and blue, alpha 255 where there is none,
/// 16-bit samples scaled to 0–255 (rounded). An Rgba8 image is returned as the same handle.
Image to_rgba8(const Image& image);

/// A PNG of the image in its own layout (16-bit stays 16-bit, grey stays grey), default compression.
std::vector<std::uint8_t> encode_png(const Image& image);

/// "data:image/png;base64," followed by the standard base64 (with "=" padding) of `encode_png`.
std::string image_to_data_url(const Image& image);

}  // namespace velmora::protocol
