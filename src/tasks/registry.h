#pragma once
// The task registry store: the one in-memory Registry of a front end, mirrored by
// {directory}/tasks.json. It is loaded once per process (tasks cut off while active become
// "interrupted", or "completed" when their project durably completed) and written back whole,
// crash-safely, after every change.
//
// Locks, in order: start_gate (loading, and the task operations that change records), then
// persist (one writer of tasks.json at a time, in this process and, through a lock file beside
// it, across processes), then registry (short sections only, never across a wait). A writer takes
// its snapshot of the registry after it holds persist, so the file always ends at the newest
// snapshot: an older one can never be renamed over a newer one.
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "core/service_error.h"
#include "tasks/records.h"

namespace tz::tasks {

// The in-memory registry with its loaded flag.
struct RegistryState {
  Registry registry;
  bool loaded = false;
};

// The registry held under its lock.
class RecordsGuard {
 public:
  RecordsGuard(std::mutex& m, RegistryState& state) : lock_(m), state_(state) {}
  RegistryState* operator->() const { return &state_; }
  RegistryState& operator*() const { return state_; }

 private:
  std::unique_lock<std::mutex> lock_;
  RegistryState& state_;
};

class TaskService {
 public:
  // A handle for a service folder; touches no file.
  static TaskService at(std::filesystem::path directory);
  // `at` the application-data root, or "." when it cannot be determined.
  static TaskService default_service();

  const std::filesystem::path& directory() const { return directory_; }
  std::filesystem::path registry_path() const { return directory_ / "tasks.json"; }
  const std::filesystem::path& lock_path() const { return lock_path_; }

  // Loads the registry once (under start_gate). A missing tasks.json gives an empty registry; a
  // file that cannot be read fails with "IO_ERROR" and is tried again by the next call; a file
  // that does not parse as a registry is set aside as "tasks.json.corrupt-{UTC time}" and the
  // registry starts empty with a logged warning.
  ServiceResult<void> initialize();
  // Writes the whole registry to tasks.json: snapshot, temporary file, fsync, rename and folder
  // sync under the persist lock.
  ServiceResult<void> persist();

  // Every record, newest first (created_at descending, ties by task id descending).
  ServiceResult<std::vector<TaskRecord>> all();
  // A copy of one record, or "TASK_NOT_FOUND" "任务不存在".
  ServiceResult<TaskRecord> get(const Uuid& task_id);
  // The registry under its lock, for callers that read or change records in place; do not wait
  // while holding it.
  RecordsGuard records() const { return RecordsGuard(shared_->registry, shared_->state); }

 private:
  struct Shared {
    std::mutex start_gate;
    std::mutex persist;
    std::mutex registry;
    RegistryState state;
  };

  TaskService(std::filesystem::path directory);
  ServiceResult<void> load_locked();

  std::filesystem::path directory_;
  std::filesystem::path lock_path_;  // generation.lock
  std::shared_ptr<Shared> shared_;
};

// The recovery of one record found active in a loaded tasks.json: "interrupted" (revision + 1,
// updated_at now, no estimate, no end in its last run), or "completed" with the project's
// output when its project durably completed; the project's own record is marked interrupted.
ServiceResult<void> recover_cut_off(TaskRecord& record, SystemTime now);

}  // namespace tz::tasks
