#pragma once
// The MCP settings commands of the page: set_mcp_settings applies the settings to the MCP
// controller and then saves them, get_mcp_settings reports the status.
#include "app/bus/ipc.h"
#include "app/mcp/controller.h"

namespace tz::app::shell {

void add_mcp_commands(bus::CommandTable& table, mcp::McpController controller);

}  // namespace tz::app::shell
