// The image handle, format detection, image errors, the QOI codec, layout conversion and base64.
#include "images/image.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "fatal/panic.hpp"
#include "images/image_codecs.hpp"

namespace velmora::protocol {

// Holds the pixels behind every handle. Image keeps this through a shared pointer to const data,
// so copies share one buffer and nothing here changes it after from_pixels builds it.
struct Image::Data {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelLayout layout = PixelLayout::Rgba8;
  std::vector<std::uint8_t> pixels;
};

namespace {

// Indexed by the numeric value of PixelLayout. The first four are 8-bit layouts and the last four
// their 16-bit forms, and channel_count and bytes_per_sample rely on that order.
constexpr std::array<std::string_view, 8> kLayoutNames = {"L8",  "La8",  "Rgb8",  "Rgba8",
                                                          "L16", "La16", "Rgb16", "Rgba16"};
// Indexed by the numeric value of ImageFormat, for format_name.
constexpr std::array<std::string_view, 14> kFormatNames = {"Png",     "Jpeg",     "Gif",  "WebP", "Pnm",
                                                           "Tiff",    "Dds",      "Bmp",  "Ico",  "Hdr",
                                                           "OpenExr", "Farbfeld", "Avif", "Qoi"};

// Turns a layout into its table index and panics for a value outside the 8 known layouts, so the
// lookups below never read past their tables.
unsigned layout_index(PixelLayout layout) noexcept {
  auto i = static_cast<unsigned>(layout);
  if (i >= kLayoutNames.size()) panic("image with an unknown pixel layout");
  return i;
}

// The size test comes first, so memcmp only runs when prefix.size() bytes exist from offset at; an
// input that is too short simply does not match.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix, std::size_t at = 0) noexcept {
  return bytes.size() >= at + prefix.size() &&
         std::memcmp(bytes.data() + at, prefix.data(), prefix.size()) == 0;
}

}  // namespace

std::string_view layout_name(PixelLayout layout) noexcept { return kLayoutNames[layout_index(layout)]; }

// Channel counts in table order, 1 to 4, repeated for the 16-bit half.
unsigned channel_count(PixelLayout layout) noexcept {
  static constexpr unsigned channels[] = {1, 2, 3, 4, 1, 2, 3, 4};
  return channels[layout_index(layout)];
}

// The last four layouts hold 2-byte samples; for example, Rgb16 at index 6 gives 2.
unsigned bytes_per_sample(PixelLayout layout) noexcept { return layout_index(layout) >= 4 ? 2 : 1; }

// Panics on an out-of-range format value instead of reading past the names.
std::string_view format_name(ImageFormat format) noexcept {
  auto i = static_cast<unsigned>(format);
  if (i >= kFormatNames.size()) panic("unknown image format");
  return kFormatNames[i];
}

// Tests the leading signatures in order and returns the first match. Empty or unrecognised input
// gives std::nullopt, which decode_image reports as a format that could not be determined.
std::optional<ImageFormat> guess_image_format(std::span<const std::uint8_t> b) noexcept {
  using namespace std::string_view_literals;
  if (starts_with(b, "\x89PNG\r\n\x1a\n"sv)) return ImageFormat::Png;
  if (starts_with(b, "\xff\xd8\xff"sv)) return ImageFormat::Jpeg;
  if (starts_with(b, "GIF89a"sv) || starts_with(b, "GIF87a"sv)) return ImageFormat::Gif;
  // WebP needs two checks: the container tag at offset 0 and the WebP tag at offset 8.
  if (starts_with(b, "RIFF"sv) && starts_with(b, "WEBP"sv, 8)) return ImageFormat::WebP;
  if (starts_with(b, "qoif"sv)) return ImageFormat::Qoi;
  if (starts_with(b, "MM\x00*"sv) || starts_with(b, "II*\x00"sv)) return ImageFormat::Tiff;
  if (starts_with(b, "DDS "sv)) return ImageFormat::Dds;
  if (starts_with(b, "BM"sv)) return ImageFormat::Bmp;
  if (starts_with(b, "\x00\x00\x01\x00"sv)) return ImageFormat::Ico;
  if (starts_with(b, "#?RADIANCE"sv)) return ImageFormat::Hdr;
  // Tested from offset 4, so the first four bytes may hold anything.
  if (starts_with(b, "ftypavif"sv, 4)) return ImageFormat::Avif;
  if (starts_with(b, "\x76\x2f\x31\x01"sv)) return ImageFormat::OpenExr;
  if (starts_with(b, "farbfeld"sv)) return ImageFormat::Farbfeld;
  // PNM is recognised by P followed by a digit from 1 to 7, tested only after every longer
  // signature has failed.
  if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return ImageFormat::Pnm;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The handle

Image::Image() {
  // One empty image for every default-constructed handle, never destroyed so that handles held by
  // other static objects stay valid at exit.
  static const auto* const empty = new std::shared_ptr<const Data>(std::make_shared<const Data>());
  // Each default handle copies the one shared pointer, so all of them share one Data, and
  // operator== matches them by pointer alone.
  data_ = *empty;
}

Image Image::from_pixels(std::uint32_t width, std::uint32_t height, PixelLayout layout,
                         std::vector<std::uint8_t> pixels) {
  // Computed in 64 bits, so width times height times the pixel size cannot wrap. A buffer of any
  // other size panics, with the sizes in the message.
  const std::uint64_t expected = std::uint64_t{width} * height * bytes_per_pixel(layout);
  if (pixels.size() != expected) {
    panic(fmt::format("image pixel buffer of {} bytes for {}x{} {}", pixels.size(), width, height,
                      layout_name(layout)));
  }
  auto data = std::make_shared<Data>();
  data->width = width;
  data->height = height;
  data->layout = layout;
  data->pixels = std::move(pixels);
  return Image(std::move(data));
}

std::uint32_t Image::width() const noexcept { return data_->width; }
std::uint32_t Image::height() const noexcept { return data_->height; }
PixelLayout Image::layout() const noexcept { return data_->layout; }
std::span<const std::uint8_t> Image::pixels() const noexcept { return data_->pixels; }

// index counts samples, not bytes. A 16-bit layout reads the two bytes at 2·index with memcpy, in
// the machine's byte order, avoiding an unaligned uint16 load.
std::uint16_t Image::sample(std::size_t index) const noexcept {
  if (bytes_per_sample(data_->layout) == 1) return data_->pixels[index];
  std::uint16_t v;
  std::memcpy(&v, data_->pixels.data() + 2 * index, 2);
  return v;
}

bool operator==(const Image& a, const Image& b) noexcept {
  // Handles that share one Data are equal at once; otherwise equality is by size, layout and every
  // pixel byte.
  if (a.data_ == b.data_) return true;
  return a.width() == b.width() && a.height() == b.height() && a.layout() == b.layout() &&
         a.data_->pixels == b.data_->pixels;
}

// ---------------------------------------------------------------------------------------------
// Errors

ImageError ImageError::decoding(std::optional<ImageFormat> format, std::string_view cause) {
  // A missing format appears as `Unknown` in the message.
  return {Kind::Decoding,
          fmt::format("Format error decoding {}: {}", format ? format_name(*format) : "`Unknown`", cause)};
}

ImageError ImageError::encoding(ImageFormat format, std::string_view cause) {
  return {Kind::Encoding, fmt::format("Format error encoding {}: {}", format_name(format), cause)};
}

ImageError ImageError::unsupported_format(std::optional<ImageFormat> format) {
  // Without a format the text says it could not be determined; with one, it names the format.
  if (!format) return {Kind::Unsupported, "The image format could not be determined"};
  return {Kind::Unsupported, fmt::format("The image format {} is not supported", format_name(*format))};
}

ImageError ImageError::unsupported_color(ImageFormat format, PixelLayout layout) {
  return {Kind::Unsupported, fmt::format("The encoder or decoder for {} does not support the color type `{}`",
                                         format_name(format), layout_name(layout))};
}

ImageError ImageError::limits() { return {Kind::Limits, "Memory limit exceeded"}; }

ImageError ImageError::io(std::string text) { return {Kind::Io, std::move(text)}; }

// Boost's result calls this when value() is read from a result that holds an ImageError; here it
// panics with the error's message instead of throwing.
void throw_exception_from_error(const ImageError& e, const boost::source_location&) {
  panic("called value() on an image error: " + e.message);
}

// ---------------------------------------------------------------------------------------------
// Decoding by content

namespace image_detail {

// Returns whether width × height × bytes_per_pixel stays within kImageAllocationLimit. A zero side
// means an empty image and always fits. The first test bounds width × bytes_per_pixel by the
// limit, so the second division's divisor cannot wrap.
bool fits_allocation_limit(std::uint64_t width, std::uint64_t height, unsigned bytes_per_pixel) noexcept {
  if (width == 0 || height == 0) return true;
  // Divisions instead of a product that could overflow.
  return width <= kImageAllocationLimit / bytes_per_pixel &&
         height <= kImageAllocationLimit / (width * bytes_per_pixel);
}

// Charges a × b × c bytes against what is left of the limit, and a zero factor costs nothing. On
// refusal it marks the budget exhausted and leaves used_ as it was, so repeated calls on one
// budget share a single limit.
bool AllocationBudget::take(std::uint64_t a, std::uint64_t b, std::uint64_t c) noexcept {
  const std::uint64_t left = kImageAllocationLimit - used_;
  // Divisions instead of a product that could overflow.
  const bool fits = a == 0 || b == 0 || c == 0 || (b <= left / a && c <= left / (a * b));
  if (!fits) {
    exhausted_ = true;
    return false;
  }
  // The division test guarantees a × b × c ≤ left, so this product cannot wrap, and used_ never
  // passes the limit.
  used_ += a * b * c;
  return true;
}

}  // namespace image_detail

// Picks a decoder from the leading bytes alone. Only PNG, JPEG, GIF, WebP and QOI are decoded, and
// any other recognised format is refused as unsupported.
ImageResult<Image> decode_image(std::span<const std::uint8_t> bytes) {
  auto format = guess_image_format(bytes);
  if (!format) return ImageError::unsupported_format(std::nullopt);
  // One budget per call, handed to the decoders that take one.
  image_detail::AllocationBudget budget;
  try {
    switch (*format) {
      case ImageFormat::Png:
        return image_detail::decode_png(bytes, budget);
      case ImageFormat::Jpeg:
        return image_detail::decode_jpeg(bytes, budget);
      case ImageFormat::Gif:
        return image_detail::decode_gif(bytes, budget);
      case ImageFormat::WebP:
        return image_detail::decode_webp(bytes, budget);
      // The QOI decoder checks its single output buffer against the limit itself instead of using
      // the budget.
      case ImageFormat::Qoi:
        return decode_qoi(bytes);
      default:
        return ImageError::unsupported_format(format);
    }
  } catch (const std::bad_alloc&) {
    // Within the limit, and still more than the process can have now: an error of this image.
    return ImageError::limits();
  }
}

// ---------------------------------------------------------------------------------------------
// QOI, as the format's published description gives it

namespace {

// The four 2-bit tags sit in the top two bits of the op byte. kQoiOpRgb and kQoiOpRgba are full
// bytes that would otherwise read as runs of 63 and 64, so they are tested first and runs stop at
// 62.
constexpr std::uint8_t kQoiOpIndex = 0x00;  // 00xxxxxx
constexpr std::uint8_t kQoiOpDiff = 0x40;   // 01xxxxxx
constexpr std::uint8_t kQoiOpLuma = 0x80;   // 10xxxxxx
constexpr std::uint8_t kQoiOpRun = 0xc0;    // 11xxxxxx
constexpr std::uint8_t kQoiOpRgb = 0xfe;
constexpr std::uint8_t kQoiOpRgba = 0xff;
constexpr std::uint8_t kQoiMask2 = 0xc0;
// Magic, 32-bit big-endian width and height, channel count and colour space: 4 + 4 + 4 + 1 + 1 =
// 14 bytes.
constexpr std::size_t kQoiHeaderSize = 14;
// Written after the last op by encode_qoi.
constexpr std::array<std::uint8_t, 8> kQoiEndMarker = {0, 0, 0, 0, 0, 0, 0, 1};

struct Rgba {
  std::uint8_t r, g, b, a;
  bool operator==(const Rgba&) const = default;
};

// Position in the 64-entry table of recently seen colours. Encoder and decoder must compute it
// alike so that an index op names the same colour. For example, (0,0,0,255) gives 255·11 = 2805,
// and 2805 % 64 = 53.
inline unsigned qoi_hash(Rgba p) noexcept { return (p.r * 3u + p.g * 5u + p.b * 7u + p.a * 11u) % 64u; }

// QOI header integers are big-endian.
std::uint32_t read_be32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void append_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

// Reads and checks the header and the buffer size, then replays ops into one preallocated buffer.
// Each op sets the current pixel, which is stored in the colour table and written repeat times.
ImageResult<Image> decode_qoi(std::span<const std::uint8_t> bytes) {
  auto fail = [](std::string_view cause) { return ImageError::decoding(ImageFormat::Qoi, cause); };
  if (bytes.size() < kQoiHeaderSize) return fail("file is too short for a header");
  if (std::memcmp(bytes.data(), "qoif", 4) != 0) return fail("invalid magic bytes");
  const std::uint32_t width = read_be32(bytes.data() + 4);
  const std::uint32_t height = read_be32(bytes.data() + 8);
  const std::uint8_t channels = bytes[12];
  const std::uint8_t colorspace = bytes[13];
  if (channels != 3 && channels != 4) return fail(fmt::format("invalid number of channels: {}", channels));
  // The colour-space byte is only validated; 0 and 1 pass.
  if (colorspace > 1) return fail(fmt::format("invalid colour space: {}", colorspace));
  if (width == 0 || height == 0) return fail(fmt::format("invalid image dimensions: {}x{}", width, height));
  // Dimensions whose output buffer would pass the allocation limit are refused before anything is
  // allocated.
  if (!image_detail::fits_allocation_limit(width, height, channels)) return ImageError::limits();

  // For the check below: a 1000×1000 image needs at least 1000000 / 62 = 16129 bytes after the
  // header, so a 100-byte file fails there.
  const std::size_t pixel_count = std::size_t{width} * height;
  // One op byte gives at most 62 pixels: a short file cannot make the decoder allocate for a
  // picture it does not hold.
  if (pixel_count / 62 > bytes.size() - kQoiHeaderSize) return fail("unexpected end of pixel data");
  std::vector<std::uint8_t> out;
  // The allocation can still fail within the limit; that becomes a limits error rather than an
  // exception.
  try {
    out.resize(pixel_count * channels);
  } catch (const std::bad_alloc&) {
    return ImageError::limits();
  }
  // The table and the starting pixel must match the encoder's starting state, or index and
  // difference ops among the first pixels would decode to other colours.
  std::array<Rgba, 64> index{};
  Rgba px{0, 0, 0, 255};
  const std::uint8_t* p = bytes.data() + kQoiHeaderSize;
  const std::uint8_t* const end = bytes.data() + bytes.size();
  std::uint8_t* dst = out.data();
  std::size_t done = 0;
  while (done < pixel_count) {
    if (p == end) return fail("unexpected end of pixel data");
    const std::uint8_t b1 = *p++;
    std::size_t repeat = 1;
    // The full-byte ops are tested before the 2-bit tags because their top bits equal the run tag.
    if (b1 == kQoiOpRgb) {
      if (end - p < 3) return fail("unexpected end of pixel data");
      px.r = p[0], px.g = p[1], px.b = p[2];
      p += 3;
    } else if (b1 == kQoiOpRgba) {
      if (end - p < 4) return fail("unexpected end of pixel data");
      px = {p[0], p[1], p[2], p[3]};
      p += 4;
    } else {
      switch (b1 & kQoiMask2) {
        case kQoiOpIndex:
          // The top bits are 00 here, so b1 is below 64 and indexes the table directly.
          px = index[b1];
          break;
        case kQoiOpDiff:
          // Each 2-bit field holds a difference biased by 2, so 0 to 3 means -2 to +1, applied mod
          // 256. For example, 0x79 gives red +1, green 0 and blue -1.
          px.r = static_cast<std::uint8_t>(px.r + ((b1 >> 4) & 3) - 2);
          px.g = static_cast<std::uint8_t>(px.g + ((b1 >> 2) & 3) - 2);
          px.b = static_cast<std::uint8_t>(px.b + (b1 & 3) - 2);
          break;
        case kQoiOpLuma: {
          if (p == end) return fail("unexpected end of pixel data");
          const std::uint8_t b2 = *p++;
          // The green difference is 6 bits biased by 32. The second byte holds the red and blue
          // differences relative to green, each 4 bits biased by 8.
          const int vg = (b1 & 0x3f) - 32;
          px.r = static_cast<std::uint8_t>(px.r + vg - 8 + ((b2 >> 4) & 0x0f));
          px.g = static_cast<std::uint8_t>(px.g + vg);
          px.b = static_cast<std::uint8_t>(px.b + vg - 8 + (b2 & 0x0f));
          break;
        }
        default:  // run; a run past the last pixel is cut at the image's end
          repeat = std::min<std::size_t>((b1 & 0x3f) + 1, pixel_count - done);
          break;
      }
    }
    // Every decoded op, runs and index ops included, stores its pixel at its hash, so later index
    // ops can refer to it.
    index[qoi_hash(px)] = px;
    for (std::size_t i = 0; i < repeat; ++i) {
      *dst++ = px.r;
      *dst++ = px.g;
      *dst++ = px.b;
      // Three-channel output drops alpha, which is still tracked for the ops.
      if (channels == 4) *dst++ = px.a;
    }
    done += repeat;
  }
  // Four channels give Rgba8 and three give Rgb8. The buffer was sized from the same width, height
  // and channels, so from_pixels' size check holds.
  return Image::from_pixels(width, height, channels == 4 ? PixelLayout::Rgba8 : PixelLayout::Rgb8,
                            std::move(out));
}

namespace image_detail {

// The refusal rules for QOI encoding: only 8-bit RGB and RGBA layouts, and a pixel count from 1 to
// kQoiMaxPixels.
std::optional<ImageError> qoi_refusal(const Image& image) {
  const PixelLayout layout = image.layout();
  if (layout != PixelLayout::Rgb8 && layout != PixelLayout::Rgba8) {
    return ImageError::unsupported_color(ImageFormat::Qoi, layout);
  }
  const std::uint64_t pixel_count = std::uint64_t{image.width()} * image.height();
  if (pixel_count == 0 || pixel_count > kQoiMaxPixels) {
    return ImageError::encoding(
        ImageFormat::Qoi, fmt::format("invalid image dimensions: {}x{}", image.width(), image.height()));
  }
  return std::nullopt;
}

}  // namespace image_detail

// Writes the header, then one op per pixel or per run of equal pixels, choosing in order a run, an
// index hit, a difference, a luma op, RGB or else RGBA, and ends with the end marker. The
// function-try-block turns an allocation failure into a limits error.
ImageResult<std::vector<std::uint8_t>> encode_qoi(const Image& image) try {
  if (auto refusal = image_detail::qoi_refusal(image)) return std::move(*refusal);
  const PixelLayout layout = image.layout();
  const std::uint64_t pixel_count = std::uint64_t{image.width()} * image.height();
  const unsigned channels = channel_count(layout);
  std::vector<std::uint8_t> out;
  // Worst case: every pixel a full RGBA op.
  out.reserve(kQoiHeaderSize + pixel_count * (channels + 1) + kQoiEndMarker.size());
  out.insert(out.end(), {'q', 'o', 'i', 'f'});
  append_be32(out, image.width());
  append_be32(out, image.height());
  out.push_back(static_cast<std::uint8_t>(channels));
  out.push_back(0);  // sRGB with linear alpha

  std::array<Rgba, 64> index{};
  // Starts from the same previous pixel and empty table that decode_qoi starts from.
  Rgba prev{0, 0, 0, 255};
  unsigned run = 0;
  const std::uint8_t* src = image.pixels().data();
  for (std::uint64_t i = 0; i < pixel_count; ++i, src += channels) {
    // Three-channel sources are treated as opaque, so their alpha never differs from prev and the
    // RGBA op is never written for them.
    const Rgba px{src[0], src[1], src[2], channels == 4 ? src[3] : std::uint8_t{255}};
    if (px == prev) {
      // A run is flushed at 62, the longest a run op can hold, and at the last pixel, so no run is
      // left pending after the loop.
      if (++run == 62 || i + 1 == pixel_count) {
        out.push_back(static_cast<std::uint8_t>(kQoiOpRun | (run - 1)));
        run = 0;
      }
      continue;
    }
    // A pending run is written before the op for a different pixel, keeping the ops in pixel
    // order.
    if (run > 0) {
      out.push_back(static_cast<std::uint8_t>(kQoiOpRun | (run - 1)));
      run = 0;
    }
    const unsigned h = qoi_hash(px);
    // A table hit costs one byte. A miss stores the pixel, so the decoder, which stores every
    // pixel it decodes, holds the same entry.
    if (index[h] == px) {
      out.push_back(static_cast<std::uint8_t>(kQoiOpIndex | h));
    } else {
      index[h] = px;
      if (px.a == prev.a) {
        // Differences are taken mod 256 through int8_t, matching the decoder's uint8 wraparound:
        // prev 255 and new 0 give +1.
        const auto vr = static_cast<std::int8_t>(px.r - prev.r);
        const auto vg = static_cast<std::int8_t>(px.g - prev.g);
        const auto vb = static_cast<std::int8_t>(px.b - prev.b);
        const int vg_r = vr - vg;
        const int vg_b = vb - vg;
        // A difference op when each difference lies in -2..1; a luma op when green lies in -32..31
        // and red and blue, relative to green, lie in -8..7; otherwise a full RGB op.
        if (vr > -3 && vr < 2 && vg > -3 && vg < 2 && vb > -3 && vb < 2) {
          out.push_back(static_cast<std::uint8_t>(kQoiOpDiff | ((vr + 2) << 4) | ((vg + 2) << 2) | (vb + 2)));
        } else if (vg_r > -9 && vg_r < 8 && vg > -33 && vg < 32 && vg_b > -9 && vg_b < 8) {
          out.push_back(static_cast<std::uint8_t>(kQoiOpLuma | (vg + 32)));
          out.push_back(static_cast<std::uint8_t>(((vg_r + 8) << 4) | (vg_b + 8)));
        } else {
          out.insert(out.end(), {kQoiOpRgb, px.r, px.g, px.b});
        }
      } else {
        out.insert(out.end(), {kQoiOpRgba, px.r, px.g, px.b, px.a});
      }
    }
    prev = px;
  }
  out.insert(out.end(), kQoiEndMarker.begin(), kQoiEndMarker.end());
  return out;
} catch (const std::bad_alloc&) {
  return ImageError::limits();
}

// Encodes 8-bit RGB and RGBA directly. Any other layout is converted to Rgba8 first, after the
// same dimension check that encode_qoi makes.
ImageResult<std::vector<std::uint8_t>> encode_qoi_for_wire(const Image& image) try {
  const PixelLayout layout = image.layout();
  if (layout == PixelLayout::Rgb8 || layout == PixelLayout::Rgba8) return encode_qoi(image);
  const std::uint64_t pixel_count = std::uint64_t{image.width()} * image.height();
  // Refuse before converting: the temporary copy of an unencodable image would be wasted.
  if (pixel_count == 0 || pixel_count > kQoiMaxPixels) {
    return ImageError::encoding(
        ImageFormat::Qoi, fmt::format("invalid image dimensions: {}x{}", image.width(), image.height()));
  }
  return encode_qoi(to_rgba8(image));
} catch (const std::bad_alloc&) {
  return ImageError::limits();  // the converted copy did not fit
}

// ---------------------------------------------------------------------------------------------
// Conversion

Image to_rgba8(const Image& image) {
  // Expands any layout to 8-bit RGBA. One- and two-channel pixels copy their first sample to red,
  // green and blue, a missing alpha becomes 255, and 16-bit samples are narrowed.
  const PixelLayout layout = image.layout();
  // Already Rgba8: the handle itself is returned and shares its buffer.
  if (layout == PixelLayout::Rgba8) return image;
  const unsigned channels = channel_count(layout);
  const bool wide = bytes_per_sample(layout) == 2;
  const std::size_t pixel_count = std::size_t{image.width()} * image.height();
  std::vector<std::uint8_t> out(pixel_count * 4);
  // A 16-bit sample v scales to round(v · 255 / 65535) = round(v / 257).
  auto narrow = [&](std::size_t i) -> std::uint8_t {
    if (!wide) return image.pixels()[i];
    // The +128 rounds to nearest: 65535 gives 65663 / 257 = 255, and 128 gives 0 while 129 gives
    // 1.
    return static_cast<std::uint8_t>((image.sample(i) + 128u) / 257u);
  };
  std::uint8_t* dst = out.data();
  for (std::size_t p = 0; p < pixel_count; ++p, dst += 4) {
    // s is a sample index; for 16-bit layouts, sample() turns it into a byte offset.
    const std::size_t s = p * channels;
    if (channels <= 2) {
      dst[0] = dst[1] = dst[2] = narrow(s);
      dst[3] = channels == 2 ? narrow(s + 1) : 255;
    } else {
      dst[0] = narrow(s);
      dst[1] = narrow(s + 1);
      dst[2] = narrow(s + 2);
      dst[3] = channels == 4 ? narrow(s + 3) : 255;
    }
  }
  return Image::from_pixels(image.width(), image.height(), PixelLayout::Rgba8, std::move(out));
}

// ---------------------------------------------------------------------------------------------
// Base64 and the PNG data URL

namespace image_detail {

namespace {
// The standard base64 alphabet; a symbol's position is its 6-bit value.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of the alphabet: each symbol's byte maps to its value from 0 to 63, and every other
// byte maps to -1, which base64_decode treats as invalid.
constexpr std::array<std::int8_t, 256> make_base64_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kBase64Table = make_base64_table();
}  // namespace

// Encodes each three bytes as four symbols and pads the last group with =; for example, the two
// bytes 'M' 'a' become TWE=.
std::string base64_encode(std::span<const std::uint8_t> in) {
  std::string out;
  // Four symbols per started group of three input bytes: 2 bytes give (2 + 2) / 3 * 4 = 4.
  out.resize((in.size() + 2) / 3 * 4);
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    *o++ = kBase64Alphabet[(v >> 18) & 63];
    *o++ = kBase64Alphabet[(v >> 12) & 63];
    *o++ = kBase64Alphabet[(v >> 6) & 63];
    *o++ = kBase64Alphabet[v & 63];
  }
  // One leftover byte gives two symbols and ==, and two leftover bytes give three symbols and one
  // =.
  if (const std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    *o++ = kBase64Alphabet[(v >> 18) & 63];
    *o++ = kBase64Alphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return out;
}

// Accepts only padded base64 in the standard alphabet. It finds where = begins, checks every other
// byte is a symbol, checks the length and padding, refuses stray bits in the last symbol, then
// decodes by 6-bit accumulation. Empty text decodes to no bytes.
boost::system::result<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  // Symbols run up to the first "="; everything from there on must be padding.
  std::size_t symbols = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      if (symbols == text.size()) symbols = i;
      continue;
    }
    if (kBase64Table[c] < 0) return fmt::format("Invalid symbol {}, offset {}.", c, i);
  }
  // tail is the symbol count of the final short group. One symbol carries only 6 bits, less than a
  // byte, so it is refused.
  const std::size_t tail = symbols % 4;
  if (tail == 1) return fmt::format("Invalid input length: {}", symbols);
  const std::size_t padding = text.size() - symbols;
  const std::size_t expected_padding = tail == 0 ? 0 : 4 - tail;
  // Padding must exactly complete the last group, and a = before a symbol is refused. For example,
  // TWE lacks its one =, and TW=E fails the find.
  if (padding != expected_padding || text.find_first_not_of('=', symbols) != std::string_view::npos) {
    return std::string("Invalid padding");
  }
  if (tail != 0) {
    // The last symbol of a short group must not carry bits that no output byte holds.
    const auto last = static_cast<unsigned char>(text[symbols - 1]);
    // Two symbols give 12 bits for one byte, leaving 4 unused; three give 18 bits for two bytes,
    // leaving 2. TQ== passes because Q is 16 and 16 & 0x0f is 0.
    const unsigned unused_mask = tail == 2 ? 0x0f : 0x03;
    if ((kBase64Table[last] & unused_mask) != 0) {
      return fmt::format("Invalid last symbol {}, offset {}.", last, symbols - 1);
    }
  }

  std::vector<std::uint8_t> out;
  // Room for the full groups plus up to two bytes from a short one.
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t acc = 0;
  unsigned bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    // Each symbol adds 6 bits, and whenever 8 are held the top byte is emitted and cleared, so acc
    // never holds more than 13 bits.
    acc = (acc << 6) | static_cast<std::uint32_t>(kBase64Table[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

}  // namespace image_detail

// Encodes the image as PNG, then as base64 behind the PNG data URL prefix.
std::string image_to_data_url(const Image& image) {
  const std::vector<std::uint8_t> png = encode_png(image);
  return "data:image/png;base64," + image_detail::base64_encode(png);
}

}  // namespace velmora::protocol
