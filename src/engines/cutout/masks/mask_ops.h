#pragma once
// The per-photo image operations of the cut-out: opening a photo upright under the decoders'
// pixel limit, the triangle resize that squeezes a photo for the model and scales its mask back,
// widening a mask, and putting a mask into a photo's alpha channel. A mask is an 8-bit grey
// image (0 background, 255 foreground).
#include <cstdint>
#include <filesystem>

#include "core/errors/error.h"
#include "image/codecs/image.h"

namespace tz::engines::cutout {

// The photo in upright orientation (its EXIF orientation applied). A picture whose pixels would
// exceed `limit` bytes is refused from its header, before any pixel is decoded.
Result<image::Image> open_oriented(const std::filesystem::path& path,
                                   uint64_t limit = image::kDecodeAllocationLimit);

// Triangle-filter resize to exactly `width` × `height`, per channel: a vertical pass kept in
// floating point, then a horizontal pass rounded (halves away from zero) and clamped.
image::Image resize_triangle(const image::Image& img, uint32_t width, uint32_t height);

// Grey-level dilation with a square window of (2r + 1)² pixels, clipped at the border.
image::Image grow(const image::Image& mask, uint32_t radius);

// The photo as 8-bit RGBA whose alpha is the mask (of the photo's size); colours are kept.
image::Image cut_out(const image::Image& photo, const image::Image& mask);

}  // namespace tz::engines::cutout
