/*
 * Answers the desktop's re-shoot commands: two look at a source project or at new material, two
 * start the run. A command body reads its arguments, replies with the first error it meets, and
 * otherwise hands over to the pipeline or the task service. Both start commands go through
 * start_gui_reshoot, which takes the import admission, checks the request, creates a task, marks
 * it as a re-shoot and starts it, in that order. One of them replies with the receipt, the other
 * waits for the task's end and replies with its result. For the inspection and the probe, a
 * recipeVersion of 2 selects the newer checks, while another number or none selects the earlier
 * ones.
 */
#include "app/commands/generation/reshoot.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "app/commands/generation/tasks.h"
#include "app/operations/analysis/media_analysis.h"
#include "core/records/record.h"
#include "core/records/record_codecs.h"
#include "media/panorama/identity.h"
#include "pipeline/planning/catalog_samples.h"
#include "pipeline/program/legacy_report_services.h"
#include "pipeline/roads/reshoot/entry/novelty.h"
#include "pipeline/roads/reshoot/entry/probe.h"
#include "pipeline/roads/reshoot/services.h"
#include "pipeline/roads/reshoot/source_inspection.h"
#include "pipeline/run/runner.h"
#include "project/store/catalog.h"
#include "project/store/manager.h"

namespace tz::app::commands {

namespace {

namespace stdfs = std::filesystem;
using bus::Answer;
using bus::Args;
using bus::Reply;
using bus::Request;
using pipeline::reshoot_runner::ReshootInputType;

// Ties the text form of the input type to its two conversion functions, so that the record below
// reads and writes inputType by the same names the probe command accepts.
constexpr auto kInputType =
    json::text_codec(&pipeline::reshoot_runner::to_json_string,
                     &pipeline::reshoot_runner::reshoot_input_type_from_json);

// The order of the fields is part of the format: in the array form a value is known by its
// position alone, with generationPolicy first and gpuSelection tenth. Moving a field or inserting
// one before the end changes the meaning of arrays already in use.
constexpr auto kRequest = json::record<IncrementalReshootRequest>(
    "IncrementalReshootRequest", json::array_form,
    json::field("generationPolicy", &IncrementalReshootRequest::generationPolicy, json::nullable),
    json::field("reshootOptions", &IncrementalReshootRequest::reshootOptions, json::nullable),
    json::field("sourceProjectId", &IncrementalReshootRequest::sourceProjectId, json::required),
    json::field("reshootPath", &IncrementalReshootRequest::reshootPath, json::required),
    json::field("inputType", &IncrementalReshootRequest::inputType, json::required, kInputType),
    json::field("projectsRoot", &IncrementalReshootRequest::projectsRoot, json::required),
    json::field("workspaceTaskId", &IncrementalReshootRequest::workspaceTaskId, json::nullable),
    json::field("quality", &IncrementalReshootRequest::quality, json::nullable),
    json::field("plannerEnabled", &IncrementalReshootRequest::plannerEnabled, json::nullable),
    json::field("gpuSelection", &IncrementalReshootRequest::gpuSelection, json::nullable));

// Neither of these two starts any run: they inspect and probe, and ignore every event.
pipeline::PipelineRunner inspection_runner(const engines::EnginePaths& paths) {
  return pipeline::PipelineRunner(paths, [](pipeline::PipelineEvent) {});
}

// Starts from the services the pipeline builds for this runner and replaces one entry, so that
// runtime samples come from the catalogue; the other entries stay as the pipeline set them.
pipeline::reshoot_runner::ProbeServices probe_services(const pipeline::PipelineRunner& runner) {
  auto s = pipeline::reshoot_probe_services(runner);
  s.runtime_samples = pipeline::catalog_runtime_samples;
  return s;
}

// Sets the retry switch and leaves the other fields at the defaults of GenerationPolicy.
media::GenerationPolicy default_policy(bool auto_retry) {
  media::GenerationPolicy p;
  p.auto_retry_enabled = auto_retry;
  return p;
}

// stat follows symbolic links, so a link to a folder counts as a folder. A path that is missing or
// cannot be reached gives false, just as a plain file does.
bool is_dir(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A video analysis the page hands back only names what this process measured: its facts are
// taken from the analysis cache when the file's identity still matches, never from the page.
std::optional<pipeline::reshoot_runner::CachedVideoAnalysis> measured_video(
    const std::optional<operations::analysis::VideoAnalysis>& named, const stdfs::path& path) {
  // An empty return here is not an error: it means that the probe gets no measured facts handed
  // in, whether the page named no analysis, the file changed or the cache has nothing for it.
  if (!named) return std::nullopt;
  // The identity is computed from the file as it is now. The page's copy is only compared with it,
  // so a file replaced since the analysis cannot pick up the old measurements.
  auto identity = media::panorama::source_identity(path);
  if (!identity || *identity != named->projectionDetection.source_identity) return std::nullopt;
  auto cached = operations::analysis::cached_analysis(*identity);
  if (!cached || !cached->video) return std::nullopt;
  return pipeline::reshoot_runner::CachedVideoAnalysis{*cached->video, cached->projectionDetection};
}

// Declares a variable in the body and returns from it on an error, so it needs a void function
// with a reply in scope and cannot stand as the unbraced branch of an if. The variable holds the
// expected: for an optional argument *name is itself an optional, and an absent argument passes
// the check.
#define TZ_ARG(name, expr) \
  auto name = (expr);      \
  if (!name) return reply(Answer::error_text(std::move(name).error()))

void inspect_reshoot_source(const Context& context, const Request& request, const Reply& reply) {
  Args args(request.name, request.args);
  TZ_ARG(project, args.required<std::string>("projectId"));
  TZ_ARG(recipe, args.optional<uint64_t>("recipeVersion"));
  auto id = json::parse_uuid(*project);
  if (!id) return reply(Answer::library_error(Error::message("原项目 ID 无效")));
  // An empty optional compares unequal to 2, so a page that sends no recipeVersion takes this
  // branch, as it would with 1 or 3.
  if (*recipe != 2u) {
    auto info = pipeline::reshoot_runner::inspect_reshoot_source(
        *id, pipeline::legacy_report_services(context.engine_paths()));
    if (!info) return reply(Answer::library_error(info.error()));
    return reply(Answer::ok(info->to_json()));
  }
  const auto runner = inspection_runner(context.engine_paths());
  auto info = pipeline::inspect_reshoot_source_v2(runner, *id);
  if (!info) return reply(Answer::library_error(info.error()));
  reply(Answer::ok(info->to_json()));
}

void probe_reshoot_input(const Context& context, const Request& request, const Reply& reply) {
  Args args(request.name, request.args);
  TZ_ARG(project, args.required<std::string>("projectId"));
  TZ_ARG(path, args.required<std::string>("path"));
  TZ_ARG(type, args.required<json::Value>("inputType"));
  TZ_ARG(recipe, args.optional<uint64_t>("recipeVersion"));
  TZ_ARG(quality, args.optional<presets::Quality>("quality"));
  TZ_ARG(planner, args.optional<bool>("plannerEnabled"));
  TZ_ARG(policy, args.optional<media::GenerationPolicy>("generationPolicy"));
  TZ_ARG(video, args.optional<operations::analysis::VideoAnalysis>("videoAnalysis"));
  // The type was read as raw JSON and is converted here, so that an unknown value is refused with
  // the command's and the argument's name in the text.
  auto input_type = pipeline::reshoot_runner::reshoot_input_type_from_json(*type);
  if (!input_type)
    return reply(
        Answer::error_text(bus::invalid_arg_text(request.name, "inputType", input_type.error())));
  auto id = json::parse_uuid(*project);
  if (!id) return reply(Answer::library_error(Error::message("原项目 ID 无效")));
  if (*recipe != 2u) {
    // The quality, the planner flag, the policy and the video analysis are read and left unused
    // here: the earlier probe plans a video's frames at the balanced quality.
    auto info = pipeline::reshoot_runner::probe_reshoot_input(
        *id, *path, *input_type, presets::Quality::Balanced,
        pipeline::legacy_report_services(context.engine_paths()));
    if (!info) return reply(Answer::library_error(info.error()));
    return reply(Answer::ok(info->to_json()));
  }
  // Without a policy from the page the probe assumes that retries are on. A given policy is
  // validated first, and what validate returns is used in place of the value that came in.
  media::GenerationPolicy effective = default_policy(true);
  if (*policy) {
    auto valid = (*policy)->validate();
    if (!valid) return reply(Answer::library_error(valid.error()));
    effective = *valid;
  }
  // The planner falls back to on and the quality to balanced. start_gui_reshoot uses the same two
  // fallbacks when options are confirmed, so a page that leaves both out is probed and started
  // alike.
  auto runner = pipeline::PipelineRunner::new_with_planner(
                    context.engine_paths(), planner->value_or(true), [](pipeline::PipelineEvent) {})
                    .with_generation_policy(effective);
  auto info = pipeline::reshoot_runner::probe_reshoot_input_v2_cached(
      *id, *path, *input_type, quality->value_or(presets::Quality::Balanced),
      measured_video(*video, *path), probe_services(runner));
  if (!info) return reply(Answer::library_error(info.error()));
  reply(Answer::ok(info->to_json()));
}

// Replies with the receipt as soon as the start is accepted; how the run ends is not part of this
// answer.
void start_reshoot(const Context& context, const Request& request, const Reply& reply) {
  Args args(request.name, request.args);
  TZ_ARG(parsed, args.required<IncrementalReshootRequest>("request"));
  auto receipt = start_gui_reshoot(context, *parsed);
  if (!receipt) return reply(Answer::service_error(receipt.error()));
  reply(Answer::ok(receipt->to_json()));
}

// Shares the whole start with start_reshoot and differs in what follows: it blocks until the task
// has ended, and its failures go out as a PipelineCommandError in JSON, not as a service error.
void start_reshoot_pipeline(const Context& context, const Request& request, const Reply& reply) {
  Args args(request.name, request.args);
  TZ_ARG(parsed, args.required<IncrementalReshootRequest>("request"));
  // Only a refusal ends the command at once; a start the service answered without running (a
  // reused workspace task that already ran) answers the task's stored outcome.
  auto receipt = start_gui_reshoot(context, *parsed);
  if (!receipt)
    return reply(
        Answer::error(tasks::PipelineCommandError::from_service_error(receipt.error()).to_json()));
  // The import admission was a local of start_gui_reshoot and ended with that call, so it is not
  // held during this wait.
  auto result = wait_task_result(context.tasks, receipt->task_id);
  if (!result) return reply(Answer::error(result.error().to_json()));
  reply(Answer::ok(std::move(*result)));
}

#undef TZ_ARG

// The checks of a start with confirmed options: the source and the input as they are now must be
// the ones the user inspected, the input must fit and must be new material.
ServiceResult<void> validate_against_now(const Context& context, const IncrementalReshootRequest& r,
                                         const project::Uuid& source_id,
                                         const project::ReshootOptions& options,
                                         presets::Quality quality, bool planner,
                                         const media::GenerationPolicy& policy) {
  // The checks sit in a lambda that returns a Status, so that each step can leave early with a
  // library error; the conversion to a ServiceError then happens in one place below.
  auto check = [&]() -> Status {
    // Uses the planner flag and the policy the task will be created with, so that the verdict
    // concerns the run that follows.
    auto runner = pipeline::PipelineRunner::new_with_planner(context.engine_paths(), planner,
                                                             [](pipeline::PipelineEvent) {})
                      .with_generation_policy(policy);
    TZ_TRY(source, pipeline::inspect_reshoot_source_v2(runner, source_id));
    TZ_TRY(input, pipeline::reshoot_runner::probe_reshoot_input_v2_cached(
                      source_id, r.reshootPath, r.inputType, quality, std::nullopt,
                      probe_services(runner)));
    // An input without an identity counts as changed, since there is nothing to compare; that test
    // also has to stand before the dereference after it. A different source, input or projection
    // gives the same message, because in each case the confirmed options no longer describe what
    // is there.
    if (options.source_identity != source.source_identity || !input.source_identity ||
        *input.source_identity != options.input_identity || options.projection != source.projection)
      return fail_message(std::string(media::kSourceChangedMessage));
    // Comes after the identity test, so that a changed file is reported as changed and not as an
    // input that does not fit.
    if (!input.compatible)
      return fail_message(input.incompatibility_reason.value_or("Invalid input"));
    // The novelty check needs the project's folder and its recorded materials, which the
    // inspection above does not hand back. The last argument tells it whether the path is a folder
    // of images or a video.
    TZ_TRY(loaded, project::load_registered_project(source_id));
    TZ_TRY(materials, pipeline::reshoot_runner::source_materials(loaded.first, loaded.second));
    return pipeline::reshoot_runner::ensure_reshoot_input_is_new(
        loaded.first, materials, r.reshootPath, r.inputType == ReshootInputType::Images);
  };
  if (auto checked = check(); !checked)
    return std::unexpected(ServiceError::from_error(std::move(checked).error()));
  return {};
}

// Turns a plain task into a re-shoot by writing its kind and its source project on the stored
// record, since the create request is not given them. It has to run between create and start, so
// that the run begins with a task already marked.
ServiceResult<void> mark_reshoot(tasks::TaskService service, const tasks::Uuid& task_id,
                                 const project::Uuid& source_id) {
  {
    // The handle on the records lives only in this block, so it is gone before persist() writes
    // the same records.
    auto records = service.records();
    auto found = records->registry.tasks.find(task_id);
    if (found == records->registry.tasks.end())
      return std::unexpected(ServiceError("TASK_NOT_FOUND", "任务不存在"));
    found->second.task_kind = "reshoot";
    found->second.source_project_id = source_id;
  }
  return service.persist();
}

}  // namespace

Result<IncrementalReshootRequest> IncrementalReshootRequest::from_json(const json::Value& v) {
  return kRequest.read(v);
}

// Nothing is stored before service.create, so a refusal up to that point leaves no task behind.
// When marking or starting fails afterwards, the created task stays, as nothing here removes it.
ServiceResult<tasks::StartReceipt> start_gui_reshoot(const Context& context,
                                                     const IncrementalReshootRequest& r) {
  // Kept in a local until the function returns, so the admission covers the checks, the creation
  // and the start together.
  auto admitted = context.imports->admit_generation(imports::kBusyReshootText);
  if (!admitted) return std::unexpected(admitted.error());
  auto source_id = json::parse_uuid(r.sourceProjectId);
  if (!source_id) return std::unexpected(ServiceError("INVALID_ARGUMENT", "原项目 ID 无效"));
  auto loaded = project::load_registered_project(*source_id);
  if (!loaded) return std::unexpected(ServiceError::from_error(std::move(loaded).error()));
  const auto& [folder, metadata] = *loaded;
  const bool folder_input = is_dir(r.reshootPath);
  // Images need a folder and a video needs anything but a folder. A path that does not exist
  // counts as no folder, so it is refused here for images, while for a video it passes on to the
  // later steps.
  if ((r.inputType == ReshootInputType::Images) != folder_input)
    return std::unexpected(ServiceError("INVALID_INPUT", "补拍输入类型与路径不一致"));
  auto state = project::ProjectManager::read_state(folder / "state.json");
  if (!state) {
    // A file that cannot be read is an I/O failure, one that reads wrong is bad data.
    if (const IoError* io = state.error().io_error())
      return std::unexpected(ServiceError::from_io(*io));
    return std::unexpected(ServiceError::from_json_error(std::move(state).error()));
  }

  // The source project's own quality and planner flag are repeated only when it was not imported
  // and no options were confirmed. A project saved as balanced then stays balanced whatever
  // quality the request names.
  const bool from_source = !metadata.imported && !r.reshootOptions;
  const presets::Quality quality =
      from_source ? metadata.quality : r.quality.value_or(presets::Quality::Balanced);
  const bool planner = from_source ? state->planner_enabled : r.plannerEnabled.value_or(true);
  // The request's policy is passed on as given: the task's creation is where it is checked, so
  // an invalid one is refused there, after every check of the request itself.
  const media::GenerationPolicy policy =
      r.generationPolicy
          ? *r.generationPolicy
          : default_policy(r.reshootOptions ? r.reshootOptions->allow_fallback : true);
  // Confirmed options are checked against the source and the capture as they are now; without
  // them nothing is inspected here, and the run takes the earlier checks.
  if (r.reshootOptions)
    if (auto valid = validate_against_now(context, r, *source_id, *r.reshootOptions, quality,
                                          planner, policy);
        !valid)
      return std::unexpected(valid.error());

  // A workspace id that does not parse is refused, not dropped: going on without it would ask for
  // a task unconnected to the one the page named.
  std::optional<std::string> task_id;
  if (r.workspaceTaskId) {
    task_id = json::parse_uuid(*r.workspaceTaskId);
    if (!task_id) return std::unexpected(ServiceError("INVALID_ARGUMENT", "工作区任务 ID 无效"));
  }
  // Unset GPU and options are written as null, so the three keys are present in each re-shoot
  // task.
  json::Value parameters = json::Value::object();
  parameters.set("generationPolicy", policy.to_json());
  parameters.set("gpuSelection", r.gpuSelection ? r.gpuSelection->to_json() : json::Value());
  parameters.set("reshootOptions", r.reshootOptions ? r.reshootOptions->to_json() : json::Value());

  tasks::CreateRequest create;
  create.input_path = r.reshootPath;
  create.projects_root = r.projectsRoot;
  create.parameters = std::move(parameters);
  create.source = "gui";
  create.task_id = task_id;
  create.planner_enabled = planner;
  create.quality = quality;
  // The service is handled by value, here and in mark_reshoot. This relies on the copies reaching
  // one registry: what mark_reshoot writes through its copy is what start has to find.
  auto service = context.tasks;
  auto task = service.create(create);
  if (!task) return std::unexpected(task.error());
  if (auto marked = mark_reshoot(service, task->task_id, *source_id); !marked)
    return std::unexpected(marked.error());
  return service.start(task->task_id, context.engine_paths());
}

void add_reshoot_commands(bus::CommandTable& table, const Context& context) {
  // The stored lambda keeps its own copy of the context and of the function pointer, so the
  // commands stay usable after this function has returned.
  auto bind = [&table, &context](std::string name,
                                 void (*body)(const Context&, const Request&, const Reply&)) {
    table.add(std::move(name), [context, body](const Request& request, const Reply& reply) {
      body(context, request, reply);
    });
  };
  bind("inspect_reshoot_source", inspect_reshoot_source);
  bind("probe_reshoot_input", probe_reshoot_input);
  // The page's name for the command belongs in the code to the shared function that takes a parsed
  // request, so the command body bears a different name.
  bind("start_gui_reshoot", start_reshoot);
  bind("start_incremental_reshoot_pipeline", start_reshoot_pipeline);
}

}  // namespace tz::app::commands
