#pragma once
// The two edits of a project state that mark caches untrusted: the rebuild of the working
// database, and the redo of the trainer output. They change the value only; the caller saves.
#include "project/state.h"

namespace tz::pipeline {

void invalidate_database_for_rebuild(project::PipelineStateFile& state);
void mark_training_cache_invalid(project::PipelineStateFile& state);

}  // namespace tz::pipeline
