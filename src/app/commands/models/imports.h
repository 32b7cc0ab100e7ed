#pragma once
// The Gaussian model import commands: source selection, probe, the import session's reads,
// writes, cancel and completion, and the relink of an imported project to a moved source.
#include "app/commands/table.h"

namespace tz::app::commands {

void add_import_commands(bus::CommandTable& table, const Context& context);

}  // namespace tz::app::commands
