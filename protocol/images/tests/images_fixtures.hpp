// Tiny images made in the tests with the formats' own encoders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::protocol::testing {

using Bytes = std::vector<std::uint8_t>;

/// A PNG of the given colour type (PNG_COLOR_TYPE_*) and bit depth. `samples` holds every sample
/// (palette indices for palette images) row by row; `palette` RGB triples, `trns` the tRNS chunk bytes.
Bytes make_png(std::uint32_t width, std::uint32_t height, int color_type, int bit_depth,
               const std::vector<std::uint16_t>& samples, const Bytes& palette = {}, const Bytes& trns = {},
               bool interlaced = false);

/// A JPEG of 1 (grey), 3 (RGB) or 4 (CMYK) components at quality 100, baseline or progressive.
Bytes make_jpeg(std::uint32_t width, std::uint32_t height, int components, const Bytes& pixels,
                bool progressive = false);

/// A GIF89a with one frame covering the screen; `palette` RGB triples (a power of two of them).
Bytes make_gif(std::uint32_t width, std::uint32_t height, const Bytes& palette, const Bytes& indices,
               std::optional<int> transparent = std::nullopt, bool interlaced = false);

/// A lossless WebP of RGB or RGBA pixels.
Bytes make_webp_lossless(std::uint32_t width, std::uint32_t height, bool alpha, const Bytes& pixels);

Bytes to_bytes(const std::string& text);
std::string to_string(const Bytes& bytes);

}  // namespace velmora::protocol::testing
