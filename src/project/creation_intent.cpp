/*
 * Prepares the record of a project that is about to be created and converts it to and from JSON.
 * reserve_creation_intent first asks creation_request_text for a text of the request with its keys
 * sorted, then draws fresh ids, derives a folder path from the input's name and stores the SHA-256
 * of the text as the request identity. Equal requests therefore share an identity, while ids and
 * folder differ on each call. Nothing here creates the folder; the only look at the disk is
 * whether the input is a directory. ProjectCreationState pairs the intent with a ready flag.
 */
#include "project/creation_intent.h"

#include <locale.h>
#include <wctype.h>

#include <system_error>

#include "core/crypto.h"
#include "core/utf8.h"

namespace tz::project {

namespace {
// Unicode letters and digits, through the C.UTF-8 character classes.
bool is_alphanumeric(char32_t cp) {
  // A function-local static, so the locale is made once, on the first call, and then kept for the
  // life of the process. The language makes that first initialisation safe across threads.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // Without the locale, each non-ASCII character counts as not alphanumeric, and the folder name
  // gets "_" in its place instead of the creation failing.
  if (!loc) return false;
  return iswalnum_l(static_cast<wint_t>(cp), loc) != 0;
}
}  // namespace

json::Value ProjectCreationIntent::to_json() const {
  json::Value v = json::Value::object();
  v.set_opt("ordinaryImagePreparationVersion", ordinary_image_preparation_version);
  v.set_opt("cameraGroupingPolicyVersion", camera_grouping_policy_version);
  v.set_opt("baPolicyVersion", ba_policy_version);
  if (brush_execution_options) v.set("brushExecutionOptions", brush_execution_options->to_json());
  v.set("intentId", intent_id);
  v.set("projectId", project_id);
  v.set("taskId", task_id);
  v.set("creatingRunId", creating_run_id);
  v.set("projectPath", path_json(project_path));
  v.set("requestIdentity", request_identity);
  return v;
}

Result<ProjectCreationIntent> ProjectCreationIntent::from_json(const json::Value& v) {
  json::RecordReader r(v, "ProjectCreationIntent",
                       {"ordinaryImagePreparationVersion", "cameraGroupingPolicyVersion",
                        "baPolicyVersion", "brushExecutionOptions", "intentId", "projectId",
                        "taskId", "creatingRunId", "projectPath", "requestIdentity"},
                       true);
  // Has to come before the uuid lambda and the projectPath lookup: both use get(), which only
  // tells whether a key was found.
  if (r.shape_error()) return std::unexpected(*r.shape_error());
  auto uuid = [&](std::string_view key) -> Result<Uuid> {
    const json::Value* f = r.get(key);
    if (!f) return std::unexpected(r.missing(key));
    return decode_uuid(*f);
  };
  // Filled only after each key has been read, so the first bad or missing value returns its error
  // and no half-filled intent.
  ProjectCreationIntent i;
  TZ_TRY(oipv, r.opt<uint32_t>("ordinaryImagePreparationVersion"));
  TZ_TRY(cgpv, r.opt<uint32_t>("cameraGroupingPolicyVersion"));
  TZ_TRY(bapv, r.opt<uint32_t>("baPolicyVersion"));
  TZ_TRY(opts, r.opt<BrushExecutionOptions>("brushExecutionOptions"));
  TZ_TRY(intent_id, uuid("intentId"));
  TZ_TRY(project_id, uuid("projectId"));
  TZ_TRY(task_id, uuid("taskId"));
  TZ_TRY(run_id, uuid("creatingRunId"));
  const json::Value* p = r.get("projectPath");
  if (!p) return std::unexpected(r.missing("projectPath"));
  TZ_TRY(path, decode_path(*p));
  TZ_TRY(identity, r.req<std::string>("requestIdentity"));
  i.ordinary_image_preparation_version = oipv;
  i.camera_grouping_policy_version = cgpv;
  i.ba_policy_version = bapv;
  i.brush_execution_options = opts;
  i.intent_id = std::move(intent_id);
  i.project_id = std::move(project_id);
  i.task_id = std::move(task_id);
  i.creating_run_id = std::move(run_id);
  i.project_path = std::move(path);
  i.request_identity = std::move(identity);
  return i;
}

json::Value ProjectCreationState::to_json() const {
  json::Value v = json::Value::object();
  v.set("intent", intent.to_json());
  v.set("ready", ready);
  return v;
}

Result<ProjectCreationState> ProjectCreationState::from_json(const json::Value& v) {
  json::RecordReader r(v, "ProjectCreationState", {"intent", "ready"}, true);
  TZ_TRY(intent, r.req<ProjectCreationIntent>("intent"));
  TZ_TRY(ready, r.req<bool>("ready"));
  return ProjectCreationState{std::move(intent), ready};
}

// This text is what gets hashed, so adding, renaming or re-encoding a key changes the identity of
// requests. The task id and the run id are left out, which lets the same request made under
// another task keep its identity.
Result<std::string> creation_request_text(const CreationRequest& task) {
  const std::string input = task.input_path.string();
  const std::string root = task.projects_root.string();
  // File names on Linux can be arbitrary bytes, so both paths are tested before they go into JSON.
  if (!utf8::valid(input) || !utf8::valid(root))
    return fail(Error::json("path contains invalid UTF-8 characters"));
  json::Value o = json::Value::object();
  o.set("input", input);
  o.set("request", task.request ? *task.request : json::Value());
  o.set("quality", to_json_string(task.quality));
  o.set("configuration", task.configuration.to_value_tree());
  o.set("source", task.reshoot_source_project_id ? json::Value(*task.reshoot_source_project_id)
                                                 : json::Value());
  o.set("root", root);
  o.set("planner", task.planner_enabled);
  // Written as null when unset, unlike ProjectCreationIntent::to_json, which omits the key.
  o.set("brushExecutionOptions",
        task.brush_execution_options ? task.brush_execution_options->to_json() : json::Value());
  o.set_opt("baPolicyVersion", task.ba_policy_version);
  o.set_opt("cameraGroupingPolicyVersion", task.camera_grouping_policy_version);
  o.set_opt("ordinaryImagePreparationVersion", task.ordinary_image_preparation_version);
  std::string text = o.dump_sorted();
  // The first check covered only the two paths; this one covers the whole text, including what the
  // request and the configuration brought in.
  if (!utf8::valid(text)) return fail(Error::json("request contains invalid UTF-8 characters"));
  return text;
}

Result<ProjectCreationIntent> reserve_creation_intent(const CreationRequest& task,
                                                      const Uuid& run_id) {
  TZ_TRY(text, creation_request_text(task));
  ProjectCreationIntent i;
  i.project_id = new_uuid();
  i.intent_id = new_uuid();
  i.task_id = task.task_id;
  i.creating_run_id = run_id;
  i.ordinary_image_preparation_version = task.ordinary_image_preparation_version;
  i.camera_grouping_policy_version = task.camera_grouping_policy_version;
  i.ba_policy_version = task.ba_policy_version;
  i.brush_execution_options = task.brush_execution_options;

  std::string base;
  std::error_code ec;
  if (task.reshoot_source_project_id) {
    base = "reshoot";
  } else if (std::filesystem::is_directory(task.input_path, ec)) {
    base = "images";
  } else {
    std::string stem = task.input_path.stem().native();
    base = (!stem.empty() && utf8::valid(stem)) ? stem : "project";
  }
  // Letters and digits of any script and "-" stay; everything else becomes "_".
  std::string safe;
  std::string_view cut = utf8::first_chars(base, 48);
  for (size_t pos = 0; pos < cut.size();) {
    size_t start = pos;
    // decode_at moves pos past the character, which is what advances the loop; start remembers
    // where it began, so a kept character is copied with its own bytes. A stem "my trip.v2"
    // becomes "my_trip_v2".
    char32_t cp = utf8::decode_at(cut, pos);
    bool keep;
    if (cp < 0x80)
      keep = (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') ||
             cp == '-';
    else
      keep = is_alphanumeric(cp);
    if (keep)
      safe.append(cut.substr(start, pos - start));
    else
      safe += '_';
  }
  // Needs project_id to be set already: its first 8 characters end the name and keep apart two
  // projects with the same time stamp and base.
  i.project_path = task.projects_root / (timefmt::local_stamp(now_utc()) + "_" + safe + "_" +
                                         uuid_simple(i.project_id).substr(0, 8));
  i.request_identity = crypto::sha256_hex(text);
  return i;
}

}  // namespace tz::project
