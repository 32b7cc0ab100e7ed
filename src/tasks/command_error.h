#pragma once
// The error record of a pipeline run as the desktop's pipeline commands answer with it and as the
// task service files a failed run: code ("pipeline_failed", "cancelled", or "STALE_RUN_ID" and
// "TASK_BUSY" converted from a task-service refusal), message, the stage and engine the failure
// belongs to, the failure kind with its classification, how the program ended, and the project.
// It is made from a failed run, from a library error, or from a service error whose details carry
// the sanitised copy ("pipelineError", without the project and logs folders).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/errors/service_error.h"
#include "core/process/process_records.h"
#include "core/records/json.h"
#include "pipeline/progress/events/event.h"
#include "project/records/neighbour_types.h"
#include "tasks/service/run/pipeline_run.h"

namespace tz::tasks {

// Whether `kind` names one of the failure kinds the classifier gives.
bool known_failure_kind(std::string_view kind);

struct PipelineCommandError {
  std::string code = "pipeline_failed";
  std::string message;
  std::optional<project::PipelineStage> failed_stage;
  std::optional<pipeline::PipelineEngine> engine;
  std::optional<std::string> failure_kind;
  std::optional<uint32_t> classification_version;
  bool classification_is_heuristic = false;
  std::optional<process::ProcessTermination> termination;
  std::optional<std::string> project_id;
  std::optional<std::filesystem::path> project_path;
  std::optional<std::filesystem::path> logs_directory;
  std::optional<std::string> failure_id;
  // The run's terminal-persistence failure lines; kept for the task service, never written.
  std::optional<std::string> terminal_save;

  // Absent members are left out; "classificationIsHeuristic" is always written.
  json::Value to_json() const;
  // The copy a ServiceError carries: without "projectPath" and "logsDirectory".
  json::Value sanitized_json() const;

  // A run's error with what the run knows of it: its message with the terminal-persistence
  // lines, its stage and project, and the failure classifier's kind and engine for that stage.
  static PipelineCommandError from_run(const Error& error, const PipelineRun& run);
  // A library error without a run: the kind and engine an engine failure stores, or the trainer's
  // own memory and device errors; engine "system" otherwise.
  static PipelineCommandError from_error(const Error& error);
  // A task-service refusal: the sanitised run error its details carry when they carry one, else
  // the plain message "{code}: {message}" (keeping "STALE_RUN_ID" and "TASK_BUSY" as codes).
  static PipelineCommandError from_service_error(const ServiceError& error);
};

}  // namespace tz::tasks
