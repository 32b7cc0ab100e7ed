/*
 * Supplies the restore routine with what it needs from the run: an authorisation check, an
 * announcement, the FFmpeg path, a process manager and an observer. The restore itself happens in
 * prepared_recovery, which calls back through these services, and its result is returned
 * unchanged.
 */
#include "pipeline/run/recoveries/frozen_source.h"

#include "pipeline/recovery/prepared_recovery/restore.h"
#include "pipeline/run/runner.h"

namespace tz::pipeline {

Result<SourceCheckpoint> restore_frozen_video_source(const PipelineRunner& runner,
                                                     const project::ProjectPaths& paths,
                                                     const MaterialInput& material,
                                                     const SourceCheckpoint& source) {
  const bool panorama = source.projection == media::VideoProjection::Equirectangular;
  prepared_recovery::RestoreServices services;
  services.authorize = [&runner](const std::filesystem::path& video) {
    return runner.authorize_external_path(video);
  };
  // The id and panorama flag are copied, while the runner is captured by reference and must
  // outlive services.
  services.announce = [&runner, source_id = material.id, panorama] {
    runner.events().source(source_id);
    // The marker the video road's frame preparation sets: a video's frames, in the panorama
    // extraction substage when it is a 360° video.
    runner.events().set_panorama_images(false);
    // Written in both cases, so an ordinary video resets a code left by an earlier panorama.
    // Source and markers are set before the stage is reported.
    runner.events().set_substage_code(panorama ? 1 : 0);
    runner.events().stage(PipelineStage::ExtractingFrames, "FFmpeg 开始提取画面", std::nullopt);
  };
  services.ffmpeg = runner.engine_paths().ffmpeg;
  services.manager = &runner.process_manager();
  // The checkpoint's frame names give the expected total: 240 names mean progress is counted
  // against 240.
  services.observer =
      runner.process_observer(PipelineStage::ExtractingFrames, PipelineEngine::Ffmpeg,
                              source.names.size(), ObserverParser::FfmpegFrames);
  return prepared_recovery::restore_frozen_video_source(paths, material, source, services,
                                                        runner.child_token());
}

}  // namespace tz::pipeline
