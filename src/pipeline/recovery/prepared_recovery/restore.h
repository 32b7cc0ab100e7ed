#pragma once
// Re-extraction of a frozen video source: a multi-source run that resumes over a video whose
// frames a saved reconstruction refers to by name does not plan them again. It rebuilds exactly
// the saved frames: the frozen plan from the source checkpoint, the same video proven by its
// identity before, during and after, the image size the reconstruction used, FFmpeg into a
// private attempt folder, and each frame installed under its saved name through a copy whose
// digest equals the extracted file's.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/process/process.h"
#include "core/threads/cancel.h"
#include "media/video/frame_plan.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "pipeline/materials/inputs/material.h"
#include "project/store/paths.h"

namespace tz::pipeline::prepared_recovery {

// "Saved video preparation plan cannot be safely restored"
Error invalid_plan();

struct FrozenVideoPlan {
  std::vector<media::PlannedFrame> frames;  // ascending source frame index
  std::map<uint64_t, std::string> names;    // source frame index -> saved prepared name
  bool png = false;                         // frames with alpha (PNG with masks)
};

Result<FrozenVideoPlan> frozen_plan(const MaterialInput& material, const SourceCheckpoint& source);
// The one image size the saved reconstruction used for the source's images, none when nothing
// records it.
Result<std::optional<std::pair<uint32_t, uint32_t>>> dimensions_from_models(
    const project::ProjectPaths& paths, const SourceCheckpoint& source);
// work, frames, colmap_frames and masks exist as real folders inside the project.
Status validate_owned_destinations(const project::ProjectPaths& paths);
// Copies `source` beside `destination`, proves the copy by digest and renames it over.
Status install_owned_copy(const std::filesystem::path& source,
                          const std::filesystem::path& destination,
                          const CancellationToken& cancel);
Result<std::string> hash_file(const std::filesystem::path& path, const CancellationToken& cancel);

// What the restore needs of its run.
struct RestoreServices {
  std::function<Status(const std::filesystem::path&)> authorize;  // the outside video
  std::function<void()> announce;  // the extractingFrames stage event, under the source's id
  std::filesystem::path ffmpeg;
  const process::ProcessManager* manager = nullptr;
  process::UpdateCallback observer;  // the FFmpeg run's progress
};

// The blocking jobs of a restore, by name: the image-size lookup, and each install's pair of
// digests. A job that fails is the plain message of its failure.
inline constexpr std::string_view kSizeLookupJob = "frozen_source_size_lookup";
inline constexpr std::string_view kDigestJob = "frozen_source_install_digests";

// The restored checkpoint: working dimensions set, camera ids and adoption cleared.
Result<SourceCheckpoint> restore_frozen_video_source(const project::ProjectPaths& paths,
                                                     const MaterialInput& material,
                                                     const SourceCheckpoint& source,
                                                     const RestoreServices& services,
                                                     const CancellationToken& cancel);

}  // namespace tz::pipeline::prepared_recovery
