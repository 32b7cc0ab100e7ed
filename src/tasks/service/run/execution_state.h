#pragma once
// The task service: creation, start under the machine-wide generation lock, the execution job
// that drives one pipeline run, event intake, finishing, cancel, resume, GPU selection and the
// binding of created projects. This header holds the request of a creation and the state that
// every clone of a service shares about the run in progress; the operations are members of
// TaskService (registry.h), defined in this folder.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/files/fs.h"
#include "core/records/json.h"
#include "presets/quality/quality.h"
#include "tasks/activity/journal.h"
#include "tasks/notifications/pending.h"
#include "tasks/records.h"
#include "tasks/service/run/pipeline_run.h"

namespace tz::tasks {

// What a front end asks `create` for.
struct CreateRequest {
  std::filesystem::path input_path;  // the video or image folder (a materials request: the first)
  std::filesystem::path projects_root;
  presets::Quality quality = presets::Quality::Balanced;
  bool planner_enabled = true;
  std::string source;  // "gui", "mcp" or "cli"
  std::optional<std::string> client_request_id;
  std::optional<Uuid> task_id;
  std::optional<json::Value> parameters;  // the generation parameters (camelCase object)
};

// Receives each coalesced "task-update" (the desktop program's window); the command line has none.
using TaskEmitter = std::function<void(TaskUpdate)>;

// The open, exclusively locked run-lock file of a run; closing it releases the lock.
struct HeldRunLock {
  Uuid run_id;
  fs::Fd file;
};

struct ExecutionState {
  std::mutex held_lock_mutex;
  std::optional<HeldRunLock> held_lock;
  // Runs whose terminal state could not be written to tasks.json, with the failure (under
  // held_lock_mutex).
  std::map<Uuid, ServiceError> unsaved_runs;
  std::mutex active_runner_mutex;
  std::shared_ptr<PipelineRun> active_runner;
  std::mutex factory_mutex;
  PipelineFactory factory;
  std::mutex emitter_mutex;
  TaskEmitter emitter;
  // Lock order: notifications before the registry.
  std::mutex notifications_mutex;
  PendingNotifications notifications;
  // The run and whole percentage of each active task last written to its own record (under
  // notifications_mutex).
  std::map<Uuid, std::pair<Uuid, long>> persisted_percent;
  std::mutex journals_mutex;
  std::map<std::pair<Uuid, Uuid>, Journal> journals;  // by (task id, run id)
  std::once_flag checkpoint_writer;
  std::once_flag notification_pump;
};

}  // namespace tz::tasks
