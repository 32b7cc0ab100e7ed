#pragma once
// The hand-off of training: the road never trains itself; it hands the reconstructed working set
// to the trainer road of its caller (the shared inputs executor), which trains and publishes it.
// `TrainingHandoff` is that seam; a road given none, or whose hand-off declines the project,
// refuses with the text of `unrestorable` and changes nothing.
#include <functional>
#include <optional>
#include <string>

#include "core/errors/error.h"
#include "engines/colmap/acceleration.h"
#include "pipeline/artifacts/reuse/reuse.h"
#include "pipeline/publication/video_road.h"
#include "pipeline/road_run/context.h"
#include "project/checkpoints/state.h"
#include "project/records/metadata.h"
#include "project/store/manager.h"
#include "project/store/paths.h"

namespace tz::pipeline::video_road {

struct HandoffRequest {
  const project::ProjectManager* manager = nullptr;
  const project::ProjectPaths* paths = nullptr;
  project::ProjectMetadata* metadata = nullptr;
  SparseModel model;
  engines::ColmapAccelerationStatus acceleration;
  project::PipelineStateFile state;
  std::optional<std::string> warning;
  uint32_t source_long_edge = 0;  // the prepared frames' longer side
  // The label of the training attempt its publication records.
  std::string attempt_id = "normal-training";
};

// A result, or none when the trainer road declines the project.
using TrainingHandoff =
    std::function<Result<std::optional<PipelineResult>>(const RoadRun&, HandoffRequest)>;

}  // namespace tz::pipeline::video_road
