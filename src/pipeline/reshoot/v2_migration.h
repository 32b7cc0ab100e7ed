#pragma once
// Re-shoot V2 migration: a re-shoot saved by the version-2 flow that has done no work yet may run
// on the material-inputs road instead of its compatibility road, when that is provably safe.
#include "project/checkpoints/state.h"
#include "project/records/metadata.h"

namespace tz::pipeline {

// Whether the work order is a candidate at all: no inputs yet, a recorded re-shoot whose recipe is
// of version 2 with normal parameters of version 1, a saved generation policy of version 4 or
// later that validates, and no stage of the re-shoot or of the project done.
//
// The policy condition follows the migration's own rule. A stored policy keeps the behaviour of
// the version it was made with; the material-inputs road plans frames the way policies of version
// 4 and later ask, so an absent, older or invalid policy stays on the compatibility road, which
// reproduces it. (The generation policy's description of this check states the opposite
// condition; moving a task whose policy the shared road would reinterpret is not provably safe.)
bool reshoot_v2_migration_candidate(const project::ProjectMetadata& metadata,
                                    const project::PipelineStateFile& state);

}  // namespace tz::pipeline
