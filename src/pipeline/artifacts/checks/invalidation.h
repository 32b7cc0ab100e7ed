#pragma once
// The two edits of a project state that mark caches untrusted: the rebuild of the working
// database, and the redo of the trainer output. They change the value only; the caller saves.
#include <string_view>

#include "project/checkpoints/state.h"

namespace tz::pipeline {

// Every stage after preparation is to be redone: the completion flags, the validated output, the
// reference image and every manifest but "prepared" go, and the stage is feature extraction.
void invalidate_after_preparation(project::PipelineStateFile& state);
// Adds a cache folder to "retryCachePending" unless it is listed.
void add_retry_cache_pending(project::PipelineStateFile& state, std::string_view name);

void invalidate_database_for_rebuild(project::PipelineStateFile& state);
void mark_training_cache_invalid(project::PipelineStateFile& state);
// The saved preparation of a multi-source run can no longer be trusted: `inputs` (the input
// checkpoint of `state`, or a working copy of it) loses its sources, keeping them as recovery
// sources when none are kept yet, and the state loses every completion flag.
void invalidate_prepared(project::PipelineStateFile& state, json::Value& inputs);

}  // namespace tz::pipeline
