#pragma once
// The check of a COLMAP-input project's prepared frames before they are reused: the prepared
// frames, their COLMAP copies and masks must still be exactly the images the project recorded.
// A project with a versioned snapshot records every image name with its preparation version;
// an older one records only the names, or only how many "frame_" images it prepared. The checks
// read only, and the versioned one watches the run's cancellation token before every image, so
// cancelling the run stops a check over a large project at once.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "media/images/image_sequence.h"

namespace tz::pipeline {

// Image name → preparation version: absent means the COLMAP copy is a plain copy of the
// prepared frame, 1 an ordinary SfM derivative; nothing else is accepted.
using PreparedImageVersions = std::map<std::string, std::optional<uint32_t>>;

struct PreparedFolders {
  std::filesystem::path frames;
  std::filesystem::path colmap_frames;
  std::filesystem::path masks;
};

// The prepared set against its versioned snapshot. Blocking; checks `cancel` before each image.
Result<media::PreparedImageSequence> validate_versioned_colmap_image_snapshot(
    const PreparedFolders& folders, const PreparedImageVersions& versions, bool masks_required,
    const CancellationToken& cancel);

struct ColmapInputSnapshot {
  PreparedFolders folders;
  // The input image names the project saved, when it saved them.
  std::optional<std::vector<std::string>> saved_names;
  PreparedImageVersions versions;
  uint64_t expected_images = 0;
  bool versioned = false;
  bool masks_required = false;
};

// The job of the step below, run on the caller's thread.
Result<media::PreparedImageSequence> validate_current_colmap_input_snapshot_blocking(
    const ColmapInputSnapshot& snapshot);
// One job on the blocking pool under the caller's configuration. It takes no cancellation: the
// versioned check runs with a token of its own that nothing cancels, the others with none.
Result<media::PreparedImageSequence> validate_current_colmap_input_snapshot(
    ColmapInputSnapshot snapshot);

}  // namespace tz::pipeline
