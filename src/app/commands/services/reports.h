#pragma once
// The IPC commands of diagnostic reports: prepare_error_report shows the draft exactly as it
// would be sent; send_error_report uploads it once the user confirms.
#include <memory>

#include "app/bus/ipc.h"
#include "app/reports/service.h"

namespace tz::app::commands {

void add_report_commands(bus::CommandTable& table,
                         std::shared_ptr<const reports::ReportService> reports);
// The desktop program's report service over the task service's failure snapshots, made on first
// use from the build's settings.
std::shared_ptr<const reports::ReportService> desktop_reports(
    const tasks::DiagnosticService& diagnostics);

}  // namespace tz::app::commands
