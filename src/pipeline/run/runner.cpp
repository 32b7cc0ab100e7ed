/*
 * Builds the object of a run and gives its stages what they share: starting engine programs,
 * sending progress, checking outside paths and describing a failure. The builders pass the runner
 * along by move. After that the stages work through const methods, which is possible because what
 * changes during the run sits in shared cells and atomics. Binding a project fills the cell that
 * later path checks and the failure context read, so it has to come before the stages that rely on
 * either. Engine updates take two ways out: the step's own observer, and the lifecycle hook on the
 * process manager.
 */
#include "pipeline/run/runner.h"

#include <system_error>

#include <fmt/format.h>

#include "core/errors/failure.h"
#include "pipeline/run/work_order/work_order.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;

namespace {

// An empty setting matches nothing, otherwise an engine without a path would equal an empty
// program path. Equal paths are accepted without touching the disk; the rest are compared after
// links and dot segments are resolved.
bool same_program(const stdfs::path& configured, const stdfs::path& program) {
  if (configured.empty()) return false;
  if (configured == program) return true;
  // Two codes are needed because a successful call clears the one it is given, so a shared code
  // would lose a failure of the first call. A failure of either counts as a different program.
  std::error_code a, b;
  stdfs::path ca = stdfs::weakly_canonical(configured, a);
  stdfs::path cb = stdfs::weakly_canonical(program, b);
  return !a && !b && ca == cb;
}

// The run's artifact recorder behind the runner's cache interface.
class RecorderCache final : public ArtifactCache {
 public:
  explicit RecorderCache(ArtifactRecorder recorder) : recorder_(std::move(recorder)) {}
  void invalidate() override { recorder_.invalidate(); }
  void invalidate_colmap(uint8_t scope) override { recorder_.invalidate_colmap(scope); }

 private:
  ArtifactRecorder recorder_;
};

// Lets code that knows just the EffectivenessRecorder interface report the trainer's start to the
// planner tracker.
class TrackerRecorder final : public EffectivenessRecorder {
 public:
  explicit TrackerRecorder(PlannerEffectivenessTracker tracker) : tracker_(std::move(tracker)) {}
  void brush_started() override { tracker_.brush_started(); }

 private:
  PlannerEffectivenessTracker tracker_;
};

}  // namespace

// The trainer is tested first, so it wins if both settings lead to the same file.
RunnerEngineKind engine_kind_of(const engines::EnginePaths& engines, const stdfs::path& program) {
  if (same_program(engines.brush, program)) return RunnerEngineKind::Trainer;
  if (same_program(engines.colmap, program)) return RunnerEngineKind::Colmap;
  return RunnerEngineKind::Other;
}

PipelineRunner::PipelineRunner(engines::EnginePaths engines, EventCallback callback)
    : PipelineRunner(std::move(engines), std::move(callback), true, media::GenerationPolicy{}) {}

// Passes no policy at all, where the public constructor passes a default-made one; policy()
// therefore returns none until a policy is set.
PipelineRunner PipelineRunner::new_with_planner(engines::EnginePaths engines, bool planner_enabled,
                                                EventCallback callback) {
  return PipelineRunner(std::move(engines), std::move(callback), planner_enabled, std::nullopt);
}

// Members are initialised in the order the class declares them, so recorder_ already exists when
// artifacts_ takes its copy. The atomics sit behind shared pointers because an atomic cannot be
// moved, and the builders move the whole runner.
PipelineRunner::PipelineRunner(engines::EnginePaths engines, EventCallback callback, bool planner,
                               std::optional<media::GenerationPolicy> policy)
    : artifacts_(std::make_shared<RecorderCache>(recorder_)),
      engines_(std::move(engines)),
      events_(std::move(callback)),
      diagnostics_(std::make_shared<Diagnostics>()),
      policy_(std::move(policy)),
      elapsed_offset_ms_(std::make_shared<std::atomic<uint64_t>>(0)),
      brush_retry_started_(std::make_shared<std::atomic<bool>>(false)),
      photo_input_(std::make_shared<std::atomic<bool>>(false)),
      camera_grouping_version_(std::optional<uint32_t>(2)),
      image_preparation_version_(std::optional<uint32_t>(1)),
      planner_enabled_(planner),
      created_at_(std::chrono::steady_clock::now()) {}

PipelineRunner::~PipelineRunner() = default;

// Each generated builder needs an expiring runner and moves the whole object into its result. The
// runner it was called on is left moved-from, so chain the calls or assign the result back, as in
// runner = std::move(runner).with_inputs(v).
#define TZ_RUNNER_SETTER(name, member, type)      \
  PipelineRunner PipelineRunner::name(type v)&& { \
    member = std::move(v);                        \
    return std::move(*this);                      \
  }

// A later call replaces the earlier value, also with an empty one. with_effectiveness_tracker and
// with_planner_tracker both write tracker_, so the last of them wins; with_artifact_cache drops
// the recorder-backed cache the constructor made.
TZ_RUNNER_SETTER(with_inputs, inputs_, std::optional<json::Value>)
TZ_RUNNER_SETTER(with_source_identity, source_identity_, std::optional<std::string>)
TZ_RUNNER_SETTER(with_gpu_selection, gpu_selection_, std::optional<engines::GpuSelection>)
TZ_RUNNER_SETTER(with_input_boundary, input_boundary_, std::optional<stdfs::path>)
TZ_RUNNER_SETTER(with_reshoot_options, reshoot_options_, std::optional<json::Value>)
TZ_RUNNER_SETTER(with_invocation_access, access_, std::optional<InvocationAccess>)
TZ_RUNNER_SETTER(with_effectiveness_tracker, tracker_, std::shared_ptr<EffectivenessRecorder>)
TZ_RUNNER_SETTER(with_workspace_task_id, workspace_task_id_, std::optional<std::string>)
TZ_RUNNER_SETTER(with_video_projection, video_projection_, media::VideoProjection)
TZ_RUNNER_SETTER(with_image_matching_strategy, matching_strategy_, project::ImageMatchingStrategy)
TZ_RUNNER_SETTER(with_artifact_cache, artifacts_, std::shared_ptr<ArtifactCache>)
TZ_RUNNER_SETTER(with_execution_logs, execution_logs_, std::shared_ptr<ExecutionLogRegistry>)
TZ_RUNNER_SETTER(with_work_order_roads, roads_, std::shared_ptr<const WorkOrderRoads>)
#undef TZ_RUNNER_SETTER

PipelineRunner PipelineRunner::with_planner_tracker(
    std::optional<PlannerEffectivenessTracker> tracker) && {
  // The wrapper copies the tracker before the next line moves it away, so these two lines must
  // keep their order. Passing none clears both members.
  tracker_ = tracker ? std::make_shared<TrackerRecorder>(*tracker) : nullptr;
  planner_tracker_ = std::move(tracker);
  return std::move(*this);
}

PipelineRunner PipelineRunner::with_camera_grouping_policy_version(std::optional<uint32_t> v) && {
  // None is stored as none; it does not bring back the constructor's default of 2.
  camera_grouping_version_.set(v);
  return std::move(*this);
}

PipelineRunner PipelineRunner::with_ordinary_image_preparation_version(
    std::optional<uint32_t> v) && {
  image_preparation_version_.set(v);
  return std::move(*this);
}

PipelineRunner PipelineRunner::with_creation_intent(
    std::optional<project::ProjectCreationIntent> intent) && {
  // The intent's versions overwrite those set by earlier builders, and a version builder called
  // afterwards overwrites them again. Passing none removes the intent but leaves both versions as
  // they were.
  if (intent) {
    camera_grouping_version_.set(intent->camera_grouping_policy_version);
    image_preparation_version_.set(intent->ordinary_image_preparation_version);
  }
  creation_intent_ = std::move(intent);
  return std::move(*this);
}

PipelineRunner PipelineRunner::with_generation_policy(
    std::optional<media::GenerationPolicy> policy) && {
  // A policy turns the planner on even if new_with_planner was given false. Passing none does not
  // turn it off again, and set_policy leaves the flag alone.
  if (policy) planner_enabled_ = true;
  policy_.set(std::move(policy));
  return std::move(*this);
}

PipelineRunner PipelineRunner::with_execution_run_id(std::optional<std::string> run_id) && {
  // Recorded blocks belong to one run id, so a changed id drops them and the same id keeps them.
  // The comparison has to come before the assignment below.
  if (run_id != execution_run_id_) diagnostics_->clear();
  execution_run_id_ = std::move(run_id);
  return std::move(*this);
}

PipelineRunner PipelineRunner::with_project_ready_observer(ProjectReadyObserver observer) && {
  project_ready_ = std::make_shared<const ProjectReadyObserver>(std::move(observer));
  return std::move(*this);
}

PipelineRunner PipelineRunner::with_lifecycle_observer(LifecycleObserver observer) && {
  // Set before the hook is built, because the hook's capture copies this pointer; notify and the
  // hook then call the same observer.
  lifecycle_ = std::make_shared<const LifecycleObserver>(std::move(observer));
  // The hook holds the observer and the engine paths, never the runner: the manager outlives
  // moves of the runner object.
  processes_ = processes_.with_lifecycle(
      [observer = lifecycle_, engines = engines_](const process::ProcessUpdate& u) {
        // Just opened logs and ended programs are passed on; other process updates are ignored
        // here.
        if (const auto* log = std::get_if<process::ProcessUpdate::LogOpened>(&u.event)) {
          (*observer)(RunnerUpdate{RunnerUpdate::LogFile{log->path, log->offset}});
        } else if (const auto* exit = std::get_if<process::ProcessUpdate::Exited>(&u.event)) {
          (*observer)(RunnerUpdate{
              RunnerUpdate::ProgramEnded{engine_kind_of(engines, exit->program), exit->exit_code}});
        }
      });
  return std::move(*this);
}

void PipelineRunner::cancel() const {
  processes_.cancel();
}
const CancellationToken& PipelineRunner::token() const {
  return processes_.root_token();
}
CancellationToken PipelineRunner::child_token() const {
  return processes_.child_token();
}

// Counts from construction, so the time spent configuring the runner is included and
// elapsed_offset_ms is not. Whole seconds and the rest are converted apart and fractions are cut:
// 2.3456789 s gives 2 * 1000 + 345 = 2345.
uint64_t PipelineRunner::elapsed_ms() const {
  auto d = std::chrono::steady_clock::now() - created_at_;
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - s);
  return static_cast<uint64_t>(s.count()) * 1000 + static_cast<uint64_t>(ns.count()) / 1000000;
}

void PipelineRunner::notify(RunnerUpdate update) const {
  // Both tests are needed: the builder wraps even an empty function in a non-null pointer, and
  // calling an empty std::function throws.
  if (lifecycle_ && *lifecycle_) (*lifecycle_)(update);
}

// The flag is a plain bool, unlike the atomic brush_retry_started_, so set it before other threads
// can read the runner.
void PipelineRunner::mark_automatic_retry() {
  automatic_retry_ = true;
  notify(RunnerUpdate{RunnerUpdate::AutomaticRetry{}});
}

// Takes the step by value and uses it up: its feature group moves into the observer and its spec
// into the process manager.
Result<process::ProcessOutput> PipelineRunner::run_engine(EngineStep step) const {
  process::UpdateCallback observer = process_observer_with_feature(
      step.stage, step.engine, step.expected_total, step.parser, std::move(step.feature));
  // The step's own callback is moved into the new closure before on_update is overwritten, so the
  // closure calls the old callback and not itself. The runner's observer goes first, so its
  // progress is handled before the step's extra work.
  if (step.spec.on_update) {
    step.spec.on_update =
        [observer, extra = std::move(step.spec.on_update)](const process::ProcessUpdate& u) {
          observer(u);
          extra(u);
        };
  } else {
    step.spec.on_update = std::move(observer);
  }
  // A token the step brought along is kept as it is.
  if (!step.spec.cancel) step.spec.cancel = child_token();
  if (step.environment)
    return processes_.run_with_environment(std::move(step.spec), *step.environment);
  return processes_.run(std::move(step.spec));
}

// Reports a finished group's share of the images. It stays silent when the run is cancelled, when
// no operation is current or when the scope does not validate the counts for that operation.
void PipelineRunner::complete_feature_group(PipelineStage stage, const FeatureProgressScope& scope,
                                            const std::string& group) const {
  if (cancelled()) return;
  auto op = events_.current_operation();
  if (!op) return;
  auto answer = FeatureGroupProgress(group, scope).validated(op->id);
  if (!answer) return;
  auto [done, total] = *answer;
  // Held below 1 so that the full value is left to complete_feature_progress: 30 of 120 images
  // gives 0.25, but 120 of 120 gives 0.999.
  float fraction = std::min(static_cast<float>(done) / static_cast<float>(total), 0.999f);
  events_.send(
      EventReport::of(stage, EventKind::Progress, fmt::format("正在分析画面（{}/{}）", done, total))
          .fraction_is(fraction)
          .counts(done, total, "images"));
}

// Closes the progress that complete_feature_group keeps under 1. The validated total serves as
// both counts, so 120 images are reported as 120/120 with fraction 1.0; without a validated answer
// nothing is sent.
void PipelineRunner::complete_feature_progress(PipelineStage stage,
                                               const FeatureProgressScope& scope) const {
  if (cancelled()) return;
  auto answer = scope.validated_complete();
  if (!answer) return;
  auto total = answer->second;
  events_.send(EventReport::of(stage, EventKind::Progress,
                               fmt::format("正在分析画面（{}/{}）", total, total))
                   .fraction_is(1.0f)
                   .counts(total, total, "images"));
}

// The stage is read from the event sink at this moment, so call it while the operation it belongs
// to is current. No total is passed.
ApplicationActivity PipelineRunner::observed_activity(std::string label) const {
  return ApplicationActivity::create(events_, events_.current_operation_stage(), child_token(),
                                     std::move(label), std::nullopt);
}

ApplicationActivity PipelineRunner::application_activity(PipelineStage stage, std::string label,
                                                         std::optional<uint64_t> total) const {
  return ApplicationActivity::create_operation(events_, stage, child_token(), std::move(label),
                                               total);
}

// Asks for the retry-preparation context for its side effect: one held for another project is
// replaced here. The project cell is filled before the observer is told, so path checks already
// cover the project folder by then.
void PipelineRunner::bind_project_context(const project::ProjectPaths& paths,
                                          const project::ProjectMetadata& metadata) const {
  (void)retry_preparation_context(paths);
  project_context_.set(
      ActiveProjectContext{paths.root, paths.logs, paths.identifier, metadata.workspace_task_id});
  notify(RunnerUpdate{RunnerUpdate::ProjectBound{metadata}});
}

// Without a plan the state keeps whatever it had saved. The plan is a copy taken from the cell, so
// moving it into the state leaves the cell intact; the selection must be copied out before that
// move.
void PipelineRunner::save_hardware_plan(project::PipelineStateFile& state) const {
  auto plan = hardware_plan_.get();
  if (!plan) return;
  state.gpu_selection = plan->selection;
  state.resolved_hardware = std::move(*plan);
}

// Worked out anew at each call, so a project bound during the run counts from the next check on,
// while access_ itself stays unchanged.
std::optional<InvocationAccess> PipelineRunner::invocation_input_access() const {
  if (!access_) return std::nullopt;
  auto bound = project_context_.get();
  if (!bound) return *access_;
  return access_->with_owned_project(bound->project_folder);
}

// A run without an invocation access is not restricted, so the check then succeeds; the two checks
// below follow the same rule.
Status PipelineRunner::authorize_external_path(const stdfs::path& path) const {
  auto access = invocation_input_access();
  return access ? access->authorize(path) : Status{};
}

Status PipelineRunner::authorize_external_images(const stdfs::path& folder) const {
  auto access = invocation_input_access();
  return access ? access->authorize_image_directory(folder) : Status{};
}

Status PipelineRunner::authorize_external_inputs(const InputsAccessRequest& request) const {
  auto access = invocation_input_access();
  return access ? access->authorize_inputs(request) : Status{};
}

PreparationContext PipelineRunner::retry_preparation_context(
    const project::ProjectPaths& paths) const {
  // Comparing and replacing happen under one lock, so two threads asking for the same project
  // cannot each put in a context. The caller gets a copy made under that lock.
  return preparation_.with([&](std::optional<PreparationContext>& held) {
    // Both identifier and root must match: the same project id under another folder gets a fresh
    // context.
    bool same = held && held->project_id() == paths.identifier && held->project_root() &&
                *held->project_root() == paths.root;
    if (!same) held.emplace(paths.identifier, paths.root);
    return *held;
  });
}

// retry_preparation_step calls this after its action whatever the result, so the journal of a
// failed step is reported too. Nothing is sent while the context has no registered log.
void PipelineRunner::report_journal(const PreparationContext& context) const {
  auto log = context.registered_log();
  if (log && lifecycle_) notify(RunnerUpdate{RunnerUpdate::LogFile{log->file, log->start_offset}});
}

// Takes the snapshot under the cell's lock and, unlike retry_preparation_context, creates nothing
// when no context is held.
std::optional<PreparationDiagnosticContext> PipelineRunner::preparation_diagnostic_context() const {
  return preparation_.with([](const std::optional<PreparationContext>& held) {
    return held ? std::optional(held->snapshot()) : std::nullopt;
  });
}

// With display text A and blocks B and C the result is A, B and C on separate lines; without
// blocks it is A alone.
std::string PipelineRunner::failure_message(const Error& error) const {
  std::string text = error.display();
  for (const auto& block : diagnostics_->blocks()) text += "\n" + block;
  return text;
}

std::optional<TerminalSaveContext> PipelineRunner::terminal_save_context(const Error& error) const {
  // Read once, so the empty test and the joined text see the same list.
  auto blocks = diagnostics_->blocks();
  if (blocks.empty()) return std::nullopt;
  return TerminalSaveContext{error.display(), fmt::format("{}", fmt::join(blocks, "\n"))};
}

FailureContext PipelineRunner::failure_context() const {
  FailureContext c;
  c.failed_stage = events_.last_stage();
  // photo_input_ starts as false, so a run that fails before it has looked at its input keeps the
  // stage's usual engine.
  if (c.failed_stage == PipelineStage::ProbingVideo && photo_input_->load())
    c.stage_engine = PipelineEngine::System;
  if (auto bound = project_context_.get()) {
    c.project_folder = bound->project_folder;
    c.logs_folder = bound->logs_folder;
    c.project_id = bound->project_id;
  }
  return c;
}

std::optional<FrozenExecutionLog> PipelineRunner::freeze_failure_log(
    const Error& error, engines::EngineKind engine) const {
  // Outer layers of the error are skipped, so the tests below look at the root cause.
  const Error& cause = error.innermost();
  std::optional<process::ProcessTermination> termination;
  if (const EngineProcessFailure* failed = cause.engine_failure()) {
    // The failure must come from the engine the caller names: a COLMAP failure asked for with
    // Colmap goes on, the same failure asked for with Ffmpeg gives none.
    const uint8_t kind = engine == engines::EngineKind::Ffmpeg   ? kEngineFfmpeg
                         : engine == engines::EngineKind::Colmap ? kEngineColmap
                         : engine == engines::EngineKind::Brush  ? kEngineTrainer
                                                                 : kEngineSystem;
    // FFprobe never runs as a failing engine step of its own.
    if (kind == kEngineSystem || failed->engine != kind) return std::nullopt;
    termination = failed->termination;
  } else if (cause.is(Error::Kind::InvalidVideo) || cause.is(Error::Kind::Message)) {
    // These errors carry no ended program, so termination stays empty for the registry.
    if (engine != engines::EngineKind::Ffprobe) return std::nullopt;
  } else {
    return std::nullopt;
  }
  auto operation = events_.current_operation();
  // The log is looked up by run id and current operation, so call this while the failed operation
  // is still the current one.
  if (!operation || !execution_run_id_ || !execution_logs_) return std::nullopt;
  return execution_logs_->freeze_for_failure(*execution_run_id_, *operation, engine, termination);
}

const WorkOrderRoads& PipelineRunner::work_order_roads() const {
  // Without a table every road is empty: the dispatcher fails the run with "Generation road is
  // not available" and every recovery has nothing to do.
  if (roads_) return *roads_;
  // One constant empty table serves every runner without roads and lives until the program ends,
  // so the returned reference stays valid.
  static const WorkOrderRoads none;
  return none;
}

}  // namespace tz::pipeline
