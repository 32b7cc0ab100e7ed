/*
 * Builds the whole command table of the desktop. build_table first registers each listed name as
 * unbuilt, then adds the bodies, some here and the rest through the add_*_commands functions of
 * the other command files. Handlers read their arguments, call a service and turn its result into
 * an Answer with one of the small helpers. They capture the Context by value, so they stay usable
 * after build_table returns, while the preview service and the controllers behind the Context's
 * pointers are only referred to and must outlive the table.
 */
#include "app/commands/table.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/commands/generation/analysis.h"
#include "app/commands/generation/projects.h"
#include "app/commands/generation/reshoot.h"
#include "app/commands/generation/tasks.h"
#include "app/commands/models/agent_exports.h"
#include "app/commands/models/exports.h"
#include "app/commands/models/imports.h"
#include "app/commands/services/reports.h"
#include "app/commands/services/telemetry_updates.h"
#include "app/editor/preview.h"
#include "app/operations/engines.h"

namespace tz::app::commands {

// The list decides which names get a placeholder in build_table, so a name left out here is
// unknown until a body is added for it. The views point at string literals and stay valid for the
// whole run.
const std::vector<std::string_view>& command_names() {
  static const std::vector<std::string_view> names = {
      "set_telemetry_consent",
      "initialize_telemetry",
      "delete_project",
      "set_gpu_settings",
      "get_gpu_settings",
      "set_planner_enabled",
      "set_projects_root",
      "get_project_task_detail",
      "get_project_overview",
      "open_project_location",
      "get_app_runtime_status",
      "cancel_pipeline",
      "resume_pipeline",
      "start_incremental_reshoot_pipeline",
      "probe_reshoot_input",
      "inspect_reshoot_source",
      "start_gui_reshoot",
      "resume_gui_task",
      "cancel_shared_task",
      "read_shared_task_logs",
      "get_shared_task",
      "get_shared_tasks",
      "start_gui_task",
      "create_gui_task",
      "start_pipeline",
      "start_gui_inputs",
      "estimate_project_runtime",
      "classify_dropped_input",
      "detect_image_gps",
      "analyze_input",
      "probe_and_plan",
      "check_colmap_acceleration",
      "check_engines",
      "detect_material_gps",
      "estimate_material_inputs",
      "inspect_material_inputs",
      "classify_generation_paths",
      "classify_material_paths",
      "cancel_gaussian_html_export",
      "commit_gaussian_html_export",
      "begin_gaussian_html_export",
      "cancel_gaussian_video_export",
      "commit_gaussian_video_export",
      "begin_gaussian_video_export",
      "cancel_gaussian_model_export",
      "complete_gaussian_model_export",
      "write_gaussian_model_export_chunk",
      "read_gaussian_model_export_chunk",
      "start_gaussian_model_encoding",
      "prepare_gaussian_model_export",
      "begin_gaussian_model_export",
      "export_transformed_gaussian",
      "reset_gaussian_edits",
      "commit_gaussian_edit_save",
      "begin_gaussian_edit_save",
      "save_gaussian_transform",
      "release_gaussian_preview",
      "read_gaussian_preview_chunk",
      "prepare_gaussian_preview",
      "export_ply",
      "prepare_editor_model",
      "apply_gaussian_cleanup",
      "set_mcp_settings",
      "get_mcp_settings",
      "relink_imported_project",
      "cancel_gaussian_import",
      "complete_gaussian_import",
      "write_gaussian_import_chunk",
      "read_gaussian_import_chunk",
      "begin_gaussian_import",
      "probe_gaussian_import",
      "select_gaussian_import_source",
      "update_mcp_model_export",
      "mcp_export_executor_stopped",
      "mcp_export_executor_ready",
      "open_editor_in_browser",
      "send_error_report",
      "prepare_error_report",
      "check_app_update",
      "phone_link_cutout_cancel",
      "phone_link_cutout",
      "phone_link_remove_device",
      "phone_link_new_code",
      "phone_link_stop",
      "phone_link_start",
      "phone_link_status",
  };
  return names;
}

namespace {

using bus::Answer;
using bus::Args;
using bus::Reply;
using bus::Request;

// An answer from a value that may have failed to convert: the converter's text as the error.
Answer converted(Result<json::Value> value) {
  // The error goes out as its display text, a plain string, and not in the library error form that
  // the import commands use.
  if (!value) return Answer::error_text(value.error().display());
  return Answer::ok(std::move(*value));
}

// Same error form as converted(), but the value is borrowed and copied into the answer, which
// suits results that the caller still holds.
Answer library_answer(const Result<json::Value>& value) {
  if (!value) return Answer::error_text(value.error().display());
  return Answer::ok(*value);
}

// A JSON argument the body decodes itself; missing (or null) is the bus's missing-key error.
std::expected<json::Value, std::string> value_arg(const Request& request, std::string_view key) {
  // The is_object test comes first because the arguments may be any JSON value. The value is
  // returned as a copy, so it does not depend on the request.
  const json::Value* v = request.args.is_object() ? request.args.find(key) : nullptr;
  if (!v || v->is_null()) return std::unexpected(bus::missing_key_text(request.name, key));
  return *v;
}

// The model in the window: preview, edit saves, transform, cleanup.
void add_viewer_commands(bus::CommandTable& table) {
  // Wraps a body that works on one project: projectId is read first, and a bad one is answered
  // without running the body. The body returns its Answer and the wrapper sends it, so a body
  // cannot forget to reply or reply twice. The body is copied into the handler because this helper
  // is gone once registration ends; table is borrowed only during registration.
  auto project_command = [&table](std::string name, auto body) {
    table.add(name, [body](const Request& request, const Reply& reply) {
      Args args(request.name, request.args);
      auto project = args.required<std::string>("projectId");
      if (!project) return reply(Answer::error_text(project.error()));
      reply(body(*project, request));
    });
  };
  // The handlers below keep a reference to this one service, so they all work on the same preview
  // state.
  auto& preview = editor::desktop_preview();
  project_command("prepare_gaussian_preview", [&preview](const std::string& id, const Request&) {
    return library_answer(preview.prepare_preview(id));
  });
  project_command("release_gaussian_preview", [&preview](const std::string& id, const Request&) {
    auto released = preview.release_preview(id);
    if (!released) return Answer::error_text(released.error().display());
    return Answer::ok(json::Value());
  });
  project_command("begin_gaussian_edit_save",
                  [&preview](const std::string& id, const Request& request) {
                    // The edit state is passed on as undecoded JSON; only a missing or null one is
                    // refused here.
                    auto draft = value_arg(request, "editState");
                    if (!draft) return Answer::error_text(draft.error());
                    return library_answer(preview.begin_edit_save(id, *draft));
                  });
  project_command("save_gaussian_transform",
                  [&preview](const std::string& id, const Request& request) {
                    Args args(request.name, request.args);
                    // The transform is decoded by the argument reader, so a malformed one is
                    // refused before the preview service is called.
                    auto transform = args.required<splat::GaussianTransform>("transform");
                    if (!transform) return Answer::error_text(transform.error());
                    return library_answer(preview.save_transform(id, *transform));
                  });
  project_command("reset_gaussian_edits", [&preview](const std::string& id, const Request&) {
    return library_answer(preview.reset_edits(id));
  });
  project_command("prepare_editor_model", [&preview](const std::string& id, const Request&) {
    return library_answer(preview.prepare_editor_model(id));
  });
  project_command(
      "apply_gaussian_cleanup", [&preview](const std::string& id, const Request& request) {
        // Relies on project_command having already read projectId from the same arguments, as
        // there is no is_object test here. An absent or null strength leaves the optional empty,
        // and the service is still called; any other value must decode or the command is refused
        // under the key "strength".
        const json::Value* v = request.args.find("strength");
        std::optional<splat::CleanupStrength> strength;
        if (v && !v->is_null()) {
          auto s = splat::cleanup_strength_from_json(*v);
          if (!s)
            return Answer::error_text(bus::invalid_arg_text(request.name, "strength", s.error()));
          strength = *s;
        }
        return library_answer(preview.apply_cleanup(id, strength));
      });
  // Added directly rather than through project_command, because the request is described by its
  // raw headers and has no projectId argument. Without a raw part the service gets empty headers
  // and decides the answer itself. Success is answered as raw bytes, not as JSON.
  table.add("read_gaussian_preview_chunk", [&preview](const Request& request, const Reply& reply) {
    static const editor::Headers none;
    auto bytes = preview.read_preview_chunk(request.raw ? request.raw->headers : none);
    if (!bytes) return reply(Answer::error_text(bytes.error().display()));
    reply(Answer::raw(std::move(*bytes)));
  });
  table.add("commit_gaussian_edit_save", [&preview](const Request& request, const Reply& reply) {
    static const editor::Headers none;
    // The flag tells the service whether a raw body came at all, since an empty body and a missing
    // one would otherwise look alike.
    auto saved = request.raw
                     ? preview.commit_edit_save(request.raw->headers, request.raw->bytes, true)
                     : preview.commit_edit_save(none, {}, false);
    reply(library_answer(saved));
  });
}

// For the task service's results: errors keep the service error form, and the value is encoded to
// JSON by its own type.
template <class T>
Answer service_answer(const ServiceResult<T>& result) {
  if (!result) return Answer::service_error(result.error());
  return Answer::ok(json::encode(*result));
}

}  // namespace

bus::CommandTable build_table(Context context) {
  bus::CommandTable table;
  // Placeholders have to go in before the bodies, so that each body added below takes over its
  // name. A name that gets no body keeps the "not available" answer; the phone_link names stay so
  // here, as add_phone_link_commands is not called in this function.
  for (std::string_view name : command_names()) table.add_unbuilt(std::string(name));

  table.add("check_engines", [context](const Request&, const Reply& reply) {
    // The paths are looked up inside the handler, on each call, so a change in the installed
    // engines shows without rebuilding the table.
    reply(converted(operations::check_engines(context.engine_paths())));
  });
  table.add("check_colmap_acceleration", [context](const Request&, const Reply& reply) {
    reply(Answer::ok(operations::check_colmap_acceleration(context.engine_paths())));
  });
  table.add("get_shared_tasks", [context](const Request&, const Reply& reply) {
    // The captured context is const inside the handler; the local copy can be used without that
    // limit.
    auto tasks = context.tasks;
    reply(service_answer(tasks.all()));
  });
  table.add("get_shared_task", [context](const Request& request, const Reply& reply) {
    Args args(request.name, request.args);
    // The id is checked as a UUID before the task service is asked, so a malformed id gives an
    // argument error and not a failed lookup.
    auto task_id = args.required<bus::UuidArg>("taskId");
    if (!task_id) return reply(Answer::error_text(task_id.error()));
    auto tasks = context.tasks;
    reply(service_answer(tasks.get(task_id->text)));
  });
  add_viewer_commands(table);
  add_task_commands(table, context);
  add_analysis_commands(table, context);
  add_reshoot_commands(table, context);
  add_export_commands(table);
  add_telemetry_update_commands(table, desktop_telemetry(), desktop_updates());
  // The report service is made once in the process, so the diagnostics of the first table built
  // are the ones it keeps.
  add_report_commands(table, desktop_reports(context.tasks.diagnostics()));
  add_project_commands(table, context);
  add_import_commands(table, context);
  add_agent_export_commands(table, context);
  return table;
}

}  // namespace tz::app::commands
