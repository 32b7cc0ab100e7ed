#pragma once
// The run object's side of the re-shoot runner's seams: the executor's run and the migration's
// services made from a PipelineRunner, its (observing) project manager and the project's paths.
// The steps owned by other roads (frame preparation, COLMAP, training, the snapshot) are passed
// in by whoever wires the dispatcher.
#include <functional>

#include "pipeline/roads/reshoot/v2/executor.h"
#include "pipeline/roads/reshoot/v2/migration.h"
#include "pipeline/run/runner.h"
#include "project/store/manager.h"
#include "project/store/paths.h"

namespace tz::pipeline::reshoot_runner {

// Events go to the runner's sink; the token is a child of the runner's.
ExecutorRun executor_run(PipelineRunner& runner, const project::ProjectManager& manager,
                         const project::ProjectPaths& paths, bool input_is_folder);

// Access checks through the runner, the capture identity of the panorama inputs, and the
// project's records written through `manager`.
MigrationServices migration_services(
    PipelineRunner& runner, const project::ProjectManager& manager,
    const project::ProjectPaths& paths,
    std::function<Status(project::ProjectMetadata&, project::PipelineStateFile&)> ensure_snapshot);

}  // namespace tz::pipeline::reshoot_runner
