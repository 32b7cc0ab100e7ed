/*
 * Registers the telemetry and update-check commands and makes the process-wide services behind
 * them. The handlers capture their service by value, the telemetry service as a copy and the
 * update service as a shared pointer, so nothing the caller holds has to outlive the table.
 */
#include "app/commands/services/telemetry_updates.h"

namespace tz::app::commands {

using bus::Answer;
using bus::Args;
using bus::Reply;
using bus::Request;

// Each call returns a copy of the one static service, which is built on the first call.
telemetry::TelemetryService desktop_telemetry() {
  static const telemetry::TelemetryService service;
  return service;
}

std::shared_ptr<const updates::UpdateService> desktop_updates() {
  static const auto service = std::make_shared<const updates::UpdateService>();
  return service;
}

void add_telemetry_update_commands(bus::CommandTable& table, telemetry::TelemetryService telemetry,
                                   std::shared_ptr<const updates::UpdateService> updates) {
  table.add("initialize_telemetry", [telemetry](const Request&, const Reply& reply) {
    reply(Answer::ok(telemetry.preferences().to_json()));
  });
  table.add("set_telemetry_consent", [telemetry](const Request& request, const Reply& reply) {
    Args args(request.name, request.args);
    auto enabled = args.required<bool>("enabled");
    // This tests whether the argument could be read, not its value: enabled = false passes and
    // reaches set_consent(false).
    if (!enabled) return reply(Answer::error_text(enabled.error()));
    reply(Answer::ok(telemetry.set_consent(*enabled).to_json()));
  });
  table.add("check_app_update", [updates](const Request& request, const Reply& reply) {
    Args args(request.name, request.args);
    auto force = args.optional<bool>("force");
    if (!force) return reply(Answer::error_text(force.error()));
    // Two layers are undone here: the outer error was handled above, and an absent force counts as
    // false.
    auto result = updates->check(force->value_or(false));
    if (!result) return reply(Answer::error(result.error().to_json()));
    reply(Answer::ok(result->to_json()));
  });
}

}  // namespace tz::app::commands
