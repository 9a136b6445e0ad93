// PNG, JPEG, GIF and WebP through their reference libraries, and PNG writing.
//
// libpng and libjpeg report errors by longjmp. Every setjmp below sits in a function whose own
// locals are trivially destructible, and every C++ object touched on the error path lives in a
// caller's frame or in a state struct, so a jump never skips a destructor.
#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <gif_lib.h>
#include <jerror.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include "fatal/panic.hpp"
#include "images/image_codecs.hpp"

namespace velmora::protocol::image_detail {

namespace {

constexpr bool kLittleEndianHost = std::endian::native == std::endian::little;

// =============================================================================================
// PNG

struct PngSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
  char error[256];
  bool not_enough_data;
};

void png_read_from_memory(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (n > src->size - src->pos) png_error(png, "unexpected end of file");
  std::memcpy(out, src->data + src->pos, n);
  src->pos += n;
}

void png_error_to_source(png_structp png, png_const_charp message) {
  auto* src = static_cast<PngSource*>(png_get_error_ptr(png));
  std::snprintf(src->error, sizeof src->error, "%s", message ? message : "unknown error");
  png_longjmp(png, 1);
}

void png_warning_to_source(png_structp png, png_const_charp message) {
  // libpng passes damaged image data (a short IDAT stream) as a mere warning and hands back a
  // partly blank image; that is a broken file, not an image.
  auto* src = static_cast<PngSource*>(png_get_error_ptr(png));
  if (message && std::strstr(message, "Not enough image data") && !src->not_enough_data) {
    src->not_enough_data = true;
    std::snprintf(src->error, sizeof src->error, "%s", message);
  }
}

// libpng allocates through these, so that its own buffers (row buffers, palettes, text and
// decompressed chunks) count against the decode's budget. Each block carries its size in front.
constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

png_voidp png_budget_malloc(png_structp png, png_alloc_size_t size) {
  auto* budget = static_cast<AllocationBudget*>(png_get_mem_ptr(png));
  if (size > SIZE_MAX - kBlockHeader || !budget->take(size + kBlockHeader)) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(size + kBlockHeader));
  if (!block) {
    budget->give_back(size + kBlockHeader);
    budget->note_failure();
    return nullptr;
  }
  std::memcpy(block, &size, sizeof size);
  return block + kBlockHeader;
}

void png_budget_free(png_structp png, png_voidp ptr) {
  if (!ptr) return;
  auto* block = static_cast<unsigned char*>(ptr) - kBlockHeader;
  png_alloc_size_t size;
  std::memcpy(&size, block, sizeof size);
  static_cast<AllocationBudget*>(png_get_mem_ptr(png))->give_back(size + kBlockHeader);
  std::free(block);
}

struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngReader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

/// Reads the header and sets the transforms that keep the layout; gives the number of passes. False
/// on a libpng error.
bool png_read_header(png_structp png, png_infop info, int* passes) {
  if (setjmp(png_jmpbuf(png))) return false;
  // The format allows 2^31 - 1 in each direction; the allocation limit is what bounds an image.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  const int color_type = png_get_color_type(png, info);
  const int bit_depth = png_get_bit_depth(png, info);
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (bit_depth == 16 && kLittleEndianHost) png_set_swap(png);
  *passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return true;
}

/// Reads every pass row by row straight into the pixel buffer: no table of row pointers.
bool png_read_pixels(png_structp png, std::uint8_t* pixels, std::uint32_t height, std::size_t stride,
                     int passes) {
  if (setjmp(png_jmpbuf(png))) return false;
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < height; ++y) png_read_row(png, pixels + y * stride, nullptr);
  }
  return true;
}

}  // namespace

ImageResult<Image> decode_png(std::span<const std::uint8_t> bytes, AllocationBudget& budget) {
  PngSource src{bytes.data(), bytes.size(), 0, {}, false};
  PngReader reader;
  reader.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &src, png_error_to_source,
                                        png_warning_to_source, &budget, png_budget_malloc, png_budget_free);
  if (!reader.png) return ImageError::limits();
  reader.info = png_create_info_struct(reader.png);
  if (!reader.info) return ImageError::limits();
  png_set_read_fn(reader.png, &src, png_read_from_memory);
  auto failure = [&] {
    return budget.exhausted() ? ImageError::limits() : ImageError::decoding(ImageFormat::Png, src.error);
  };

  int passes = 1;
  if (!png_read_header(reader.png, reader.info, &passes)) return failure();
  const std::uint32_t width = png_get_image_width(reader.png, reader.info);
  const std::uint32_t height = png_get_image_height(reader.png, reader.info);
  const int channels = png_get_channels(reader.png, reader.info);
  const int depth = png_get_bit_depth(reader.png, reader.info);
  static constexpr PixelLayout narrow[] = {PixelLayout::L8, PixelLayout::La8, PixelLayout::Rgb8,
                                           PixelLayout::Rgba8};
  static constexpr PixelLayout wide[] = {PixelLayout::L16, PixelLayout::La16, PixelLayout::Rgb16,
                                         PixelLayout::Rgba16};
  if (channels < 1 || channels > 4 || (depth != 8 && depth != 16)) {
    return ImageError::decoding(ImageFormat::Png,
                                fmt::format("unexpected layout: {} channels of {} bits", channels, depth));
  }
  const PixelLayout layout = depth == 16 ? wide[channels - 1] : narrow[channels - 1];
  const unsigned bpp = bytes_per_pixel(layout);
  if (!budget.take(width, height, bpp)) return ImageError::limits();
  const std::size_t stride = std::size_t{width} * bpp;
  if (png_get_rowbytes(reader.png, reader.info) != stride) {
    return ImageError::decoding(ImageFormat::Png, "unexpected row size");
  }

  std::vector<std::uint8_t> pixels(stride * height);
  if (!png_read_pixels(reader.png, pixels.data(), height, stride, passes) || src.not_enough_data) {
    return failure();
  }
  return Image::from_pixels(width, height, layout, std::move(pixels));
}

namespace {

struct PngSink {
  std::vector<std::uint8_t>* out;
  char error[256];
};

void png_write_to_memory(png_structp png, png_bytep data, png_size_t n) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->out->insert(sink->out->end(), data, data + n);
}

void png_flush_nothing(png_structp) {}

void png_write_error(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->error, sizeof sink->error, "%s", message ? message : "unknown error");
  png_longjmp(png, 1);
}

void png_write_warning(png_structp, png_const_charp) {}

bool png_write_all(png_structp png, png_infop info, std::uint32_t width, std::uint32_t height, int color_type,
                   int depth, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, width, height, depth, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Data URLs are made anew on every listing of a thread's fragments: a fast zlib level with one
  // fixed row filter writes several times faster than the defaults for a few percent more bytes.
  png_set_compression_level(png, 2);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_write_info(png, info);
  if (depth == 16 && kLittleEndianHost) png_set_swap(png);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

}  // namespace velmora::protocol::image_detail

namespace velmora::protocol {

std::vector<std::uint8_t> encode_png(const Image& image) {
  using namespace image_detail;
  static constexpr int color_types[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                        PNG_COLOR_TYPE_RGB_ALPHA};
  const PixelLayout layout = image.layout();
  const int color_type = color_types[channel_count(layout) - 1];
  const int depth = bytes_per_sample(layout) * 8;
  const std::size_t stride = std::size_t{image.width()} * bytes_per_pixel(layout);

  std::vector<std::uint8_t> out;
  PngSink sink{&out, {}};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_write_error, png_write_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) panic("out of memory creating a PNG writer");
  png_set_write_fn(png, &sink, png_write_to_memory, png_flush_nothing);
  std::vector<png_bytep> rows(image.height());
  auto* base = const_cast<std::uint8_t*>(image.pixels().data());  // libpng only reads the rows
  for (std::uint32_t y = 0; y < image.height(); ++y) rows[y] = base + y * stride;
  const bool ok = png_write_all(png, info, image.width(), image.height(), color_type, depth, rows.data());
  png_destroy_write_struct(&png, &info);
  // Every layout of the system fits PNG and memory writes cannot fail; only a 0-pixel image (which
  // no decoder gives) or a dimension beyond PNG's range gets here.
  if (!ok)
    panic(fmt::format("PNG encoding of a {}x{} {} image failed: {}", image.width(), image.height(),
                      layout_name(layout), sink.error));
  return out;
}

}  // namespace velmora::protocol

namespace velmora::protocol::image_detail {

namespace {

// =============================================================================================
// JPEG

struct JpegErrors {
  jpeg_error_mgr mgr;  // first member: libjpeg hands back a pointer to it
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool out_of_memory;
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  errors->out_of_memory =
      errors->mgr.msg_code == JERR_OUT_OF_MEMORY || errors->mgr.msg_code == JERR_NO_BACKING_STORE;
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

void jpeg_message(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  // Warnings about damaged entropy-coded data mean the picture would come back partly grey; such a
  // file is refused. Other warnings (stray bytes between markers, version notes) are harmless.
  switch (cinfo->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_MUST_RESYNC:
      jpeg_fail(cinfo);
    default:
      return;
  }
}

struct JpegReader {
  jpeg_decompress_struct cinfo;
  JpegErrors errors;
  AllocationBudget* budget = nullptr;
  jpeg_memory_mgr library{};  // the memory manager's own functions, called once the bytes are counted
  bool created = false;
  ~JpegReader() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

// The memory manager's entry points, counting each request against the decode's budget first. Whole-image
// arrays (progressive files) are counted when they are requested, at their full size.
JpegReader& reader_of(j_common_ptr cinfo) { return *static_cast<JpegReader*>(cinfo->client_data); }

void take_or_fail(j_common_ptr cinfo, std::uint64_t a, std::uint64_t b = 1, std::uint64_t c = 1) {
  if (!reader_of(cinfo).budget->take(a, b, c)) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
}

void* jpeg_counted_small(j_common_ptr cinfo, int pool, std::size_t size) {
  take_or_fail(cinfo, size);
  return reader_of(cinfo).library.alloc_small(cinfo, pool, size);
}

void* jpeg_counted_large(j_common_ptr cinfo, int pool, std::size_t size) {
  take_or_fail(cinfo, size);
  return reader_of(cinfo).library.alloc_large(cinfo, pool, size);
}

JSAMPARRAY jpeg_counted_sarray(j_common_ptr cinfo, int pool, JDIMENSION samples, JDIMENSION rows) {
  take_or_fail(cinfo, rows, std::uint64_t{samples} * sizeof(JSAMPLE) + sizeof(JSAMPROW));
  return reader_of(cinfo).library.alloc_sarray(cinfo, pool, samples, rows);
}

JBLOCKARRAY jpeg_counted_barray(j_common_ptr cinfo, int pool, JDIMENSION blocks, JDIMENSION rows) {
  take_or_fail(cinfo, rows, std::uint64_t{blocks} * sizeof(JBLOCK) + sizeof(JBLOCKROW));
  return reader_of(cinfo).library.alloc_barray(cinfo, pool, blocks, rows);
}

jvirt_sarray_ptr jpeg_counted_virt_sarray(j_common_ptr cinfo, int pool, boolean pre_zero, JDIMENSION samples,
                                          JDIMENSION rows, JDIMENSION max_access) {
  take_or_fail(cinfo, rows, std::uint64_t{samples} * sizeof(JSAMPLE) + sizeof(JSAMPROW));
  return reader_of(cinfo).library.request_virt_sarray(cinfo, pool, pre_zero, samples, rows, max_access);
}

jvirt_barray_ptr jpeg_counted_virt_barray(j_common_ptr cinfo, int pool, boolean pre_zero, JDIMENSION blocks,
                                          JDIMENSION rows, JDIMENSION max_access) {
  take_or_fail(cinfo, rows, std::uint64_t{blocks} * sizeof(JBLOCK) + sizeof(JBLOCKROW));
  return reader_of(cinfo).library.request_virt_barray(cinfo, pool, pre_zero, blocks, rows, max_access);
}

bool jpeg_read_header_of(JpegReader& r, const std::uint8_t* data, std::size_t size) {
  if (setjmp(r.errors.jump)) return false;
  jpeg_create_decompress(&r.cinfo);
  r.created = true;
  r.cinfo.client_data = &r;
  jpeg_memory_mgr& mem = *r.cinfo.mem;
  r.library = mem;
  mem.alloc_small = jpeg_counted_small;
  mem.alloc_large = jpeg_counted_large;
  mem.alloc_sarray = jpeg_counted_sarray;
  mem.alloc_barray = jpeg_counted_barray;
  mem.request_virt_sarray = jpeg_counted_virt_sarray;
  mem.request_virt_barray = jpeg_counted_virt_barray;
  // Whole-image arrays never go to temporary files: beyond the limit libjpeg fails instead.
  mem.max_memory_to_use = static_cast<long>(kImageAllocationLimit);
  jpeg_mem_src(&r.cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&r.cinfo, TRUE);
  switch (r.cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      r.cinfo.out_color_space = JCS_GRAYSCALE;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      r.cinfo.out_color_space = JCS_CMYK;
      break;
    default:
      r.cinfo.out_color_space = JCS_RGB;
      break;
  }
  jpeg_calc_output_dimensions(&r.cinfo);
  return true;
}

bool jpeg_read_pixels(JpegReader& r, std::uint8_t* out, std::size_t stride) {
  if (setjmp(r.errors.jump)) return false;
  jpeg_start_decompress(&r.cinfo);
  while (r.cinfo.output_scanline < r.cinfo.output_height) {
    JSAMPROW row = out + std::size_t{r.cinfo.output_scanline} * stride;
    jpeg_read_scanlines(&r.cinfo, &row, 1);
  }
  jpeg_finish_decompress(&r.cinfo);
  return true;
}

}  // namespace

ImageResult<Image> decode_jpeg(std::span<const std::uint8_t> bytes, AllocationBudget& budget) {
  JpegReader r;
  r.budget = &budget;
  r.cinfo.err = jpeg_std_error(&r.errors.mgr);
  r.errors.mgr.error_exit = jpeg_fail;
  r.errors.mgr.emit_message = jpeg_message;
  r.errors.message[0] = '\0';
  r.errors.out_of_memory = false;
  auto failure = [&r]() -> ImageError {
    if (r.errors.out_of_memory) return ImageError::limits();
    return ImageError::decoding(ImageFormat::Jpeg, r.errors.message);
  };

  if (!jpeg_read_header_of(r, bytes.data(), bytes.size())) return failure();
  const std::uint32_t width = r.cinfo.output_width;
  const std::uint32_t height = r.cinfo.output_height;
  const bool cmyk = r.cinfo.out_color_space == JCS_CMYK;
  const unsigned components = static_cast<unsigned>(r.cinfo.out_color_components);
  const PixelLayout layout = components == 1 ? PixelLayout::L8 : PixelLayout::Rgb8;
  // CMYK is decoded whole, then converted into a second buffer of RGB.
  if (!budget.take(width, height, components) || (cmyk && !budget.take(width, height, 3)))
    return ImageError::limits();

  std::vector<std::uint8_t> decoded(std::size_t{width} * height * components);
  if (!jpeg_read_pixels(r, decoded.data(), std::size_t{width} * components)) return failure();
  if (!cmyk) return Image::from_pixels(width, height, layout, std::move(decoded));

  // CMYK: colour = (1 - ink) · (1 - black). Adobe's files store the inks inverted, which libjpeg
  // passes through as they are.
  const bool inverted = r.cinfo.saw_Adobe_marker;
  const std::size_t pixel_count = std::size_t{width} * height;
  std::vector<std::uint8_t> rgb(pixel_count * 3);
  for (std::size_t i = 0; i < pixel_count; ++i) {
    const std::uint8_t* s = decoded.data() + i * 4;
    const unsigned k = inverted ? s[3] : 255u - s[3];
    for (int c = 0; c < 3; ++c) {
      const unsigned ink = inverted ? s[c] : 255u - s[c];
      rgb[i * 3 + c] = static_cast<std::uint8_t>((ink * k + 127) / 255);
    }
  }
  return Image::from_pixels(width, height, PixelLayout::Rgb8, std::move(rgb));
}

// =============================================================================================
// GIF: the first frame, drawn at its place on the logical screen, as Rgba8

namespace {

struct GifSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
};

int gif_read_from_memory(GifFileType* gif, GifByteType* out, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  const std::size_t take =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(n, 0)), src->size - src->pos);
  std::memcpy(out, src->data + src->pos, take);
  src->pos += take;
  return static_cast<int>(take);
}

struct GifReader {
  GifFileType* gif = nullptr;
  ~GifReader() {
    if (gif) {
      int ignored = 0;
      DGifCloseFile(gif, &ignored);
    }
  }
};

std::string gif_error_text(int code) {
  const char* text = GifErrorString(code);
  return text ? text : fmt::format("error {}", code);
}

}  // namespace

// giflib's own state (the file records, the LZW tables, colour maps of at most 256 entries) is small
// and fixed in size; this much of the budget stands for it.
constexpr std::uint64_t kGifLibraryState = 64 * 1024;

ImageResult<Image> decode_gif(std::span<const std::uint8_t> bytes, AllocationBudget& budget) {
  if (!budget.take(kGifLibraryState)) return ImageError::limits();
  GifSource src{bytes.data(), bytes.size(), 0};
  GifReader reader;
  int error = 0;
  reader.gif = DGifOpen(&src, gif_read_from_memory, &error);
  if (!reader.gif) {
    if (error == D_GIF_ERR_NOT_ENOUGH_MEM) return ImageError::limits();
    return ImageError::decoding(ImageFormat::Gif, gif_error_text(error));
  }
  GifFileType* gif = reader.gif;
  auto fail = [gif]() {
    if (gif->Error == D_GIF_ERR_NOT_ENOUGH_MEM) return ImageError::limits();
    return ImageError::decoding(ImageFormat::Gif, gif_error_text(gif->Error));
  };

  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType record;
    if (DGifGetRecordType(gif, &record) == GIF_ERROR) return fail();
    if (record == TERMINATE_RECORD_TYPE)
      return ImageError::decoding(ImageFormat::Gif, "the file holds no image");
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return fail();
      if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      while (block) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return fail();
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;

    if (DGifGetImageDesc(gif) == GIF_ERROR) return fail();
    const GifImageDesc& desc = gif->Image;
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (!map) return ImageError::decoding(ImageFormat::Gif, "the image has no colour map");
    const std::uint32_t frame_w = static_cast<std::uint32_t>(desc.Width);
    const std::uint32_t frame_h = static_cast<std::uint32_t>(desc.Height);
    const std::uint32_t left = static_cast<std::uint32_t>(desc.Left);
    const std::uint32_t top = static_cast<std::uint32_t>(desc.Top);
    // A frame reaching past the logical screen widens the canvas rather than being cut.
    const std::uint32_t width =
        std::max<std::uint32_t>(static_cast<std::uint32_t>(gif->SWidth), left + frame_w);
    const std::uint32_t height =
        std::max<std::uint32_t>(static_cast<std::uint32_t>(gif->SHeight), top + frame_h);
    if (width == 0 || height == 0) return ImageError::decoding(ImageFormat::Gif, "the image is empty");
    if (!budget.take(width, height, 4) || !budget.take(frame_w)) return ImageError::limits();

    std::vector<std::uint8_t> canvas(std::size_t{width} * height * 4, 0);
    std::vector<GifPixelType> line(frame_w);
    auto draw_row = [&](std::uint32_t y) {
      std::uint8_t* dst = canvas.data() + (std::size_t{top + y} * width + left) * 4;
      for (std::uint32_t x = 0; x < frame_w; ++x, dst += 4) {
        const int index = line[x];
        if (index == transparent || index >= map->ColorCount) continue;
        const GifColorType& c = map->Colors[index];
        dst[0] = c.Red, dst[1] = c.Green, dst[2] = c.Blue, dst[3] = 255;
      }
    };
    if (frame_w > 0) {
      if (desc.Interlace) {
        static constexpr std::uint32_t start[] = {0, 4, 2, 1};
        static constexpr std::uint32_t step[] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass) {
          for (std::uint32_t y = start[pass]; y < frame_h; y += step[pass]) {
            if (DGifGetLine(gif, line.data(), static_cast<int>(frame_w)) == GIF_ERROR) return fail();
            draw_row(y);
          }
        }
      } else {
        for (std::uint32_t y = 0; y < frame_h; ++y) {
          if (DGifGetLine(gif, line.data(), static_cast<int>(frame_w)) == GIF_ERROR) return fail();
          draw_row(y);
        }
      }
    }
    return Image::from_pixels(width, height, PixelLayout::Rgba8, std::move(canvas));
  }
}

// =============================================================================================
// WebP: still images in their own layout; animations give their first frame as Rgba8

namespace {

std::string_view webp_status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "unsupported feature";
    case VP8_STATUS_SUSPENDED:
      return "decoding suspended";
    case VP8_STATUS_USER_ABORT:
      return "decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "not enough data";
    default:
      return "unknown error";
  }
}

/// Takes libwebp's working memory for decoding a picture of this size from the budget. libwebp has no
/// allocation hook, so its pixel-sized buffers are counted from the header: a lossless picture (and an
/// alpha plane, which may be coded losslessly) is decoded whole as 32-bit pixels first, a lossy one keeps
/// a few rows of macroblock caches. The entropy-code tables of a lossless stream are bounded by libwebp
/// itself and not counted here.
bool take_webp_working_memory(AllocationBudget& budget, const WebPBitstreamFeatures& features) {
  const auto width = static_cast<std::uint64_t>(features.width);
  const auto height = static_cast<std::uint64_t>(features.height);
  constexpr std::uint64_t kRowCacheBytesPerColumn = 160;
  constexpr std::uint64_t kFixedState = 1 << 20;
  const bool lossless = features.format == 2;
  return budget.take(kFixedState) && budget.take(width, kRowCacheBytesPerColumn) &&
         (!(lossless || features.has_alpha) || budget.take(width, height, lossless ? 4 : 5));
}

ImageResult<Image> decode_webp_animation(std::span<const std::uint8_t> bytes, AllocationBudget& budget) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) panic("libwebp version mismatch");
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  WebPData data{bytes.data(), bytes.size()};
  std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(WebPAnimDecoderNew(&data, &options),
                                                                       WebPAnimDecoderDelete);
  if (!decoder) return ImageError::decoding(ImageFormat::WebP, "invalid animation");
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(decoder.get(), &info) || info.canvas_width == 0 || info.canvas_height == 0) {
    return ImageError::decoding(ImageFormat::WebP, "invalid animation");
  }
  const std::uint32_t width = info.canvas_width;
  const std::uint32_t height = info.canvas_height;
  // The decoder keeps the current and the previous canvas and decodes a frame (at most the canvas) into
  // them; the first frame is then copied out.
  WebPBitstreamFeatures frame_features{};
  frame_features.width = static_cast<int>(width);
  frame_features.height = static_cast<int>(height);
  frame_features.has_alpha = 1;
  frame_features.format = 2;
  if (!budget.take(width, height, 4 * 3) || !take_webp_working_memory(budget, frame_features))
    return ImageError::limits();
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  if (WebPAnimDecoderHasMoreFrames(decoder.get()) &&
      WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp) && frame) {
    const std::size_t size = std::size_t{width} * height * 4;
    return Image::from_pixels(width, height, PixelLayout::Rgba8,
                              std::vector<std::uint8_t>(frame, frame + size));
  }
  if (WebPAnimDecoderHasMoreFrames(decoder.get()))
    return ImageError::decoding(ImageFormat::WebP, "bitstream error");
  return ImageError::decoding(ImageFormat::WebP, "the animation holds no frame");
}

}  // namespace

ImageResult<Image> decode_webp(std::span<const std::uint8_t> bytes, AllocationBudget& budget) {
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
  if (status != VP8_STATUS_OK) return ImageError::decoding(ImageFormat::WebP, webp_status_text(status));
  if (features.width <= 0 || features.height <= 0)
    return ImageError::decoding(ImageFormat::WebP, "the image is empty");
  const auto width = static_cast<std::uint32_t>(features.width);
  const auto height = static_cast<std::uint32_t>(features.height);
  if (features.has_animation) return decode_webp_animation(bytes, budget);
  const bool alpha = features.has_alpha;
  const unsigned bpp = alpha ? 4 : 3;
  if (!budget.take(width, height, bpp) || !take_webp_working_memory(budget, features))
    return ImageError::limits();

  const std::size_t stride = std::size_t{width} * bpp;
  std::vector<std::uint8_t> pixels(stride * height);
  const std::uint8_t* ok = alpha ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), pixels.data(),
                                                      pixels.size(), static_cast<int>(stride))
                                 : WebPDecodeRGBInto(bytes.data(), bytes.size(), pixels.data(), pixels.size(),
                                                     static_cast<int>(stride));
  if (!ok) {
    // The one-shot decoders give no reason; a fresh incremental pass names it.
    WebPDecoderConfig config;
    VP8StatusCode cause = VP8_STATUS_BITSTREAM_ERROR;
    if (WebPInitDecoderConfig(&config)) {
      config.output.is_external_memory = 1;
      config.output.u.RGBA.rgba = pixels.data();
      config.output.u.RGBA.stride = static_cast<int>(stride);
      config.output.u.RGBA.size = pixels.size();
      config.output.colorspace = alpha ? MODE_RGBA : MODE_RGB;
      cause = WebPDecode(bytes.data(), bytes.size(), &config);
      WebPFreeDecBuffer(&config.output);
      if (cause == VP8_STATUS_OK) cause = VP8_STATUS_BITSTREAM_ERROR;
    }
    if (cause == VP8_STATUS_OUT_OF_MEMORY) return ImageError::limits();
    return ImageError::decoding(ImageFormat::WebP, webp_status_text(cause));
  }
  return Image::from_pixels(width, height, alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8, std::move(pixels));
}

}  // namespace velmora::protocol::image_detail
