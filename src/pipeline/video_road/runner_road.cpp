/*
 * Connects the work-order dispatcher to the video road. Each entry builds a fresh RoadRun from the
 * runner and passes it to the road's own function, except checkpoint normalisation, which needs no
 * runner. The callbacks in that record send stages and log lines to the runner's events and ask
 * the runner to admit external paths.
 */
#include "pipeline/video_road/runner_road.h"

#include <system_error>

#include "pipeline/video_road/checkpoints.h"
#include "pipeline/video_road/publication.h"
#include "pipeline/video_road/road.h"

namespace tz::pipeline::video_road {

RoadRun road_run_for(const PipelineRunner& runner) {
  RoadRun run;
  run.processes = &runner.process_manager();
  // A child token is taken for each record, so the road is cancelled along with the runner.
  run.cancel = runner.child_token();
  const auto& e = runner.engine_paths();
  run.engines = RoadEngines{e.ffmpeg, e.ffprobe, e.colmap, e.brush};
  run.run_id = runner.execution_run_id();
  // The callbacks capture this plain pointer by value, so they do not refer to the local reference
  // but do depend on the runner staying alive.
  const PipelineRunner* r = &runner;
  run.on_stage = [r](project::PipelineStage stage, std::string_view message, double fraction) {
    // The message is copied into a string because the view need not outlive the call.
    r->events().stage(stage, std::string(message), static_cast<float>(fraction));
  };
  run.on_log = [r](project::PipelineStage stage, std::string_view line) {
    r->events().send(EventReport::of(stage, EventKind::Log, std::string(line)));
  };
  // The path is admitted first and resolved second. Canonicalising removes symbolic links and
  // relative parts and needs the path to exist, so a missing file is answered as an unsupported
  // path.
  run.authorize = [r](const stdfs::path& path) -> Result<stdfs::path> {
    TZ_CHECK(r->authorize_external_path(path));
    std::error_code ec;
    auto canonical = stdfs::canonical(path, ec);
    if (ec) return fail(Error::unsupported_path(path));
    return canonical;
  };
  return run;
}

// The state is taken by value and moved into the road, so the caller's record is not changed by
// the run.
Result<PipelineResult> run_project_for_runner(PipelineRunner& runner,
                                              const project::ProjectManager& manager,
                                              const project::ProjectPaths& paths,
                                              project::ProjectMetadata& metadata,
                                              project::PipelineStateFile state,
                                              const EngineVerification& verification) {
  const RoadRun run = road_run_for(runner);
  return run_project(run, manager, paths, metadata, std::move(state), verification.acceleration);
}

void install_video_road(WorkOrderRoads& roads) {
  roads.run_project = run_project_for_runner;
  roads.reconcile_publish_transaction =
      [](PipelineRunner& runner, const project::ProjectManager& manager,
         const project::ProjectPaths& paths, project::ProjectMetadata& metadata,
         const project::PipelineStateFile& state) -> Result<std::optional<PipelineResult>> {
    // The dispatcher hands over a const state, so the publication step works on a private copy and
    // its changes to that copy do not reach the caller.
    auto owned = state;
    return reconcile_publish_transaction(road_run_for(runner), manager, paths, metadata, owned);
  };
  roads.publish_work_order =
      [](PipelineRunner& runner, const project::ProjectManager& manager,
         const project::ProjectPaths& paths, project::ProjectMetadata& metadata,
         const project::PipelineStateFile& state, const stdfs::path& candidate,
         const project::ProjectOutput& output, const std::string& label,
         std::optional<std::string> warning) -> Result<PipelineResult> {
    auto owned = state;
    return publish_work_order(road_run_for(runner), manager, paths, metadata, owned, candidate,
                              output, label, warning);
  };
  // Here the caller's state is passed by reference, so changes made by the normalisation are
  // visible to the dispatcher.
  roads.normalize_checkpoints = [](const project::ProjectPaths& paths,
                                   project::PipelineStateFile& state) {
    return normalize_checkpoints(paths, state);
  };
}

}  // namespace tz::pipeline::video_road
