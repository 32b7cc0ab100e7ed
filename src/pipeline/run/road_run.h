#pragma once
// The roads' view of a run and their results in the runner's form. The roads that share the
// video road's stage pieces (the video road itself, the multi-source collection, the legacy
// re-shoot road) take a RoadRun: the run's process manager and token, its engines, its stage,
// log and warning events, and its access check of outside paths; each hands back a PipelineResult,
// which the dispatcher reports as the run's PipelineResult.
#include "pipeline/publication/result.h"
#include "pipeline/publication/video_road.h"
#include "pipeline/road_run/context.h"
#include "pipeline/run/runner.h"
#include "project/checkpoints/state.h"

namespace tz::pipeline {

// The run's planner-metric recorders; all empty when the runner carries no tracker.
RoadMetrics metrics_of(const PipelineRunner& runner);

// A view that lives as long as `runner`; its token is a child of the run's.
RoadRun road_run_of(PipelineRunner& runner);

}  // namespace tz::pipeline
