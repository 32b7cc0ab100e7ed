#pragma once
// Panorama image preparation: a folder of equirectangular photographs becomes the working image
// set of a panorama run. Every source image is decoded, turned upright, checked against the
// identities the checkpoint recorded, resized to the reconstruction size and written as an RGBA
// PNG with a COLMAP copy (a hard link where possible) and a mask. The set is built in a hidden
// staging folder beside the frames destination and moved into place only when it is complete and
// valid; an installation that fails part-way moves the installed folders back out, so the
// destinations are as they were and the next preparation can run.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "media/panorama/checkpoint.h"

namespace tz::media {

struct PanoramaPreparation {
  uint64_t image_count = 0;
  uint64_t mask_count = 0;  // image_count when any pixel is not opaque, else 0
  bool has_transparency = false;
  bool operator==(const PanoramaPreparation&) const = default;
};

// One prepared image: current = source_image_index + 1 of total; fraction = current / total.
struct PanoramaPreparationProgress {
  uint64_t current = 0;
  uint64_t total = 0;
  float fraction = 0;
};
// The caller turns each report into its events: image-folder runs send a stage event with
// panorama_images_message(current, total); re-shoot runs update their activity and send a
// progress event with kPanoramaImagesReshootMessage.
using PanoramaPreparationCallback = std::function<void(const PanoramaPreparationProgress&)>;
std::string panorama_images_message(uint64_t current, uint64_t total);  // "正在准备全景图片 {}/{}"
inline constexpr std::string_view kPanoramaImagesReshootMessage = "正在准备全景图片";

Result<PanoramaPreparation> prepare(const std::filesystem::path& source_folder,
                                    const PanoramaCheckpoint& checkpoint,
                                    const std::filesystem::path& frames,
                                    const std::filesystem::path& colmap_frames,
                                    const std::filesystem::path& masks,
                                    const CancellationToken& cancel,
                                    const PanoramaPreparationCallback& progress = {});

}  // namespace tz::media
