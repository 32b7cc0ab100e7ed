#pragma once
// What the task service needs of one pipeline run: the settings it hands the runner before it
// runs, the three observers the runner calls back (events, lifecycle updates, the created
// project), the run itself behind a small interface (its roads, what it knows of a failure: the
// stage, the project, the message, the failed engine's log tail, a retry preparation; and the
// inspection of a re-shoot source), so that the service drives the real runner and tests drive a
// scripted one through the same seam.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "engines/colmap/acceleration.h"
#include "engines/gpu/hardware_plan.h"
#include "engines/gpu/selection.h"
#include "engines/health.h"
#include "engines/paths.h"
#include "media/video/generation_policy.h"
#include "pipeline/materials/access/invocation_access.h"
#include "pipeline/progress/effectiveness/tracker.h"
#include "pipeline/progress/events/event.h"
#include "pipeline/recovery/retry_preparation/context.h"
#include "pipeline/reshoot/source/inspection.h"
#include "presets/quality/quality.h"
#include "project/records/creation_intent.h"
#include "project/records/metadata.h"
#include "tasks/logs/tails.h"

namespace tz::tasks {

// The lifecycle notices a runner sends besides its events.
struct BrushExecutionCleared {};
struct AutomaticallyRetried {};
struct ActualConfiguration {
  json::Value value;
};
struct ProjectReady {
  project::ProjectMetadata metadata;
};
struct LogOpened {
  uint64_t start_offset = 0;
  std::filesystem::path path;
};
struct ProcessExited {
  pipeline::PipelineEngine engine = pipeline::PipelineEngine::System;
  std::optional<int32_t> exit_code;
};
using RunnerUpdate = std::variant<BrushExecutionCleared, AutomaticallyRetried, ActualConfiguration,
                                  ProjectReady, LogOpened, ProcessExited>;

// Everything the start decides for a run before it begins.
struct RunSettings {
  engines::EnginePaths engine_paths;
  bool planner_enabled = true;
  std::optional<engines::GpuSelection> gpu_selection;
  std::optional<media::GenerationPolicy> generation_policy;
  std::optional<std::string> video_projection;         // "auto", "perspective", "equirectangular"
  std::optional<std::string> image_matching_strategy;  // "sequential" or "exhaustive"
  std::optional<project::ProjectCreationIntent> creation_intent;
  std::optional<json::Value> reshoot_options;
  std::optional<json::Value> inputs;  // the GenerationInputs document of a materials request
  // The single input's source identity as it was inspected, which the creation checks again.
  std::optional<std::string> source_identity;
  std::optional<std::filesystem::path> project_path;  // a continued task's project folder
  // The folders the invocation may read; none leaves the run unrestricted.
  std::optional<pipeline::InvocationAccess> invocation_access;
  std::string task_id;
  std::string run_id;
  // The task's preset and input as recorded (a resumed run's too), for the desktop's usage
  // telemetry; the roads take theirs from their own arguments.
  presets::Quality quality = presets::Quality::Balanced;
  std::filesystem::path input_path;
  // The collector of the planner's decisions the run feeds; none: nothing is collected.
  std::optional<pipeline::PlannerEffectivenessTracker> planner_tracker;
};

struct RunObservers {
  std::function<void(pipeline::PipelineEvent)> on_event;
  std::function<void(RunnerUpdate)> on_update;
  // Called once the created project's folder and project.json exist; an error ends the run.
  std::function<Status(const project::ProjectMetadata&)> on_project_ready;
};

// Where a failed run stood, as far as the runner knows.
struct RunFailureContext {
  std::optional<std::filesystem::path> project_path;
  std::optional<std::string> project_id;
  std::optional<std::filesystem::path> logs_directory;
  std::optional<project::PipelineStage> failed_stage;  // the stage the run stood in
  // The engine at fault where the stage alone would name another (a photo folder's probing).
  std::optional<pipeline::PipelineEngine> stage_engine;
};

// One generation run. The three roads return the PipelineResult in its camelCase JSON form, or
// the run's error (the cancelled error after cancel()).
class PipelineRun {
 public:
  virtual ~PipelineRun() = default;
  virtual Result<json::Value> generate(const std::filesystem::path& input,
                                       const std::filesystem::path& projects_root,
                                       presets::Quality quality) = 0;
  virtual Result<json::Value> resume(const std::string& project_id) = 0;
  virtual Result<json::Value> reshoot(const std::string& source_project_id,
                                      const std::filesystem::path& input, bool input_is_directory,
                                      const std::filesystem::path& projects_root,
                                      presets::Quality quality) = 0;
  // What the source project of a re-shoot is now (its identity, cameras, eligibility), checked
  // with the run's invocation access; a missing project or one that cannot serve is an error.
  virtual Result<pipeline::reshoot_source::ReshootSourceInfo> inspect_reshoot_source(
      const std::string& source_project_id) const = 0;
  // Stops every stage and child process of the run; harmless when repeated.
  virtual void cancel() = 0;
  virtual RunFailureContext failure_context() const = 0;
  // The error's text for the user, with every terminal-persistence failure the run recorded.
  virtual std::string failure_message(const Error& error) const { return error.display(); }
  // Those persistence failures alone, when there were any.
  virtual std::optional<std::string> terminal_save(const Error&) const { return std::nullopt; }
  // The retry preparation the run went through, when it re-read a saved project.
  virtual std::optional<pipeline::PreparationDiagnosticContext> preparation() const {
    return std::nullopt;
  }
  // The output tail of the engine process whose failure ended the run with `error`, read when
  // that process ended; none when no logged process of `engine` failed in the failing step.
  virtual std::optional<logs::DiagnosticTail> failure_log(const Error& error,
                                                          engines::EngineKind engine) const = 0;
  virtual std::optional<engines::ResolvedHardwarePlan> resolved_hardware() const = 0;
  // Whether COLMAP runs on the GPU in this run, once the engines were checked; none before.
  virtual std::optional<engines::ColmapAccelerationStatus> current_acceleration() const {
    return std::nullopt;
  }
  virtual uint64_t elapsed_offset_ms() const { return 0; }
  virtual std::chrono::steady_clock::time_point started() const = 0;
  // The probed duration of the source video of a completed single-video run, which the result's
  // JSON form does not carry; none before the run ends and for other runs.
  virtual std::optional<double> source_duration_seconds() const { return std::nullopt; }
  // The run's task itself failed (a road threw instead of returning): `error` is the plain
  // message the service ends the run with ("任务执行异常：…"), told to the run before the end.
  virtual void task_failed(const Error& /*error*/) {}
};

// Builds the run of one start; the task service holds one factory for all its starts.
using PipelineFactory =
    std::function<std::shared_ptr<PipelineRun>(RunSettings settings, RunObservers observers)>;

// Inspects a re-shoot source with a short-lived run of `factory` that has only the engine paths
// and the access, and whose events go nowhere.
Result<pipeline::reshoot_source::ReshootSourceInfo> inspect_reshoot_source(
    const PipelineFactory& factory, const engines::EnginePaths& paths,
    const std::optional<pipeline::InvocationAccess>& access, const std::string& source_project_id);

}  // namespace tz::tasks
