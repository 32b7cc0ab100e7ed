#pragma once
// The task registry store: the one in-memory Registry of a front end, mirrored by
// {directory}/tasks.json. It is loaded once per process (a task whose project committed a
// publication follows it, publication_recovery.h; tasks cut off while active become
// "interrupted", or "completed" when their project durably completed) and written back whole,
// crash-safely, after every change: the file is read whole into memory, and every write prints
// the whole registry again from its records.
//
// Locks, in order: start_gate (loading, and the task operations that change records), then
// persist (one writer of tasks.json at a time in this process), then registry (short sections
// only, never across a wait). A writer takes its snapshot of the registry after it holds persist,
// so the file always ends at the newest snapshot: an older one can never be renamed over a newer
// one. No other process writes the same tasks.json: the window is one instance, and a command
// line claims its own records folder (run_lock.h).
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "core/errors/service_error.h"
#include "tasks/diagnostics/service.h"
#include "tasks/records.h"
#include "tasks/service/run/execution_state.h"

namespace tz::tasks {

// A registry larger than this is set aside unread, before anything is allocated for it.
inline constexpr uint64_t kMaxRegistryBytes = 4ull << 30;

// A records folder, made with its parents when missing; a symbolic link there is refused with
// "INVALID_PATH", so that lock files and tasks.json never appear in whatever it points at.
ServiceResult<void> ensure_records_folder(const std::filesystem::path& directory);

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

  // Loads the registry once (under start_gate) and writes it back. A missing tasks.json gives an
  // empty registry; a file that cannot be read fails with "IO_ERROR" and is tried again by the
  // next call; a file that does not parse as a registry (a record lacking a required key
  // included) is set aside as "tasks.json.corrupt-{UTC time}" and the registry starts empty
  // with a logged warning.
  ServiceResult<void> initialize();
  // Writes the whole registry to tasks.json: snapshot, temporary file, fsync, rename and folder
  // sync under the persist lock.
  ServiceResult<void> persist();

  // What the load reported about records it left as they are (a project outside the projects
  // root, a project record that does not read) or a registry it set aside, one sentence each.
  std::vector<std::string> load_warnings() const;
  // The same service whose load settles only projects inside `root` (the command line's
  // projects root, which its records folder belongs to).
  TaskService with_projects_root(std::filesystem::path root) &&;

  // Every record, newest first (created_at descending, ties by task id descending).
  ServiceResult<std::vector<TaskRecord>> all();
  // A copy of one record, or "TASK_NOT_FOUND" "任务不存在".
  ServiceResult<TaskRecord> get(const Uuid& task_id);
  // The registry under its lock, for callers that read or change records in place; do not wait
  // while holding it.
  RecordsGuard records() const { return RecordsGuard(shared_->registry, shared_->state); }

  // The gate that serialises loading, creation, starts, finishing, cancel, GPU selection and
  // project binding (tasks/service/). load_locked expects it held.
  std::mutex& start_gate() const { return shared_->start_gate; }
  ServiceResult<void> load_locked();

  // ---- Task operations (tasks/service/) --------------------------------------------------

  // The same service whose runs lock `path` instead of {directory}/generation.lock.
  TaskService with_run_lock(std::filesystem::path path) &&;
  // The same service whose starts require every input path to be authorised by `access`, and
  // whose runs check every path they open against it.
  TaskService with_invocation_access(pipeline::InvocationAccess access) &&;
  const std::optional<pipeline::InvocationAccess>& invocation_access() const {
    return invocation_access_;
  }
  // The same service whose starts build their runs with `factory` (shared by every clone).
  TaskService with_pipeline_factory(PipelineFactory factory) &&;
  // {application-data root}/generation.lock, the lock every desktop run takes.
  static Result<std::filesystem::path> desktop_execution_lock();

  ServiceResult<TaskRecord> create(const CreateRequest& request);
  ServiceResult<StartReceipt> start(const Uuid& task_id, const engines::EnginePaths& paths);
  ServiceResult<StartReceipt> continue_identified(const Uuid& task_id, const Uuid& run_id,
                                                  const engines::EnginePaths& paths);
  ServiceResult<TaskRecord> cancel(const Uuid& task_id, const Uuid& run_id);
  ServiceResult<StartReceipt> resume(const Uuid& project_id, const engines::EnginePaths& paths);
  ServiceResult<std::optional<TaskRecord>> running();
  ServiceResult<void> set_gpu_selection(const Uuid& task_id, const engines::GpuSelection& gpu);

  // Event intake and lifecycle updates of a run; stale or foreign input is dropped.
  void on_event(const Uuid& task_id, const Uuid& run_id, pipeline::PipelineEvent event);
  void on_runner_update(const Uuid& task_id, const Uuid& run_id, RunnerUpdate update);
  ServiceResult<void> bind_created_project(const Uuid& task_id, const Uuid& run_id,
                                           project::ProjectMetadata metadata);
  ServiceResult<void> import_projects();
  // Before a catalogue project is continued: its entry, project.json and state.json must read;
  // the steps are recorded in its retry-preparation log.
  ServiceResult<void> preflight_catalog_continuation(const Uuid& project_id,
                                                     const std::optional<Uuid>& run_id);

  // Records the terminal state of a run and releases its runner and run lock.
  void finish(const Uuid& task_id, const Uuid& run_id, const std::shared_ptr<PipelineRun>& run,
              Result<json::Value> outcome);
  // The failure to write tasks.json when the run ended, when there was one: the file then does
  // not show how the run ended.
  std::optional<ServiceError> unsaved_run(const std::optional<Uuid>& run_id) const;
  // False exactly while the run lock is held for `run_id`.
  bool execution_settled(const std::optional<Uuid>& run_id) const;

  // Installs the receiver of task updates (the desktop program); the command line has none.
  void attach(TaskEmitter emitter);
  // Sends the task's current view with its pending events at once (when an emitter is attached).
  void notify(const Uuid& task_id);
  // Sends every pending update of an active task (one tick of the notification pump).
  void flush_notifications();
  // Persists tasks.json every 2 seconds while a task is active, for the life of the process.
  void spawn_checkpoint_writer();
  // Flushes the pending notifications every 250 ms, for the life of the process.
  void spawn_notification_pump();

  // The run's activity journal (made on first use), its binding to the project's logs folder,
  // and the registration of the journal's file in the run's logs.
  Journal activity_journal(const Uuid& task_id, const Uuid& run_id);
  void bind_activity_journal(const Uuid& task_id, const Uuid& run_id,
                             const std::filesystem::path& project_folder);
  void register_activity_log(const Uuid& task_id, const Uuid& run_id, logs::RegisteredLog log);
  // Copies each journal's registered log into its run.
  void refresh_activity_logs();
  // Emits the task's pending update (every time when forced, else only for an active task with
  // a pending entry); the caller holds the notifications lock.
  void emit_pending(const Uuid& task_id, const TaskEmitter& emitter, bool forced);

  ExecutionState& execution() const { return shared_->execution; }
  // The failure snapshots of this service's runs (shared by every clone).
  const DiagnosticService& diagnostics() const { return diagnostics_; }

 private:
  struct Shared {
    std::mutex start_gate;
    std::mutex persist;
    std::mutex registry;
    RegistryState state;
    std::vector<std::string> load_warnings;  // under registry
    ExecutionState execution;
  };

  TaskService(std::filesystem::path directory);
  ServiceResult<StartReceipt> start_inner(const Uuid& task_id, const engines::EnginePaths& paths,
                                          bool continuing, const std::optional<Uuid>& expected);
  void spawn_execution_job(const Uuid& task_id, const Uuid& run_id,
                           std::shared_ptr<PipelineRun> run, TaskRecord copy);

  std::filesystem::path directory_;
  std::filesystem::path lock_path_;  // generation.lock
  std::optional<pipeline::InvocationAccess> invocation_access_;
  std::optional<std::filesystem::path> projects_root_;
  DiagnosticService diagnostics_;
  std::shared_ptr<Shared> shared_;
};

// The recovery of one record found active in a loaded tasks.json: "interrupted" (revision + 1,
// updated_at now, no estimate, no end in its last run), or "completed" with the project's
// output when its project durably completed; the project's own record is marked interrupted.
ServiceResult<void> recover_cut_off(TaskRecord& record, SystemTime now);

}  // namespace tz::tasks
