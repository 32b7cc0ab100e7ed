#pragma once
// The project catalogue project-index.json (pairs of project id and folder, shared by both
// programs), its rebuild into the project overview, and the lookups of registered projects.
// Every read-modify-write and lookup holds the index lock: a process-wide mutex and an advisory
// lock on "project-index.json.lock" that the other program takes too (shared_file.h). An index
// that exists but cannot be parsed is set aside before it is replaced; one that cannot be read is
// an error, never overwritten.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "project/checkpoints/state.h"
#include "project/records/metadata.h"
#include "project/store/catalog_services.h"
#include "splat/ply/ply.h"

namespace tz::project {

struct IndexedProject {
  Uuid id;
  std::filesystem::path path;

  json::Value to_json() const;
  static Result<IndexedProject> from_json(const json::Value& v);
  bool operator==(const IndexedProject&) const = default;
};

struct ProjectIndex {
  uint32_t schema_version = 1;
  std::vector<IndexedProject> projects;

  json::Value to_json() const;
  static Result<ProjectIndex> from_json(const json::Value& v);
  static Result<ProjectIndex> parse(std::string_view text);
  bool operator==(const ProjectIndex&) const = default;
};

struct ProjectSummary {
  Uuid id;
  std::optional<Uuid> workspace_task_id;
  std::string task_kind;  // "generation", "reshoot", "import"
  std::string name;
  ProjectStatus status = ProjectStatus::Running;
  std::filesystem::path project_path;
  std::optional<std::filesystem::path> final_ply;
  std::optional<uint64_t> file_size;
  std::optional<uint64_t> splat_count;
  DateTime created_at{};
  std::optional<DateTime> completed_at;
  std::optional<uint64_t> duration_ms;
  std::optional<Quality> quality;
  std::string source_name;
  std::optional<ImportedGaussianFormat> model_format;
  std::optional<bool> source_available;
  std::optional<bool> reshoot_eligible;
  std::optional<std::string> reshoot_reason;
  std::optional<double> registered_ratio;
  std::optional<uint64_t> points3d;
  std::optional<std::string> failure_message;

  json::Value to_json() const;
};

struct ProjectOverview {
  std::filesystem::path projects_root;
  bool planner_enabled = true;
  std::vector<ProjectSummary> projects;

  json::Value to_json() const;
};

struct CompletionSnapshot {
  std::optional<std::filesystem::path> model_path;  // usable model
  std::optional<splat::PlyInfo> inspection;
  bool creation_ready = true;
  bool completed = false;
  std::optional<PipelineStage> saved_stage;
};

// One sample of an earlier run for the runtime estimate.
struct RuntimeSample {
  ProjectMetadata metadata;
  PipelineStateFile state;
  std::optional<uint64_t> frame_count;
};

Result<std::filesystem::path> index_path();
// Missing file: the empty index. Damaged file: set aside, then the empty index. Unreadable
// file: an error.
Result<ProjectIndex> load_index_from(const std::filesystem::path& path);
Status save_index_to(const std::filesystem::path& path, const ProjectIndex& index);

Status register_project(const Uuid& id, const std::filesystem::path& path);
Status register_project_in(const std::filesystem::path& index, const Uuid& id,
                           const std::filesystem::path& path);
// Removes every entry with the id.
Status delete_project_from_index(const Uuid& id);
// Deletes a catalogued project under the index lock, held from the read of the index to its
// rewrite: the entry's folder must carry the project's identity and ownership; `trash` is handed
// every path to remove (the folder, and the old working folder of a project made without the
// current app id) in one call, and only when it succeeds are the entries dropped.
Status delete_catalogued_project(
    const Uuid& id, const std::function<Status(const std::vector<std::filesystem::path>&)>& trash);

Result<ProjectOverview> get_overview();

Result<ProjectMetadata> read_project_metadata_at(const std::filesystem::path& path, const Uuid& id);
Result<std::pair<std::filesystem::path, ProjectMetadata>> load_registered_project(const Uuid& id);
// The catalogued folder of a project, its project.json not read; "项目索引中不存在该项目" when the
// catalogue has no such project.
Result<std::filesystem::path> registered_project_folder(const Uuid& id);
Result<std::pair<std::filesystem::path, ProjectMetadata>> load_registered_project_from(
    const std::filesystem::path& index, const Uuid& id);
Result<ProjectSummary> load_registered_project_summary(const Uuid& id);

// The blocking job that inspects a project's model for its completion.
inline constexpr std::string_view kModelInspectionJob = "catalogue-model-inspection";

// Why a project whose run completed is shown interrupted: its model cannot be read.
inline constexpr const char* kModelUnavailableMessage =
    "项目产物当前不可访问，可以使用现有恢复入口检查并修复";

CompletionSnapshot completion_snapshot(const std::filesystem::path& path,
                                       const ProjectMetadata& metadata);
Result<ProjectSummary> summarize_project_metadata(const ProjectMetadata& metadata,
                                                  const std::filesystem::path& path);
Result<bool> project_is_durably_completed(const std::filesystem::path& path,
                                          const ProjectMetadata& metadata);
Result<std::filesystem::path> registered_final_ply_for_project(const Uuid& id);
bool imported_source_matches(const std::optional<ImportedProjectProvenance>& imported);

std::vector<RuntimeSample> runtime_samples();
std::optional<uint64_t> runtime_sample_frame_count(std::string_view state_text);

// Paths are equal when their components are (doubled separators and interior "." ignored;
// ".." is not resolved).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tz::project
