#pragma once
// The desktop's IPC command table: every command name the web interface may call, each with its
// body. Bodies read their arguments through bus::Args and call operations/; a command whose body
// is not built yet is still registered and answers the bus's fixed "not available" error.
#include <functional>
#include <string_view>
#include <vector>

#include "app/bus/ipc.h"
#include "app/exports/agent/jobs.h"
#include "app/imports/controller.h"
#include "engines/paths.h"
#include "tasks/registry.h"

namespace tz::app::commands {

// What the bodies reach: the task service and the engine paths of the running application,
// discovered anew on every call.
struct Context {
  tasks::TaskService tasks;
  std::function<engines::EnginePaths()> engine_paths;
  // Shows a folder in the desktop's file manager; the window shell's opener. Unset (tests, no
  // desktop) it refuses.
  std::function<Status(const std::string& folder)> open_folder = {};
  // The import sessions, exclusive with generation starts.
  imports::ImportController* imports = &imports::desktop_imports();
  // The agents' export jobs, which the page's export executor serves.
  exports::JobController* jobs = &exports::desktop_jobs();
};

// Every command name, in the order of the table.
const std::vector<std::string_view>& command_names();

bus::CommandTable build_table(Context context);

}  // namespace tz::app::commands
