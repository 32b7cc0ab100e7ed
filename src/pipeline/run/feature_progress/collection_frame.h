#pragma once
// The frame-plan observation of a single-material run: the material-inputs road hands the
// planner metrics of its one material here, and they are kept in the input checkpoint's
// telemetry (so a resumed run can put them back) and given to the run's tracker. Runs of several
// materials keep none: their metrics belong to no single source.
#include <string>

#include "pipeline/materials/inputs/checkpoint.h"
#include "pipeline/materials/inputs/material.h"
#include "pipeline/progress/effectiveness/metrics.h"
#include "pipeline/run/runner.h"

namespace tz::pipeline {

// Changes `checkpoint` in place (saving it is the caller's business); emits nothing, never fails.
void observe_collection_frame(const PipelineRunner& runner, InputCheckpoint& checkpoint,
                              const MaterialInput& material, const std::string& identity,
                              const PlannerFramePlanMetrics& metrics);

}  // namespace tz::pipeline
