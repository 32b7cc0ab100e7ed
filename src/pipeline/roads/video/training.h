#pragma once
// The hand-off of training: the road never trains itself; it hands the reconstructed working set
// to a trainer road, which trains, records the trainer output as complete, and publishes it.
// `TrainingHandoff` is that seam; `train_and_publish` is the direct trainer road used where no
// other is given: the dataset (the COLMAP images and the chosen model) in work/brush/dataset,
// one trainer run into work/brush, brushComplete written before the publication, so that a
// resume publishes the same output without training again.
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

Result<std::optional<PipelineResult>> train_and_publish(const RoadRun& run, HandoffRequest request);

// The trainer's dataset in `dataset` (made afresh): the COLMAP copies of the project's images
// and the files of the sparse model `model`.
Status build_training_dataset(const project::ProjectPaths& paths, const stdfs::path& model,
                              const stdfs::path& dataset);

}  // namespace tz::pipeline::video_road
