#pragma once
// PipelineRunner: the object of one generation run. It owns the engine paths, its own process
// manager (whose root cancellation token is the run's token), the event sink, the request that
// says what to generate, the per-run cells that the stages share, and the callbacks through which
// the task service follows the run. Its entries are generate (a new project) and resume (a saved
// one); both end in the work-order dispatcher, which takes one of the roads.
//
// A runner is configured by its builders while one owner holds it, then shared (a shared
// pointer) while exactly one entry runs; cancel() may come from any thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "core/errors/error.h"
#include "core/process/process.h"
#include "core/records/json.h"
#include "core/threads/cancel.h"
#include "engines/colmap/acceleration.h"
#include "engines/gpu/hardware_plan.h"
#include "engines/gpu/selection.h"
#include "engines/paths.h"
#include "media/images/projection.h"
#include "media/video/generation_policy.h"
#include "pipeline/artifacts/recorder.h"
#include "pipeline/materials/access/invocation_access.h"
#include "pipeline/progress/effectiveness/tracker.h"
#include "pipeline/publication/result.h"
#include "pipeline/recovery/retry_preparation/context.h"
#include "pipeline/run/application_activity/activity.h"
#include "pipeline/run/collaborators.h"
#include "pipeline/run/event_sink.h"
#include "pipeline/run/feature_progress/feature_progress.h"
#include "pipeline/run/terminal_persistence/diagnostics.h"
#include "project/checkpoints/frames.h"
#include "project/checkpoints/state.h"
#include "project/records/creation_intent.h"
#include "project/records/metadata.h"
#include "project/store/manager.h"
#include "project/store/paths.h"

namespace tz::pipeline {

struct WorkOrderRoads;  // pipeline/runner/work_order.h

// The project a runner is bound to.
struct ActiveProjectContext {
  std::filesystem::path project_folder;
  std::filesystem::path logs_folder;
  std::string project_id;
  std::optional<std::string> workspace_task_id;
  bool operator==(const ActiveProjectContext&) const = default;
};

// What a failed run reports about itself: the bound project (all absent when none is bound) and
// the last stage the run announced.
struct FailureContext {
  std::optional<std::filesystem::path> project_folder;
  std::optional<std::filesystem::path> logs_folder;
  std::optional<std::string> project_id;
  std::optional<PipelineStage> failed_stage;
  // The engine at fault when the failed stage alone would name the wrong one: the probing of a
  // photo folder reads its images' headers itself, with no FFmpeg or FFprobe running.
  std::optional<PipelineEngine> stage_engine;
};

// The failure's display text and every recorded terminal-save block, joined by line feeds.
struct TerminalSaveContext {
  std::string error;
  std::string blocks;
};

// The engine kind of an ended program, as the task service counts it.
enum class RunnerEngineKind : uint8_t { Other = 1, Colmap = 2, Trainer = 3 };

// The runner's update to its lifecycle observer (the task service). The variant index is the
// update's tag.
struct RunnerUpdate {
  // 0: sent by the trainer hand-off and the multi-source road, and by the trainer run before
  // each attempt and once its out-of-memory retry has started.
  struct TrainingHandoff {};
  struct AutomaticRetry {};  // 1: the run is an automatic retry
  // 2: a state the dispatcher or a road's project manager wrote; the task service takes its
  // checkpoint view (tasks::checkpoint_snapshot) of it.
  struct CheckpointWritten {
    project::PipelineStateFile state;
  };
  // 3: the run is bound to this project.
  struct ProjectBound {
    project::ProjectMetadata metadata;
  };
  // 4: a log file of the run and the offset where this run's part of it begins.
  struct LogFile {
    std::filesystem::path path;
    uint64_t start_offset = 0;
  };
  // 5: an external program ended; the exit code when it exited normally.
  struct ProgramEnded {
    RunnerEngineKind engine = RunnerEngineKind::Other;
    std::optional<int32_t> exit_code;
  };
  std::variant<TrainingHandoff, AutomaticRetry, CheckpointWritten, ProjectBound, LogFile,
               ProgramEnded>
      event;

  size_t tag() const { return event.index(); }
};

using LifecycleObserver = std::function<void(const RunnerUpdate&)>;
// Told once per new project after its records are durable; an error ends the run.
using ProjectReadyObserver = std::function<Status(const project::ProjectMetadata&)>;

// What the engine check at run start decided: COLMAP's acceleration and the hardware plan.
struct EngineVerification {
  engines::ColmapAccelerationStatus acceleration;
  std::optional<engines::ResolvedHardwarePlan> hardware_plan;
};

// Which line grammar a process observer reads its program's output with.
enum class ObserverParser : uint8_t {
  None,
  FfmpegFrames,
  FeatureExtraction,
  Matching,
  Undistortion,
  MapperCount,
  MapperEstimate,
  Trainer,
};

// One engine step of a road: the program to run and how its output becomes the run's progress.
struct EngineStep {
  PipelineStage stage = PipelineStage::Created;
  PipelineEngine engine = PipelineEngine::System;
  ObserverParser parser = ObserverParser::None;
  std::optional<uint64_t> expected_total;
  // Counts go through this group of a feature scope instead of directly.
  std::optional<FeatureGroupProgress> feature;
  // program, args, working folder and log path. on_update, when set, gets every update after
  // the runner's observer; cancel defaults to a child of the run's token.
  process::ProcessSpec spec;
  std::optional<process::Environment> environment;
};

// A mutex-guarded value shared by the runner and whatever holds a clone of the cell.
template <class T>
class SharedCell {
 public:
  SharedCell() : state_(std::make_shared<State>()) {}
  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  void set(T value) const {
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
  }
  template <class F>
  decltype(auto) with(F&& fn) const {
    std::lock_guard lock(state_->mutex);
    return std::forward<F>(fn)(state_->value);
  }

 private:
  struct State {
    std::mutex mutex;
    T value{};
  };
  std::shared_ptr<State> state_;
};

// A reader-writer-locked value shared the same way.
template <class T>
class SharedRwCell {
 public:
  SharedRwCell() : state_(std::make_shared<State>()) {}
  explicit SharedRwCell(T initial) : SharedRwCell() { state_->value = std::move(initial); }
  T get() const {
    std::shared_lock lock(state_->mutex);
    return state_->value;
  }
  void set(T value) const {
    std::unique_lock lock(state_->mutex);
    state_->value = std::move(value);
  }

 private:
  struct State {
    std::shared_mutex mutex;
    T value{};
  };
  std::shared_ptr<State> state_;
};

class PipelineRunner {
 public:
  // Planner enabled, the default generation policy (version 7, automatic retry on).
  PipelineRunner(engines::EnginePaths engines, EventCallback callback);
  // The planner flag as given; no generation policy until with_generation_policy.
  static PipelineRunner new_with_planner(engines::EnginePaths engines, bool planner_enabled,
                                         EventCallback callback);

  PipelineRunner(PipelineRunner&&) = default;
  PipelineRunner& operator=(PipelineRunner&&) = default;
  PipelineRunner(const PipelineRunner&) = delete;
  PipelineRunner& operator=(const PipelineRunner&) = delete;
  ~PipelineRunner();

  // ---- Builders (while one owner holds the runner) ----
  PipelineRunner with_inputs(std::optional<json::Value> request) &&;
  PipelineRunner with_gpu_selection(std::optional<engines::GpuSelection> selection) &&;
  PipelineRunner with_input_boundary(std::optional<std::filesystem::path> boundary) &&;
  // The single input's source identity as it was inspected: the creation refuses another.
  PipelineRunner with_source_identity(std::optional<std::string> identity) &&;
  PipelineRunner with_reshoot_options(std::optional<json::Value> options) &&;
  PipelineRunner with_invocation_access(std::optional<InvocationAccess> access) &&;
  PipelineRunner with_effectiveness_tracker(std::shared_ptr<EffectivenessRecorder> tracker) &&;
  // The planner-effectiveness tracker of the run (its handle is shared with the caller).
  PipelineRunner with_planner_tracker(std::optional<PlannerEffectivenessTracker> tracker) &&;
  PipelineRunner with_camera_grouping_policy_version(std::optional<uint32_t> version) &&;
  PipelineRunner with_ordinary_image_preparation_version(std::optional<uint32_t> version) &&;
  PipelineRunner with_creation_intent(std::optional<project::ProjectCreationIntent> intent) &&;
  PipelineRunner with_generation_policy(std::optional<media::GenerationPolicy> policy) &&;
  PipelineRunner with_execution_run_id(std::optional<std::string> run_id) &&;
  PipelineRunner with_project_ready_observer(ProjectReadyObserver observer) &&;
  PipelineRunner with_lifecycle_observer(LifecycleObserver observer) &&;
  PipelineRunner with_workspace_task_id(std::optional<std::string> task_id) &&;
  PipelineRunner with_video_projection(media::VideoProjection projection) &&;
  PipelineRunner with_image_matching_strategy(project::ImageMatchingStrategy strategy) &&;
  PipelineRunner with_artifact_cache(std::shared_ptr<ArtifactCache> cache) &&;
  PipelineRunner with_execution_logs(std::shared_ptr<ExecutionLogRegistry> logs) &&;
  // The roads and recoveries the dispatcher calls (the program's table is
  // default_work_order_roads() of pipeline/program/roads.h; without one no road is available).
  PipelineRunner with_work_order_roads(std::shared_ptr<const WorkOrderRoads> roads) &&;

  // ---- Entries ----
  // A new project from a video file or an image folder under `projects_root`.
  Result<PipelineResult> generate(const std::filesystem::path& source,
                                  const std::filesystem::path& projects_root,
                                  project::Quality quality);
  Result<PipelineResult> generate_with_manager(project::ProjectManager manager,
                                               const std::filesystem::path& source,
                                               project::Quality quality);
  // A saved project, found through the catalogue.
  Result<PipelineResult> resume(const std::string& project_id);
  // A re-shoot of the finished project `source_id` with `input` into a new project, through the
  // roads table's re-shoot entry.
  Result<PipelineResult> generate_incremental_reshoot(const std::string& source_id,
                                                      const std::filesystem::path& input,
                                                      bool input_is_folder,
                                                      const std::filesystem::path& projects_root,
                                                      project::Quality quality);
  // Makes a created project durable and visible, tells the project-ready observer, and runs its
  // work order (also the end of the material-inputs and re-shoot entries).
  Result<PipelineResult> execute_project(const project::ProjectManager& manager,
                                         const project::ProjectPaths& paths,
                                         project::PipelineStateFile state,
                                         project::ProjectMetadata metadata,
                                         std::optional<EngineVerification> verification);
  // The dispatcher under the state's saved optimisation configuration, when it has one.
  Result<PipelineResult> execute_work_order(const project::ProjectManager& manager,
                                            const project::ProjectPaths& paths,
                                            project::PipelineStateFile state,
                                            project::ProjectMetadata& metadata,
                                            std::optional<EngineVerification> verification);

  // ---- Run controls ----
  void cancel() const;
  const CancellationToken& token() const;
  CancellationToken child_token() const;
  bool cancelled() const { return token().cancelled(); }
  uint64_t elapsed_ms() const;
  uint64_t elapsed_offset_ms() const { return elapsed_offset_ms_->load(); }
  void set_elapsed_offset_ms(uint64_t ms) const { elapsed_offset_ms_->store(ms); }
  void mark_automatic_retry();
  bool automatic_retry() const { return automatic_retry_; }
  // The trainer's one out-of-memory retry has started (after "oomRetryStarted" was written).
  void mark_brush_retry_started() const { brush_retry_started_->store(true); }
  bool brush_retry_started() const { return brush_retry_started_->load(); }
  // Sends an update to the lifecycle observer, when there is one.
  void notify(RunnerUpdate update) const;

  // ---- Engines ----
  const engines::EnginePaths& engine_paths() const { return engines_; }
  const process::ProcessManager& process_manager() const { return processes_; }
  // Runs one engine step through the process manager with this run's process observer attached.
  // A non-zero exit is reported in the output, not as an error.
  Result<process::ProcessOutput> run_engine(EngineStep step) const;
  // The observer callback of one engine step (see process_observer.h for what it reports).
  process::UpdateCallback process_observer(PipelineStage stage, PipelineEngine engine,
                                           std::optional<uint64_t> expected_total,
                                           ObserverParser parser) const;
  process::UpdateCallback process_observer_with_feature(
      PipelineStage stage, PipelineEngine engine, std::optional<uint64_t> expected_total,
      ObserverParser parser, std::optional<FeatureGroupProgress> feature) const;
  process::UpdateCallback feature_process_observer(PipelineStage stage,
                                                   const FeatureProgressScope& scope,
                                                   const std::string& group) const;
  // Checks the four engines, decides COLMAP's acceleration and resolves the hardware plan.
  Result<EngineVerification> verify_pipeline_engines() const;

  // ---- Events ----
  const EventSink& events() const { return events_; }
  void complete_feature_group(PipelineStage stage, const FeatureProgressScope& scope,
                              const std::string& group) const;
  void complete_feature_progress(PipelineStage stage, const FeatureProgressScope& scope) const;
  // A reporter for a long step inside the current operation.
  ApplicationActivity observed_activity(std::string label) const;
  // A reporter for a long step that is an operation of its own and reports counts.
  ApplicationActivity application_activity(PipelineStage stage, std::string label,
                                           std::optional<uint64_t> total) const;

  // ---- Run context ----
  void bind_project_context(const project::ProjectPaths& paths,
                            const project::ProjectMetadata& metadata) const;
  std::optional<ActiveProjectContext> project_context() const { return project_context_.get(); }
  void set_project_context(std::optional<ActiveProjectContext> context) const {
    project_context_.set(std::move(context));
  }
  std::optional<media::GenerationPolicy> policy() const { return policy_.get(); }
  void set_policy(std::optional<media::GenerationPolicy> policy) const { policy_.set(policy); }
  std::optional<uint32_t> camera_grouping_policy_version() const {
    return camera_grouping_version_.get();
  }
  void set_camera_grouping_policy_version(std::optional<uint32_t> v) const {
    camera_grouping_version_.set(v);
  }
  std::optional<uint32_t> ordinary_image_preparation_version() const {
    return image_preparation_version_.get();
  }
  void set_ordinary_image_preparation_version(std::optional<uint32_t> v) const {
    image_preparation_version_.set(v);
  }
  std::optional<engines::ResolvedHardwarePlan> resolved_hardware() const {
    return hardware_plan_.get();
  }
  std::optional<engines::ColmapAccelerationStatus> current_acceleration() const {
    return acceleration_.get();
  }
  // Copies the run's hardware plan (when there is one) into the state.
  void save_hardware_plan(project::PipelineStateFile& state) const;
  // The access of this invocation, widened to the bound project's folder; none: not restricted.
  std::optional<InvocationAccess> invocation_input_access() const;
  Status authorize_external_path(const std::filesystem::path& path) const;
  Status authorize_external_images(const std::filesystem::path& folder) const;
  Status authorize_external_inputs(const InputsAccessRequest& request) const;

  // ---- Retry preparation ----
  PreparationContext retry_preparation_context(const project::ProjectPaths& paths) const;
  void set_retry_preparation_context(std::optional<PreparationContext> context) const {
    preparation_.set(std::move(context));
  }
  template <class F>
  auto retry_preparation_step(const project::ProjectPaths& paths, PreparationOperation op,
                              std::string_view path_role, const std::optional<std::string>& cache,
                              F&& action) const -> std::invoke_result_t<F> {
    PreparationContext context = retry_preparation_context(paths);
    auto result = context.step(op, path_role, cache, std::forward<F>(action));
    report_journal(context);
    return result;
  }
  // Sends the journal file to the lifecycle observer once it is registered.
  void report_journal(const PreparationContext& context) const;
  std::optional<PreparationDiagnosticContext> preparation_diagnostic_context() const;

  // ---- Terminal diagnostics and failure context ----
  Diagnostics& terminal_diagnostics() const { return *diagnostics_; }
  // The error's display text followed by every recorded terminal-save block.
  std::string failure_message(const Error& error) const;
  std::optional<TerminalSaveContext> terminal_save_context(const Error& error) const;
  FailureContext failure_context() const;
  // The engine log that belongs to the failure, frozen: a failed program of `engine` whose
  // termination matches the log's, or an invalid video or plain message with engine ffprobe;
  // none for anything else, without a current operation or without an execution run id.
  std::optional<FrozenExecutionLog> freeze_failure_log(const Error& error,
                                                       engines::EngineKind engine) const;

  // ---- Plain members ----
  const std::optional<json::Value>& inputs() const { return inputs_; }
  const std::optional<json::Value>& reshoot_options() const { return reshoot_options_; }
  const std::optional<engines::GpuSelection>& gpu_selection() const { return gpu_selection_; }
  const std::optional<std::filesystem::path>& input_boundary() const { return input_boundary_; }
  const std::optional<project::ProjectCreationIntent>& creation_intent() const {
    return creation_intent_;
  }
  const std::optional<std::string>& workspace_task_id() const { return workspace_task_id_; }
  const std::optional<std::string>& execution_run_id() const { return execution_run_id_; }
  bool planner_enabled() const { return planner_enabled_; }
  media::VideoProjection video_projection() const { return video_projection_; }
  project::ImageMatchingStrategy image_matching_strategy() const { return matching_strategy_; }
  const std::shared_ptr<EffectivenessRecorder>& effectiveness_tracker() const { return tracker_; }
  const std::shared_ptr<ArtifactCache>& artifact_cache() const { return artifacts_; }
  // The run's capture cache of stage manifests (emptied at every resume).
  const ArtifactRecorder& artifact_recorder() const { return recorder_; }
  const std::optional<PlannerEffectivenessTracker>& planner_tracker() const {
    return planner_tracker_;
  }
  const std::shared_ptr<ExecutionLogRegistry>& execution_logs() const { return execution_logs_; }
  const WorkOrderRoads& work_order_roads() const;
  const std::shared_ptr<const LifecycleObserver>& lifecycle_observer() const { return lifecycle_; }

 private:
  PipelineRunner(engines::EnginePaths engines, EventCallback callback, bool planner,
                 std::optional<media::GenerationPolicy> policy);
  // The creation's finishing writes and the project-ready observer.
  Status make_durable(const project::ProjectManager& manager, const project::ProjectPaths& paths,
                      project::PipelineStateFile& state, const project::ProjectMetadata& metadata);

  // Construction order matters: the manager and its token come before the sink.
  std::shared_ptr<const ProjectReadyObserver> project_ready_;
  std::optional<project::ProjectCreationIntent> creation_intent_;
  std::optional<InvocationAccess> access_;
  ArtifactRecorder recorder_;
  std::shared_ptr<ArtifactCache> artifacts_;
  std::optional<PlannerEffectivenessTracker> planner_tracker_;
  std::optional<json::Value> inputs_;
  std::optional<json::Value> reshoot_options_;
  std::shared_ptr<const LifecycleObserver> lifecycle_;
  std::optional<std::filesystem::path> input_boundary_;
  std::optional<std::string> source_identity_;
  engines::EnginePaths engines_;
  process::ProcessManager processes_;
  EventSink events_;
  std::shared_ptr<ExecutionLogRegistry> execution_logs_;
  SharedCell<std::optional<ActiveProjectContext>> project_context_;
  SharedCell<std::optional<PreparationContext>> preparation_;
  std::shared_ptr<Diagnostics> diagnostics_;
  SharedCell<std::optional<engines::ColmapAccelerationStatus>> acceleration_;
  std::optional<engines::GpuSelection> gpu_selection_;
  SharedCell<std::optional<engines::ResolvedHardwarePlan>> hardware_plan_;
  std::shared_ptr<EffectivenessRecorder> tracker_;
  SharedRwCell<std::optional<media::GenerationPolicy>> policy_;
  std::shared_ptr<std::atomic<uint64_t>> elapsed_offset_ms_;
  std::shared_ptr<std::atomic<bool>> brush_retry_started_;
  // Whether this run's input is a folder of photos (known once the run has looked at it).
  std::shared_ptr<std::atomic<bool>> photo_input_;
  SharedRwCell<std::optional<uint32_t>> camera_grouping_version_;
  SharedRwCell<std::optional<uint32_t>> image_preparation_version_;
  project::ImageMatchingStrategy matching_strategy_ = project::ImageMatchingStrategy::Sequential;
  std::optional<std::string> workspace_task_id_;
  std::optional<std::string> execution_run_id_;
  bool planner_enabled_ = true;
  media::VideoProjection video_projection_ = media::VideoProjection::Auto;
  bool automatic_retry_ = false;
  std::shared_ptr<const WorkOrderRoads> roads_;
  std::chrono::steady_clock::time_point created_at_;
};

// Wraps an observer so that the returned flag tells whether the program started (the trainer
// launch with its out-of-memory retry reads it after the run).
std::pair<process::UpdateCallback, std::shared_ptr<std::atomic<bool>>> track_process_start(
    process::UpdateCallback observer);

// The engine kind of an ended program: the engine whose configured path it is (the trainer's
// or COLMAP's, compared as paths), otherwise "other". The program's file name plays no part.
RunnerEngineKind engine_kind_of(const engines::EnginePaths& engines,
                                const std::filesystem::path& program);

}  // namespace tz::pipeline
