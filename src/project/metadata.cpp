/*
 * Reads and writes the main record of a project, with its output and reshoot details, and decides
 * whether a folder belongs to a project. parse turns text into JSON and hands it to
 * ProjectMetadata::from_json, which calls the readers of the embedded records. Absent optional
 * values become defaults there, and a few keys are required. has_project_ownership then works on
 * the loaded record and the folder it was found in.
 */
#include "project/metadata.h"

#include "core/utf8.h"

namespace tz::project {

namespace {
// Indexed by the enum value when writing, so the order must match both ProjectStatus and the list
// in project_status_from_json. A change in only one of them would save or load the wrong status.
constexpr std::string_view kStatus[] = {"running", "completed", "failed", "cancelled",
                                        "interrupted"};
// Bound to ProjectInputType and project_input_type_from_json by position in the same way.
constexpr std::string_view kInput[] = {"video", "images"};

// Checks the shape itself because get() only tells whether a key was found.
// ProjectOutput::from_json relies on this: its first read is a path, and it makes no check of its
// own.
Result<std::filesystem::path> req_path(const json::RecordReader& r, std::string_view key) {
  if (r.shape_error()) return std::unexpected(*r.shape_error());
  const json::Value* v = r.get(key);
  if (!v) return std::unexpected(r.missing(key));
  return decode_path(*v);
}

// For types read by a separate decoder function, such as ids, times and paths. A missing key and a
// null both give an empty optional; anything else must decode, or its error is returned. Callers
// that need to tell missing from null must look at the raw value again.
template <class T, class F>
Result<std::optional<T>> opt_with(const json::RecordReader& r, std::string_view key, F&& decode) {
  const json::Value* v = r.get(key);
  if (!v || v->is_null()) return std::optional<T>{};
  auto d = decode(*v);
  if (!d) return std::unexpected(std::move(d).error());
  return std::optional<T>(std::move(*d));
}
}  // namespace

std::string_view to_json_string(ProjectStatus s) {
  return kStatus[static_cast<size_t>(s)];
}
Result<ProjectStatus> project_status_from_json(const json::Value& v) {
  TZ_TRY(i,
         json::decode_variant(v, {"running", "completed", "failed", "cancelled", "interrupted"}));
  return static_cast<ProjectStatus>(i);
}

std::string_view to_json_string(ProjectInputType t) {
  return kInput[static_cast<size_t>(t)];
}
Result<ProjectInputType> project_input_type_from_json(const json::Value& v) {
  TZ_TRY(i, json::decode_variant(v, {"video", "images"}));
  return static_cast<ProjectInputType>(i);
}

// Also the value from_json uses when a record has no "model".
std::string default_model() {
  return "final.ply";
}

// ---- ProjectOutput ---------------------------------------------------------------------------

json::Value ProjectOutput::to_json() const {
  json::Value v = json::Value::object();
  v.set("finalPly", path_json(final_ply));
  v.set("fileSize", file_size);
  v.set("splatCount", splat_count);
  v.set("inputImages", input_images);
  v.set("registeredImages", registered_images);
  v.set("registeredRatio", registered_ratio);
  v.set("points3d", points3d);
  return v;
}

// All seven keys are required. The ratio is taken as stored and is not compared with the two image
// counts.
Result<ProjectOutput> ProjectOutput::from_json(const json::Value& v) {
  json::RecordReader r(v, "ProjectOutput",
                       {"finalPly", "fileSize", "splatCount", "inputImages", "registeredImages",
                        "registeredRatio", "points3d"},
                       true);
  ProjectOutput o;
  TZ_TRY(ply, req_path(r, "finalPly"));
  TZ_TRY(size, r.req<uint64_t>("fileSize"));
  TZ_TRY(splats, r.req<uint64_t>("splatCount"));
  TZ_TRY(input, r.req<uint64_t>("inputImages"));
  TZ_TRY(reg, r.req<uint64_t>("registeredImages"));
  TZ_TRY(ratio, r.req<double>("registeredRatio"));
  TZ_TRY(pts, r.req<uint64_t>("points3d"));
  o.final_ply = std::move(ply);
  o.file_size = size;
  o.splat_count = splats;
  o.input_images = input;
  o.registered_images = reg;
  o.registered_ratio = ratio;
  o.points3d = pts;
  return o;
}

// ---- ReshootProvenance -----------------------------------------------------------------------

json::Value ReshootProvenance::to_json() const {
  json::Value v = json::Value::object();
  v.set("sourceProjectId", source_project_id);
  v.set("sourceProjectPath", path_json(source_project_path));
  v.set("sourceFinalPly", path_json(source_final_ply));
  v.set("reshootSourcePath", path_json(reshoot_source_path));
  v.set("cameraId", camera_id);
  v.set("cameraModel", camera_model);
  v.set("width", width);
  v.set("height", height);
  v.set("hasAlpha", has_alpha);
  v.set("maskCount", mask_count);
  v.set("sourceImageCount", source_image_count);
  v.set("reshootFrameCount", reshoot_frame_count);
  v.set("registeredReshootCount", registered_reshoot_count);
  return v;
}

// Only the source project id and the three paths are required. The camera facts and the counts
// fall back to 0, false or empty text, so a record without them still loads, and a 0 may mean "not
// recorded".
Result<ReshootProvenance> ReshootProvenance::from_json(const json::Value& v) {
  json::RecordReader r(
      v, "ReshootProvenance",
      {"sourceProjectId", "sourceProjectPath", "sourceFinalPly", "reshootSourcePath", "cameraId",
       "cameraModel", "width", "height", "hasAlpha", "maskCount", "sourceImageCount",
       "reshootFrameCount", "registeredReshootCount"},
      true);
  // Needed before the direct lookup of the id below, which would otherwise be the first read.
  if (r.shape_error()) return std::unexpected(*r.shape_error());
  ReshootProvenance p;
  const json::Value* id = r.get("sourceProjectId");
  if (!id) return std::unexpected(r.missing("sourceProjectId"));
  TZ_TRY(uuid, decode_uuid(*id));
  TZ_TRY(spp, req_path(r, "sourceProjectPath"));
  TZ_TRY(sfp, req_path(r, "sourceFinalPly"));
  TZ_TRY(rsp, req_path(r, "reshootSourcePath"));
  TZ_TRY(cam, r.or_default<uint32_t>("cameraId", 0, false));
  TZ_TRY(model, r.or_default<std::string>("cameraModel", "", false));
  TZ_TRY(w, r.or_default<uint64_t>("width", 0, false));
  TZ_TRY(h, r.or_default<uint64_t>("height", 0, false));
  TZ_TRY(alpha, r.or_default<bool>("hasAlpha", false, false));
  TZ_TRY(masks, r.or_default<uint64_t>("maskCount", 0, false));
  TZ_TRY(sic, r.or_default<uint64_t>("sourceImageCount", 0, false));
  TZ_TRY(rfc, r.or_default<uint64_t>("reshootFrameCount", 0, false));
  TZ_TRY(rrc, r.or_default<uint64_t>("registeredReshootCount", 0, false));
  p.source_project_id = std::move(uuid);
  p.source_project_path = std::move(spp);
  p.source_final_ply = std::move(sfp);
  p.reshoot_source_path = std::move(rsp);
  p.camera_id = cam;
  p.camera_model = std::move(model);
  p.width = w;
  p.height = h;
  p.has_alpha = alpha;
  p.mask_count = masks;
  p.source_image_count = sic;
  p.reshoot_frame_count = rfc;
  p.registered_reshoot_count = rrc;
  return p;
}

// ---- ProjectMetadata -------------------------------------------------------------------------

json::Value ProjectMetadata::to_json() const {
  // An unset time is written as null, so its key is still present in the file.
  auto dt = [](const std::optional<DateTime>& t) {
    return t ? json::Value(format_datetime(*t)) : json::Value();
  };
  json::Value v = json::Value::object();
  v.set("schemaVersion", schema_version);
  v.set("appId", app_id);
  v.set("id", id);
  // This key and "imported" are left out when unset, while the other unset optionals are written
  // as null. For this key the reader treats both forms alike.
  if (workspace_task_id) v.set("workspaceTaskId", *workspace_task_id);
  v.set("name", name);
  v.set("createdAt", format_datetime(created_at));
  v.set("startedAt", dt(started_at));
  v.set("completedAt", dt(completed_at));
  v.set("durationMs", duration_ms ? json::Value(*duration_ms) : json::Value());
  v.set("status", to_json_string(status));
  v.set("sourcePath", path_json(source_path));
  v.set("inputType", to_json_string(input_type));
  v.set("quality", to_json_string(quality));
  v.set("projectPath", path_json(project_path));
  v.set("outputPath", output_path ? path_json(*output_path) : json::Value());
  v.set("output", output ? output->to_json() : json::Value());
  v.set("failureMessage", failure_message ? json::Value(*failure_message) : json::Value());
  v.set("model", model);
  v.set("transform", transform.to_json());
  v.set("editing", editing.to_json());
  v.set("reshoot", reshoot ? reshoot->to_json() : json::Value());
  if (imported) v.set("imported", imported->to_json());
  return v;
}

// Works in two passes: each value present is decoded first, and only then are the required keys
// looked for. A record with no "id" and a malformed "createdAt" therefore reports "createdAt". The
// result is filled after both passes, so an error never returns a partial record.
Result<ProjectMetadata> ProjectMetadata::from_json(const json::Value& v) {
  json::RecordReader r(
      v, "ProjectMetadata",
      {"schemaVersion", "appId",          "id",          "workspaceTaskId", "name",
       "createdAt",     "startedAt",      "completedAt", "durationMs",      "status",
       "sourcePath",    "inputType",      "quality",     "projectPath",     "outputPath",
       "output",        "failureMessage", "model",       "transform",       "editing",
       "reshoot",       "imported"},
      true);
  if (r.shape_error()) return std::unexpected(*r.shape_error());
  ProjectMetadata m;
  // Values are checked first in key order, then the required keys in table order.
  TZ_TRY(version, r.or_default<uint32_t>("schemaVersion", kProjectSchemaVersion, false));
  TZ_TRY(app, r.or_default<std::string>("appId", "", false));
  // Required, but read as optional for now so that its absence is reported only in the second
  // pass; "createdAt" and "sourcePath" are handled the same way.
  TZ_TRY(id, opt_with<Uuid>(r, "id", decode_uuid));
  TZ_TRY(task, opt_with<Uuid>(r, "workspaceTaskId", decode_uuid));
  TZ_TRY(name, r.or_default<std::string>("name", "", false));
  TZ_TRY(created, opt_with<DateTime>(r, "createdAt", decode_datetime));
  TZ_TRY(started, opt_with<DateTime>(r, "startedAt", decode_datetime));
  TZ_TRY(completed, opt_with<DateTime>(r, "completedAt", decode_datetime));
  TZ_TRY(duration, r.opt<uint64_t>("durationMs"));
  ProjectStatus status = ProjectStatus::Running;
  // Only a missing key means Running. A null is passed to the decoder like any other value, unlike
  // in the opt_with reads.
  if (const json::Value* s = r.get("status")) {
    TZ_TRY(st, project_status_from_json(*s));
    status = st;
  }
  TZ_TRY(source, opt_with<std::filesystem::path>(r, "sourcePath", decode_path));
  ProjectInputType input = ProjectInputType::Video;
  if (const json::Value* s = r.get("inputType")) {
    TZ_TRY(it, project_input_type_from_json(*s));
    input = it;
  }
  // Has no default: it stays empty when the key is missing, and the required-key loop then returns
  // the error.
  std::optional<Quality> quality;
  if (const json::Value* q = r.get("quality")) {
    TZ_TRY(qq, quality_from_json(*q));
    quality = qq;
  }
  // Stays an empty path when the key is missing; unlike "sourcePath" it is not required.
  std::filesystem::path project_path;
  if (const json::Value* p = r.get("projectPath")) {
    TZ_TRY(pp, decode_path(*p));
    project_path = std::move(pp);
  }
  TZ_TRY(output_path, opt_with<std::filesystem::path>(r, "outputPath", decode_path));
  TZ_TRY(output, r.opt<ProjectOutput>("output"));
  TZ_TRY(failure, r.opt<std::string>("failureMessage"));
  TZ_TRY(model, r.or_default<std::string>("model", default_model(), false));
  TZ_TRY(transform,
         r.or_default<splat::GaussianTransform>("transform", splat::GaussianTransform{}, false));
  TZ_TRY(editing, r.or_default<splat::GaussianEditing>("editing", splat::GaussianEditing{}, false));
  TZ_TRY(reshoot, r.opt<ReshootProvenance>("reshoot"));
  TZ_TRY(imported, r.opt<ImportedProjectProvenance>("imported"));

  // A null in a required key is a type error, not a missing key.
  for (std::string_view key : {"id", "createdAt", "sourcePath", "quality"}) {
    // Looks at the raw value again because opt_with has turned both missing and null into an empty
    // optional. Once the loop is done, id, created, source and quality all hold a value.
    const json::Value* f = r.get(key);
    if (!f) return std::unexpected(r.missing(key));
    if (f->is_null())
      return std::unexpected(json::error_at("invalid type: null, expected a value", f->pos));
  }
  m.schema_version = version;
  m.app_id = std::move(app);
  // This dereference, like those of created, source and quality below, depends on the loop above
  // having passed.
  m.id = std::move(*id);
  m.workspace_task_id = std::move(task);
  m.name = std::move(name);
  m.created_at = *created;
  m.started_at = started;
  m.completed_at = completed;
  m.duration_ms = duration;
  m.status = status;
  m.source_path = std::move(*source);
  m.input_type = input;
  m.quality = *quality;
  m.project_path = std::move(project_path);
  m.output_path = std::move(output_path);
  m.output = std::move(output);
  m.failure_message = std::move(failure);
  m.model = std::move(model);
  m.transform = transform;
  m.editing = std::move(editing);
  m.reshoot = std::move(reshoot);
  m.imported = std::move(imported);
  return m;
}

Result<ProjectMetadata> ProjectMetadata::parse(std::string_view text) {
  return json::from_text<ProjectMetadata>(text);
}

// The id must match in every case. Beyond that, either the record carries this application's id,
// or the folder is named exactly after the project id. Folders named by reserve_creation_intent
// hold only the first 8 characters of the id, so they qualify through the application id.
bool has_project_ownership(const ProjectMetadata& m, const std::filesystem::path& folder,
                           const Uuid& id) {
  if (m.id != id) return false;
  if (m.app_id == kAppId) return true;
  std::filesystem::path f = folder;
  // A path with a trailing slash has an empty file name: "/work/abc/" becomes "/work/abc" here,
  // and the name compared is "abc". Without this step such a folder would not match its id.
  if (!f.has_filename()) f = f.parent_path();
  const std::string name = f.filename().native();
  return utf8::valid(name) && name == id;
}

}  // namespace tz::project
