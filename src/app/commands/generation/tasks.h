#pragma once
// The task and project commands of the desktop: creating, starting, waiting for, cancelling and
// resuming generation tasks over the shared task service, the project overview with the live
// status of each project, the project's log tail, and the two settings the window changes.
#include <expected>
#include <string_view>

#include "app/bus/ipc.h"
#include "app/commands/table.h"
#include "tasks/command_error.h"

namespace tz::app::commands {

// The blocking jobs of the project commands, by name: the activity tail of a project's detail and
// the move of a deleted project to the trash.
inline constexpr std::string_view kActivityTailJob = "project-activity-tail";
inline constexpr std::string_view kTrashJob = "project-trash";

void add_task_commands(bus::CommandTable& table, const Context& context);

// Holds until the task is no longer starting, running or cancelling, then turns its record into
// the pipeline commands' answer: the stored run result, or the error the run left.
std::expected<json::Value, tasks::PipelineCommandError> wait_task_result(
    tasks::TaskService service, const tasks::Uuid& task_id);

// The project status a task status shows as.
project::ProjectStatus project_status_of(tasks::TaskStatus status);

}  // namespace tz::app::commands
