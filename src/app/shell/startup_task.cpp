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
  auto settings = project::load_settings();
  if (!settings) {
    // The MCP server then stays off; say why, so that a damaged settings.json is not a mystery.
    spdlog::warn("Settings could not be loaded at start-up; the MCP server stays off: {}",
                 settings.error().display());
    return;
  }
  if (!settings->mcp.enabled) return;
  if (auto r = mcp.configure(settings->mcp); !r)
    spdlog::warn("The MCP server could not be configured at start-up code={}: {}", r.error().code,
                 r.error().message);
}

void spawn_startup_task(tasks::TaskService tasks, mcp::McpController mcp) {
  std::thread([tasks = std::move(tasks), mcp = std::move(mcp)]() mutable {
    run_startup_task(std::move(tasks), std::move(mcp));
  }).detach();
}

}  // namespace tz::app::shell
