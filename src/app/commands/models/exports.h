#pragma once
// The export commands of the window: the PLY copy and the transformed model, the preview video,
// the offline HTML page and the model export sessions with their chunk transfer.
#include "app/bus/ipc.h"

namespace tz::app::commands {

void add_export_commands(bus::CommandTable& table);

}  // namespace tz::app::commands
