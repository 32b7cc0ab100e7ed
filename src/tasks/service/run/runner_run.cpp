/*
 * Adapts the pipeline runner to the interface the task service drives. The constructor turns the
 * settings into builder calls and connects the observers, after which the roads and queries go to
 * that one runner. Lifecycle notices pass through a translation into the service's own types
 * before they reach the observer. The finished roads return JSON, so the source duration, which
 * that form lacks, is kept beside it.
 */
#include "tasks/service/run/runner_run.h"

#include "pipeline/program/roads.h"
#include "pipeline/roads/reshoot/source_inspection.h"
#include "pipeline/run/runner.h"
#include "pipeline/run/work_order/work_order.h"
#include "project/checkpoints/frames.h"
#include "tasks/diagnostics/execution_logs.h"
#include "tasks/snapshots.h"

namespace tz::tasks {

namespace {

namespace stdfs = std::filesystem;

// The runner's lifecycle notice as the task service takes it.
RunnerUpdate task_update(const pipeline::RunnerUpdate& u) {
  using R = pipeline::RunnerUpdate;
  // The choice is made at compile time for each alternative of the runner's event.
  return std::visit(
      [](const auto& e) -> RunnerUpdate {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, R::TrainingHandoff>) {
          return BrushExecutionCleared{};
        } else if constexpr (std::is_same_v<E, R::AutomaticRetry>) {
          return AutomaticallyRetried{};
        } else if constexpr (std::is_same_v<E, R::CheckpointWritten>) {
          return ActualConfiguration{checkpoint_snapshot(e.state)};
        } else if constexpr (std::is_same_v<E, R::ProjectBound>) {
          return ProjectReady{e.metadata};
        } else if constexpr (std::is_same_v<E, R::LogFile>) {
          return LogOpened{e.start_offset, e.path};
        } else {
          // Takes every alternative not named above, so a new kind of event needs its own branch
          // before this one unless it has `engine` and `exit_code`.
          ProcessExited exited;
          // Any engine kind other than Trainer and Colmap is reported as Ffmpeg.
          exited.engine =
              e.engine == pipeline::RunnerEngineKind::Trainer  ? pipeline::PipelineEngine::Brush
              : e.engine == pipeline::RunnerEngineKind::Colmap ? pipeline::PipelineEngine::Colmap
                                                               : pipeline::PipelineEngine::Ffmpeg;
          exited.exit_code = e.exit_code;
          return exited;
        }
      },
      u.event);
}

// The roads built into this program (the runner's table holds the video road).
std::shared_ptr<const pipeline::WorkOrderRoads> program_roads() {
  return pipeline::default_work_order_roads();
}

class RunnerRun : public PipelineRun {
 public:
  // `logs_` and `started_` have member initializers, so they are already set when this body runs;
  // `runner_` stays null until the last statement.
  RunnerRun(RunSettings s, RunObservers o) {
    // The callback captures a copy of the observer and not `this`, so it does not depend on this
    // object's lifetime. An empty observer is allowed, and its events are dropped.
    pipeline::PipelineRunner runner = pipeline::PipelineRunner::new_with_planner(
        s.engine_paths, s.planner_enabled, [on_event = o.on_event](pipeline::PipelineEvent e) {
          if (on_event) on_event(std::move(e));
        });
    // Settings reach the runner only through these calls, so a new field in RunSettings has no
    // effect here until it gets one. `on_project_ready` is handed over as it is, without the check
    // for an empty function that the other two observers get.
    runner = std::move(runner)
                 .with_gpu_selection(s.gpu_selection)
                 .with_generation_policy(s.generation_policy)
                 .with_creation_intent(s.creation_intent)
                 .with_reshoot_options(s.reshoot_options)
                 .with_inputs(s.inputs)
                 .with_source_identity(s.source_identity)
                 .with_invocation_access(s.invocation_access)
                 .with_workspace_task_id(s.task_id)
                 .with_project_ready_observer(o.on_project_ready)
                 .with_execution_run_id(s.run_id)
                 .with_planner_tracker(s.planner_tracker)
                 .with_execution_logs(logs_)
                 .with_work_order_roads(program_roads());
    // An absent or unreadable saved value leaves the runner's default.
    if (s.video_projection)
      if (auto p = media::video_projection_from_json(json::Value(*s.video_projection)))
        runner = std::move(runner).with_video_projection(*p);
    // The saved text is wrapped as a JSON value because the reader takes that form. "sequential"
    // sets the strategy, while a text the reader refuses skips the builder and raises no error.
    if (s.image_matching_strategy)
      if (auto m =
              project::image_matching_strategy_from_json(json::Value(*s.image_matching_strategy)))
        runner = std::move(runner).with_image_matching_strategy(*m);
    // Each notice is translated only when there is an observer, which spares the checkpoint
    // snapshot otherwise.
    runner = std::move(runner).with_lifecycle_observer(
        [on_update = o.on_update](const pipeline::RunnerUpdate& u) {
          if (on_update) on_update(task_update(u));
        });
    // Moved to its final place only after all builders have run, so the methods below share one
    // fully configured runner.
    runner_ = std::make_shared<pipeline::PipelineRunner>(std::move(runner));
  }

  Result<json::Value> generate(const stdfs::path& input, const stdfs::path& projects_root,
                               presets::Quality quality) override {
    // On an error this returns at once and leaves `source_duration_` as it was; a run that fails
    // on its first road reports no duration.
    TZ_TRY(result, runner_->generate(input, projects_root, quality));
    source_duration_ = result.videoDurationSeconds;
    return result.to_json();
  }
  Result<json::Value> resume(const std::string& project_id) override {
    TZ_TRY(result, runner_->resume(project_id));
    source_duration_ = result.videoDurationSeconds;
    return result.to_json();
  }
  Result<json::Value> reshoot(const std::string& source_id, const stdfs::path& input,
                              bool input_is_folder, const stdfs::path& projects_root,
                              presets::Quality quality) override {
    // Records no source duration, so source_duration_seconds() stays empty after a re-shoot.
    TZ_TRY(result, runner_->generate_incremental_reshoot(source_id, input, input_is_folder,
                                                         projects_root, quality));
    return result.to_json();
  }
  void cancel() override { runner_->cancel(); }
  RunFailureContext failure_context() const override {
    RunFailureContext c;
    // Without a project the three project fields stay empty, but the stage and engine below are
    // still filled in, so a failure before the project exists can be placed.
    if (auto p = runner_->project_context()) {
      c.project_path = p->project_folder;
      c.project_id = p->project_id;
      c.logs_directory = p->logs_folder;
    }
    const pipeline::FailureContext failed = runner_->failure_context();
    c.failed_stage = failed.failed_stage;
    c.stage_engine = failed.stage_engine;
    return c;
  }
  std::string failure_message(const Error& error) const override {
    return runner_->failure_message(error);
  }
  std::optional<pipeline::PreparationDiagnosticContext> preparation() const override {
    return runner_->preparation_diagnostic_context();
  }
  std::optional<std::string> terminal_save(const Error& error) const override {
    auto context = runner_->terminal_save_context(error);
    if (!context) return std::nullopt;
    // Only the recorded blocks are returned; the full text for the user comes from
    // failure_message().
    return context->blocks;
  }
  std::optional<logs::DiagnosticTail> failure_log(const Error& error,
                                                  engines::EngineKind engine) const override {
    auto frozen = runner_->freeze_failure_log(error, engine);
    if (!frozen) return std::nullopt;
    // The truncated flag travels with the text, so a shortened tail can be told from a whole log.
    return logs::DiagnosticTail{std::move(frozen->text), frozen->truncated};
  }
  Result<pipeline::reshoot_source::ReshootSourceInfo> inspect_reshoot_source(
      const std::string& source_project_id) const override {
    return pipeline::inspect_reshoot_source_v2(*runner_, source_project_id);
  }
  std::optional<engines::ResolvedHardwarePlan> resolved_hardware() const override {
    return runner_->resolved_hardware();
  }
  std::optional<engines::ColmapAccelerationStatus> current_acceleration() const override {
    return runner_->current_acceleration();
  }
  uint64_t elapsed_offset_ms() const override { return runner_->elapsed_offset_ms(); }
  std::chrono::steady_clock::time_point started() const override { return started_; }
  std::optional<double> source_duration_seconds() const override { return source_duration_; }

 private:
  std::optional<double> source_duration_;
  // Shared with the runner, which receives the same object in the constructor.
  std::shared_ptr<ExecutionLogs> logs_ = std::make_shared<ExecutionLogs>();
  std::shared_ptr<pipeline::PipelineRunner> runner_;
  // Counts from the construction of the run, not from the call of a road, so time between the two
  // is included.
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace

// Each call of the factory builds a separate run with its own runner and logs, and the pointer it
// returns is never null.
PipelineFactory runner_pipeline() {
  return [](RunSettings settings, RunObservers observers) -> std::shared_ptr<PipelineRun> {
    return std::make_shared<RunnerRun>(std::move(settings), std::move(observers));
  };
}

}  // namespace tz::tasks
