/*
 * Registers the two steps of an error report: one handler prepares a draft from a failure id, the
 * other sends a draft by its id. Bad arguments are answered as plain text, while failures of the
 * service go out as JSON objects, so the page can receive either form.
 */
#include "app/commands/services/reports.h"

namespace tz::app::commands {

using bus::Answer;
using bus::Args;
using bus::Reply;
using bus::Request;

// The static is built once, from the diagnostics of the first call; later calls return the same
// service and their argument has no effect.
std::shared_ptr<const reports::ReportService> desktop_reports(
    const tasks::DiagnosticService& diagnostics) {
  static const auto service = std::make_shared<const reports::ReportService>(
      diagnostics, reports::ReportSettings::from_build());
  return service;
}

void add_report_commands(bus::CommandTable& table,
                         std::shared_ptr<const reports::ReportService> reports) {
  table.add("prepare_error_report", [reports](const Request& request, const Reply& reply) {
    Args args(request.name, request.args);
    auto id = args.required<bus::UuidArg>("failureId");
    if (!id) return reply(Answer::error_text(id.error()));
    auto draft = reports->prepare(id->text);
    if (!draft) return reply(Answer::error(draft.error().to_json()));
    reply(Answer::ok(std::move(*draft)));
  });
  table.add("send_error_report", [reports](const Request& request, const Reply& reply) {
    Args args(request.name, request.args);
    auto id = args.required<bus::UuidArg>("draftId");
    if (!id) return reply(Answer::error_text(id.error()));
    auto receipt = reports->send(id->text);
    if (!receipt) return reply(Answer::error(receipt.error().to_json()));
    reply(Answer::ok(receipt->to_json()));
  });
}

}  // namespace tz::app::commands
