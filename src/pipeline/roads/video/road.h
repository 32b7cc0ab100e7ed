#pragma once
// The video road: one project whose source is a single video, driven from the probe through
// frame extraction, COLMAP feature extraction, matching and mapping and the validation of the
// sparse model (with the bridge-backfill decision) to the publication of a trainer output that
// is already on disk, or to the hand-off of training. At every stage it first reuses what an
// earlier run left on disk and recorded in state.json, and after each stage that produced
// something it rewrites state.json, so that a killed run resumes at the stage it was in.
//
// The road never writes terminal records; a failure leaves state.json as last written.
#include "core/errors/error.h"
#include "engines/colmap/acceleration.h"
#include "pipeline/publication/video_road.h"
#include "pipeline/road_run/context.h"
#include "pipeline/roads/video/training.h"
#include "project/checkpoints/state.h"
#include "project/records/metadata.h"
#include "project/store/manager.h"
#include "project/store/paths.h"

namespace tz::pipeline::video_road {

// Training goes to `handoff`; without one, or when it declines the project, the run is refused
// with the text of `unrestorable` once the reconstruction is done.
Result<PipelineResult> run_project(const RoadRun& run, const project::ProjectManager& manager,
                                   const project::ProjectPaths& paths,
                                   project::ProjectMetadata& metadata,
                                   project::PipelineStateFile state,
                                   const engines::ColmapAccelerationStatus& acceleration,
                                   const TrainingHandoff& handoff);

}  // namespace tz::pipeline::video_road
