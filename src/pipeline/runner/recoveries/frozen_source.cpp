/*
 * Restores a frozen video source by fitting the runner to the prepared-recovery code:
 * frozen_source_run builds the callbacks for this material, they move into the service table, and
 * the restore's result is returned unchanged.
 */
#include "pipeline/runner/recoveries/frozen_source.h"

#include "pipeline/prepared_recovery/restore.h"
#include "pipeline/runner/recoveries/frozen_source_run.h"

namespace tz::pipeline {

Result<SourceCheckpoint> restore_frozen_video_source(const PipelineRunner& runner,
                                                     const project::ProjectPaths& paths,
                                                     const MaterialInput& material,
                                                     const SourceCheckpoint& source) {
  FrozenSourceRun run = frozen_source_run(
      runner, material.id, source.projection == media::VideoProjection::Equirectangular,
      source.names.size());
  prepared_recovery::RestoreServices services;
  // The callbacks are moved out, so run must not be used for them again; its cancel member is
  // still read by the call below.
  services.authorize = std::move(run.authorize);
  services.announce = std::move(run.announce);
  services.ffmpeg = std::move(run.ffmpeg);
  services.manager = run.manager;
  services.observer = std::move(run.observer);
  return prepared_recovery::restore_frozen_video_source(paths, material, source, services,
                                                        run.cancel);
}

}  // namespace tz::pipeline
