#pragma once
// The re-shoot road bound to this program's parts: the version-2 executor's steps (frame
// preparation, COLMAP feature extraction, matching and the mapper, training and publication) and
// the migration of an untouched version-2 re-shoot. The dispatcher's table takes both from here;
// the source, probe and snapshot services they use are the re-shoot road's own
// (roads/reshoot/services.h).
#include <filesystem>
#include <functional>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "pipeline/reshoot/source/assets.h"
#include "pipeline/reshoot/source/inspection.h"
#include "pipeline/reshoot/source/snapshot.h"
#include "pipeline/roads/reshoot/incremental/road.h"
#include "pipeline/roads/reshoot/services.h"
#include "pipeline/run/runner.h"

namespace tz::pipeline {

// The re-shoot road with its version-2 executor.
reshoot_incremental::IncrementalReshootServices reshoot_road_services();

// The dispatcher's migration of an untouched version-2 re-shoot onto the material-inputs road.
// `shared_road_ready`: that road can run a re-shoot (its snapshot and frozen-source stages are
// there). Without it nothing is moved, since a move would only trade a road that runs the
// re-shoot for one that refuses it.
std::function<Result<bool>(PipelineRunner&, const project::ProjectManager&,
                           const project::ProjectPaths&, project::ProjectMetadata&,
                           project::PipelineStateFile&)>
reshoot_migration_step(bool shared_road_ready);

}  // namespace tz::pipeline
