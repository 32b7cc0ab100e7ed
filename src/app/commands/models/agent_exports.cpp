/*
 * Registers the commands through which the page's export executor reaches the job controller. Each
 * handler decodes one argument, answers with the decoding error if that fails, and otherwise makes
 * a single controller call whose result becomes the answer. The handlers keep the controller as a
 * raw pointer taken from the context, so it has to live as long as they can be called.
 */
#include "app/commands/models/agent_exports.h"

#include "app/exports/agent/jobs.h"

namespace tz::app::commands {

namespace {

using bus::Answer;
using bus::Args;
using bus::Reply;
using bus::Request;

Answer answer_of(const ServiceResult<void>& r) {
  if (!r) return Answer::service_error(r.error());
  return Answer::ok(json::Value());
}

}  // namespace

void add_agent_export_commands(bus::CommandTable& table, const Context& context) {
  exports::JobController* jobs = context.jobs;
  // The stored handler copies jobs and body because it runs after this function has returned; the
  // table reference is used only during registration.
  auto executor_command = [&table, jobs](std::string name, auto body) {
    table.add(name, [jobs, body](const Request& request, const Reply& reply) {
      Args args(request.name, request.args);
      auto id = args.required<bus::UuidArg>("executorId");
      if (!id) return reply(Answer::error_text(id.error()));
      reply(answer_of(body(*jobs, id->text)));
    });
  };
  executor_command(
      "mcp_export_executor_ready",
      [](exports::JobController& j, const std::string& id) { return j.executor_ready(id); });
  executor_command(
      "mcp_export_executor_stopped",
      [](exports::JobController& j, const std::string& id) { return j.executor_stopped(id); });
  table.add("update_mcp_model_export", [jobs](const Request& request, const Reply& reply) {
    Args args(request.name, request.args);
    auto update = args.required<exports::ExecutorUpdate>("update");
    if (!update) return reply(Answer::error_text(update.error()));
    reply(answer_of(jobs->update(std::move(*update))));
  });
}

}  // namespace tz::app::commands
