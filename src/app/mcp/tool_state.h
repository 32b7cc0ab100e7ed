#pragma once
// The state of the MCP tool handler: the effective MCP settings of the endpoint start, the task
// service and the engines its runs use, and the desktop's export jobs; copied for every request.
// The intake and agent tools read it; its dispatch of a call to them is defined with the
// dispatcher (app/mcp/tools.cpp), so that they need not include the dispatcher.
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/exports/agent/jobs.h"
#include "app/imports/controller.h"
#include "core/errors/service_error.h"
#include "core/records/json.h"
#include "engines/paths.h"
#include "project/settings/mcp_settings.h"
#include "tasks/registry.h"

namespace tz::app::mcp {

namespace intake {
class GpsChecks;
std::shared_ptr<GpsChecks> new_gps_checks();
}  // namespace intake

struct McpTools {
  // The applied settings with the default input folder appended to the input roots.
  project::McpSettings settings;
  // The desktop's task service (shared by every clone) and the engines its runs use; without a
  // task service (an endpoint started on its own) the task and intake tools answer
  // TOOL_UNAVAILABLE.
  std::optional<tasks::TaskService> tasks;
  std::function<engines::EnginePaths()> engine_paths;
  // The desktop's model export jobs; none when the server runs without the window.
  exports::JobController* jobs = nullptr;
  // The desktop's model imports: an agent's start waits for none, as the window's starts do.
  imports::ImportController* imports = &imports::desktop_imports();
  // The background GPS checks its inspections started (shared by every clone): the last clone
  // stops and joins them. Their verdicts are the process's and outlive the handler.
  std::shared_ptr<intake::GpsChecks> gps = intake::new_gps_checks();

  engines::EnginePaths engines() const {
    return engine_paths ? engine_paths() : engines::EnginePaths{};
  }

  // The tool's JSON answer or its error; `arguments` is the call's object ({} when it had none).
  ServiceResult<json::Value> dispatch(std::string_view name, const json::Value& arguments) const;

 private:
  ServiceResult<json::Value> dispatch_unordered(std::string_view name,
                                                const json::Value& arguments) const;
};

}  // namespace tz::app::mcp
