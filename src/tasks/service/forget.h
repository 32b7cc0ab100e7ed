#pragma once
// Undoing a creation whose start was refused: the front ends that create a task and then start it
// (the command line, the window) leave no task behind that nothing would ever start.
#include "tasks/registry.h"

namespace tz::tasks {

// Removes a task that was created and never started (status "created", no run) and writes
// tasks.json; false, changing nothing, for any other task.
ServiceResult<bool> forget_unstarted(TaskService& service, const Uuid& task_id);

}  // namespace tz::tasks
