/*
 * Carries out the desktop's commands for generation tasks, projects and settings. A command body
 * parses its arguments, calls the task service or the project store, and replies at the first step
 * that fails or with the final answer. The task registry is shared state: code that edits it
 * through records() lets go of that handle, then calls persist() and after that notify(). The
 * project views take a project's status from its newest task and show a recorded run as
 * interrupted when no generation runs in this program or another. start_pipeline and
 * resume_pipeline block in wait_task_result until the run has ended and let go of its task.
 */
#include "app/commands/generation/tasks.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>

#include "app/editor/preview.h"
#include "app/exports/controller.h"
#include "app/operations/log_tail.h"
#include "app/operations/trash.h"
#include "core/files/fs.h"
#include "core/records/record_codecs.h"
#include "core/threads/job.h"
#include "engines/gpu/inventory.h"
#include "engines/gpu/selection.h"
#include "media/panorama/identity.h"
#include "media/video/generation_policy.h"
#include "pipeline/publication/result.h"
#include "presets/await_blocking.h"
#include "presets/quality/quality.h"
#include "project/records/metadata.h"
#include "project/settings/gpu_preference.h"
#include "project/settings/projects_root.h"
#include "project/settings/settings.h"
#include "project/store/catalog.h"
#include "project/store/manager.h"
#include "project/store/roots.h"
#include "tasks/logs/paging.h"
#include "tasks/logs/tails.h"
#include "tasks/service/run/run_lock.h"
#include "tasks/snapshots.h"

namespace tz::app::commands {

namespace {

using bus::Answer;
using bus::Args;
using bus::Reply;
using bus::Request;
using tasks::PipelineCommandError;
using tasks::TaskStatus;

// One argument of a body, or the reply with the argument error; the body then returns.
#define TZ_ARG(name, expr) \
  auto name = (expr);      \
  if (!name) return reply(Answer::error_text(std::move(name).error()))

Answer record_answer(const ServiceResult<tasks::TaskRecord>& r) {
  if (!r) return Answer::service_error(r.error());
  return Answer::ok(r->to_json());
}
Answer receipt_answer(const ServiceResult<tasks::StartReceipt>& r) {
  if (!r) return Answer::service_error(r.error());
  return Answer::ok(r->to_json());
}
// The error keeps its structure as JSON, so the page receives fields such as the code, the failed
// stage and the project path, not a single line of text.
Answer pipeline_answer(const std::expected<json::Value, PipelineCommandError>& r) {
  if (!r) return Answer::error(r.error().to_json());
  return Answer::ok(*r);
}

// Reads the argument as raw JSON and converts it in a second step, so a missing quality and an
// unknown one both end as an argument error in text, the form TZ_ARG passes on.
std::expected<presets::Quality, std::string> quality_arg(const Request& request, const Args& args) {
  auto text = args.required<json::Value>("quality");
  if (!text) return std::unexpected(std::move(text).error());
  auto q = presets::quality_from_json(*text);
  if (!q) return std::unexpected(bus::invalid_arg_text(request.name, "quality", q.error()));
  return *q;
}

// The generation parameters of a desktop task: exactly these five keys.
json::Value generation_parameters(std::string_view projection,
                                  const std::optional<std::string>& identity, bool sequential,
                                  const std::optional<media::GenerationPolicy>& policy,
                                  const std::optional<json::Value>& gpu) {
  // A missing identity or GPU is written as null, while a missing policy is written out as the
  // default policy, so a reader of the task finds the same keys however little the page sent.
  json::Value p = json::Value::object();
  p.set("videoProjection", json::Value(std::string(projection)));
  p.set("videoSourceIdentity", identity ? json::Value(*identity) : json::Value());
  p.set("imageMatchingStrategy", json::Value(sequential ? "sequential" : "exhaustive"));
  p.set("generationPolicy", policy.value_or(media::GenerationPolicy{}).to_json());
  p.set("gpuSelection", gpu.value_or(json::Value()));
  return p;
}

// The argument error of an optional text argument given as none of its names.
std::optional<std::string> unknown_variant(const Request& request, std::string_view key,
                                           std::initializer_list<std::string_view> names) {
  // The sense is reversed: a returned text means refusal, and nullopt means the value may stand. A
  // missing key and a null both pass, because the argument is optional. For videoProjection,
  // "auto" gives nullopt, while "fisheye" gives the error text.
  const json::Value* v = request.args.is_object() ? request.args.find(key) : nullptr;
  if (!v || v->is_null()) return std::nullopt;
  auto known = json::decode_variant(*v, names);
  if (known) return std::nullopt;
  return bus::invalid_arg_text(request.name, key, known.error());
}

void create_gui_task(const Context& context, const Request& request, const Reply& reply) {
  Args args(request.name, request.args);
  TZ_ARG(path, args.required<std::string>("path"));
  TZ_ARG(quality, quality_arg(request, args));
  TZ_ARG(root, args.required<std::string>("projectsRoot"));
  TZ_ARG(planner, args.optional<bool>("plannerEnabled"));
  TZ_ARG(workspace, args.optional<std::string>("workspaceTaskId"));
  TZ_ARG(video_projection, args.optional<std::string>("videoProjection"));
  TZ_ARG(video_identity, args.optional<std::string>("videoSourceIdentity"));
  TZ_ARG(input_projection, args.optional<std::string>("inputProjection"));
  TZ_ARG(input_identity, args.optional<std::string>("inputSourceIdentity"));
  TZ_ARG(strategy, args.optional<std::string>("imageMatchingStrategy"));
  TZ_ARG(policy, args.optional<media::GenerationPolicy>("generationPolicy"));
  TZ_ARG(gpu, args.optional<engines::GpuSelection>("gpuSelection"));
  // Both names of the projection are checked although one value is used, so an unknown
  // videoProjection is refused even when a valid inputProjection would take its place.
  for (std::string_view key : {"videoProjection", "inputProjection"})
    if (auto refused = unknown_variant(request, key, {"auto", "perspective", "equirectangular"}))
      return reply(Answer::error_text(*refused));
  if (auto refused =
          unknown_variant(request, "imageMatchingStrategy", {"exhaustive", "sequential"}))
    return reply(Answer::error_text(*refused));

  // The input name wins over the video name, and "auto" stands when neither is given:
  // inputProjection "perspective" with videoProjection "equirectangular" gives perspective. The
  // identity on the next line follows the same order.
  const std::string projection = input_projection->value_or(video_projection->value_or("auto"));
  const std::optional<std::string> identity = *input_identity ? *input_identity : *video_identity;
  // Done before the task is created, so a file that changed since the page looked at it leaves no
  // task behind. Without an identity there is nothing to compare and the step is skipped.
  if (identity)
    if (auto same = media::panorama::confirm_source_identity(*path, *identity); !same)
      return reply(Answer::service_error(same.error()));
  std::optional<std::string> task_id;
  if (*workspace) {
    task_id = json::parse_uuid(**workspace);
    if (!task_id) return reply(Answer::service_error({"INVALID_ARGUMENT", "工作区任务 ID 无效"}));
  }
  tasks::CreateRequest create;
  create.input_path = *path;
  create.projects_root = *root;
  create.quality = *quality;
  create.planner_enabled = planner->value_or(true);
  create.source = "gui";
  create.task_id = task_id;
  // The strategy is an optional inside an expected: the first star reaches the optional and the
  // second its text. An absent strategy therefore becomes "exhaustive", as does an explicit one of
  // that name.
  create.parameters =
      generation_parameters(projection, identity, *strategy && **strategy == "sequential", *policy,
                            *gpu ? std::optional<json::Value>((*gpu)->to_json()) : std::nullopt);
  auto service = context.tasks;
  reply(record_answer(service.create(create)));
}

// Starts a task that create_gui_task made earlier, or continues it after a failed run, and replies
// with the receipt without waiting for the end.
void start_gui_task(const Context& context, const Request& request, const Reply& reply) {
  Args args(request.name, request.args);
  TZ_ARG(task_id, args.required<bus::UuidArg>("taskId"));
  TZ_ARG(retry, args.optional<bus::UuidArg>("retryFailedRunId"));
  TZ_ARG(gpu, args.optional<engines::GpuSelection>("gpuSelection"));
  auto service = context.tasks;
  // The steps share a lambda so that each refusal leaves through the same receipt_answer. The
  // admission is a local of it: it covers the GPU record and the start, and is gone before the
  // reply is sent.
  auto receipt = [&]() -> ServiceResult<tasks::StartReceipt> {
    auto admitted = context.imports->admit_generation(imports::kBusyStartText);
    if (!admitted) return std::unexpected(admitted.error());
    // The choice has to be on the task before the start, because the start call takes just the ids
    // and the engine paths and has no parameter for a GPU.
    if (*gpu) {
      if (auto set = service.set_gpu_selection(task_id->text, **gpu); !set)
        return std::unexpected(set.error());
    }
    // With a retryFailedRunId the service is told which failed run to go on from; without one this
    // is a plain start.
    const auto paths = context.engine_paths();
    return *retry ? service.continue_identified(task_id->text, (*retry)->text, paths)
                  : service.start(task_id->text, paths);
  }();
  // A refused start leaves the task as the window created it, a GPU just recorded included.
  reply(receipt_answer(receipt));
}

// Creates, starts and waits in one command. The task is created without parameters, so unlike
// create_gui_task this command offers no choice of projection, matching strategy, policy or GPU.
// Once the arguments are read, its failures go out as PipelineCommandError.
void start_pipeline(const Context& context, const Request& request, const Reply& reply) {
  Args args(request.name, request.args);
  TZ_ARG(path, args.required<std::string>("path"));
  TZ_ARG(quality, quality_arg(request, args));
  TZ_ARG(root, args.required<std::string>("projectsRoot"));
  TZ_ARG(planner, args.optional<bool>("plannerEnabled"));
  TZ_ARG(workspace, args.optional<std::string>("workspaceTaskId"));
  // The import admission first: while an import exists every start answers that, a start with
  // a bad workspace id too.
  auto admitted = context.imports->admit_generation(imports::kBusyStartText);
  if (!admitted)
    return reply(Answer::error(
        PipelineCommandError::from_error(Error::message(admitted.error().message)).to_json()));
  std::optional<std::string> task_id;
  if (*workspace) {
    task_id = json::parse_uuid(**workspace);
    if (!task_id)
      return reply(Answer::error(
          PipelineCommandError::from_error(Error::message("工作区任务 ID 无效")).to_json()));
  }
  tasks::CreateRequest create;
  create.input_path = *path;
  create.projects_root = *root;
  create.quality = *quality;
  create.planner_enabled = planner->value_or(true);
  create.source = "gui";
  create.task_id = task_id;
  auto service = context.tasks;
  auto task = service.create(create);
  if (!task)
    return reply(Answer::error(PipelineCommandError::from_service_error(task.error()).to_json()));
  // A start the service answers without running (the workspace task already ran) is waited on
  // all the same: the answer is the task's stored outcome.
  auto started = service.start(task->task_id, context.engine_paths());
  // A refused start keeps the task it created.
  if (!started)
    return reply(
        Answer::error(PipelineCommandError::from_service_error(started.error()).to_json()));
  // The admission is needed for the creation and the start. Kept through the wait below, it would
  // stay locked for as long as the run takes.
  admitted->unlock();
  reply(pipeline_answer(wait_task_result(service, task->task_id)));
}

// Finds the run by itself, for a command that names neither task nor run. Nothing running, or an
// active task without a run id, is no failure: Created is returned then, and cancel_pipeline looks
// only at success or error.
ServiceResult<TaskStatus> cancel_active(tasks::TaskService service) {
  auto active = service.running();
  if (!active) return std::unexpected(active.error());
  if (!*active || !(*active)->run_id) return TaskStatus::Created;
  // Both ids are passed, so the request names the very run seen above and not just its task.
  auto cancelled = service.cancel((*active)->task_id, *(*active)->run_id);
  if (!cancelled) return std::unexpected(cancelled.error());
  return cancelled->status;
}

// The page names a project, not a task. The service finds what to resume, and its receipt supplies
// the task id that the wait needs.
void resume_pipeline(const Context& context, const Request& request, const Reply& reply) {
  Args args(request.name, request.args);
  TZ_ARG(project_text, args.required<std::string>("projectId"));
  auto project_id = json::parse_uuid(*project_text);
  if (!project_id)
    return reply(
        Answer::error(PipelineCommandError::from_error(Error::message("项目 ID 无效")).to_json()));
  auto service = context.tasks;
  auto started = service.resume(*project_id, context.engine_paths());
  if (!started)
    return reply(
        Answer::error(PipelineCommandError::from_service_error(started.error()).to_json()));
  reply(pipeline_answer(wait_task_result(service, started->task_id)));
}

// The newest task of every project, newest first as the registry lists them.
std::map<std::string, tasks::TaskRecord> newest_tasks(const std::vector<tasks::TaskRecord>& all) {
  // try_emplace keeps the first record it sees for a project, so the result depends on the list
  // being newest first: with tasks T3, T2, T1 of one project, T3 stays and the others are passed
  // over. Tasks without a project are left out.
  std::map<std::string, tasks::TaskRecord> newest;
  for (const auto& record : all)
    if (record.project_id) newest.try_emplace(*record.project_id, record);
  return newest;
}

// The newest copy of a damaged settings.json that the settings store kept aside, if any.
std::optional<std::filesystem::path> damaged_settings_copy() {
  auto file = project::settings_path();
  if (!file) return std::nullopt;
  // With a settings file named settings.json the prefix is "settings.json.corrupt-", so the live
  // file itself never matches.
  const std::string prefix = file->filename().string() + ".corrupt-";
  std::optional<std::filesystem::path> newest;
  // With the error code the iterator does not throw on a folder it cannot read: the loop ends, and
  // whatever was found so far is returned, which may be nothing.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(file->parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Newest means last in text order, which relies on the part after the prefix sorting by age.
    // Names of equal length do so when they count upwards: a copy ending in 0102 comes after one
    // ending in 0099.
    if (name.starts_with(prefix) && (!newest || name > newest->filename().string()))
      newest = it->path();
  }
  return newest;
}

// A completed task whose project the catalogue finds without its model (removed by hand, a
// disk gone) becomes an interrupted task with an unavailable artifact, so that the window shows
// the truth and offers the repair; nothing stored is removed. One task per project: the first
// completed one in task-id order.
ServiceResult<void> reconcile_projects(tasks::TaskService& service,
                                       const std::vector<project::ProjectSummary>& summaries) {
  // The registry has to be loaded before its records are searched and edited below.
  if (auto loaded = service.initialize(); !loaded) return loaded;
  std::vector<std::string> changed;
  {
    // The handle is confined to this block. The ids to announce are collected in changed, because
    // persist() and notify() run after the handle is gone.
    auto records = service.records();
    for (const auto& summary : summaries) {
      // The catalogue says interrupted while a task says completed: that disagreement is what is
      // looked for. A task changed here is no longer completed, so a later call does not pick it
      // again.
      if (summary.status != project::ProjectStatus::Interrupted) continue;
      tasks::TaskRecord* record =
          records->registry.first_of_project(summary.id, [](const tasks::TaskRecord& r) {
            return r.status == TaskStatus::Completed && !r.project_deleted;
          });
      if (!record) continue;
      record->status = TaskStatus::Interrupted;
      // The result has to go along with the new status: wait_task_result returns a stored result
      // before it looks at the error, so a result left here would hide the error set below.
      record->result.reset();
      record->revision += 1;
      record->updated_at = std::chrono::system_clock::now();
      record->error = tasks::artifact_unavailable(*record, summary.failure_message);
      changed.push_back(record->task_id);
    }
  }
  // With no disagreement nothing is written and nobody is notified, so simply opening the project
  // list does not touch the stored tasks.
  if (changed.empty()) return {};
  if (auto saved = service.persist(); !saved) return saved;
  // Listeners are told after the save has succeeded, so they never hear of a change that did not
  // reach the disk.
  for (const auto& id : changed) service.notify(id);
  return {};
}

// Lists the projects with the status their newest task gives them. The reconciliation may change
// stored tasks; the status corrections in the loop below apply to the answer alone.
void get_project_overview(const Context& context, const Request&, const Reply& reply) {
  auto overview = project::get_overview();
  if (!overview) return reply(Answer::library_error(overview.error()));
  auto service = context.tasks;
  if (auto reconciled = reconcile_projects(service, overview->projects); !reconciled)
    return reply(Answer::library_error(Error::message(reconciled.error().display())));
  // Read after the reconciliation, so the tasks it turned into interrupted ones already show that
  // way.
  auto all = service.all();
  if (!all) return reply(Answer::library_error(Error::message(all.error().display())));
  const auto newest = newest_tasks(*all);
  bool runner_held = false;
  {
    // The mutex is held just long enough to look at the pointer; the test of the lock file happens
    // outside it.
    std::lock_guard lock(service.execution().active_runner_mutex);
    runner_held = service.execution().active_runner != nullptr;
  }
  // A run of the other program (the command line) holds the machine-wide generation lock: its
  // projects are running, not interrupted.
  const bool held_elsewhere = !runner_held && tasks::lock_held_elsewhere(service.lock_path());
  // A project without a task keeps the catalogue's status, yet still goes through the second test.
  // A task left as running by a program that was killed first gives Running, and then Interrupted,
  // because no runner is active and the generation lock is free.
  for (auto& summary : overview->projects) {
    auto found = newest.find(summary.id);
    if (found != newest.end()) summary.status = project_status_of(found->second.status);
    if (summary.status == project::ProjectStatus::Running && !runner_held && !held_elsewhere)
      summary.status = project::ProjectStatus::Interrupted;
  }
  json::Value out = overview->to_json();
  // A damaged settings.json was kept aside (and the defaults are in use): the window says so
  // until the kept copy is dealt with.
  if (auto kept = damaged_settings_copy()) out.set("settingsSetAside", json::Value(kept->string()));
  reply(Answer::ok(std::move(out)));
}

void set_planner_enabled(const Request& request, const Reply& reply) {
  Args args(request.name, request.args);
  TZ_ARG(enabled, args.required<bool>("enabled"));
  auto saved = project::update_settings([&](project::AppSettings& s) -> Status {
    // Raises the version to at least 2 and never lowers it: 1 becomes 2, while 3 stays 3.
    s.schema_version = std::max<uint32_t>(s.schema_version, 2);
    s.planner_enabled = *enabled;
    return {};
  });
  if (!saved) return reply(Answer::library_error(saved.error()));
  reply(Answer::ok(saved->to_json()));
}

// Both checks come before the settings are touched, so a refused root leaves the saved one in
// place.
void set_projects_root(const Request& request, const Reply& reply) {
  Args args(request.name, request.args);
  TZ_ARG(root, args.required<std::string>("projectsRoot"));
  const std::filesystem::path path(*root);
  // Refused, never saved as passed: a relative root, one holding a NUL or one in /proc, /sys or
  // /dev (project/settings/projects_root.h).
  if (auto allowed = project::check_projects_root(path); !allowed)
    return reply(Answer::library_error(allowed.error()));
  // Runs only on a path that has passed the check above, so no refused path reaches it.
  if (auto valid = project::ProjectManager::validate_root(path); !valid)
    return reply(Answer::library_error(valid.error()));
  auto saved = project::update_settings([&](project::AppSettings& s) -> Status {
    s.projects_root = path;
    return {};
  });
  if (!saved) return reply(Answer::library_error(saved.error()));
  reply(Answer::ok(saved->to_json()));
}

// Where a project stands by its saved state, for the view of a project that is not running.
std::pair<project::PipelineStage, double> estimate_stage(project::ProjectStatus status,
                                                         const project::PipelineStateFile& state) {
  using project::PipelineStage;
  // The tests go from the last milestone back to the first, and the first match decides: a state
  // with both features and matching complete gives Reconstructing at 45, not Matching at 32. A
  // flag tells which step is finished, and the stage returned is the one that follows. The
  // percentages are fixed marks for the stages, not measured progress.
  if (status == project::ProjectStatus::Completed) return {PipelineStage::Completed, 100};
  if (state.brush_complete) return {PipelineStage::Exporting, 98};
  if (state.reconstruction_complete) return {PipelineStage::TrainingSplats, 60};
  if (state.matching_complete) return {PipelineStage::Reconstructing, 45};
  if (state.features_complete) return {PipelineStage::Matching, 32};
  // Frame data with a missing or zero count does not yet count as extracted, so the project stays
  // at the first stage with 0.
  if (state.frames && state.frames->extracted_frames.value_or(0) > 0)
    return {PipelineStage::ExtractingFeatures, 20};
  return {PipelineStage::ExtractingFrames, 0};
}

// Also called with the null state of an imported project. It relies on find giving no member
// there, so that the view shows null for such a field.
json::Value member_or_null(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  return f ? *f : json::Value();
}

// The projection a project's saved state shows: (video, input). A video project's is the panorama
// when one was prepared, else the saved choice unless it was left to detection, else perspective
// once the video was read; an image project's is the panorama or perspective.
std::pair<json::Value, json::Value> shown_projections(project::ProjectInputType type,
                                                      const json::Value& state) {
  // A key that holds null counts as absent, here and for the video below.
  const bool panorama = state.find("panorama") && !state.find("panorama")->is_null();
  // An image project has no video projection, so the first of the pair is null.
  if (type == project::ProjectInputType::Images)
    return {json::Value(), json::Value(panorama ? "equirectangular" : "perspective")};
  // Stays null when none of the three cases fits. A saved "auto" with the video already read gives
  // perspective; a saved "auto" before that leaves null, since nothing is known yet.
  json::Value video;
  const json::Value* saved = state.find("videoProjection");
  if (panorama)
    video = json::Value("equirectangular");
  else if (saved && saved->is_string() && saved->as_string() != "auto")
    video = *saved;
  else if (state.find("video") && !state.find("video")->is_null())
    video = json::Value("perspective");
  // For a video project the input is the video, so both places carry the same value.
  return {video, video};
}

// No path gives false. The error code keeps an unreachable path, such as one on a disk that is
// gone, from throwing; it too gives false. is_folder works the same way.
bool is_file(const std::optional<std::filesystem::path>& p) {
  std::error_code ec;
  return p && std::filesystem::is_regular_file(*p, ec);
}
bool is_folder(const std::optional<std::filesystem::path>& p) {
  std::error_code ec;
  return p && std::filesystem::is_directory(*p, ec);
}

// What the window shows of an imported model: its source and, when it came with a COLMAP
// reconstruction, which parts of that are still there and whether it may be re-shot.
json::Value imported_detail(const project::ImportedProjectProvenance& imported,
                            std::optional<bool> source_available) {
  // Without a reconstruction the keys are still set, to null or false, so the page finds one shape
  // for every import. Whether the database and the images are there is tested on disk at each
  // call, not taken from the record.
  const auto& colmap = imported.colmap;
  json::Value v = json::Value::object();
  v.set("sourceModelPath", json::Value(imported.source_model_path.string()));
  v.set("format", json::Value(std::string(project::to_json_string(imported.source_format))));
  // An availability that was not determined is shown as not available.
  v.set("sourceAvailable", json::Value(source_available.value_or(false)));
  v.set("colmapRoot", colmap ? json::Value(colmap->root_path.string()) : json::Value());
  v.set("sparseModelPath",
        colmap ? json::Value(colmap->sparse_model_path.string()) : json::Value());
  v.set("databaseAvailable", json::Value(colmap && is_file(colmap->database_path)));
  v.set("imagesAvailable", json::Value(colmap && is_folder(colmap->images_path)));
  v.set("reshootEligible", json::Value(colmap && colmap->reshoot_eligible));
  v.set("reshootReason",
        colmap && colmap->reshoot_reason ? json::Value(*colmap->reshoot_reason) : json::Value());
  return v;
}

// Whether a generation runs now, in this program or in another one holding the machine-wide
// generation lock.
bool generation_running(tasks::TaskService& service) {
  {
    // This program's own runner is looked at first, which settles the answer without a test of the
    // lock. The mutex is released before that test.
    std::lock_guard lock(service.execution().active_runner_mutex);
    if (service.execution().active_runner) return true;
  }
  return tasks::lock_held_elsewhere(service.lock_path());
}

// Puts one view together from the project's metadata, its saved state, its newest task and its
// logs. An imported project has no saved state here: state stays empty and state_json null, and
// the fields drawn from them come out as null or false. The status is corrected in the answer
// only; the stored project and task are left as they are.
void get_project_task_detail(const Context& context, const Request& request, const Reply& reply) {
  Args args(request.name, request.args);
  TZ_ARG(text, args.required<std::string>("projectId"));
  auto id = json::parse_uuid(*text);
  if (!id) return reply(Answer::library_error(Error::message("项目 ID 无效")));
  // One read of the catalogue and project.json gives the folder, the metadata and the summary.
  auto registered = project::load_registered_project(*id);
  if (!registered) return reply(Answer::library_error(registered.error()));
  const auto& [folder, metadata] = *registered;
  auto summary = project::summarize_project_metadata(metadata, folder);
  if (!summary) return reply(Answer::library_error(summary.error()));
  auto service = context.tasks;
  auto all = service.all();
  if (!all) return reply(Answer::library_error(Error::message(all.error().display())));
  std::optional<tasks::TaskRecord> task;
  // Stops at the first match. The list is newest first, so this is the same task that newest_tasks
  // would keep, and the detail agrees with the project list.
  for (const auto& r : *all)
    if (r.project_id == *id) {
      task = r;
      break;
    }
  // The task's status takes precedence over the one summarized from the project's files. It is set
  // before the running test below, so that test also catches a task left as running.
  if (task) summary->status = project_status_of(task->status);
  // A project recorded as running that no generation runs now was cut off (a command line ended
  // by an interrupt, a program killed): it shows as interrupted, as in the project list, so that
  // its resume is offered.
  if (summary->status == project::ProjectStatus::Running && !generation_running(service))
    summary->status = project::ProjectStatus::Interrupted;

  json::Value state_json;
  std::optional<project::PipelineStateFile> state;
  // For a generated project, a state.json that cannot be read or parsed ends the command with an
  // error; no partial view is sent.
  if (!metadata.imported) {
    auto bytes = fs::read_file(folder / "state.json");
    if (!bytes) return reply(Answer::library_error(bytes.error()));
    auto parsed = project::PipelineStateFile::parse(*bytes);
    if (!parsed) return reply(Answer::library_error(parsed.error()));
    state = std::move(*parsed);
    // The JSON is made from the parsed state and not from the file's bytes, so the lookups below
    // see the state as the parser understood it.
    state_json = state->to_json();
  }
  json::Value d = json::Value::object();
  d.set("inputs", member_or_null(state_json, "inputs"));
  d.set("generationPolicy", member_or_null(state_json, "generationPolicy"));
  d.set("automaticallyRetried", json::Value(state && state->automatically_retried()));
  // Each link of the chain may be missing: an imported project has no state, an ordinary one no
  // re-shoot, and a re-shoot may lack a recipe. Any of these gives null.
  d.set("reshootRecipe", state && state->reshoot && state->reshoot->recipe
                             ? state->reshoot->recipe->to_json()
                             : json::Value());
  d.set("project", summary->to_json());
  d.set("inputType", metadata.imported
                         ? json::Value()
                         : json::Value(std::string(project::to_json_string(metadata.input_type))));
  // Without a state both projections are null.
  const auto [video_projection, input_projection] =
      state ? shown_projections(metadata.input_type, state_json)
            : std::pair<json::Value, json::Value>();
  d.set("videoProjection", video_projection);
  d.set("inputProjection", input_projection);
  d.set("sourcePath", json::Value(metadata.source_path.string()));
  // Taken from where the project lies and not from the settings, so a project keeps showing its
  // own root after the setting has changed.
  d.set("projectsRoot", json::Value(folder.parent_path().string()));
  d.set("plannerEnabled", state ? json::Value(state->planner_enabled) : json::Value());
  d.set("estimatedFrames",
        state && state->frames ? json::Value(state->frames->estimated_frames) : json::Value());
  // Uses the status as corrected above, because a completed project is put at 100 before the saved
  // flags are looked at.
  if (state) {
    auto [stage, progress] = estimate_stage(summary->status, *state);
    d.set("stage", json::Value(std::string(project::to_json_string(stage))));
    d.set("progress", json::Value(progress));
  } else {
    d.set("stage", json::Value());
    d.set("progress", json::Value());
  }
  d.set("inputImages",
        metadata.output ? json::Value(metadata.output->input_images) : json::Value());
  d.set("registeredImages",
        metadata.output ? json::Value(metadata.output->registered_images) : json::Value());
  d.set("video", member_or_null(state_json, "video"));
  d.set("imageSequence", member_or_null(state_json, "imageSequence"));
  d.set("sourceProjectId",
        metadata.reshoot ? json::Value(metadata.reshoot->source_project_id) : json::Value());

  // Lines go into logs only when there is no activity journal to show, so the two kinds of log do
  // not appear together.
  json::Value logs = json::Value::array();
  std::optional<tasks::logs::ProjectActivityTail> activity;
  bool unavailable = false;
  // The newest task gives the id; without one, the workspace task id kept in the project's
  // metadata is used. That may be missing too, and the tail is then read with no task id.
  if (state) {
    std::optional<std::string> task_id =
        task ? std::optional<std::string>(task->task_id) : metadata.workspace_task_id;
    std::optional<std::string> run_id;
    // The run id is passed on only if the task really lists that run and its kind is not "legacy";
    // otherwise the tail is asked for without a run.
    if (task && task->run_id)
      for (const auto& run : task->runs)
        if (run.run_id == *task->run_id && run.kind != "legacy") run_id = run.run_id;
    // The tail is read on the blocking pool (straight: the journal read carries no pipeline
    // configuration); a job that ends without one is an unread tail.
    using Tail = ServiceResult<std::optional<tasks::logs::ProjectActivityTail>>;
    // The job borrows the locals by reference, which holds because its result is awaited here,
    // before any of them goes out of scope. The second lambda turns a failed job into the same
    // error type the reader returns, so one test covers both.
    auto tail = pool::await_job(
        kActivityTailJob,
        [&] {
          return tasks::logs::project_activity_tail(
              folder, *id, task_id ? std::optional<std::string_view>(*task_id) : std::nullopt,
              run_id ? std::optional<std::string_view>(*run_id) : std::nullopt,
              {metadata.source_path, folder});
        },
        [](const std::string& why) -> Tail { return service_fail("LOG_READ_FAILED", why); });
    // There are three outcomes. An error makes the logs unavailable; a tail that was found becomes
    // the activity; a successful read that found none falls back to the project's log file, and if
    // that cannot be read either, the logs are unavailable too.
    if (!tail) {
      unavailable = true;
    } else if (*tail) {
      activity = std::move(**tail);
    } else if (auto lines = operations::read_project_log_tail(folder); lines) {
      for (const auto& line : *lines) logs.push_back(line.to_json());
    } else {
      unavailable = true;
    }
  }
  d.set("logs", std::move(logs));
  // These two keys are present only when a journal was read, and logsUnavailable only when it is
  // true, so the page has to test for their presence.
  if (activity) {
    json::Value events = json::Value::array();
    for (const auto& e : activity->events) events.push_back(json::encode(e));
    d.set("activityEvents", std::move(events));
    d.set("activityJournalPersisted", json::Value(activity->complete));
  }
  if (unavailable) d.set("logsUnavailable", json::Value(true));
  d.set("imported", metadata.imported
                        ? imported_detail(*metadata.imported, summary->source_available)
                        : json::Value());
  reply(Answer::ok(std::move(d)));
}

// The project's task stays in the registry, marked deleted, without its path and result.
ServiceResult<void> mark_project_deleted(tasks::TaskService& service, const std::string& id) {
  // Stays empty when the project has no task. That is a success, and nothing is written or
  // announced.
  std::optional<std::string> task_id;
  {
    auto records = service.records();
    tasks::TaskRecord* record =
        records->registry.first_of_project(id, [](const tasks::TaskRecord&) { return true; });
    if (record) {
      // The status is left as it was. The flag is what keeps reconcile_projects from taking a
      // completed task of a deleted project for one whose model was lost.
      record->project_deleted = true;
      record->project_path.reset();
      record->result.reset();
      record->revision += 1;
      record->updated_at = std::chrono::system_clock::now();
      task_id = record->task_id;
    }
  }
  // From here on the records handle is gone. The save comes before the notice, as in
  // reconcile_projects.
  if (!task_id) return {};
  if (auto saved = service.persist(); !saved) return saved;
  service.notify(*task_id);
  return {};
}

// Refuses while a generation runs, then closes what this program has open on the project, moves
// its files to the trash, and marks its task last. In that order a failed move leaves the registry
// still describing a project that exists.
void delete_project(const Context& context, const Request& request, const Reply& reply) {
  Args args(request.name, request.args);
  TZ_ARG(text, args.required<std::string>("projectId"));
  auto service = context.tasks;
  if (generation_running(service))
    return reply(Answer::library_error(Error::message("任务运行期间不能删除项目")));
  auto id = json::parse_uuid(*text);
  if (!id) return reply(Answer::library_error(Error::message("项目 ID 无效")));
  // Loading the registry comes before any file is moved, so a registry that cannot be loaded stops
  // the deletion while the project is still whole.
  if (auto loaded = service.initialize(); !loaded)
    return reply(Answer::library_error(Error::message(loaded.error().display())));
  // The session lock is held to the end: no preview, export or edit save of the project can
  // open while it goes.
  auto& preview = editor::desktop_preview();
  auto& exported = exports::desktop_exports();
  std::lock_guard session(preview.session_lock());
  if (exported.has_page_export_of(*id))
    return reply(Answer::library_error(Error::message("请先完成或取消导出再删除项目")));
  // The project's preview and pending edit save end; a model export of it is not touched.
  preview.close_project(*id);
  // The move to the trash is one blocking job; a job that ends without an answer fails the
  // deletion with the failure's text.
  auto trashed = project::delete_catalogued_project(
      *id, [](const std::vector<std::filesystem::path>& paths) -> Status {
        // The job refers to paths by reference; that is valid because this call waits for the job
        // to end before the callback returns.
        return presets::await_blocking(
            kTrashJob,
            [&paths]() -> Status {
              // The trash's own text (a refusal names the folder), not its display form.
              if (auto moved = operations::move_all_to_trash(paths); !moved) {
                const Error& e = moved.error();
                return fail_message(
                    fmt::format("无法移入回收站：{}", e.text() ? *e.text() : e.display()));
              }
              return {};
            },
            presets::failure_message());
      });
  if (!trashed) return reply(Answer::library_error(trashed.error()));
  // By now the files have been moved, so an error here tells of a registry that could not be
  // updated, not of a project still in place.
  if (auto marked = mark_project_deleted(service, *id); !marked)
    return reply(Answer::library_error(Error::message(marked.error().display())));
  reply(Answer::ok(json::Value()));
}

// Gives the read and the change of the GPU settings the same answer: the saved preference beside
// the devices it was compared with.
json::Value hardware_view(const project::HardwareSettings& settings,
                          const engines::GpuInventory& inventory) {
  json::Value v = json::Value::object();
  v.set("settings", settings.to_json());
  v.set("inventory", inventory.to_json());
  return v;
}

// The stored preference brought in line with the probe (project/settings/gpu_preference.h).
void get_gpu_settings(const Context& context, const Request& request, const Reply& reply) {
  Args args(request.name, request.args);
  TZ_ARG(refresh, args.optional<bool>("refresh"));
  // The inventory is taken before the settings update begins, so a slow or failed probe neither
  // holds up nor leaves behind a half-made change. A refresh happens only if the page asks for it.
  auto inventory = engines::inventory(context.engine_paths(), refresh->value_or(false));
  if (!inventory) return reply(Answer::library_error(inventory.error()));
  // Written only when the probe changed the preference: a read leaves settings.json alone.
  auto saved = project::update_settings([&](project::AppSettings& s) -> Status {
    project::reconcile_gpu_preference(s.hardware, *inventory);
    return {};
  });
  if (!saved) return reply(Answer::library_error(saved.error()));
  // The answer shows the preference as it was saved, after the reconciliation, and not as it was
  // before the probe.
  reply(Answer::ok(hardware_view(saved->hardware, *inventory)));
}

// Checks the new preference against the devices present now, then saves it as a whole. A refusal
// at any check leaves the stored preference unchanged.
void set_gpu_settings(const Context& context, const Request& request, const Reply& reply) {
  Args args(request.name, request.args);
  TZ_ARG(hardware, args.required<project::HardwareSettings>("hardware"));
  // With the question turned off, a default is the only way left to choose among several devices.
  // Asking without a default is allowed, and so is a default with asking left on.
  if (!hardware->ask_on_multiple_gpus && !hardware->default_gpu)
    return reply(Answer::library_error(
        Error::message("A default GPU is required when multi-GPU confirmation is disabled")));
  // Passes true for the refresh, unlike the read command's default, because the chosen device has
  // to be found in this inventory.
  auto inventory = engines::inventory(context.engine_paths(), true);
  if (!inventory) return reply(Answer::library_error(inventory.error()));
  if (hardware->default_gpu) {
    const auto* device = engines::find_by_selection(*inventory, *hardware->default_gpu);
    if (!device) return reply(Answer::library_error(Error::message("GPU_SELECTION_UNAVAILABLE")));
    // What is saved is the selection the matching device reports, not the one the page sent, so
    // the stored form agrees with the inventory.
    hardware->default_gpu = device->selection();
  }
  auto saved = project::update_settings([&](project::AppSettings& s) -> Status {
    s.hardware = *hardware;
    return {};
  });
  if (!saved) return reply(Answer::library_error(saved.error()));
  reply(Answer::ok(hardware_view(saved->hardware, *inventory)));
}

// Looks up the task first and then reads one page of its logs on a worker. The record is needed
// for the read, so an unknown task is answered before any log is opened.
void read_shared_task_logs(const Context& context, const Request& request, const Reply& reply) {
  Args args(request.name, request.args);
  TZ_ARG(log_request, args.required<tasks::logs::LogRequest>("request"));
  // The window reads a finished run's logs from their first lines; agents and a followed run
  // begin at the tail.
  TZ_ARG(from_start, args.optional<bool>("fromStart"));
  auto service = context.tasks;
  auto id = json::parse_uuid(log_request->task_id);
  // An id that does not parse is passed on as it came, which leaves the answer for it to the
  // service's own lookup.
  auto record = service.get(id.value_or(log_request->task_id));
  if (!record) return reply(Answer::service_error(record.error()));
  auto page = tasks::logs::read_on_worker(
      *record, *log_request,
      from_start->value_or(false) ? tasks::logs::FirstPage::Head : tasks::logs::FirstPage::Tail);
  if (!page) return reply(Answer::service_error(page.error()));
  reply(Answer::ok(page->to_json()));
}

}  // namespace

// Folds the task states into the fewer ones a project can show. Starting and Cancelling count as
// running, because the run is not over in either. Created and Interrupted both become Interrupted:
// no run is under way and there is no final outcome.
project::ProjectStatus project_status_of(TaskStatus status) {
  using project::ProjectStatus;
  // There is no default label, so a compiler that warns about unhandled enumerators points here
  // when a task state is added. Until it gets a case, such a state shows as interrupted.
  switch (status) {
    case TaskStatus::Starting:
    case TaskStatus::Running:
    case TaskStatus::Cancelling:
      return ProjectStatus::Running;
    case TaskStatus::Completed:
      return ProjectStatus::Completed;
    case TaskStatus::Failed:
      return ProjectStatus::Failed;
    case TaskStatus::Cancelled:
      return ProjectStatus::Cancelled;
    case TaskStatus::Created:
    case TaskStatus::Interrupted:
      break;
  }
  return ProjectStatus::Interrupted;
}

// Polls the task until its run is over, then turns the stored outcome into a result or an error.
// It blocks the calling thread and has no time limit. A task that had already ended is answered on
// the first pass, which is how a reused workspace task gives its stored outcome.
std::expected<json::Value, PipelineCommandError> wait_task_result(tasks::TaskService service,
                                                                  const tasks::Uuid& task_id) {
  for (;;) {
    // Fetched anew on each pass, since the status and the outcome change while the run goes on. A
    // task that can no longer be read ends the wait with that error.
    auto record = service.get(task_id);
    if (!record) return std::unexpected(PipelineCommandError::from_service_error(record.error()));
    // The answer waits until the run has let go of the task: its end is then in tasks.json too.
    if (tasks::is_active(record->status) || !service.execution_settled(record->run_id)) {
      // The pause bounds the polling to about ten lookups a second; the answer can come up to
      // about a tenth of a second after the end.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // A stored result wins over a stored error. It is read into a PipelineResult and written out
    // again, so one that does not have that shape becomes an error and does not reach the page as
    // it is.
    if (record->result) {
      auto result = pipeline::PipelineResult::from_json(*record->result);
      if (!result)
        return std::unexpected(
            PipelineCommandError::from_error(Error::json(result.error().display())));
      return result->to_json();
    }
    // A task that is not active and has neither result nor error, such as one that was created and
    // never run, still gets an answer, with a fixed text.
    if (!record->error)
      return std::unexpected(PipelineCommandError::from_error(Error::message("任务未产生结果")));
    const tasks::TaskError& e = *record->error;
    PipelineCommandError out;
    // Two codes are used: an interrupted task is reported as pipeline_failed, just like a failed
    // one.
    out.code = record->status == TaskStatus::Cancelled ? "cancelled" : "pipeline_failed";
    out.message = e.message;
    out.failed_stage = e.failed_stage;
    out.engine = e.engine;
    // A classification this program does not know leaves failure_kind unset, while its version and
    // the heuristic mark are still copied below.
    if (e.classification && tasks::known_failure_kind(*e.classification))
      out.failure_kind = e.classification;
    out.classification_version = e.classification_version;
    out.classification_is_heuristic = e.classification_is_heuristic;
    out.termination = e.termination;
    out.project_id = record->project_id;
    out.project_path = record->project_path;
    out.failure_id = e.failure_id;
    return std::unexpected(std::move(out));
  }
}

void add_task_commands(bus::CommandTable& table, const Context& context) {
  // bind itself is used only during this call, so it may capture by reference. The lambda it
  // stores outlives the call and therefore holds its own copy of the context.
  auto bind = [&](std::string name, void (*body)(const Context&, const Request&, const Reply&)) {
    table.add(std::move(name),
              [context, body](const Request& r, const Reply& reply) { body(context, r, reply); });
  };
  bind("create_gui_task", create_gui_task);
  bind("start_gui_task", start_gui_task);
  bind("start_pipeline", start_pipeline);
  bind("resume_pipeline", resume_pipeline);
  bind("get_project_overview", get_project_overview);
  bind("get_project_task_detail", get_project_task_detail);
  bind("delete_project", delete_project);
  bind("get_gpu_settings", get_gpu_settings);
  bind("read_shared_task_logs", read_shared_task_logs);
  bind("set_gpu_settings", set_gpu_settings);
  // Names both the task and the run, so a page holding an old run id does not ask to cancel the
  // task's present run. The changed record is the answer.
  table.add("cancel_shared_task", [context](const Request& request, const Reply& reply) {
    Args args(request.name, request.args);
    TZ_ARG(task_id, args.required<bus::UuidArg>("taskId"));
    TZ_ARG(run_id, args.required<bus::UuidArg>("runId"));
    auto service = context.tasks;
    reply(record_answer(service.cancel(task_id->text, run_id->text)));
  });
  // Takes no arguments and cancels whatever runs. The answer is null, also when nothing was
  // running.
  table.add("cancel_pipeline", [context](const Request&, const Reply& reply) {
    auto cancelled = cancel_active(context.tasks);
    if (!cancelled) return reply(Answer::error_text(cancelled.error().display()));
    reply(Answer::ok(json::Value()));
  });
  // These two bodies need no context, as they change nothing but the settings, so they are added
  // directly and not through bind.
  table.add("set_planner_enabled", set_planner_enabled);
  table.add("set_projects_root", set_projects_root);
}

}  // namespace tz::app::commands
