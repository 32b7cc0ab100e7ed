#pragma once
// The project commands beside the task commands: showing a project's folders in the file
// manager, what runs right now, and putting a project's task back to work by project id.
#include "app/bus/ipc.h"
#include "app/commands/table.h"

namespace tz::app::commands {

void add_project_commands(bus::CommandTable& table, const Context& context);

}  // namespace tz::app::commands
