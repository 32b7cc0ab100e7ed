/*
 * Registers the phone-link commands over one shared PhoneLinkController. The handlers share
 * ownership of it, so it lives at least as long as they do. Commands that change the link answer
 * with a status, so the page can redraw from the reply without a second call; the two cutout
 * commands answer null on success instead.
 */
#include "app/commands/services/phone_link.h"

namespace tz::app::commands {

namespace {

// The controller's errors are already plain texts, so they go out unchanged.
bus::Answer status_answer(const std::expected<json::Value, std::string>& status) {
  if (!status) return bus::Answer::error_text(status.error());
  return bus::Answer::ok(*status);
}

}  // namespace

void add_phone_link_commands(bus::CommandTable& table,
                             std::shared_ptr<phone_link::PhoneLinkController> controller) {
  using bus::Reply;
  using bus::Request;
  table.add("phone_link_status", [controller](const Request&, const Reply& reply) {
    reply(status_answer(controller->status()));
  });
  table.add("phone_link_start", [controller](const Request&, const Reply& reply) {
    // A failed start answers with its own error and the status is not read; otherwise the status
    // is read after the start, so it shows the new state.
    if (auto started = controller->start(); !started)
      return reply(bus::Answer::error_text(started.error()));
    reply(status_answer(controller->status()));
  });
  table.add("phone_link_stop", [controller](const Request&, const Reply& reply) {
    controller->stop();
    reply(status_answer(controller->status()));
  });
  table.add("phone_link_new_code", [controller](const Request&, const Reply& reply) {
    reply(status_answer(controller->new_code()));
  });
  table.add("phone_link_remove_device", [controller](const Request& request, const Reply& reply) {
    bus::Args args(request.name, request.args);
    auto id = args.required<std::string>("deviceId");
    if (!id) return reply(bus::Answer::error_text(id.error()));
    reply(status_answer(controller->remove_device(*id)));
  });
  table.add("phone_link_cutout", [controller](const Request& request, const Reply& reply) {
    bus::Args args(request.name, request.args);
    auto id = args.required<std::string>("sessionId");
    if (!id) return reply(bus::Answer::error_text(id.error()));
    // The result works the other way round from the others here: a value is the error text, and
    // empty means success.
    auto failure = controller->cutout(*id);
    reply(failure ? bus::Answer::error_text(*failure) : bus::Answer::ok(json::Value()));
  });
  // Answered in the handler itself: a stop must not wait behind busy commands.
  table.add_inline("phone_link_cutout_cancel", [controller](const Request&, const Reply& reply) {
    // Answers null as soon as the cancel call returns; the cutout command still sends its own
    // reply from its own handler.
    controller->cancel_cutout();
    reply(bus::Answer::ok(json::Value()));
  });
}

}  // namespace tz::app::commands
