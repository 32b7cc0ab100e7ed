#include "app/shell/mcp_commands.h"

#include "project/settings/settings.h"

namespace tz::app::shell {

using bus::Answer;

void add_mcp_commands(bus::CommandTable& table, mcp::McpController controller) {
  table.add("set_mcp_settings",
            [controller](const bus::Request& request, const bus::Reply& reply) mutable {
              bus::Args args(request.name, request.args);
              auto settings = args.required<project::McpSettings>("settings");
              if (!settings) return reply(Answer::error_text(settings.error()));
              auto status = controller.configure(std::move(*settings));
              if (!status) return reply(Answer::service_error(status.error()));
              // The endpoint already runs with the new settings; a save that fails is still the
              // command's answer, and the page reads the running state again.
              auto saved = project::update_settings([&](project::AppSettings& s) -> Status {
                s.mcp = status->settings;
                return {};
              });
              if (!saved)
                return reply(Answer::service_error(ServiceError::from_error(saved.error())));
              reply(Answer::ok(status->to_json()));
            });
  table.add("get_mcp_settings", [controller](const bus::Request&, const bus::Reply& reply) {
    mcp::McpConnection status = controller.status();
    if (!status.listening) {
      auto stored = project::load_settings();
      if (!stored) return reply(Answer::service_error(ServiceError::from_error(stored.error())));
      status.settings = stored->mcp;
      status.default_input_root = stored->projects_root / "Inputs";
    }
    reply(Answer::ok(status.to_json()));
  });
}

}  // namespace tz::app::shell
