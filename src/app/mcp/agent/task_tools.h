#pragma once
// The six task tools: list_tasks, get_task_status, read_task_logs, start_task, resume_task and
// cancel_task, over the desktop's task service. Starts and continuations carry the invocation
// access of the MCP input roots and always pin one concrete GPU first.
#include "app/mcp/tool_state.h"

namespace tz::app::mcp {

// `arguments` has passed the tool's argument record; the service is present.
ServiceResult<json::Value> task_tool(const McpTools& tools, std::string_view name,
                                     const json::Value& arguments);

}  // namespace tz::app::mcp
