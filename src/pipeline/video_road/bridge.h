#pragma once
// The bridge backfill step of the video road's validation. It decides from the first model's
// registration ratio whether extra frames between the registered ones are needed and keeps the
// decision in the "bridgeBackfill" checkpoint. The planner that chooses the extra frames and the
// bridge attempt that registers them are not part of this build: a model below the trigger is
// recorded as having no backfill budget, and a backfill that an earlier process left "running"
// ends rolled back to the initial model (nothing had been changed), so that no resume finds it
// "running" again.
#include <utility>

#include "core/error.h"
#include "pipeline/video_road/context.h"
#include "pipeline/video_road/frames.h"
#include "pipeline/video_road/reuse.h"
#include "project/manager.h"
#include "project/paths.h"
#include "project/state.h"

namespace tz::pipeline::video_road {

Result<SparseModel> maybe_run_bridge_backfill(
    const RoadRun& run, const project::ProjectManager& manager, const project::ProjectPaths& paths,
    project::PipelineStateFile& state, const PreparedFrames& prepared, const SparseModel& initial);

}  // namespace tz::pipeline::video_road
