#include "tasks/service/forget.h"

namespace tz::tasks {

ServiceResult<bool> forget_unstarted(TaskService& service, const Uuid& task_id) {
  // Under the start gate, so that no start of the task runs between the look and the removal.
  std::lock_guard gate(service.start_gate());
  {
    auto records = service.records();
    auto found = records->registry.tasks.find(task_id);
    if (found == records->registry.tasks.end() || found->second.status != TaskStatus::Created ||
        !found->second.runs.empty())
      return false;
    records->registry.tasks.erase(found);
  }
  if (auto p = service.persist(); !p) return std::unexpected(p.error());
  return true;
}

}  // namespace tz::tasks
