/*
 * Drives one single-video project and reports it as pipeline events. generate creates a project
 * and resume opens an existing one; both note it in the failure context and end in drive, which
 * settles an interrupted publication first and otherwise runs the road. The road's callbacks pass
 * through emit, which numbers and times the events. Cancellation goes through processes_, whose
 * child tokens are given to project creation and to the road.
 */
#include "tasks/service/video_road_run.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>

#include "core/process.h"
#include "core/time.h"
#include "engines/colmap/check.h"
#include "pipeline/events/stage.h"
#include "pipeline/video_road/publication.h"
#include "pipeline/video_road/road.h"
#include "project/catalog.h"
#include "project/manager.h"
#include "project/paths.h"

namespace tz::tasks {

namespace stdfs = std::filesystem;

namespace {

using project::PipelineStage;

// The overall share of a stage's progress: the nine working stages weigh the same.
float overall_progress(PipelineStage stage, double fraction) {
  // Stage 3 at fraction 0.5 gives (2 + 0.5) / 9 * 100 = 27.8. An index below 1 counts as 0, and an
  // index above 9 is capped at 100.
  const int index = pipeline::stage_index(stage);
  if (index < 1) return 0.0f;
  const double f = std::clamp(fraction, 0.0, 1.0);
  return static_cast<float>(std::min(100.0, ((index - 1) + f) / 9.0 * 100.0));
}

json::Value result_json(const pipeline::video_road::RoadResult& r) {
  json::Value v = json::Value::object();
  v.set("projectId", r.project_id);
  v.set("projectPath", r.project_path.string());
  v.set("finalPly", r.final_ply.string());
  v.set("fileSize", r.file_size);
  v.set("splatCount", r.splat_count);
  v.set("inputImages", r.input_images);
  v.set("registeredImages", r.registered_images);
  v.set("registeredRatio", r.registered_ratio);
  v.set("points3d", r.points3d);
  v.set("durationMs", r.duration_ms);
  v.set("completedAt", r.completed_at);
  // The key is present in every result, as null when there is no warning.
  v.set("warning", r.warning ? json::Value(*r.warning) : json::Value());
  v.set("logsDirectory", r.logs_directory.string());
  return v;
}

class VideoRoadRun : public PipelineRun {
 public:
  VideoRoadRun(RunSettings settings, RunObservers observers)
      : settings_(std::move(settings)), observers_(std::move(observers)) {}

  Result<json::Value> generate(const stdfs::path& input, const stdfs::path& projects_root,
                               presets::Quality quality) override {
    std::error_code ec;
    // Refused before anything is created, and a list in settings_.inputs is refused even if it
    // holds one video. A path that does not exist is no directory, so it passes here and is left
    // to project creation.
    if (settings_.inputs || stdfs::is_directory(input, ec))
      return fail_message(
          "generation of image folders and material lists is not available in this build");
    project::ProjectManager manager(projects_root, true);
    if (settings_.creation_intent)
      manager = std::move(manager).with_creation_intent(*settings_.creation_intent);
    const CancellationToken cancel = processes_.child_token();
    TZ_TRY(created, manager.create_with_progress(input, quality, &cancel, {}));
    auto [paths, metadata] = std::move(created);
    // Comes before the observer call, so that failure_context already names the project if binding
    // it to the task fails.
    remember(paths, metadata);
    if (observers_.on_project_ready) TZ_CHECK(observers_.on_project_ready(metadata));
    return drive(manager, paths, metadata);
  }

  Result<json::Value> resume(const std::string& project_id) override {
    stdfs::path folder;
    // The path from the settings is preferred; the catalogue is asked only when there is none.
    if (settings_.project_path) {
      folder = *settings_.project_path;
    } else {
      TZ_TRY(found, project::load_registered_project(project_id));
      folder = found.first;
    }
    const project::ProjectPaths paths = project::ProjectPaths::existing(project_id, folder);
    TZ_TRY(metadata, project::ProjectManager::read_metadata(paths.project_json));
    remember(paths, metadata);
    // The projects root is the project folder's parent: /data/projects/abc gives /data/projects.
    project::ProjectManager manager(folder.parent_path(), true);
    return drive(manager, paths, metadata);
  }

  Result<json::Value> reshoot(const std::string&, const stdfs::path&, bool, const stdfs::path&,
                              presets::Quality) override {
    return fail_message("re-shoot generation is not available in this build");
  }

  void cancel() override { processes_.cancel(); }

  RunFailureContext failure_context() const override {
    // The copy is made under the lock, so the caller can read it while the run goes on. Before
    // remember has been called it names no project.
    std::lock_guard lock(mutex_);
    return context_;
  }
  std::optional<engines::ResolvedHardwarePlan> resolved_hardware() const override {
    return std::nullopt;
  }
  std::chrono::steady_clock::time_point started() const override { return started_; }

 private:
  void remember(const project::ProjectPaths& paths, const project::ProjectMetadata& metadata) {
    std::lock_guard lock(mutex_);
    context_.project_path = paths.root;
    context_.project_id = metadata.id;
    context_.logs_directory = paths.logs;
  }

  void emit(pipeline::EventKind kind, PipelineStage stage, std::string_view message,
            std::optional<double> fraction) {
    if (!observers_.on_event) return;
    pipeline::PipelineEvent e;
    // Incremented before use, so the first event is 1; being atomic, it gives callbacks on
    // different threads different numbers.
    e.sequence = ++sequence_;
    e.timestamp = std::chrono::system_clock::now();
    e.kind = kind;
    e.level = pipeline::EventLevel::Info;
    e.stage = stage;
    e.engine = pipeline::PipelineEngine::System;
    e.message = std::string(message);
    e.elapsedMs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - started_)
                                            .count());
    // Without a fraction, as for log lines, stageProgress stays unset and the overall figure is
    // that of the stage's start, 33.3 for stage 4. Events carry percent, so a fraction of 0.25
    // becomes a stageProgress of 25.
    const double f = fraction.value_or(0.0);
    e.progress = overall_progress(stage, f);
    if (fraction) e.stageProgress = static_cast<float>(std::clamp(f, 0.0, 1.0) * 100.0);
    observers_.on_event(std::move(e));
  }

  // The road from what the project's records say, the interrupted publication first; the
  // project's own records end failed or cancelled when the road fails.
  Result<json::Value> drive(const project::ProjectManager& manager,
                            const project::ProjectPaths& paths, project::ProjectMetadata metadata) {
    pipeline::video_road::RoadRun run;
    run.processes = &processes_;
    run.cancel = processes_.child_token();
    run.engines = {settings_.engine_paths.ffmpeg, settings_.engine_paths.ffprobe,
                   settings_.engine_paths.colmap, settings_.engine_paths.brush};
    run.run_id = settings_.run_id;
    std::optional<PipelineStage> last;
    // The first call for a stage is sent as Stage and repeats as Progress. last lives in this
    // function and is captured by reference, so the callbacks must not be used after drive
    // returns.
    run.on_stage = [this, &last](PipelineStage s, std::string_view message, double fraction) {
      emit(last == s ? pipeline::EventKind::Progress : pipeline::EventKind::Stage, s, message,
           fraction);
      last = s;
    };
    run.on_log = [this, &last](PipelineStage s, std::string_view line) {
      // A log line can be the first sign of a stage. It then opens the stage itself, and setting
      // last turns the next on_stage call for that stage into Progress.
      if (last != s) {
        emit(pipeline::EventKind::Stage, s, line, 0.0);
        last = s;
      }
      emit(pipeline::EventKind::Log, s, line, std::nullopt);
    };
    // The lambda is called at once so that the early returns inside TZ_TRY end up in result.
    // Returning straight from drive would skip the status update below.
    auto result = [&]() -> Result<pipeline::video_road::RoadResult> {
      TZ_TRY(state, project::ProjectManager::read_state(paths.state_json));
      TZ_TRY(finished, pipeline::video_road::reconcile_publish_transaction(run, manager, paths,
                                                                           metadata, state));
      // A publication settled by the reconciliation is already the result, so neither the
      // acceleration check nor the road follows.
      if (finished) return *finished;
      const engines::ColmapAccelerationStatus acceleration =
          engines::check_colmap_acceleration_cached(settings_.engine_paths);
      return pipeline::video_road::run_project(run, manager, paths, metadata, std::move(state),
                                               acceleration);
    }();
    if (!result) {
      // The project says how its run ended, unless the project record itself is what failed.
      if (auto m = project::ProjectManager::read_metadata(paths.project_json)) {
        // m was read again from disk, so the write keeps what project.json holds now and changes
        // only the outcome. A cancelled run gets no failure message.
        m->status = result.error().is_cancelled() ? project::ProjectStatus::Cancelled
                                                  : project::ProjectStatus::Failed;
        if (!result.error().is_cancelled()) m->failure_message = result.error().display();
        m->completed_at = project::now_utc();
        (void)project::ProjectManager::write_metadata(paths.project_json, *m);
      }
      // The result of the metadata write is ignored, so the caller gets the road's error and not
      // one from the bookkeeping.
      return std::unexpected(std::move(result).error());
    }
    return result_json(*result);
  }

  RunSettings settings_;
  RunObservers observers_;
  process::ProcessManager processes_;
  // Guards context_ only, which remember writes and failure_context reads.
  mutable std::mutex mutex_;
  RunFailureContext context_;
  std::atomic<uint64_t> sequence_{0};
  // Set when the run is built, so elapsedMs includes any wait before generate or resume is called.
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace

PipelineFactory video_road_pipeline() {
  // Each call makes a separate run. It is shared because start_inner keeps one reference as the
  // active runner and gives another to the execution job.
  return [](RunSettings settings, RunObservers observers) -> std::shared_ptr<PipelineRun> {
    return std::make_shared<VideoRoadRun>(std::move(settings), std::move(observers));
  };
}

}  // namespace tz::tasks
