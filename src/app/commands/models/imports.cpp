/*
 * Registers the Gaussian import commands as thin handlers over one ImportController. Handlers with
 * JSON arguments check them first and answer a bad one as text before the controller is called;
 * the chunk handlers pass on the request's raw headers and bytes instead. Controller results then
 * go back through answer(), or as raw bytes for a chunk read. The controller is held as a plain
 * pointer, so it must outlive the table.
 */
#include "app/commands/models/imports.h"

#include "app/imports/controller.h"

namespace tz::app::commands {

namespace {

using bus::Answer;
using bus::Args;
using bus::Reply;
using bus::Request;

Answer answer(const Result<json::Value>& value) {
  if (!value) return Answer::library_error(value.error());
  return Answer::ok(*value);
}

// A missing key, a JSON null and arguments that are not an object all give the same null, so
// callers need only is_null(). The reference points into the request or at the static null and
// must not be kept beyond the request.
const json::Value& arg_or_null(const Request& request, std::string_view key) {
  static const json::Value null;
  const json::Value* v = request.args.is_object() ? request.args.find(key) : nullptr;
  return v ? *v : null;
}

// The selection kind, "file" or "folder", as its name; a bad kind or typed path is refused in the
// argument error's form (a typed path is a non-empty text without NUL).
std::expected<json::Value, std::string> selection_kind(const Request& r) {
  const json::Value& kind = arg_or_null(r, "kind");
  if (kind.is_null()) return std::unexpected(bus::missing_key_text(r.name, "kind"));
  // The decoded value is an index into the list: "file" gives 0 and "folder" gives 1, which the
  // return line turns back into the name.
  auto known = json::decode_variant(kind, {"file", "folder"});
  if (!known) return std::unexpected(bus::invalid_arg_text(r.name, "kind", known.error()));
  Args args(r.name, r.args);
  auto path = args.optional<std::string>("path");
  if (!path) return std::unexpected(std::move(path).error());
  // An absent path passes, because *path is then an empty optional; only a path that was given is
  // tested.
  if (*path && ((*path)->empty() || (*path)->find('\0') != std::string::npos))
    return std::unexpected(
        bus::invalid_arg_text(r.name, "path", Error::message("expected a path")));
  return json::Value(*known == 0 ? "file" : "folder");
}

}  // namespace

void add_import_commands(bus::CommandTable& table, const Context& context) {
  imports::ImportController* controller = context.imports;
  static const imports::Headers no_headers;
  // Returns a reference, so the fallback for a request without a raw part has to be static.
  auto headers = [](const Request& r) -> const imports::Headers& {
    return r.raw ? r.raw->headers : no_headers;
  };
  table.add("select_gaussian_import_source", [controller](const Request& r, const Reply& reply) {
    auto kind = selection_kind(r);
    if (!kind) return reply(Answer::error_text(kind.error()));
    // The path goes on as JSON, null when none was given; selection_kind has already checked its
    // type and text.
    reply(answer(controller->select_source(*kind, arg_or_null(r, "path"))));
  });
  table.add("probe_gaussian_import", [controller](const Request& r, const Reply& reply) {
    Args args(r.name, r.args);
    auto id = args.required<bus::UuidArg>("selectionId");
    if (!id) return reply(Answer::error_text(id.error()));
    reply(answer(controller->probe(id->text)));
  });
  table.add("begin_gaussian_import", [controller, context](const Request& r, const Reply& reply) {
    const json::Value& request = arg_or_null(r, "request");
    if (request.is_null())
      return reply(
          Answer::error_text("command begin_gaussian_import missing required key request"));
    auto tasks = context.tasks;
    // The callback lets the controller ask whether a task is running, and hands on a failed query
    // as an error rather than as "nothing runs". It borrows the local tasks, so it is valid only
    // until this handler returns.
    reply(answer(controller->begin(request, [&tasks]() -> ServiceResult<bool> {
      auto running = tasks.running();
      if (!running) return std::unexpected(running.error());
      return running->has_value();
    })));
  });
  table.add("read_gaussian_import_chunk",
            [controller, headers](const Request& r, const Reply& reply) {
              auto bytes = controller->read_chunk(headers(r));
              if (!bytes) return reply(Answer::library_error(bytes.error()));
              reply(Answer::raw(std::move(*bytes)));
            });
  table.add("write_gaussian_import_chunk",
            [controller, headers](const Request& r, const Reply& reply) {
              // The last argument tells a request without a raw part from one with an empty body,
              // as both give an empty view.
              reply(answer(controller->write_chunk(
                  headers(r), r.raw ? r.raw->bytes : std::string_view(), r.raw.has_value())));
            });
  table.add("cancel_gaussian_import", [controller](const Request& r, const Reply& reply) {
    Args args(r.name, r.args);
    auto id = args.required<bus::UuidArg>("importId");
    if (!id) return reply(Answer::error_text(id.error()));
    controller->cancel(id->text);
    reply(Answer::ok(json::Value()));
  });
  table.add("complete_gaussian_import", [controller](const Request& r, const Reply& reply) {
    const json::Value& request = arg_or_null(r, "request");
    if (request.is_null())
      return reply(
          Answer::error_text("command complete_gaussian_import missing required key request"));
    reply(answer(controller->complete(request)));
  });
  table.add("relink_imported_project", [controller](const Request& r, const Reply& reply) {
    Args args(r.name, r.args);
    auto project = args.required<bus::UuidArg>("projectId");
    if (!project) return reply(Answer::error_text(project.error()));
    auto selection = args.required<bus::UuidArg>("selectionId");
    if (!selection) return reply(Answer::error_text(selection.error()));
    reply(answer(controller->relink(project->text, selection->text)));
  });
}

}  // namespace tz::app::commands
