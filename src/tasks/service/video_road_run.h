#pragma once
// The pipeline run of a single-video request through the video road: the project is created under
// the run's creation intent and bound to its task, then driven from the probe to the published
// model (or resumed from what its state.json records), with the road's stage and log lines turned
// into the run's progress events. Other requests (image folders, materials lists, re-shoots) are
// refused with a clear error: their roads are not part of this build.
#include "tasks/service/pipeline_run.h"

namespace tz::tasks {

PipelineFactory video_road_pipeline();

}  // namespace tz::tasks
