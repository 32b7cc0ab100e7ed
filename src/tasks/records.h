#pragma once
// The task layer: the records of a task and its runs (this header), the registry file that
// holds every task of one front end (registry.h) and the snapshots and saved generation
// parameters a task keeps (snapshots.h).
//
// Two JSON forms: the file form of tasks.json (to_file_text: through a value tree whose objects
// list their keys sorted) and the compact form of IPC bodies and event payloads (to_json().dump():
// keys in declaration order).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/errors/service_error.h"
#include "core/process/process_records.h"
#include "core/records/json.h"
#include "core/text/time.h"
#include "engines/gpu/hardware_plan.h"
#include "engines/gpu/selection.h"
#include "media/video/generation_policy.h"
#include "pipeline/progress/events/event.h"
#include "pipeline/progress/runtime/brush_execution.h"
#include "pipeline/progress/runtime/snapshot.h"
#include "presets/config.h"
#include "presets/quality/quality.h"
#include "presets/trainer_profile.h"
#include "project/checkpoints/training.h"
#include "project/records/creation_intent.h"
#include "project/records/metadata.h"
#include "project/records/neighbour_types.h"

namespace tz::tasks {

using Uuid = std::string;  // hyphenated lower case
using timefmt::SystemTime;

// The pipeline's records a task carries, each in its own camelCase JSON form.
using pipeline::BrushExecutionSnapshot;  // one trainer process of a run
using pipeline::PipelineEngine;          // "system", "ffmpeg", "colmap" or "brush"
using pipeline::PipelineEvent;           // one progress event of a run
using pipeline::PipelineOperation;       // {"sourceId"?, "id", "attempt"}
using pipeline::RuntimeSnapshot;         // {"processId", "phase", "updatedAt", ...}
// One registered log file of a run, kept by the task-log layer in its own JSON form.
using RegisteredLog = json::Value;

using project::PipelineStage;

// ---- TaskStatus ----------------------------------------------------------------------------

enum class TaskStatus {
  Created,
  Starting,
  Running,
  Cancelling,
  Completed,
  Failed,
  Cancelled,
  Interrupted,
};
// The eight values in order.
std::span<const TaskStatus> all_task_statuses();
std::string_view to_json_string(TaskStatus s);  // "created", ...
Result<TaskStatus> task_status_from_json(const json::Value& v);
// "Created", "Starting", ...: the name with a capital first letter.
std::string_view diagnostic_text(TaskStatus s);
// "starting", "running", "cancelling".
bool is_active(TaskStatus s);
// "failed", "cancelled", "interrupted".
bool may_continue(TaskStatus s);
// "completed", "failed", "cancelled", "interrupted".
bool ends_run(TaskStatus s);

// ---- Records -------------------------------------------------------------------------------

// Why a run failed.
struct TaskError {
  std::string code;
  std::string message;
  std::optional<PipelineStage> failed_stage;
  std::optional<PipelineEngine> engine;
  std::optional<int32_t> exit_code;
  std::optional<std::string> classification;
  bool classification_is_heuristic = false;
  std::optional<uint32_t> classification_version;
  std::optional<process::ProcessTermination> termination;
  std::optional<Uuid> failure_id;
  std::vector<std::string> log_sources;

  json::Value to_json() const;
  static Result<TaskError> from_json(const json::Value& v);
};

// One run (execution) of a task.
struct TaskRun {
  Uuid run_id;
  std::string kind;  // "continue" or the label of the operation that started it
  std::optional<TaskStatus> continued_from_status;
  SystemTime started_at{};
  std::optional<SystemTime> ended_at;
  std::map<std::string, RegisteredLog> logs;  // by source name, byte order
  std::optional<TaskError> error;
  std::optional<PipelineEngine> last_engine;
  std::optional<int32_t> last_exit_code;
  std::vector<BrushExecutionSnapshot> brush_executions;  // oldest first
  std::optional<uint64_t> current_brush_execution;       // index into brush_executions
  std::optional<engines::ResolvedHardwarePlan> resolved_hardware;

  // Folds one pipeline event into the run's trainer executions (snapshots.cpp): a stage outside
  // training and export stops following the current execution; a trainer runtime snapshot
  // refreshes the newest execution of the same process and operation, or, when it shows a new
  // process starting, opens a new execution with `configuration` and follows it.
  void observe_brush(const PipelineEvent& event,
                     const std::optional<presets::ResolvedBrushTrainingPreset>& configuration);

  json::Value to_json() const;
  static Result<TaskRun> from_json(const json::Value& v);
};

// One task: a generation request and every run made for it.
struct TaskRecord {
  std::optional<uint32_t> ordinary_image_preparation_version;
  std::optional<uint32_t> camera_grouping_policy_version;
  std::optional<uint32_t> ba_policy_version;
  std::optional<project::BrushExecutionOptions> brush_execution_options;
  std::optional<project::ProjectCreationIntent> creation_intent;
  uint32_t schema_version = 1;
  Uuid task_id;
  std::optional<Uuid> run_id;  // the last element of runs
  std::optional<Uuid> project_id;
  std::optional<std::filesystem::path> project_path;
  std::filesystem::path input_path;
  project::ProjectInputType input_type = project::ProjectInputType::Video;
  bool project_deleted = false;
  presets::Quality quality = presets::Quality::Balanced;
  std::optional<std::string> source;  // "gui", "cli", ...
  bool configuration_inferred = false;
  std::string task_kind;  // "generation" or "reshoot"
  std::optional<Uuid> source_project_id;
  bool planner_enabled = false;
  std::optional<media::GenerationPolicy> generation_policy;
  bool automatically_retried = false;
  std::optional<engines::GpuSelection> gpu_selection;
  std::optional<engines::ResolvedHardwarePlan> resolved_hardware;
  std::filesystem::path projects_root;
  presets::PipelineOptimizationConfig configuration;
  std::optional<json::Value> actual_configuration;
  TaskStatus status = TaskStatus::Created;
  std::optional<PipelineStage> stage;
  std::optional<std::string> substage;
  std::optional<PipelineOperation> operation;
  uint64_t revision = 0;
  uint64_t sequence = 0;
  SystemTime created_at{};
  SystemTime updated_at{};
  uint64_t elapsed_ms = 0;
  uint64_t elapsed_offset_ms = 0;
  std::optional<RuntimeSnapshot> runtime;
  std::optional<float> progress;
  std::optional<float> estimated_progress;
  std::optional<uint64_t> current;
  std::optional<uint64_t> total;
  std::optional<std::string> unit;
  std::optional<double> eta_seconds;
  std::optional<TaskError> error;
  std::optional<json::Value> result;  // the JSON form of the last run's PipelineResult
  std::vector<TaskRun> runs;          // in the order they started
  std::optional<std::string> client_request_id;
  std::optional<json::Value> request_parameters;
  std::vector<PipelineEvent> recent_events;  // newest non-heartbeat events, oldest first

  json::Value to_json() const;
  static Result<TaskRecord> from_json(const json::Value& v);
};

// Every task of one front end: the root of tasks.json.
struct Registry {
  std::map<Uuid, TaskRecord> tasks;  // by task id, hyphenated lower case (the UUIDs' byte order)

  // The record with this id; null when there is none.
  TaskRecord* find(const Uuid& id);
  // A copy of every record, in task-id order.
  std::vector<TaskRecord> copies() const;
  // The first record of the project in task-id order that `wanted` accepts; null when there is
  // none.
  TaskRecord* first_of_project(const Uuid& project_id,
                               const std::function<bool(const TaskRecord&)>& wanted);
  // Puts a record under its id, in place of the one there. (Pass an id that does not live in the
  // record being moved in: argument order is unspecified.)
  TaskRecord& put(const Uuid& id, TaskRecord record);
  size_t size() const { return tasks.size(); }

  json::Value to_json() const;
  // Task keys are read as UUIDs; an entry whose key differs from its record's task_id is
  // refused: a record is never served under another task's id.
  static Result<Registry> from_json(const json::Value& v);

  // tasks.json: the whole input one JSON document. A task given twice (in any UUID form) is its
  // later record; a key repeated in any other object fails the read.
  static Result<Registry> parse(std::string_view bytes);
  // The file form: a value tree (32-bit floats widened) printed pretty with every object's keys
  // sorted. Fails with Json when a text is not valid UTF-8.
  Result<std::string> to_file_text() const;
};

// The answer to a start or a continuation.
struct StartReceipt {
  bool accepted = false;
  Uuid task_id;
  std::optional<Uuid> run_id;
  TaskStatus status = TaskStatus::Created;
  uint64_t revision = 0;

  json::Value to_json() const;
  static Result<StartReceipt> from_json(const json::Value& v);
};

// The file form of a record for the MCP tools: its value tree with every object's keys sorted.
json::Value document_tree(const json::Value& record);
// The compact IPC body of a record or a list of records (declaration order), or "INVALID_DATA"
// when a text is not valid UTF-8.
ServiceResult<std::string> ipc_body(const TaskRecord& record);
ServiceResult<std::string> ipc_body(const std::vector<TaskRecord>& records);
ServiceResult<std::string> ipc_body(const StartReceipt& receipt);

// "TASK_BUSY" for the task that holds the generation slot.
ServiceError task_busy(const TaskRecord& holder);

}  // namespace tz::tasks
