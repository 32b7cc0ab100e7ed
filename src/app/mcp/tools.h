#pragma once
// The MCP tool handler: its state (the effective MCP settings of the endpoint start, copied for
// every request) and the dispatch of one tool call to its arm. Arguments are read into fixed
// records first: keys matched exactly, unknown keys refused, and every refusal answered
// INVALID_ARGUMENT "工具参数无效" without the reader's own text.
#include <functional>
#include <optional>
#include <string_view>

#include "app/exports/agent/jobs.h"
#include "core/errors/service_error.h"
#include "core/records/json.h"
#include "engines/paths.h"
#include "project/settings/mcp_settings.h"
#include "tasks/registry.h"

namespace tz::app::mcp {

// What a tool whose body this build does not carry answers.
inline constexpr std::string_view kToolUnavailableCode = "TOOL_UNAVAILABLE";
inline constexpr std::string_view kToolUnavailable = "该工具在本版本中尚不可用";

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

  engines::EnginePaths engines() const {
    return engine_paths ? engine_paths() : engines::EnginePaths{};
  }

  // The tool's JSON answer or its error; `arguments` is the call's object ({} when it had none).
  ServiceResult<json::Value> dispatch(std::string_view name, const json::Value& arguments) const;

 private:
  ServiceResult<json::Value> dispatch_unordered(std::string_view name,
                                                const json::Value& arguments) const;
};

// Reads a tool's arguments against its record (the task tools and the re-shoot inspection):
// an error when a key is unknown, a required key is missing or a value has the wrong type.
ServiceResult<void> check_arguments(std::string_view tool, const json::Value& arguments);

}  // namespace tz::app::mcp
