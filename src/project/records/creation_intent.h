#pragma once
// The reserved identity of a project that a task is about to create (ProjectCreationIntent):
// fixed once per task, stored with the task and in state.json under "creation", so that a
// resumed or retried run adopts the same folder instead of making a second project.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "project/checkpoints/training.h"
#include "project/records/identity.h"
#include "project/records/neighbour_types.h"

namespace tz::project {

struct ProjectCreationIntent {
  std::optional<uint32_t> ordinary_image_preparation_version;
  std::optional<uint32_t> camera_grouping_policy_version;
  std::optional<uint32_t> ba_policy_version;
  std::optional<BrushExecutionOptions> brush_execution_options;
  Uuid intent_id;
  Uuid project_id;
  Uuid task_id;
  Uuid creating_run_id;
  std::filesystem::path project_path;
  std::string request_identity;  // 64 lower-case hex digits

  json::Value to_json() const;
  static Result<ProjectCreationIntent> from_json(const json::Value& v);
  bool operator==(const ProjectCreationIntent&) const = default;
};

// The "creation" entry of state.json.
struct ProjectCreationState {
  ProjectCreationIntent intent;
  bool ready = false;

  json::Value to_json() const;
  static Result<ProjectCreationState> from_json(const json::Value& v);
  bool operator==(const ProjectCreationState&) const = default;
};

// What a reservation reads from the task that asks for it (the task record's fields).
struct CreationRequest {
  Uuid task_id;
  std::filesystem::path input_path;
  std::filesystem::path projects_root;
  std::optional<json::Value> request;  // the request parameters
  Quality quality = Quality::Balanced;
  PipelineOptimizationConfig configuration;
  std::optional<Uuid> reshoot_source_project_id;
  bool planner_enabled = true;
  std::optional<BrushExecutionOptions> brush_execution_options;
  std::optional<uint32_t> ordinary_image_preparation_version;
  std::optional<uint32_t> camera_grouping_policy_version;
  std::optional<uint32_t> ba_policy_version;
};

// Reserves a new project identity for the request: fresh project and intent ids, a destination
// "{local time}_{base name}_{8 hex digits}" under the projects root and the SHA-256 of the sorted
// compact request object. Texts that are not valid UTF-8 fail with Json.
Result<ProjectCreationIntent> reserve_creation_intent(const CreationRequest& task,
                                                      const Uuid& run_id);

// The sorted compact request object whose digest is the request identity.
Result<std::string> creation_request_text(const CreationRequest& task);

}  // namespace tz::project
