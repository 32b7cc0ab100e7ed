#pragma once
// get_app_status: what an agent needs before it proposes work (version, engines, authorised
// input folders, features, the running task, whether a task may start, how often to poll).
#include <string_view>
#include <vector>

#include "app/mcp/tool_state.h"

namespace tz::app::mcp {

inline constexpr uint64_t kGenerationPolicyVersion = 7;
inline constexpr uint64_t kRecommendedPollSeconds = 20;

// The feature names this build publishes, in their fixed order.
std::vector<std::string_view> generation_capabilities();

ServiceResult<json::Value> app_status(const McpTools& tools);

}  // namespace tz::app::mcp
