#pragma once
// project.json: the identity card of one project (its id, input, run status and times, result
// figures, current model and its edits, and its re-shoot or import origin).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "project/records/identity.h"
#include "project/records/neighbour_types.h"
#include "project/records/provenance.h"
#include "splat/edits/editing.h"

namespace tz::project {

inline constexpr uint32_t kProjectSchemaVersion = 9;
inline constexpr std::string_view kAppId = "studio.qez.splat";

enum class ProjectStatus { Running, Completed, Failed, Cancelled, Interrupted };
std::string_view to_json_string(ProjectStatus s);
Result<ProjectStatus> project_status_from_json(const json::Value& v);

enum class ProjectInputType { Video, Images };
std::string_view to_json_string(ProjectInputType t);
Result<ProjectInputType> project_input_type_from_json(const json::Value& v);

// "final.ply": the model name of a record that does not say otherwise.
std::string default_model();

// Figures of a published result.
struct ProjectOutput {
  std::filesystem::path final_ply;
  uint64_t file_size = 0;
  uint64_t splat_count = 0;
  uint64_t input_images = 0;
  uint64_t registered_images = 0;
  double registered_ratio = 0;
  uint64_t points3d = 0;

  json::Value to_json() const;
  static Result<ProjectOutput> from_json(const json::Value& v);
  bool operator==(const ProjectOutput&) const = default;
};

// Origin of a re-shoot project.
struct ReshootProvenance {
  Uuid source_project_id;
  std::filesystem::path source_project_path;
  std::filesystem::path source_final_ply;
  std::filesystem::path reshoot_source_path;
  uint32_t camera_id = 0;
  std::string camera_model;
  uint64_t width = 0;
  uint64_t height = 0;
  bool has_alpha = false;
  uint64_t mask_count = 0;
  uint64_t source_image_count = 0;
  uint64_t reshoot_frame_count = 0;
  uint64_t registered_reshoot_count = 0;

  json::Value to_json() const;
  static Result<ReshootProvenance> from_json(const json::Value& v);
  bool operator==(const ReshootProvenance&) const = default;
};

struct ProjectMetadata {
  uint32_t schema_version = kProjectSchemaVersion;
  std::string app_id{kAppId};
  Uuid id;
  std::optional<Uuid> workspace_task_id;
  std::string name;
  DateTime created_at{};
  std::optional<DateTime> started_at;
  std::optional<DateTime> completed_at;
  std::optional<uint64_t> duration_ms;
  ProjectStatus status = ProjectStatus::Running;
  std::filesystem::path source_path;
  ProjectInputType input_type = ProjectInputType::Video;
  Quality quality = Quality::Balanced;
  std::filesystem::path project_path;
  std::optional<std::filesystem::path> output_path;
  std::optional<ProjectOutput> output;
  std::optional<std::string> failure_message;
  std::string model = default_model();
  splat::GaussianTransform transform;
  splat::GaussianEditing editing;
  std::optional<ReshootProvenance> reshoot;
  std::optional<ImportedProjectProvenance> imported;

  json::Value to_json() const;
  static Result<ProjectMetadata> from_json(const json::Value& v);
  // Parses the bytes of project.json.
  static Result<ProjectMetadata> parse(std::string_view text);
  bool operator==(const ProjectMetadata&) const = default;
};

// True when the record's id is `id` and either its appId is ours or the folder is named after
// the id (hyphenated lower case).
bool has_project_ownership(const ProjectMetadata& m, const std::filesystem::path& folder,
                           const Uuid& id);

}  // namespace tz::project
