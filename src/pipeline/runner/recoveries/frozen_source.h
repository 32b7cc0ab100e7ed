#pragma once
// The re-extraction of a frozen video source as an operation of a run: the run authorises the
// outside video, announces the extraction under the material's id, runs FFmpeg through its own
// process manager with its frame-counting observer, and lends a child of its token.
//
// The runner and the input records are only declared here: the input checkpoint's header and
// the runner's (through the planner metrics) both name a `CollectionTelemetry`, so no unit may
// include both; the run's part is taken in its own unit (frozen_source_run.h).
#include "core/error.h"
#include "project/paths.h"

namespace tz::pipeline {

class PipelineRunner;
struct MaterialInput;
struct SourceCheckpoint;

Result<SourceCheckpoint> restore_frozen_video_source(const PipelineRunner& runner,
                                                     const project::ProjectPaths& paths,
                                                     const MaterialInput& material,
                                                     const SourceCheckpoint& source);

}  // namespace tz::pipeline
