#pragma once
// The MCP tool handler: the dispatch of one tool call to its arm (the handler's state, McpTools,
// is in app/mcp/tool_state.h). Arguments are read into fixed
// records first: keys matched exactly, unknown keys refused, and every refusal answered
// INVALID_ARGUMENT "工具参数无效" without the reader's own text.
#include <string_view>

#include "app/mcp/tool_state.h"
#include "core/errors/service_error.h"
#include "core/records/json.h"

namespace tz::app::mcp {

// What a tool whose body this build does not carry answers.
inline constexpr std::string_view kToolUnavailableCode = "TOOL_UNAVAILABLE";
inline constexpr std::string_view kToolUnavailable = "该工具在本版本中尚不可用";

// Reads a tool's arguments against its record (the task tools and the re-shoot inspection):
// an error when a key is unknown, a required key is missing or a value has the wrong type.
ServiceResult<void> check_arguments(std::string_view tool, const json::Value& arguments);

}  // namespace tz::app::mcp
