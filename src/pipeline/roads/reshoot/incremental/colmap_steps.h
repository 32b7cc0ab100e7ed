#pragma once
// The two COLMAP runs both re-shoot roads make in the project's colmap folder: the feature
// extraction of a group of new images into the working database (with the source camera when
// it is reused), and the mapper that registers the listed images into the source's base model
// with the existing frames and the camera intrinsics held fixed.
#include <filesystem>
#include <optional>

#include "core/errors/error.h"
#include "core/process/process.h"
#include "engines/colmap/acceleration.h"
#include "pipeline/road_run/context.h"
#include "presets/quality/quality.h"
#include "project/checkpoints/state.h"
#include "project/store/paths.h"

namespace tz::pipeline::reshoot_incremental {

struct ReshootColmapRun {
  const RoadRun* run = nullptr;
  const project::ProjectPaths* paths = nullptr;
  engines::ColmapAccelerationStatus acceleration;

  std::filesystem::path database() const { return paths->colmap / "database.db"; }
  std::filesystem::path log() const { return paths->logs / "colmap.log"; }
};

// Extracts the images of `image_list` (names below the project's COLMAP frames) at the
// quality's SfM limits (the planner's when `planner_enabled`).
Status extract_reshoot_features(const ReshootColmapRun& colmap,
                                const std::filesystem::path& image_list,
                                std::optional<uint32_t> camera,
                                const std::optional<std::filesystem::path>& mask_folder,
                                presets::Quality quality, bool planner_enabled,
                                process::UpdateCallback on_update = {});

// Registers the images of `image_list` into `base_model` through the re-shoot mapper, writing
// the model into `output`: the base model's frames and the cameras of `constant_cameras` are
// held fixed, the cameras of the new images are refined. The bundle adjustment follows the
// state's saved policy and planner switch.
Status map_into_base_model(const ReshootColmapRun& colmap, const std::filesystem::path& base_model,
                           const std::filesystem::path& output,
                           const std::filesystem::path& image_list,
                           const std::filesystem::path& constant_cameras,
                           const project::PipelineStateFile& state);

// The legacy road's registration of `image_list` into `base_model`: a route of its own, so its
// bundle adjustment is chosen afresh (no saved policy applies), then the one run with the Ceres
// fallback and the initialisation recovery.
Status map_legacy_into_base_model(const ReshootColmapRun& colmap,
                                  const std::filesystem::path& base_model,
                                  const std::filesystem::path& output,
                                  const std::filesystem::path& image_list,
                                  bool optimization_enabled);

}  // namespace tz::pipeline::reshoot_incremental
