#pragma once
// New images brought into the shape the source project's reconstruction expects: one image of an
// ordinary photo-set capture prepared into the staging frames, COLMAP and mask folders (upright,
// with a mask where transparency or a rotation needs one), the opaque masks that every image of a
// folder must have, and the panorama frame records that tie a panorama source's prepared images
// to the panorama image or video frame each was rendered from. All blocking; no threads.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "media/panorama/cache.h"
#include "media/panorama/checkpoint.h"
#include "pipeline/reshoot/source/identity.h"

namespace tz::pipeline::reshoot_incremental {

namespace stdfs = std::filesystem;

// Every mask this code creates, and the decoder's allocation limit: 512 MiB.
inline constexpr uint64_t kMaskDecodeLimit = 0x20000000;

// Prepares `source` under `staged_name` (the caller made the three folders) and gives the
// prepared name: `staged_name`, or its stem with ".png" for an image that had to be turned
// upright. `version` absent is the unversioned preparation; 1 the ordinary SfM derivatives.
Result<std::string> normalize_image_with_preparation(
    const stdfs::path& source, const stdfs::path& frames, const stdfs::path& colmap_frames,
    const stdfs::path& masks, const std::string& staged_name, const CancellationToken& cancel,
    std::optional<uint32_t> version);

// A new mask at `mask` that keeps every pixel of a `width` × `height` image; refused above the
// decode limit.
Status write_opaque_mask(uint32_t width, uint32_t height, const stdfs::path& mask);

// Counts reported after each image: (done, listed total).
using MaskProgress = std::function<void(uint64_t done, uint64_t total)>;

// Every listed image of `images` gets "<name>.png" in `masks` of its displayed size: an existing
// mask is only checked, a missing one is created fully opaque.
Status ensure_masks(const stdfs::path& images, const stdfs::path& masks,
                    const CancellationToken& cancel, const MaskProgress& progress = {});

// One record per mapped panorama of a photo folder, under `batch`.
std::vector<media::PanoramaFrameRecord> panorama_records_of_images(
    const std::vector<media::ImageSourceMapping>& mappings, const std::string& batch);

// The panorama frame records of a project with a panorama checkpoint, under `batch`: one per
// mapped image of a photo set, or one per frame in `frames` of a video (its time from the
// frame-time index in `work`).
Result<std::vector<media::PanoramaFrameRecord>> panorama_records_of(
    const project::PipelineStateFile& state, const std::string& batch,
    const stdfs::path& source_path, const stdfs::path& work, const stdfs::path& frames);

// The panorama frame records of a panorama source project.
Result<std::vector<media::PanoramaFrameRecord>> source_panorama_records(
    const reshoot_source::SourceAssets& source);

}  // namespace tz::pipeline::reshoot_incremental
