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
              json::Value answer = status->to_json();
              // The endpoint already runs with the new settings: a failed save is reported beside
              // the applied state, never as the command's error.
              auto saved = project::update_settings([&](project::AppSettings& s) -> Status {
                s.mcp = status->settings;
                return {};
              });
              answer.set("saveError",
                         saved ? json::Value() : ServiceError::from_error(saved.error()).to_json());
              reply(Answer::ok(std::move(answer)));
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
