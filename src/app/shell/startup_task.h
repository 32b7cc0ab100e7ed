#pragma once
// The desktop's start-up task, run once per process beside the window's event loop: it loads
// the task registry, gives legacy catalogue projects their task records, loads the settings and,
// when they enable the MCP server, configures it (which prepares the projects root and its
// "Inputs" folder). Nothing waits for it; every failure is logged and the window and the
// commands stay usable.
#include <thread>

#include "app/mcp/controller.h"
#include "tasks/registry.h"

namespace tz::app::shell {

void run_startup_task(tasks::TaskService tasks, mcp::McpController mcp);

// Starts run_startup_task on a thread of its own and lets it go.
void spawn_startup_task(tasks::TaskService tasks, mcp::McpController mcp);

}  // namespace tz::app::shell
