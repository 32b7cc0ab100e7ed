#pragma once
// The commands of the page's export executor, which encodes the model exports agents start:
// its announcement, its departure and its reports on one job.
#include "app/commands/table.h"

namespace tz::app::commands {

void add_agent_export_commands(bus::CommandTable& table, const Context& context);

}  // namespace tz::app::commands
