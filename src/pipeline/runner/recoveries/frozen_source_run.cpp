/*
 * Binds a run's runner to the plain callbacks, path, observer and token that a frame extraction
 * needs, so the extraction can use the run without including the runner's header.
 */
#include "pipeline/runner/recoveries/frozen_source_run.h"

#include "pipeline/runner/runner.h"

namespace tz::pipeline {

FrozenSourceRun frozen_source_run(const PipelineRunner& runner, std::string source_id,
                                  bool panorama, uint64_t frames) {
  // The callbacks and the manager pointer refer to the runner without owning it, so the returned
  // struct must not outlive that runner.
  FrozenSourceRun run;
  run.authorize = [&runner](const std::filesystem::path& video) {
    return runner.authorize_external_path(video);
  };
  run.announce = [&runner, source_id = std::move(source_id), panorama] {
    runner.events().source(source_id);
    runner.events().set_panorama_images(panorama);
    runner.events().stage(PipelineStage::ExtractingFrames, "FFmpeg 开始提取画面", std::nullopt);
  };
  run.ffmpeg = runner.engine_paths().ffmpeg;
  run.manager = &runner.process_manager();
  run.observer = runner.process_observer(PipelineStage::ExtractingFrames, PipelineEngine::Ffmpeg,
                                         frames, ObserverParser::FfmpegFrames);
  run.cancel = runner.child_token();
  return run;
}

}  // namespace tz::pipeline
