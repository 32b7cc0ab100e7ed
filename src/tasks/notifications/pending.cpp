/*
 * Collects a task's events between two emissions and builds the JSON that reports them.
 * PendingNotifications::task finds or resets the entry of a run, push files each event either in a
 * slot for its kind or in the log queue, take moves the entry out of the map, and into_events
 * merges slots and queue by sequence. Separately, TaskView::from_record reduces a task record to
 * the fields a client sees. TaskUpdate::to_json joins that view, the events and the dropped count.
 */
#include "tasks/notifications/pending.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/records/record.h"

namespace tz::tasks {

namespace {

using pipeline::EventKind;

// The result is an index into PendingTask::latest_, so it must stay below that array's five
// elements; no value means that the event is queued as a log event.
std::optional<size_t> slot_of(EventKind kind) {
  switch (kind) {
    case EventKind::Stage:
      return 0;
    case EventKind::Progress:
      return 1;
    case EventKind::Heartbeat:
      return 2;
    case EventKind::Capability:
      return 3;
    case EventKind::Runtime:
      return 4;
    case EventKind::Log:
      return std::nullopt;
  }
  return std::nullopt;
}

Result<std::string> read_gps_status(const json::Value& v) {
  if (v.is_string() &&
      (v.as_string() == "enabled" || v.as_string() == "fallback" || v.as_string() == "unavailable"))
    return v.as_string();
  // The error carries the value's position in the parsed text. The comparison is exact, so
  // "Enabled" is refused.
  return fail(json::error_at("invalid value: expected \"enabled\", \"fallback\" or \"unavailable\"",
                             v.pos));
}
json::Value write_gps_status(const std::string& s) {
  return json::Value(s);
}

constexpr auto kGpsAssistance =
    json::record<GpsAssistance>("GpsAssistance", json::skip_unknown,
                                json::field("detectedSourceIds", &GpsAssistance::detectedSourceIds),
                                json::field("status", &GpsAssistance::status, json::required,
                                            json::codec(&write_gps_status, &read_gps_status)));

// The record's fields that the view copies, in its key order.
constexpr std::array<std::string_view, 33> kCopied = {"task_id",
                                                      "run_id",
                                                      "project_id",
                                                      "project_path",
                                                      "project_deleted",
                                                      "input_path",
                                                      "input_type",
                                                      "quality",
                                                      "source",
                                                      "task_kind",
                                                      "source_project_id",
                                                      "planner_enabled",
                                                      "generation_policy",
                                                      "automatically_retried",
                                                      "projects_root",
                                                      "status",
                                                      "stage",
                                                      "substage",
                                                      "operation",
                                                      "revision",
                                                      "sequence",
                                                      "created_at",
                                                      "updated_at",
                                                      "elapsed_ms",
                                                      "runtime",
                                                      "progress",
                                                      "estimated_progress",
                                                      "current",
                                                      "total",
                                                      "unit",
                                                      "eta_seconds",
                                                      "error",
                                                      "result"};

// Looks up v[a][b] and gives null as soon as a level is missing or is not an object. The pointer
// refers into `v`, so it is valid only as long as that value is neither changed nor destroyed.
const json::Value* at_pointer(const std::optional<json::Value>& v, std::string_view a,
                              std::string_view b) {
  if (!v || !v->is_object()) return nullptr;
  const json::Value* first = v->find(a);
  if (!first || !first->is_object()) return nullptr;
  return first->find(b);
}

}  // namespace

TZ_JSON_RECORD(GpsAssistance, kGpsAssistance)

void PendingTask::push(pipeline::PipelineEvent event) {
  if (auto slot = slot_of(event.kind)) {
    auto& held = latest_[*slot];
    // With sequence 7 held, an incoming 5 or 7 is ignored, while 8 or 0 replaces it. An event
    // ignored or replaced here is not counted as dropped.
    if (!held || event.sequence == 0 || event.sequence > held->sequence) held = std::move(event);
    return;
  }
  // Measured before the event is moved, and stored beside it so that eviction subtracts exactly
  // what was added.
  const uint64_t size = pipeline::compact_size(event);
  // An event above the byte limit on its own would push out the whole queue and then itself, so it
  // is refused before it touches the queue.
  if (size > kMaxLogBytes) {
    ++dropped_;
    return;
  }
  queued_bytes_ += size;
  logs_.emplace_back(std::move(event), size);
  // One large event can cost several old ones: 65000 bytes queued plus 1000 new make 66000, and
  // the oldest go until at most 65536 remain. The new event fits alone, so the loop ends with it
  // still queued.
  while (logs_.size() > kMaxLogEvents || queued_bytes_ > kMaxLogBytes) {
    queued_bytes_ -= logs_.front().second;
    logs_.pop_front();
    ++dropped_;
  }
}

std::pair<std::vector<pipeline::PipelineEvent>, uint64_t> PendingTask::into_events() && {
  std::vector<pipeline::PipelineEvent> events;
  // The 5 is the number of slots in latest_.
  events.reserve(logs_.size() + 5);
  for (auto& [event, size] : logs_) events.push_back(std::move(event));
  for (auto& slot : latest_)
    if (slot) events.push_back(std::move(*slot));
  // Stable sorting keeps the insertion order for equal sequences: queued logs in arrival order,
  // then the slots by index. Events with sequence 0 come first.
  std::stable_sort(events.begin(), events.end(),
                   [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
  return {std::move(events), dropped_};
}

PendingTask& PendingNotifications::task(const Uuid& task_id, const Uuid& run_id) {
  PendingTask& entry = tasks_[task_id];
  // A new entry has no run id and therefore differs as well, so this branch also stamps it. For
  // another run, the old events, byte count and dropped count all go together.
  if (entry.run_id_ != run_id) {
    entry = PendingTask{};
    entry.run_id_ = run_id;
  }
  return entry;
}

std::optional<PendingTask> PendingNotifications::take(const Uuid& task_id) {
  auto it = tasks_.find(task_id);
  if (it == tasks_.end()) return std::nullopt;
  // Moved out before the erase, which destroys the element. The next call to task() starts a fresh
  // entry with its counters at zero.
  PendingTask out = std::move(it->second);
  tasks_.erase(it);
  return out;
}

std::vector<Uuid> PendingNotifications::task_ids() const {
  std::vector<Uuid> out;
  // The ids are copies, so a caller can go through them and call take() for each without
  // disturbing the iteration.
  for (const auto& [id, entry] : tasks_) out.push_back(id);
  return out;
}

json::Value RunView::to_json() const {
  json::Value out = json::Value::object();
  out.set("run_id", run_id);
  out.set("kind", kind);
  return out;
}

TaskView TaskView::from_record(const TaskRecord& record) {
  TaskView view;
  const json::Value full = record.to_json();
  view.fields = json::Value::object();
  for (auto key : kCopied) {
    const json::Value* v = full.find(key);
    // A key the record's JSON lacks is still set, with a default value, so each view has the same
    // keys in the same order.
    view.fields.set(key, v ? *v : json::Value());
  }
  // A value that does not decode is left out without an error; the view is then built without GPS
  // information.
  if (const json::Value* gps = at_pointer(record.actual_configuration, "inputs", "gpsAssistance"))
    if (auto read = GpsAssistance::from_json(*gps)) view.gps_assistance = std::move(*read);
  const json::Value* mode = at_pointer(record.request_parameters, "inputs", "mode");
  // The requested mode decides first. The flag in the actual configuration is consulted only
  // otherwise, and counts as false when it is absent or not a boolean.
  if (mode && mode->is_string() && mode->as_string() == "colmap") {
    view.imported_reconstruction = true;
  } else {
    const json::Value* imported =
        at_pointer(record.actual_configuration, "inputs", "importedReconstruction");
    view.imported_reconstruction = imported && imported->is_bool() && imported->as_bool();
  }
  if (record.run_id) {
    // Searched from the back, so the latest entry wins if a run id occurs twice. Without a match
    // `runs` stays empty.
    auto run = std::find_if(record.runs.rbegin(), record.runs.rend(),
                            [&](const TaskRun& r) { return r.run_id == *record.run_id; });
    if (run != record.runs.rend()) view.runs.push_back(RunView{run->run_id, run->kind});
  }
  return view;
}

json::Value TaskView::to_json() const {
  json::Value out = json::Value::object();
  // The key is omitted, not set to null, when there is no value.
  if (gps_assistance) out.set("gps_assistance", gps_assistance->to_json());
  out.set("imported_reconstruction", imported_reconstruction);
  for (const auto& m : fields.members()) out.set(m.key, m.value);
  out.set("runs", json::encode(runs));
  // Always empty in this view; an update carries its events beside the task, in TaskUpdate.
  out.set("recent_events", json::Value::array());
  return out;
}

json::Value TaskUpdate::to_json() const {
  json::Value out = json::Value::object();
  out.set("task", task.to_json());
  out.set("events", json::encode(events));
  out.set("dropped_event_count", dropped_event_count);
  return out;
}

}  // namespace tz::tasks
