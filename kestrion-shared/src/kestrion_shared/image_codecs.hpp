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

#include "kestrion_shared/image.hpp"

namespace velmora::protocol::image_detail {

/// Whether width·height·bytes_per_pixel bytes stay within `kImageAllocationLimit` (no overflow).
bool fits_allocation_limit(std::uint64_t width, std::uint64_t height, unsigned bytes_per_pixel) noexcept;

/// Why `encode_qoi` would refuse the image (layout other than Rgb8/Rgba8, no pixels, too many), if it would.
std::optional<ImageError> qoi_refusal(const Image& image);

ImageResult<Image> decode_png(std::span<const std::uint8_t> bytes);
ImageResult<Image> decode_jpeg(std::span<const std::uint8_t> bytes);
ImageResult<Image> decode_gif(std::span<const std::uint8_t> bytes);
ImageResult<Image> decode_webp(std::span<const std::uint8_t> bytes);

/// Standard alphabet with "=" padding, one line.
std::string base64_encode(std::span<const std::uint8_t> bytes);
/// Standard alphabet, canonical padding required, no whitespace, no trailing bits. The error is the
/// cause text: "Invalid symbol {}, offset {}.", "Invalid input length: {}",
/// "Invalid last symbol {}, offset {}." or "Invalid padding".
boost::system::result<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace velmora::protocol::image_detail
