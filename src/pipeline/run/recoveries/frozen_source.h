#pragma once
// The re-extraction of a frozen video source as an operation of a run: the run authorises the
// outside video, announces the extraction under the material's id, runs FFmpeg through its own
// process manager with its frame-counting observer, and lends a child of its token.
#include "core/errors/error.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "project/store/paths.h"

namespace tz::pipeline {

class PipelineRunner;

Result<SourceCheckpoint> restore_frozen_video_source(const PipelineRunner& runner,
                                                     const project::ProjectPaths& paths,
                                                     const MaterialInput& material,
                                                     const SourceCheckpoint& source);

}  // namespace tz::pipeline
