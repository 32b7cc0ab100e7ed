/*
 * Maps the contents of project.json to ProjectMetadata and decides whether a folder belongs to a
 * given project. Constant field tables pair the JSON keys with the members, and the macros below
 * tie them to to_json and from_json. The metadata table takes in the output, re-shoot and import
 * records as nested values, and its enums pass through the text functions at the top. A caller
 * parses the text first and then hands the record, with its folder and the expected id, to
 * has_project_ownership.
 */
#include "project/records/metadata.h"

#include "core/records/record.h"
#include "core/records/record_codecs.h"
#include "core/text/utf8.h"

namespace tz::project {

namespace {
// Indexed by the numeric value of ProjectStatus, so the order must match the enum and the list in
// project_status_from_json. For example Failed is 2, which gives "failed", and reading "failed"
// gives 2 again.
constexpr std::string_view kStatus[] = {"running", "completed", "failed", "cancelled",
                                        "interrupted"};
// The same rule holds here: Video is 0 and Images is 1, in this table and in the decoder's list.
constexpr std::string_view kInput[] = {"video", "images"};

}  // namespace

std::string_view to_json_string(ProjectStatus s) {
  return kStatus[static_cast<size_t>(s)];
}
Result<ProjectStatus> project_status_from_json(const json::Value& v) {
  TZ_TRY(i,
         json::decode_variant(v, {"running", "completed", "failed", "cancelled", "interrupted"}));
  // The cast relies on the list above having one text for each enumerator, in declaration order. A
  // new status has to be added to the enum, the table and this list together.
  return static_cast<ProjectStatus>(i);
}

std::string_view to_json_string(ProjectInputType t) {
  return kInput[static_cast<size_t>(t)];
}
Result<ProjectInputType> project_input_type_from_json(const json::Value& v) {
  TZ_TRY(i, json::decode_variant(v, {"video", "images"}));
  return static_cast<ProjectInputType>(i);
}

std::string default_model() {
  return "final.ply";
}

// ---- Records -------------------------------------------------------------------------------

namespace {

constexpr auto kProjectOutput = json::record<ProjectOutput>(
    "ProjectOutput", json::array_form,
    json::field("finalPly", &ProjectOutput::final_ply, json::required, json::path_codec),
    json::field("fileSize", &ProjectOutput::file_size),
    json::field("splatCount", &ProjectOutput::splat_count),
    json::field("inputImages", &ProjectOutput::input_images),
    json::field("registeredImages", &ProjectOutput::registered_images),
    json::field("registeredRatio", &ProjectOutput::registered_ratio),
    json::field("points3d", &ProjectOutput::points3d));

using R = ReshootProvenance;
// The source id and the paths must be present, while the camera details and counts may be missing.
// A count of 0 can therefore mean that the record did not give one.
constexpr auto kReshootProvenance = json::record<R>(
    "ReshootProvenance", json::array_form,
    json::field("sourceProjectId", &R::source_project_id, json::required, json::uuid_codec),
    json::field("sourceProjectPath", &R::source_project_path, json::required, json::path_codec),
    json::field("sourceFinalPly", &R::source_final_ply, json::required, json::path_codec),
    json::field("reshootSourcePath", &R::reshoot_source_path, json::required, json::path_codec),
    json::field("cameraId", &R::camera_id, json::defaulted),
    json::field("cameraModel", &R::camera_model, json::defaulted),
    json::field("width", &R::width, json::defaulted),
    json::field("height", &R::height, json::defaulted),
    json::field("hasAlpha", &R::has_alpha, json::defaulted),
    json::field("maskCount", &R::mask_count, json::defaulted),
    json::field("sourceImageCount", &R::source_image_count, json::defaulted),
    json::field("reshootFrameCount", &R::reshoot_frame_count, json::defaulted),
    json::field("registeredReshootCount", &R::registered_reshoot_count, json::defaulted));

// A record that names no application belongs to none (a new record gets this one's id).
std::string no_app_id() {
  // Such a record cannot pass has_project_ownership by its application id and depends on the name
  // of its folder.
  return {};
}

using M = ProjectMetadata;
// Optional fields differ in how they are written: nullable ones stay in the file as null, whereas
// workspaceTaskId and imported are left out when empty. A key renamed here no longer matches
// project files already saved.
constexpr auto kProjectMetadata = json::record<M>(
    "ProjectMetadata", json::array_form,
    json::field("schemaVersion", &M::schema_version, json::defaulted),
    json::field("appId", &M::app_id, json::defaulted_by(&no_app_id)),
    json::field("id", &M::id, json::required, json::uuid_codec),
    json::field("workspaceTaskId", &M::workspace_task_id, json::omitted, json::uuid_codec),
    json::field("name", &M::name, json::defaulted),
    json::field("createdAt", &M::created_at, json::required, json::datetime_codec),
    json::field("startedAt", &M::started_at, json::nullable, json::datetime_codec),
    json::field("completedAt", &M::completed_at, json::nullable, json::datetime_codec),
    json::field("durationMs", &M::duration_ms, json::nullable),
    json::field("status", &M::status, json::defaulted,
                json::text_codec(&to_json_string, &project_status_from_json)),
    json::field("sourcePath", &M::source_path, json::required, json::path_codec),
    json::field("inputType", &M::input_type, json::defaulted,
                json::text_codec(&to_json_string, &project_input_type_from_json)),
    json::field("quality", &M::quality, json::required,
                json::text_codec(&to_json_string, &quality_from_json)),
    json::field("projectPath", &M::project_path, json::defaulted, json::path_codec),
    json::field("outputPath", &M::output_path, json::nullable, json::path_codec),
    json::field("output", &M::output, json::nullable),
    json::field("failureMessage", &M::failure_message, json::nullable),
    json::field("model", &M::model, json::defaulted),
    json::field("transform", &M::transform, json::defaulted),
    json::field("editing", &M::editing, json::defaulted),
    json::field("reshoot", &M::reshoot, json::nullable),
    json::field("imported", &M::imported, json::omitted));

}  // namespace

TZ_JSON_RECORD(ProjectOutput, kProjectOutput)
TZ_JSON_RECORD(ReshootProvenance, kReshootProvenance)
TZ_JSON_RECORD(ProjectMetadata, kProjectMetadata)

Result<ProjectMetadata> ProjectMetadata::parse(std::string_view text) {
  // Text that is not valid JSON and JSON that does not fit the record both come back as an error
  // in the result.
  return json::from_text<ProjectMetadata>(text);
}

bool has_project_ownership(const ProjectMetadata& m, const std::filesystem::path& folder,
                           const Uuid& id) {
  // A different id rules the folder out at once, even when the application id matches.
  if (m.id != id) return false;
  if (m.app_id == kAppId) return true;
  std::filesystem::path f = folder;
  // A path that ends in a separator has an empty file name, so "/projects/abc/" is first reduced
  // to "/projects/abc" to give "abc".
  if (!f.has_filename()) f = f.parent_path();
  const std::string name = f.filename().native();
  // The match is exact, so the folder must carry the whole id in the same letter case. Folders
  // named by reserve_creation_intent hold a time, a base name and 8 digits of the id, so they do
  // not match here and need the application id.
  return utf8::valid(name) && name == id;
}

}  // namespace tz::project
