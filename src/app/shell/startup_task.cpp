#include "app/shell/startup_task.h"

#include <spdlog/spdlog.h>

#include "app/editor/preview.h"
#include "project/settings/settings.h"

namespace tz::app::shell {

void run_startup_task(tasks::TaskService tasks, mcp::McpController mcp) {
  if (auto r = tasks.initialize(); !r)
    spdlog::error("Task registry initialization failed code={}", r.error().code);
  if (auto r = tasks.import_projects(); !r)
    spdlog::warn("Some legacy projects could not be imported code={}", r.error().code);
  // Preview copies of a session that was open when the program last ended.
  if (const size_t n = editor::desktop_preview().remove_all_stale_previews(); n > 0)
    spdlog::info("Removed {} preview copies left by an earlier session", n);
  // Unreadable settings leave the MCP server off; what configuring the server met is in the
  // controller's status, which the settings page asks for.
  auto settings = project::load_settings();
  if (!settings || !settings->mcp.enabled) return;
  (void)mcp.configure(settings->mcp);
}

void spawn_startup_task(tasks::TaskService tasks, mcp::McpController mcp) {
  std::thread([tasks = std::move(tasks), mcp = std::move(mcp)]() mutable {
    run_startup_task(std::move(tasks), std::move(mcp));
  }).detach();
}

}  // namespace tz::app::shell
