#pragma once
// Ordinary SfM derivatives: for an image with an alpha channel, COLMAP reads an RGB derivative
// whose colours are multiplied by alpha, with a mask that carries the alpha, and (for PNG
// sources) the source's EXIF and XMP chunks. The validator checks that derivatives and masks on
// disk are exactly what would be written now.
#include <filesystem>
#include <optional>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "image/codecs/image.h"
#include "media/images/png_camera_metadata.h"

namespace tz::media {

struct SfmPixels {
  image::Image derivative;  // Rgb8 or Rgb16
  image::Image mask;        // L8
};

Result<SfmPixels> ordinary_sfm_pixels(const image::Image& img, const CancellationToken& cancel);

Status write_ordinary_sfm_derivatives_from_source(
    const std::optional<std::filesystem::path>& source, const image::Image& img,
    const std::filesystem::path& derivative, const std::filesystem::path& mask,
    const CancellationToken& cancel);
Status write_ordinary_sfm_derivatives_with_metadata(const image::Image& img,
                                                    const std::filesystem::path& derivative,
                                                    const std::filesystem::path& mask,
                                                    const CancellationToken& cancel,
                                                    std::optional<PngCameraMetadata> metadata);
Status validate_ordinary_sfm_derivatives(const std::filesystem::path& frame,
                                         const std::filesystem::path& colmap_frame,
                                         const std::filesystem::path& mask,
                                         const CancellationToken& cancel);

inline Error derivative_image_error(const image::ImageError& e) {
  return image::to_error(e);
}

}  // namespace tz::media
