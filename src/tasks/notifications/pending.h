#pragma once
// Coalesced task notifications: per task, a pending update that absorbs the events of the
// current run between two emissions within fixed bounds, and the reduced view of a task record
// that every "task-update" carries. All of it runs under the task service's notifications mutex;
// nothing here locks.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "pipeline/progress/events/event.h"
#include "tasks/records.h"

namespace tz::tasks {

// The pending update of one task.
class PendingTask {
 public:
  static constexpr size_t kMaxLogEvents = 200;
  static constexpr uint64_t kMaxLogBytes = 65'536;

  // Stage, progress, heartbeat, capability and runtime events keep only the newest of their
  // kind (a sequence of 0 always replaces); log events queue within the bounds, the oldest
  // giving way and counted as dropped.
  void push(pipeline::PipelineEvent event);
  // The events in ascending sequence, and how many were dropped.
  std::pair<std::vector<pipeline::PipelineEvent>, uint64_t> into_events() &&;

  const std::optional<Uuid>& run_id() const { return run_id_; }
  uint64_t dropped() const { return dropped_; }
  uint64_t queued_bytes() const { return queued_bytes_; }

 private:
  friend class PendingNotifications;
  std::optional<Uuid> run_id_;
  // By kind: stage, progress, heartbeat, capability, runtime.
  std::optional<pipeline::PipelineEvent> latest_[5];
  std::deque<std::pair<pipeline::PipelineEvent, uint64_t>> logs_;
  uint64_t queued_bytes_ = 0;
  uint64_t dropped_ = 0;
};

// Pending updates by task id (hyphenated lower case, so the text order is the UUIDs' byte order).
class PendingNotifications {
 public:
  // The task's entry, made when missing; an entry of another run is emptied first.
  PendingTask& task(const Uuid& task_id, const Uuid& run_id);
  // Removes and returns the task's entry (the emission of its update).
  std::optional<PendingTask> take(const Uuid& task_id);
  bool empty() const { return tasks_.empty(); }
  std::vector<Uuid> task_ids() const;

 private:
  std::map<Uuid, PendingTask> tasks_;
};

// {"detectedSourceIds": [...], "status": "enabled" | "fallback" | "unavailable"}.
struct GpsAssistance {
  std::vector<std::string> detectedSourceIds;
  std::string status;

  json::Value to_json() const;
  static Result<GpsAssistance> from_json(const json::Value& v);
};

struct RunView {
  Uuid run_id;
  std::string kind;
  json::Value to_json() const;
};

// The reduced view of a task record sent with every update.
struct TaskView {
  json::Value fields;  // the record's copied fields, in the view's key order
  std::optional<GpsAssistance> gps_assistance;
  bool imported_reconstruction = false;
  std::vector<RunView> runs;  // at most the current run

  static TaskView from_record(const TaskRecord& record);
  json::Value to_json() const;
};

struct TaskUpdate {
  TaskView task;
  std::vector<pipeline::PipelineEvent> events;
  uint64_t dropped_event_count = 0;

  json::Value to_json() const;
  // The "task-update" payload: compact, keys in order.
  std::string payload() const { return to_json().dump(); }
};

}  // namespace tz::tasks
