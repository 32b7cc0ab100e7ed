#pragma once
// The commands that analyse, classify, probe, plan and estimate inputs before any task exists:
// thin readers of their arguments over operations/analysis.
#include "app/bus/ipc.h"
#include "app/commands/table.h"

namespace tz::app::commands {

void add_analysis_commands(bus::CommandTable& table, const Context& context);

}  // namespace tz::app::commands
