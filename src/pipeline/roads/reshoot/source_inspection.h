#pragma once
// A run's inspection of a re-shoot source, with the source services of the re-shoot roads
// (work_order/reshoot_roads.h): its reusable assets found and verified, its locations checked
// against the run's invocation access. Reads the source and never writes.
#include "core/errors/error.h"
#include "pipeline/reshoot/source/inspection.h"
#include "pipeline/run/runner.h"
#include "project/records/identity.h"

namespace tz::pipeline {

// `reshoot_source::inspect_reshoot_source_v2` with the runner's services.
Result<reshoot_source::ReshootSourceInfo> inspect_reshoot_source_v2(const PipelineRunner& runner,
                                                                    const project::Uuid& source);

}  // namespace tz::pipeline
