/*
 * Opens project folders, reports what is running, and resumes or starts generation tasks for the
 * page. Handlers check their arguments first and answer bad ones as text; later failures go back
 * as library or service errors. Resuming and starting both pass the import admission before they
 * change any task through the task service, and both answer with the start receipt. The status
 * handler takes the execution mutex to read the active run, and the start handler takes a separate
 * mutex to copy the pipeline factory; neither lock is held across the slower service calls.
 */
#include "app/commands/generation/projects.h"

#include <fmt/format.h>

#include <chrono>

#include "app/editor/preview.h"
#include "core/records/record_codecs.h"
#include "engines/gpu/selection.h"
#include "media/video/generation_policy.h"
#include "pipeline/materials/input_admission/admission.h"
#include "pipeline/materials/inputs/request.h"
#include "pipeline/materials/inputs/validation.h"
#include "presets/quality/quality.h"
#include "project/records/metadata.h"
#include "project/store/catalog.h"
#include "tasks/service/run/pipeline_run.h"

namespace tz::app::commands {

namespace {

using bus::Answer;
using bus::Args;
using bus::Reply;
using bus::Request;

enum class ProjectLocation { Project, Logs, Source };

// "project", "logs" or "source", as a string or as an object with that one key and null.
std::expected<ProjectLocation, std::string> location_arg(const Request& request) {
  // Arguments that are not an object are treated like an absent key, so find is never called on
  // another kind of value.
  const json::Value* v = request.args.is_object() ? request.args.find("location") : nullptr;
  if (!v || v->is_null()) return std::unexpected(bus::missing_key_text(request.name, "location"));
  std::string name;
  if (v->is_string()) {
    name = v->as_string();
  } else if (v->is_object() && v->members().size() == 1 && v->members()[0].value.is_null()) {
    // `{"logs": null}` gives the name "logs". `{"logs": 1}` or an object with two keys leaves the
    // name empty and ends in the unknown-variant error.
    name = v->members()[0].key;
  }
  if (name == "project") return ProjectLocation::Project;
  if (name == "logs") return ProjectLocation::Logs;
  if (name == "source") return ProjectLocation::Source;
  // An empty name means that no variant name could be read, so the message shows the dumped value
  // instead: the string "tmp" is reported as `tmp`, the number 5 as `5`.
  return std::unexpected(
      fmt::format("invalid args `location` for command `{}`: unknown variant `{}`, expected one "
                  "of `project`, `logs`, `source`",
                  request.name, name.empty() ? v->dump() : name));
}

// Resolves the id through the project registry and starts from the registered folder; logs is a
// subfolder of it, while the source is the folder holding the imported model and may lie
// elsewhere. The result is an existing directory or an error, so the caller never hands a missing
// folder to the opener.
Result<std::filesystem::path> location_folder(const std::string& text, ProjectLocation where) {
  auto id = json::parse_uuid(text);
  if (!id) return fail_message("项目 ID 无效");
  TZ_TRY(registered, project::load_registered_project(*id));
  std::filesystem::path folder = registered.first;
  if (where == ProjectLocation::Logs) folder /= "logs";
  if (where == ProjectLocation::Source) {
    // The source is taken from a second look-up of the project, as it stands now.
    TZ_TRY(again, project::load_registered_project(*id));
    registered = std::move(again);
    const auto& imported = registered.second.imported;
    if (!imported) return fail_message("该项目没有外部源文件");
    // A bare file name such as `model.glb` has no parent path. Refusing it here lets the error
    // name the model path; going on would leave an empty folder for the directory check to report.
    if (!imported->source_model_path.has_parent_path())
      return fail(Error::unsupported_path(imported->source_model_path));
    folder = imported->source_model_path.parent_path();
  }
  std::error_code ec;
  // The error_code overload does not throw: a missing folder, a plain file or a failed look-up all
  // give false and end in the same unsupported-path error.
  if (!std::filesystem::is_directory(folder, ec)) return fail(Error::unsupported_path(folder));
  return folder;
}

void open_project_location(const Context& context, const Request& request, const Reply& reply) {
  Args args(request.name, request.args);
  // Read as a plain string, so a malformed id passes this step and is refused in location_folder,
  // as a library error and not as an "invalid args" text.
  auto text = args.required<std::string>("projectId");
  if (!text) return reply(Answer::error_text(text.error()));
  auto where = location_arg(request);
  if (!where) return reply(Answer::error_text(where.error()));
  auto folder = location_folder(*text, *where);
  if (!folder) return reply(Answer::library_error(folder.error()));
  // The opener is an optional callback; when none is set, a failure takes its place, so both cases
  // share the error answer below.
  Status opened = context.open_folder ? context.open_folder(folder->string())
                                      : fail_message("no desktop to open folders with");
  if (!opened) {
    // The opener's own words, not its display text: the answer adds the one prefix it carries.
    const std::string* text = opened.error().text();
    return reply(Answer::library_error(Error::message(
        fmt::format("无法打开文件夹：{}", text ? *text : opened.error().display()))));
  }
  reply(Answer::ok(json::Value()));
}

// An absent text becomes a default json::Value, so the key is still set in the status object.
json::Value optional_text(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value();
}

// What runs now and what is on view. The task service's run does not tell its project, so the
// project is the running task's bound project; the acceleration is the held run's own.
void get_app_runtime_status(const Context& context, const Request&, const Reply& reply) {
  auto service = context.tasks;
  bool running = false;
  uint64_t elapsed = 0, offset = 0;
  json::Value acceleration;
  {
    // `run` is a reference to the shared active_runner, so everything needed from it is copied
    // into locals inside this scope. The lock ends before service.running() is called, so the run
    // and the task are two separate readings.
    std::lock_guard lock(service.execution().active_runner_mutex);
    if (const auto& run = service.execution().active_runner) {
      running = true;
      // The steady clock is not moved by changes to the system time. A run started 2.5 s ago gives
      // 2500; the offset is reported in its own field and is not added here.
      elapsed = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - run->started())
                                          .count());
      offset = run->elapsed_offset_ms();
      if (auto status = run->current_acceleration()) acceleration = status->to_json();
    }
  }
  auto task = service.running();
  if (!task) return reply(Answer::library_error(Error::message(task.error().display())));
  json::Value s = json::Value::object();
  s.set("pipelineRunning", json::Value(running));
  // The project id needs both an active run and a running task, whereas the task id below needs
  // only the task. With no active run, the elapsed time and offset stay 0.
  s.set("pipelineProjectId",
        optional_text(running && *task ? (*task)->project_id : std::optional<std::string>()));
  s.set("pipelineWorkspaceTaskId",
        optional_text(*task ? std::optional<std::string>((*task)->task_id) : std::nullopt));
  s.set("pipelineRunElapsedMs", json::Value(elapsed));
  s.set("pipelineElapsedOffsetMs", json::Value(offset));
  s.set("previewProjectId", optional_text(editor::desktop_preview().preview_project()));
  s.set("taskAcceleration", std::move(acceleration));
  reply(Answer::ok(std::move(s)));
}

// The project's task that a resume continues: its newest, as the registry lists them.
ServiceResult<std::optional<tasks::TaskRecord>> project_task(tasks::TaskService& service,
                                                             const std::string& project_id) {
  auto listed = service.all();
  if (!listed) return std::unexpected(listed.error());
  // The first match wins, so the choice of the newest task rests on the order in which all() lists
  // them. The loop variable is a non-const reference so that the record can be moved out of the
  // list, which is dropped on return.
  for (auto& r : *listed)
    if (r.project_id == project_id) return std::optional<tasks::TaskRecord>(std::move(r));
  return std::optional<tasks::TaskRecord>();
}

// Continues the project's task from the run the window last saw; a project known only to the
// catalogue is adopted first, unless another generation runs.
ServiceResult<tasks::StartReceipt> resume_project_identified(tasks::TaskService& service,
                                                             const std::string& project_id,
                                                             const std::string& expected_run,
                                                             const engines::EnginePaths& paths) {
  // Three outcomes are kept apart: a failed look-up returns its error, a found task goes straight
  // to continue_identified, and an empty optional leads into adoption from the catalogue.
  auto task = project_task(service, project_id);
  if (!task) return std::unexpected(task.error());
  if (!*task) {
    auto active = service.running();
    if (!active) return std::unexpected(active.error());
    if (*active) return std::unexpected(tasks::task_busy(**active));
    // The preflight comes before the import, so a project or expected run that fails the check
    // returns before import_projects is called.
    if (auto checked = service.preflight_catalog_continuation(project_id, expected_run); !checked)
      return std::unexpected(checked.error());
    if (auto imported = service.import_projects(); !imported)
      return std::unexpected(imported.error());
    // The import returns no task id to use here, so the project is looked up again; it may still
    // have no task, which is answered as TASK_NOT_FOUND.
    task = project_task(service, project_id);
    if (!task) return std::unexpected(task.error());
    if (!*task) return std::unexpected(ServiceError("TASK_NOT_FOUND", "项目任务不存在"));
  }
  return service.continue_identified((*task)->task_id, expected_run, paths);
}

void resume_gui_task(const Context& context, const Request& request, const Reply& reply) {
  Args args(request.name, request.args);
  auto project_id = args.required<bus::UuidArg>("projectId");
  if (!project_id) return reply(Answer::error_text(project_id.error()));
  auto expected = args.optional<bus::UuidArg>("expectedRunId");
  if (!expected) return reply(Answer::error_text(expected.error()));
  auto gpu = args.optional<engines::GpuSelection>("gpuSelection");
  if (!gpu) return reply(Answer::error_text(gpu.error()));
  // No run starts while a model import holds the admission.
  auto admitted = context.imports->admit_generation(imports::kBusyResumeText);
  if (!admitted) return reply(Answer::service_error(admitted.error()));
  // `admitted` stays alive until the handler returns, so it spans the GPU update and the resume
  // below.
  auto service = context.tasks;
  const auto paths = context.engine_paths();
  // `*gpu` is the optional and `**gpu` the selection itself. An absent or null argument skips this
  // block and leaves the task's recorded choice as it is.
  if (*gpu) {
    // The GPU goes on the task that this resume continues, the project's newest: one choice
    // for one run, never a sibling task's record.
    if (auto loaded = service.initialize(); !loaded)
      return reply(Answer::service_error(loaded.error()));
    auto task = project_task(service, project_id->text);
    if (!task) return reply(Answer::service_error(task.error()));
    if (!*task)
      return reply(Answer::service_error(ServiceError("TASK_NOT_FOUND", "Task does not exist")));
    if (auto set = service.set_gpu_selection((*task)->task_id, **gpu); !set)
      return reply(Answer::service_error(set.error()));
  }
  // With expectedRunId the resume is tied to the run the page last saw; without it the service
  // resumes by project id alone. The GPU choice has to be stored before this call, since this is
  // what puts the task back to work.
  auto receipt =
      *expected ? resume_project_identified(service, project_id->text, (*expected)->text, paths)
                : service.resume(project_id->text, paths);
  if (!receipt) return reply(Answer::service_error(receipt.error()));
  reply(Answer::ok(receipt->to_json()));
}

// An analysed set of materials made into a running task in one call: admitted again, the
// policy and camera grouping checked, a named re-shoot source proven unchanged, then created
// under the window's task id and started.
void start_gui_inputs(const Context& context, const Request& request, const Reply& reply) {
  // The arguments are all read before anything else is checked, so a malformed request is answered
  // as text without asking for the import admission or creating a task.
  Args args(request.name, request.args);
  auto inputs = args.required<pipeline::GenerationInputs>("inputs");
  if (!inputs) return reply(Answer::error_text(inputs.error()));
  auto quality_text = args.required<json::Value>("quality");
  if (!quality_text) return reply(Answer::error_text(quality_text.error()));
  auto quality = presets::quality_from_json(*quality_text);
  if (!quality)
    return reply(
        Answer::error_text(bus::invalid_arg_text(request.name, "quality", quality.error())));
  auto root = args.required<std::string>("projectsRoot");
  if (!root) return reply(Answer::error_text(root.error()));
  auto task_id = args.required<bus::UuidArg>("workspaceTaskId");
  if (!task_id) return reply(Answer::error_text(task_id.error()));
  auto policy = args.required<media::GenerationPolicy>("generationPolicy");
  if (!policy) return reply(Answer::error_text(policy.error()));
  auto source = args.optional<bus::UuidArg>("sourceProjectId");
  if (!source) return reply(Answer::error_text(source.error()));
  auto options = args.optional<json::Value>("reshootOptions");
  if (!options) return reply(Answer::error_text(options.error()));
  auto gpu = args.optional<engines::GpuSelection>("gpuSelection");
  if (!gpu) return reply(Answer::error_text(gpu.error()));

  // Gives the library errors of the checks below the service error form, the same form the task
  // service's own failures take. It returns void, so `return refuse(...)` answers and leaves in
  // one statement.
  auto refuse = [&](Error e) { reply(Answer::service_error(ServiceError::from_error(e))); };
  if (auto admitted = pipeline::input_admission::ensure_new_inputs_supported(*inputs); !admitted)
    return refuse(admitted.error());
  auto import_free = context.imports->admit_generation(imports::kBusyStartText);
  if (!import_free) return reply(Answer::service_error(import_free.error()));
  const auto paths = context.engine_paths();
  // The validated policy that validate() returns, not the raw argument, is used from here on, both
  // for the grouping check and in the stored parameters.
  auto valid = policy->validate();
  if (!valid) return refuse(valid.error());
  if (auto grouped = pipeline::inputs::validate(*inputs, *valid, *quality, paths); !grouped)
    return refuse(grouped.error());
  auto service = context.tasks;
  if (*source) {
    tasks::PipelineFactory factory;
    {
      // The factory is copied under its mutex and used after the lock is released, so inspecting
      // the source project does not block others who need the factory.
      std::lock_guard lock(service.execution().factory_mutex);
      factory = service.execution().factory;
    }
    auto info =
        tasks::inspect_reshoot_source(factory, paths, service.invocation_access(), (*source)->text);
    if (!info) return refuse(info.error());
    // reshootOptions may be left out in general, but with a sourceProjectId it has to carry the
    // sourceIdentity the page got earlier. A missing key, a non-string value or a different
    // identity all give INPUT_CHANGED, so a source that changed since its analysis is not used.
    const json::Value* identity =
        *options && (*options)->is_object() ? (*options)->find("sourceIdentity") : nullptr;
    if (!identity || !identity->is_string() || identity->as_string() != info->source_identity)
      return reply(Answer::service_error(
          ServiceError("INPUT_CHANGED", "原项目已发生变化，请重新分析后再生成")));
  }
  // These parameters are stored with the task. The keys are set in every case, with a default
  // json::Value where the page gave no source, options or GPU.
  json::Value parameters = json::Value::object();
  parameters.set("inputs", inputs->to_json());
  parameters.set("generationPolicy", valid->to_json());
  parameters.set("source_project_id", *source ? json::Value((*source)->text) : json::Value());
  parameters.set("reshootOptions", options->value_or(json::Value()));
  parameters.set("gpuSelection", *gpu ? (*gpu)->to_json() : json::Value());
  tasks::CreateRequest create;
  create.input_path = inputs->primary_path();
  create.projects_root = *root;
  create.quality = *quality;
  create.planner_enabled = true;
  create.source = "gui";
  // The task takes the id chosen by the page, in normalised form, and start below uses the same
  // text to find it.
  create.task_id = task_id->text;
  create.parameters = std::move(parameters);
  if (auto created = service.create(create); !created)
    return reply(Answer::service_error(created.error()));
  // Creation has to succeed first, because start finds the task by its id. If start fails, the
  // page gets that error and this handler leaves the created task in place.
  auto receipt = service.start(task_id->text, paths);
  if (!receipt) return reply(Answer::service_error(receipt.error()));
  reply(Answer::ok(receipt->to_json()));
}

}  // namespace

void add_project_commands(bus::CommandTable& table, const Context& context) {
  auto bind = [&](std::string name, void (*body)(const Context&, const Request&, const Reply&)) {
    // The inner lambda copies the context, although the outer one captures by reference: the
    // stored body outlives this function and runs on the command pool.
    table.add(std::move(name),
              [context, body](const Request& r, const Reply& reply) { body(context, r, reply); });
  };
  bind("open_project_location", open_project_location);
  bind("get_app_runtime_status", get_app_runtime_status);
  bind("resume_gui_task", resume_gui_task);
  bind("start_gui_inputs", start_gui_inputs);
}

}  // namespace tz::app::commands
