/*
 * Cancels, finds, continues and retargets tasks held in the shared registry. The two writers,
 * cancel and set_gpu_selection, take the start gate, load the registry, edit a record inside a
 * short records scope and persist after that scope closes. Resume edits no record itself: it
 * resolves a project to its task and run, then hands both to continue_identified.
 */
#include "tasks/registry.h"
#include "tasks/service/run/jobs.h"

namespace tz::tasks {

ServiceResult<TaskRecord> TaskService::cancel(const Uuid& task_id, const Uuid& run_id) {
  // The job captures its own copy of the service, so it does not depend on this object; the copy
  // still reaches the shared execution state.
  TaskService service = *this;
  return run_as_job(
      "CANCEL_FAILED", [service, task_id, run_id]() mutable -> ServiceResult<TaskRecord> {
        std::lock_guard gate(service.start_gate());
        if (auto loaded = service.load_locked(); !loaded) return std::unexpected(loaded.error());
        TaskRecord before;
        TaskRecord changed;
        {
          auto records = service.records();
          TaskRecord* found = records->registry.find(task_id);
          if (!found) return std::unexpected(ServiceError("TASK_NOT_FOUND", "任务不存在"));
          TaskRecord& r = *found;
          // Taken before any edit, so a failed save can put the whole record back, revision
          // included.
          before = r;
          // A cancel aimed at an earlier run must not stop the one that replaced it.
          if (r.run_id != run_id)
            return std::unexpected(ServiceError("STALE_RUN_ID", "取消请求不属于当前执行"));
          // A task that is no longer active counts as success: its record comes back with status
          // and revision untouched.
          if (!is_active(r.status)) return r;
          r.status = TaskStatus::Cancelling;
          r.revision += 1;
          r.updated_at = now_utc();
          changed = r;
        }
        if (auto p = service.persist(); !p) {
          service.records()->registry.put(task_id, std::move(before));
          return std::unexpected(p.error());
        }
        service.notify(task_id);
        {
          // The runner is told only after Cancelling is saved, so a failed save leaves the run
          // going. The slot may be empty, because finish clears it under this same mutex.
          std::lock_guard slot(service.execution().active_runner_mutex);
          if (service.execution().active_runner) service.execution().active_runner->cancel();
        }
        return changed;
      });
}

ServiceResult<std::optional<TaskRecord>> TaskService::running() {
  auto all_tasks = all();
  if (!all_tasks) return std::unexpected(all_tasks.error());
  for (TaskRecord& r : *all_tasks)
    if (is_active(r.status)) return std::optional<TaskRecord>(std::move(r));
  // An empty optional means that nothing is active; an error means that the list could not be
  // read.
  return std::optional<TaskRecord>();
}

ServiceResult<StartReceipt> TaskService::resume(const Uuid& project_id,
                                                const engines::EnginePaths& paths) {
  // Used twice, before and after the import, because importing can add the project's task.
  const auto find = [&]() -> ServiceResult<std::optional<TaskRecord>> {
    auto listed = all();
    if (!listed) return std::unexpected(listed.error());
    for (TaskRecord& r : *listed)
      if (r.project_id == project_id) return std::optional<TaskRecord>(std::move(r));
    return std::optional<TaskRecord>();
  };
  auto task = find();
  if (!task) return std::unexpected(task.error());
  if (!*task) {
    // With no task listed yet, the import goes ahead only if no task is active and the
    // continuation preflight passes.
    auto active = running();
    if (!active) return std::unexpected(active.error());
    if (*active) return std::unexpected(task_busy(**active));
    if (auto checked = preflight_catalog_continuation(project_id, std::nullopt); !checked)
      return std::unexpected(checked.error());
    if (auto imported = import_projects(); !imported) return std::unexpected(imported.error());
    task = find();
    if (!task) return std::unexpected(task.error());
    if (!*task) return std::unexpected(ServiceError("TASK_NOT_FOUND", "项目任务不存在"));
  }
  if (!(*task)->run_id)
    return std::unexpected(
        ServiceError("INVALID_DATA", "The saved task execution identity is missing"));
  return continue_identified((*task)->task_id, *(*task)->run_id, paths);
}

ServiceResult<void> TaskService::set_gpu_selection(const Uuid& task_id,
                                                   const engines::GpuSelection& gpu) {
  std::lock_guard gate(start_gate());
  if (auto loaded = load_locked(); !loaded) return std::unexpected(loaded.error());
  {
    auto records = this->records();
    TaskRecord* found = records->registry.find(task_id);
    if (!found) return std::unexpected(ServiceError("TASK_NOT_FOUND", "Task does not exist"));
    TaskRecord& r = *found;
    if (is_active(r.status))
      return std::unexpected(ServiceError("TASK_BUSY", "Task is already running"));
    // Checked before the first assignment, so a refusal leaves the record as it was.
    if (r.request_parameters && !r.request_parameters->is_object())
      return std::unexpected(ServiceError("INVALID_DATA", "Invalid task parameters"));
    r.gpu_selection = gpu;
    if (!r.request_parameters) r.request_parameters = json::Value::object();
    // The choice is kept both in the record's field and in its request parameters, and the two
    // must agree.
    r.request_parameters->set("gpuSelection", gpu.to_json());
    r.updated_at = now_utc();
    r.revision += 1;
  }
  return persist();
}

}  // namespace tz::tasks
