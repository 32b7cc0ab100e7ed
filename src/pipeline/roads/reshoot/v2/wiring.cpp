/*
 * Binds the re-shoot executor and the migration to one PipelineRunner by filling their structs
 * with callbacks. Stage, log and activity calls flow to the runner's sink and displays, while
 * access checks and record writes flow to the runner and the project manager. Most callbacks hold
 * references, so the runner and the manager must outlive the structs returned here.
 */
#include "pipeline/roads/reshoot/v2/wiring.h"

#include <memory>

#include "media/panorama/identity.h"
#include "pipeline/run/event_sink.h"

namespace tz::pipeline::reshoot_runner {

namespace stdfs = std::filesystem;

// Leaves `gpu_memory_mb` empty and `automatic_optimization` true, their defaults; a caller with a
// hardware plan sets them afterwards.
ExecutorRun executor_run(PipelineRunner& runner, const project::ProjectManager& manager,
                         const project::ProjectPaths& paths, bool input_is_folder) {
  ExecutorRun run;
  run.manager = &manager;
  run.paths = paths;
  run.cancel = runner.child_token();
  run.input_is_folder = input_is_folder;
  // A reference into the runner, captured as such by the three callbacks below.
  const EventSink& events = runner.events();
  run.on_stage = [&events](project::PipelineStage stage, std::string_view message) {
    events.stage(stage, std::string(message), std::nullopt);
  };
  run.on_log = [&events](project::PipelineStage stage, std::string_view line) {
    events.send(EventReport::of(stage, EventKind::Log, std::string(line)));
  };
  run.on_input_kind = [&events](bool panorama, bool photo_folder) {
    events.set_substage_code(panorama ? 1 : 0);
    events.set_panorama_images(photo_folder);
  };
  run.open_activity = [&runner](project::PipelineStage stage, std::string_view label,
                                uint64_t total) {
    // Shared because `update` and `finish` must act on the same activity and std::function needs
    // copyable captures; it lives until the last copy of either callback is gone.
    auto activity = std::make_shared<ApplicationActivity>(
        runner.application_activity(stage, std::string(label), total));
    return StepActivity{[activity](uint64_t done, uint64_t all) { activity->update(done, all); },
                        [activity] { activity->finish(); }};
  };
  return run;
}

MigrationServices migration_services(
    PipelineRunner& runner, const project::ProjectManager& manager,
    const project::ProjectPaths& paths,
    std::function<Status(project::ProjectMetadata&, project::PipelineStateFile&)> ensure_snapshot) {
  MigrationServices s;
  s.authorize_external_path = [&runner](const stdfs::path& p) {
    return runner.authorize_external_path(p);
  };
  s.authorize_external_images = [&runner](const stdfs::path& p) {
    return runner.authorize_external_images(p);
  };
  s.input_identity = [](const stdfs::path& p) { return media::panorama::source_identity(p); };
  s.ensure_snapshot = std::move(ensure_snapshot);
  // The path is copied into the callback, so `paths` need not outlive it. The state writer below
  // copies its path too but keeps `manager` by reference.
  s.write_metadata = [json = paths.project_json](const project::ProjectMetadata& m) {
    return project::ProjectManager::write_metadata(json, m);
  };
  s.write_state = [&manager, json = paths.state_json](const project::PipelineStateFile& st) {
    return manager.write_state(json, st);
  };
  return s;
}

}  // namespace tz::pipeline::reshoot_runner
