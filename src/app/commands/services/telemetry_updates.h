#pragma once
// The IPC commands of usage telemetry and the update check: initialize_telemetry,
// set_telemetry_consent and check_app_update, over the process-wide services.
#include "app/bus/ipc.h"
#include "app/telemetry/service.h"
#include "app/updates/service.h"

namespace tz::app::commands {

void add_telemetry_update_commands(bus::CommandTable& table, telemetry::TelemetryService telemetry,
                                   std::shared_ptr<const updates::UpdateService> updates);
// The desktop program's services, made from the build's settings on first use.
telemetry::TelemetryService desktop_telemetry();
std::shared_ptr<const updates::UpdateService> desktop_updates();

}  // namespace tz::app::commands
