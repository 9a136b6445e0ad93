// The library-backed codecs behind `decode_image` and `encode_png`, and the base64 of data URLs.
// Internal to the image files; users include image.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "images/image.hpp"

namespace velmora::protocol::image_detail {

/// Whether width·height·bytes_per_pixel bytes stay within `kImageAllocationLimit` (no overflow).
bool fits_allocation_limit(std::uint64_t width, std::uint64_t height, unsigned bytes_per_pixel) noexcept;

/// What one decode may allocate: the pixels and every other buffer (the decoder libraries' own state,
/// row tables, palettes, intermediate copies) together stay within `kImageAllocationLimit`. Each
/// allocation is taken from it before it is made.
class AllocationBudget {
 public:
  /// Takes a·b·c bytes (no overflow); false, taking nothing, when they do not fit in what is left.
  bool take(std::uint64_t a, std::uint64_t b = 1, std::uint64_t c = 1) noexcept;
  void give_back(std::uint64_t bytes) noexcept { used_ -= bytes; }
  /// Marks the decode as out of memory: an allocation failed although the budget allowed it.
  void note_failure() noexcept { exhausted_ = true; }
  /// Whether a take was refused or an allocation failed: the decode's error is then the limits error.
  bool exhausted() const noexcept { return exhausted_; }

 private:
  std::uint64_t used_ = 0;
  bool exhausted_ = false;
};

/// Why `encode_qoi` would refuse the image (layout other than Rgb8/Rgba8, no pixels, too many), if it would.
std::optional<ImageError> qoi_refusal(const Image& image);

/// The library decoders; every allocation of the decode is taken from `budget`. They may throw
/// std::bad_alloc, which `decode_image` turns into the limits error.
ImageResult<Image> decode_png(std::span<const std::uint8_t> bytes, AllocationBudget& budget);
ImageResult<Image> decode_jpeg(std::span<const std::uint8_t> bytes, AllocationBudget& budget);
ImageResult<Image> decode_gif(std::span<const std::uint8_t> bytes, AllocationBudget& budget);
ImageResult<Image> decode_webp(std::span<const std::uint8_t> bytes, AllocationBudget& budget);

/// Standard alphabet with "=" padding, one line.
std::string base64_encode(std::span<const std::uint8_t> bytes);
/// Standard alphabet, canonical padding required, no whitespace, no trailing bits. The error is the
/// cause text: "Invalid symbol {}, offset {}.", "Invalid input length: {}",
/// "Invalid last symbol {}, offset {}." or "Invalid padding".
boost::system::result<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace velmora::protocol::image_detail
