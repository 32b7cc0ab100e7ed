#pragma once
// The desktop's runs with usage telemetry: a pipeline factory that wraps every run of another
// factory in a PipelineTelemetrySession, feeding it the run's events and how the run ended. The
// command line uses the inner factory alone and so sends nothing.
#include "app/telemetry/service.h"
#include "tasks/service/run/pipeline_run.h"

namespace tz::app::telemetry {

tasks::PipelineFactory with_telemetry(tasks::PipelineFactory inner, TelemetryService service);

}  // namespace tz::app::telemetry
