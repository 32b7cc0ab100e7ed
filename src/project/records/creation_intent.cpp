/*
 * Reserves the identity and destination folder of a project before it exists, and maps that
 * reservation to JSON. The request is first written as one sorted JSON text, whose SHA-256 becomes
 * the request identity; then fresh ids are drawn and a folder name is built from the local time, a
 * cleaned base name and part of the project id. Nothing is created on disk here. Because the ids
 * and the time differ from call to call, a caller that wants the same folder again must keep the
 * returned intent instead of reserving anew.
 */
#include "project/records/creation_intent.h"

#include <locale.h>
#include <wctype.h>

#include <system_error>

#include "core/records/crypto.h"
#include "core/records/record_codecs.h"
#include "core/text/utf8.h"

namespace tz::project {

namespace {
// Unicode letters and digits, through the C.UTF-8 character classes.
bool is_alphanumeric(char32_t cp) {
  // Made once, on the first call, and kept for the life of the process. Naming the locale
  // explicitly keeps the result independent of the locale the process runs in.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // Without the locale no character passes, so non-ASCII letters become "_" in the folder name,
  // while ASCII ones are handled by the caller and stay.
  if (!loc) return false;
  return iswalnum_l(static_cast<wint_t>(cp), loc) != 0;
}
}  // namespace

constexpr auto kProjectCreationIntent = json::record<ProjectCreationIntent>(
    "ProjectCreationIntent", json::array_form,
    json::field("ordinaryImagePreparationVersion",
                &ProjectCreationIntent::ordinary_image_preparation_version, json::omitted),
    json::field("cameraGroupingPolicyVersion",
                &ProjectCreationIntent::camera_grouping_policy_version, json::omitted),
    json::field("baPolicyVersion", &ProjectCreationIntent::ba_policy_version, json::omitted),
    json::field("brushExecutionOptions", &ProjectCreationIntent::brush_execution_options,
                json::omitted),
    json::field("intentId", &ProjectCreationIntent::intent_id, json::required, json::uuid_codec),
    json::field("projectId", &ProjectCreationIntent::project_id, json::required, json::uuid_codec),
    json::field("taskId", &ProjectCreationIntent::task_id, json::required, json::uuid_codec),
    json::field("creatingRunId", &ProjectCreationIntent::creating_run_id, json::required,
                json::uuid_codec),
    json::field("projectPath", &ProjectCreationIntent::project_path, json::required,
                json::path_codec),
    json::field("requestIdentity", &ProjectCreationIntent::request_identity));
TZ_JSON_RECORD(ProjectCreationIntent, kProjectCreationIntent)

constexpr auto kProjectCreationState = json::record<ProjectCreationState>(
    "ProjectCreationState", json::array_form, json::field("intent", &ProjectCreationState::intent),
    json::field("ready", &ProjectCreationState::ready));
TZ_JSON_RECORD(ProjectCreationState, kProjectCreationState)

Result<std::string> creation_request_text(const CreationRequest& task) {
  const std::string input = task.input_path.string();
  const std::string root = task.projects_root.string();
  if (!utf8::valid(input) || !utf8::valid(root))
    return fail(Error::json("path contains invalid UTF-8 characters"));
  // The task id and run id are left out, so two tasks with equal settings share a request
  // identity. Changing a key or the form of a value here changes the digest of an otherwise equal
  // request.
  json::Value o = json::Value::object();
  o.set("input", input);
  o.set("request", task.request ? *task.request : json::Value());
  o.set("quality", to_json_string(task.quality));
  o.set("configuration", task.configuration.to_value_tree());
  o.set("source", task.reshoot_source_project_id ? json::Value(*task.reshoot_source_project_id)
                                                 : json::Value());
  o.set("root", root);
  o.set("planner", task.planner_enabled);
  o.set("brushExecutionOptions",
        task.brush_execution_options ? task.brush_execution_options->to_json() : json::Value());
  o.set_opt("baPolicyVersion", task.ba_policy_version);
  o.set_opt("cameraGroupingPolicyVersion", task.camera_grouping_policy_version);
  o.set_opt("ordinaryImagePreparationVersion", task.ordinary_image_preparation_version);
  std::string text = o.dump_sorted();
  // The two paths were checked above; this also catches invalid text that came in through the
  // request parameters or the configuration.
  if (!utf8::valid(text)) return fail(Error::json("request contains invalid UTF-8 characters"));
  return text;
}

Result<ProjectCreationIntent> reserve_creation_intent(const CreationRequest& task,
                                                      const Uuid& run_id) {
  // Comes first so that a request with invalid text fails before any ids are drawn.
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
  // A re-shoot wins over the kind of input. With the error code, is_directory does not throw: an
  // unreadable path counts as no directory and is named by its stem, so "clip.mp4" gives "clip".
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
  // Cuts by characters, not bytes, so a multi-byte letter is not split at the limit.
  std::string_view cut = utf8::first_chars(base, 48);
  // The loop has no step of its own: decode_at moves pos past the character, and start remembers
  // where its bytes began so they can be copied unchanged. Replaced characters are not merged, so
  // "My clip (1)" becomes "My_clip__1_".
  for (size_t pos = 0; pos < cut.size();) {
    size_t start = pos;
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
  // The first 8 digits of the project id keep apart two folders reserved at the same time with the
  // same base name.
  i.project_path = task.projects_root / (timefmt::local_stamp(now_utc()) + "_" + safe + "_" +
                                         uuid_simple(i.project_id).substr(0, 8));
  i.request_identity = crypto::sha256_hex(text);
  return i;
}

}  // namespace tz::project
