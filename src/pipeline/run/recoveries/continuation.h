#pragma once
// The resume recoveries as operations of a run: the continuation preparation (the reuse barrier
// and the retry cache archive), the working-database rebuild and the restore of a re-shoot's
// private collection base, each wired to the runner's journalled retry-preparation steps, its
// project manager and a child of its cancellation token.
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "pipeline/recovery/retry_archive/archive.h"
#include "pipeline/recovery/working_database/rebuild.h"
#include "pipeline/run/runner.h"
#include "project/checkpoints/state.h"
#include "project/store/manager.h"
#include "project/store/paths.h"

namespace tz::pipeline {

// Appends one archive observation to the run's retry-preparation journal.
void append_retry_archive_observation(const PipelineRunner& runner,
                                      const project::ProjectPaths& paths, std::string_view cache,
                                      const retry_archive::ArchiveIoObservation& observation);

retry_archive::ArchiveServices retry_archive_services(const PipelineRunner& runner,
                                                      const project::ProjectManager& manager,
                                                      const project::ProjectPaths& paths);
working_database::RebuildServices database_rebuild_services(const PipelineRunner& runner,
                                                            const project::ProjectManager& manager,
                                                            const project::ProjectPaths& paths);

// Nothing when no cache is pending. Otherwise the rebuild base is validated first when a rebuild
// is pending, state.json is written as the reuse barrier (so the list is on disk before anything
// moves) and the listed caches are archived.
Status prepare_continuation(const PipelineRunner& runner, const project::ProjectManager& manager,
                            const project::ProjectPaths& paths, project::PipelineStateFile& state);

Status begin_database_rebuild(const PipelineRunner& runner, const project::ProjectManager& manager,
                              const project::ProjectPaths& paths, project::PipelineStateFile& state,
                              std::string_view reason);
Status finish_database_rebuild(const PipelineRunner& runner, const project::ProjectManager& manager,
                               const project::ProjectPaths& paths,
                               project::PipelineStateFile& state);
// The private base of a collection re-shoot, with the focal base rebound (the focal preflight of
// the material-inputs road calls this).
Status restore_collection_database_base(const PipelineRunner& runner,
                                        const project::ProjectPaths& paths,
                                        project::PipelineStateFile& state);

}  // namespace tz::pipeline
