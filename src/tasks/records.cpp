/*
 * Maps tasks, runs, errors, the registry and start receipts to JSON and back through one field
 * table per type, and classifies task statuses. Reading goes from Registry::parse to the value
 * tree, then through the registry table to read_task_map, which reads and checks each record in
 * turn; the first failure ends the whole read. Writing starts from the same tables and then
 * splits: document_tree sorts keys and widens floats for the file, while compact keeps the tables'
 * order for IPC. The status arrays are shared by both directions and depend on the enum's order.
 */
#include "tasks/records.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/records/record.h"
#include "core/records/record_codecs.h"
#include "core/text/utf8.h"

namespace tz::tasks {

namespace {

// These three arrays run parallel to the TaskStatus enum and are indexed by its numeric value:
// Failed is 5, so entry 5 must be Failed, "failed" and "Failed". A status added or moved in the
// enum has to move in all three, and in the list inside task_status_from_json.
constexpr std::array<TaskStatus, 8> kStatuses = {
    TaskStatus::Created,   TaskStatus::Starting, TaskStatus::Running,   TaskStatus::Cancelling,
    TaskStatus::Completed, TaskStatus::Failed,   TaskStatus::Cancelled, TaskStatus::Interrupted};
constexpr std::array<std::string_view, 8> kStatusTexts = {"created",    "starting",   "running",
                                                          "cancelling", "completed",  "failed",
                                                          "cancelled",  "interrupted"};
constexpr std::array<std::string_view, 8> kStatusDiagnostics = {
    "Created",   "Starting", "Running",   "Cancelling",
    "Completed", "Failed",   "Cancelled", "Interrupted"};

}  // namespace

std::span<const TaskStatus> all_task_statuses() {
  return kStatuses;
}
// The cast value is used as an index with no range check, so `s` must be one of the enum's named
// values.
std::string_view to_json_string(TaskStatus s) {
  return kStatusTexts[static_cast<size_t>(s)];
}
// The member count is tested before members()[0] is touched, so an empty object is turned down
// without reading past its end. {"failed": null} passes the form check, {"failed": 1} does not.
Result<TaskStatus> task_status_from_json(const json::Value& v) {
  // A status is a variant's name (or the object form {"name": null}); any other value names what
  // was expected as the records' reader texts do.
  const bool named =
      v.is_string() || (v.is_object() && v.members().size() == 1 && v.members()[0].value.is_null());
  if (!named)
    return fail(json::error_at(
        "invalid type: " + json::unexpected(v) + ", expected variant identifier", v.pos));
  // The result is a position in this list, which then indexes kStatuses, so both must keep the
  // same order: "cancelled" is at position 6 and gives TaskStatus::Cancelled.
  TZ_TRY(i, json::decode_variant(v, {"created", "starting", "running", "cancelling", "completed",
                                     "failed", "cancelled", "interrupted"}));
  return kStatuses[i];
}
std::string_view diagnostic_text(TaskStatus s) {
  return kStatusDiagnostics[static_cast<size_t>(s)];
}
// Created is neither active nor ended. TaskService::load_locked uses this test to pick the records
// that were cut off, so a status added here is marked interrupted on the next load unless a
// publication settles the task first.
bool is_active(TaskStatus s) {
  return s == TaskStatus::Starting || s == TaskStatus::Running || s == TaskStatus::Cancelling;
}
bool may_continue(TaskStatus s) {
  return s == TaskStatus::Failed || s == TaskStatus::Cancelled || s == TaskStatus::Interrupted;
}
// Built on may_continue, so a status that becomes continuable also counts as ending a run.
// Completed ends a run but cannot be continued.
bool ends_run(TaskStatus s) {
  return s == TaskStatus::Completed || may_continue(s);
}

namespace {

namespace j = json;

// Records written by earlier versions may lack keys and carry keys this one does not know
// (skipped); every record also reads from the array form of its values.
constexpr j::Options kRead = j::array_form;

constexpr auto status_codec = j::text_codec(&to_json_string, &task_status_from_json);
// The type is spelled out because project::to_json_string also serves ProjectInputType below, and
// its bare address would not say which one is meant.
constexpr auto stage_codec =
    j::text_codec<PipelineStage>(&project::to_json_string, &project::pipeline_stage_from_json);
constexpr auto engine_codec =
    j::text_codec<PipelineEngine>(&pipeline::to_json_string, &pipeline::pipeline_engine_from_json);

using E = TaskError;
// The order of fields matters in each of these tables: it is the key order of the compact form,
// and values in the array form carry no keys, so only their position identifies them.
constexpr auto kTaskError =
    j::record<E>("TaskError", kRead, j::field("code", &E::code), j::field("message", &E::message),
                 j::field("failed_stage", &E::failed_stage, j::nullable, stage_codec),
                 j::field("engine", &E::engine, j::nullable, engine_codec),
                 j::field("exit_code", &E::exit_code, j::nullable),
                 j::field("classification", &E::classification, j::nullable),
                 j::field("classification_is_heuristic", &E::classification_is_heuristic),
                 j::field("classification_version", &E::classification_version, j::omitted),
                 j::field("termination", &E::termination, j::omitted),
                 j::field("failure_id", &E::failure_id, j::nullable, j::uuid_codec),
                 j::field("log_sources", &E::log_sources));

using R = TaskRun;
// current_brush_execution is stored apart from the list it indexes, so code that trims or reorders
// brush_executions has to adjust the index as well.
constexpr auto kTaskRun = j::record<R>(
    "TaskRun", kRead, j::field("run_id", &R::run_id, j::required, j::uuid_codec),
    j::field("kind", &R::kind),
    j::field("continued_from_status", &R::continued_from_status, j::omitted, status_codec),
    j::field("started_at", &R::started_at, j::required, j::datetime_codec),
    j::field("ended_at", &R::ended_at, j::nullable, j::datetime_codec), j::field("logs", &R::logs),
    j::field("error", &R::error, j::nullable),
    j::field("last_engine", &R::last_engine, j::nullable, engine_codec),
    j::field("last_exit_code", &R::last_exit_code, j::nullable),
    j::field("brush_executions", &R::brush_executions, j::defaulted_left_out),
    j::field("current_brush_execution", &R::current_brush_execution, j::omitted),
    j::field("resolved_hardware", &R::resolved_hardware, j::omitted));

using T = TaskRecord;
// A field's place here shows in IPC bodies but not in tasks.json, where document_tree sorts the
// keys. Invalid UTF-8 in a path is caught later, when compact or to_file_text checks the finished
// text.
constexpr auto kTaskRecord = j::record<T>(
    "TaskRecord", kRead,
    j::field("ordinary_image_preparation_version", &T::ordinary_image_preparation_version,
             j::omitted),
    j::field("camera_grouping_policy_version", &T::camera_grouping_policy_version, j::omitted),
    j::field("ba_policy_version", &T::ba_policy_version, j::omitted),
    j::field("brush_execution_options", &T::brush_execution_options, j::omitted),
    j::field("creation_intent", &T::creation_intent, j::omitted),
    j::field("schema_version", &T::schema_version),
    j::field("task_id", &T::task_id, j::required, j::uuid_codec),
    j::field("run_id", &T::run_id, j::nullable, j::uuid_codec),
    j::field("project_id", &T::project_id, j::nullable, j::uuid_codec),
    j::field("project_path", &T::project_path, j::nullable, j::path_codec),
    j::field("input_path", &T::input_path, j::required, j::path_codec),
    j::field("input_type", &T::input_type, j::defaulted,
             j::text_codec<project::ProjectInputType>(&project::to_json_string,
                                                      &project::project_input_type_from_json)),
    j::field("project_deleted", &T::project_deleted, j::defaulted),
    j::field(
        "quality", &T::quality, j::required,
        j::text_codec<presets::Quality>(&presets::to_json_string, &presets::quality_from_json)),
    j::field("source", &T::source, j::nullable),
    j::field("configuration_inferred", &T::configuration_inferred, j::defaulted),
    j::field("task_kind", &T::task_kind),
    j::field("source_project_id", &T::source_project_id, j::nullable, j::uuid_codec),
    j::field("planner_enabled", &T::planner_enabled),
    j::field("generation_policy", &T::generation_policy, j::nullable),
    j::field("automatically_retried", &T::automatically_retried, j::defaulted),
    j::field("gpu_selection", &T::gpu_selection, j::omitted),
    j::field("resolved_hardware", &T::resolved_hardware, j::omitted),
    j::field("projects_root", &T::projects_root, j::required, j::path_codec),
    j::field("configuration", &T::configuration),
    j::field("actual_configuration", &T::actual_configuration, j::nullable),
    j::field("status", &T::status, j::required, status_codec),
    j::field("stage", &T::stage, j::nullable, stage_codec),
    j::field("substage", &T::substage, j::nullable),
    j::field("operation", &T::operation, j::nullable), j::field("revision", &T::revision),
    j::field("sequence", &T::sequence),
    j::field("created_at", &T::created_at, j::required, j::datetime_codec),
    j::field("updated_at", &T::updated_at, j::required, j::datetime_codec),
    j::field("elapsed_ms", &T::elapsed_ms),
    j::field("elapsed_offset_ms", &T::elapsed_offset_ms, j::defaulted),
    j::field("runtime", &T::runtime, j::nullable), j::field("progress", &T::progress, j::nullable),
    j::field("estimated_progress", &T::estimated_progress, j::nullable),
    j::field("current", &T::current, j::nullable), j::field("total", &T::total, j::nullable),
    j::field("unit", &T::unit, j::nullable), j::field("eta_seconds", &T::eta_seconds, j::nullable),
    j::field("error", &T::error, j::nullable), j::field("result", &T::result, j::nullable),
    j::field("runs", &T::runs), j::field("client_request_id", &T::client_request_id, j::nullable),
    j::field("request_parameters", &T::request_parameters, j::nullable),
    j::field("recent_events", &T::recent_events, j::defaulted));

// The task map: keys read as UUIDs (written in the canonical form), every record filed under its
// own task_id. A task given twice, in the same or another form of its UUID, is the later record
// (Registry::parse lets the map's text repeat a key).
using TaskMap = std::map<Uuid, TaskRecord>;
j::Value write_task_map(const TaskMap& tasks) {
  return j::encode(tasks);
}
// One bad entry fails the whole map, with no partial result. During a load that failure makes
// TaskService::load_locked set the file aside and start with an empty registry.
Result<TaskMap> read_task_map(const j::Value& v) {
  if (!v.is_object())
    return fail(j::error_at("invalid type: " + j::unexpected(v) + ", expected a map", v.pos));
  TaskMap out;
  for (const j::Member& m : v.members()) {
    const std::optional<std::string> key = j::parse_uuid(m.key);
    if (!key)
      return fail(j::error_at(
          fmt::format("invalid value: string \"{}\", expected a formatted UUID string", m.key),
          m.key_pos));
    TZ_TRY(record, TaskRecord::from_json(m.value));
    // This compares text, so it relies on uuid_codec giving task_id the same canonical form that
    // parse_uuid gave the key.
    if (record.task_id != *key)
      return fail(j::error_at(
          fmt::format("task key {} differs from its record's task_id {}", *key, record.task_id),
          m.key_pos));
    // Assigning rather than inserting lets the later record win. An upper-case and a lower-case
    // spelling of one UUID are different JSON keys, so the parser cannot merge them; they first
    // meet here, under the same canonical key.
    out.insert_or_assign(*key, std::move(record));
  }
  return out;
}

// The explicit codec routes the map through read_task_map, which is where the key checks take
// place.
constexpr auto kRegistry = j::record<Registry>(
    "Registry", kRead,
    j::field("tasks", &Registry::tasks, j::defaulted, j::codec(&write_task_map, &read_task_map)));

using S = StartReceipt;
constexpr auto kStartReceipt = j::record<S>(
    "StartReceipt", kRead, j::field("accepted", &S::accepted),
    j::field("task_id", &S::task_id, j::required, j::uuid_codec),
    j::field("run_id", &S::run_id, j::nullable, j::uuid_codec),
    j::field("status", &S::status, j::required, status_codec), j::field("revision", &S::revision));

// The check runs on the finished text, so it covers every string in the tree, not just paths.
ServiceResult<std::string> compact(const j::Value& v) {
  std::string bytes = v.dump();
  if (!utf8::valid(bytes))
    return service_fail("INVALID_DATA", "path contains invalid UTF-8 characters");
  return bytes;
}

}  // namespace

// These lines supply the to_json and from_json members declared in records.h, each driven by its
// table.
TZ_JSON_RECORD(TaskError, kTaskError)
TZ_JSON_RECORD(TaskRun, kTaskRun)
TZ_JSON_RECORD(TaskRecord, kTaskRecord)
TZ_JSON_RECORD(Registry, kRegistry)
TZ_JSON_RECORD(StartReceipt, kStartReceipt)

Result<Registry> Registry::parse(std::string_view bytes) {
  // The task map is the object at the second level (under "tasks", or the one item of the array
  // form); every other object of the document refuses a repeated key.
  auto v = j::parse_later_member_wins_at(bytes, 2);
  // Malformed JSON fails here and a wrong shape fails in from_json; load_locked handles both the
  // same way.
  if (!v) return std::unexpected(std::move(v).error());
  return from_json(*v);
}

// The lookup is by exact text, so `id` must already be canonical; TaskService::get runs parse_uuid
// first. The pointer leads into the map itself: it survives other insertions but not removal of
// the record or replacement of the registry.
TaskRecord* Registry::find(const Uuid& id) {
  auto found = tasks.find(id);
  return found == tasks.end() ? nullptr : &found->second;
}

// Full copies let TaskService::all release the registry lock before it sorts.
std::vector<TaskRecord> Registry::copies() const {
  std::vector<TaskRecord> out;
  out.reserve(tasks.size());
  for (const auto& [id, record] : tasks) out.push_back(record);
  return out;
}

TaskRecord* Registry::first_of_project(const Uuid& project_id,
                                       const std::function<bool(const TaskRecord&)>& wanted) {
  // A record without a project_id never equals the given one, and `wanted` is called only for
  // records of the project.
  for (auto& [id, record] : tasks)
    if (record.project_id == project_id && wanted(record)) return &record;
  return nullptr;
}

// `id` must equal record.task_id, which is not checked here: a mismatch would be written out, and
// read_task_map would refuse the file on the next load.
TaskRecord& Registry::put(const Uuid& id, TaskRecord record) {
  return tasks[id] = std::move(record);
}

Result<std::string> Registry::to_file_text() const {
  std::string text = document_tree(to_json()).pretty();
  if (!utf8::valid(text)) return fail(Error::json("path contains invalid UTF-8 characters"));
  return text;
}

namespace {
// Arrays keep their order and only their elements are sorted within: {"b":1,"a":[{"d":1,"c":2}]}
// becomes {"a":[{"c":2,"d":1}],"b":1}. The stable sort leaves equal keys in their existing order.
void sort_every_object(j::Value& v) {
  if (v.is_object()) {
    std::stable_sort(v.members().begin(), v.members().end(),
                     [](const j::Member& a, const j::Member& b) { return a.key < b.key; });
    for (j::Member& m : v.members()) sort_every_object(m.value);
  } else if (v.is_array()) {
    for (j::Value& item : v.items()) sort_every_object(item);
  }
}
}  // namespace

// Works on a new tree, so the caller's value keeps its declaration order. Widening turns a 32-bit
// 0.1 into the double 0.10000000149011612.
j::Value document_tree(const j::Value& record) {
  j::Value tree = j::widen_floats(record);
  sort_every_object(tree);
  return tree;
}

ServiceResult<std::string> ipc_body(const TaskRecord& record) {
  return compact(record.to_json());
}
// The list is checked as one text, so a single invalid string in one record fails the whole
// answer.
ServiceResult<std::string> ipc_body(const std::vector<TaskRecord>& records) {
  return compact(j::encode(records));
}
ServiceResult<std::string> ipc_body(const StartReceipt& receipt) {
  return compact(receipt.to_json());
}

// run_id is passed on as an optional, so a holder without a run can be reported too.
ServiceError task_busy(const TaskRecord& holder) {
  return ServiceError::task_busy(holder.task_id, holder.run_id);
}

}  // namespace tz::tasks
