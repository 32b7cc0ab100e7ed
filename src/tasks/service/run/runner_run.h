#pragma once
// The pipeline run of a task as the pipeline runner carries it out: the start's settings become
// the runner's builders, its events and lifecycle updates reach the task service through the
// run's observers, and the roads are the runner's generate, resume and (not yet) re-shoot.
#include "tasks/service/run/pipeline_run.h"

namespace tz::tasks {

PipelineFactory runner_pipeline();

}  // namespace tz::tasks
