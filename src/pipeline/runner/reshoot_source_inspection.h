#pragma once
// A run's inspection of a re-shoot source: the source's reusable assets found and verified with
// the collaborators this program has (the video road's model choice and model identity, the
// re-shoot road's COLMAP input resolution), its locations checked against the run's invocation
// access. Reads the source and never writes.
#include "core/error.h"
#include "pipeline/reshoot_source/inspection.h"
#include "pipeline/runner/runner.h"
#include "project/identity.h"

namespace tz::pipeline {

// The services the source checks run with, for `runner`: its access (none when it has none) and
// its cancellation token for the model hashing.
reshoot_source::InspectionServices reshoot_inspection_services(const PipelineRunner& runner);

// `reshoot_source::inspect_reshoot_source_v2` with the runner's services.
Result<reshoot_source::ReshootSourceInfo> inspect_reshoot_source_v2(const PipelineRunner& runner,
                                                                    const project::Uuid& source);

}  // namespace tz::pipeline
