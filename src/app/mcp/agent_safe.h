#pragma once
// What the MCP layer hands an agent: errors with their free texts redacted and the path-like
// members of their diagnostic blocks dropped, and views whose member names are snake_case.
#include <string_view>

#include "core/errors/service_error.h"
#include "core/records/json.h"

namespace tz::app::mcp {

// The message redacted; inside the values of the display members of the details ("text",
// "message", "pipelineError", ...) every text redacted and every path-like member removed.
// Code, reason, task id and run id are unchanged.
ServiceError sanitize_service_error(ServiceError error);

// True when the name, lower-cased and without underscores, is at least four bytes and ends in
// path(s), root(s), directory or directories.
bool path_like(std::string_view name);

// Member names converted from camelCase to snake_case at every depth ("taskId" -> "task_id",
// "URL" -> "_u_r_l"); of two members that convert alike, the later one in byte order stays. The
// content of a "_comment" member (a stored document's comment, keyed by language tags) is kept
// as it is: its keys are not the answer's names.
json::Value snake(const json::Value& v);

}  // namespace tz::app::mcp
