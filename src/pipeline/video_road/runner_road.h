#pragma once
// The video road as the work-order dispatcher reaches it: the road's run record filled from a
// PipelineRunner (its process manager and token, engines, events, input access and run id), the
// road, publication and checkpoint steps in the dispatcher's signatures, and the entries they
// take in its table of roads.
#include "core/error.h"
#include "pipeline/runner/result.h"
#include "pipeline/runner/runner.h"
#include "pipeline/runner/work_order.h"
#include "pipeline/video_road/context.h"
#include "project/manager.h"
#include "project/metadata.h"
#include "project/paths.h"
#include "project/state.h"

namespace tz::pipeline::video_road {

// The record borrows the runner, which must outlive it.
RoadRun road_run_for(const PipelineRunner& runner);

Result<PipelineResult> run_project_for_runner(PipelineRunner& runner,
                                              const project::ProjectManager& manager,
                                              const project::ProjectPaths& paths,
                                              project::ProjectMetadata& metadata,
                                              project::PipelineStateFile state,
                                              const EngineVerification& verification);

// Fills the video road's entries: the road, the reconciliation of an interrupted publication,
// the publication of a found trainer output and the checkpoint normalisation.
void install_video_road(WorkOrderRoads& roads);

}  // namespace tz::pipeline::video_road
