/*
 * Takes a task from its saved record to a spawned execution job, either for a first start or to
 * continue a stopped one. Both public entries hand copies to a job that calls start_inner, which
 * works on a snapshot of the record and changes the stored one only after the checks have passed
 * and the runner is built. If that change cannot be persisted, the old record is put back. The
 * start gate is held until start_inner returns, so another start cannot slip in between the busy
 * scan and the switch to Starting.
 */
#include <fmt/format.h>

#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "presets/config_scope.h"
#include "project/reshoot/reshoot.h"
#include "project/settings/projects_root.h"
#include "project/store/manager.h"
#include "tasks/registry.h"
#include "tasks/service/run/jobs.h"
#include "tasks/service/run/run_lock.h"
#include "tasks/service/start/preparation.h"
#include "tasks/service/start/start_inputs.h"
#include "tasks/snapshots.h"

namespace tz::tasks {

namespace stdfs = std::filesystem;

namespace {

// Missing parameters, an absent key, JSON null and a value that does not decode as T all give
// nullopt, so a malformed value is dropped without an error. Settings that must refuse the start
// when malformed need their own parsing, as the generation policy gets below.
template <class T>
std::optional<T> read_optional(const std::optional<json::Value>& params, std::string_view key) {
  const json::Value* v = params && params->is_object() ? params->find(key) : nullptr;
  if (!v || v->is_null()) return std::nullopt;
  auto read = json::decode<T>(*v);
  if (!read) return std::nullopt;
  return *read;
}

StartReceipt receipt_of(const TaskRecord& r, bool accepted) {
  return StartReceipt{accepted, r.task_id, r.run_id, r.status, r.revision};
}

}  // namespace

// The job owns copies of the service, the id and the paths, so nothing in it refers to the
// caller's arguments. The lambda is mutable because start_inner is not const.
ServiceResult<StartReceipt> TaskService::start(const Uuid& task_id,
                                               const engines::EnginePaths& paths) {
  TaskService service = *this;
  return run_as_job("START_FAILED", [service, task_id, paths]() mutable {
    return service.start_inner(task_id, paths, false, std::nullopt);
  });
}

// Continues only the execution the caller has seen: run_id becomes the expected run, and a record
// that has moved on to another one is refused with STALE_RUN_ID.
ServiceResult<StartReceipt> TaskService::continue_identified(const Uuid& task_id,
                                                             const Uuid& run_id,
                                                             const engines::EnginePaths& paths) {
  TaskService service = *this;
  return run_as_job("START_FAILED", [service, task_id, run_id, paths]() mutable {
    return service.start_inner(task_id, paths, true, run_id);
  });
}

ServiceResult<StartReceipt> TaskService::start_inner(const Uuid& task_id,
                                                     const engines::EnginePaths& paths,
                                                     bool continuing,
                                                     const std::optional<Uuid>& expected) {
  std::lock_guard gate(start_gate());
  if (auto loaded = load_locked(); !loaded) return std::unexpected(loaded.error());

  // 2-5: the record, its run, its status and the busy scan.
  TaskRecord work;
  {
    // The record is copied out and this handle ends with the block, so step 15 has to look the
    // task up again.
    auto records = this->records();
    TaskRecord* found = records->registry.find(task_id);
    if (!found) return std::unexpected(ServiceError("TASK_NOT_FOUND", "任务不存在"));
    work = *found;
    if (expected && work.run_id != expected)
      return std::unexpected(ServiceError("STALE_RUN_ID", "The task execution has changed"));
    if (continuing && !may_continue(work.status))
      return std::unexpected(ServiceError(
          "TASK_NOT_RESUMABLE", "Only failed, cancelled, or interrupted tasks may be continued"));
    // A repeated start is no error: a task that has left Created gets its present state back with
    // accepted false. This comes before the busy scan, so starting a task that is already running
    // returns its receipt and not TASK_BUSY.
    if (!continuing && work.status != TaskStatus::Created) return receipt_of(work, false);
    for (const auto& [id, record] : records->registry.tasks)
      if (is_active(record.status)) return std::unexpected(task_busy(record));
  }

  // 6: a continued project is re-read from its own files.
  std::optional<project::PipelineStateFile> saved_state;
  if (continuing && work.project_id) {
    if (!work.project_path)
      return std::unexpected(ServiceError("INVALID_DATA", "The saved project location is missing"));
    auto state = read_saved_project(*work.project_path, work.run_id, diagnostics_);
    if (!state) return std::unexpected(state.error());
    // The state file wins over the record from here on. An empty generation_policy in the file
    // empties the one in work too, whereas a missing configuration leaves the record's in place.
    work.quality = state->preset;
    work.ordinary_image_preparation_version = state->ordinary_image_preparation_version;
    work.camera_grouping_policy_version = state->camera_grouping_policy_version;
    work.ba_policy_version = state->ba_policy_version;
    work.planner_enabled = state->planner_enabled;
    if (state->configuration) work.configuration = *state->configuration;
    work.generation_policy = state->generation_policy;
    // request_parameters repeats some of these values as JSON. Each sync call writes the saved
    // value there or erases the key; otherwise the parameters and the fields just copied could
    // disagree.
    if (auto s = sync_saved_ordinary_image_preparation(work.request_parameters,
                                                       work.ordinary_image_preparation_version);
        !s)
      return std::unexpected(s.error());
    if (auto s = sync_saved_camera_grouping_policy(work.request_parameters,
                                                   work.camera_grouping_policy_version);
        !s)
      return std::unexpected(s.error());
    if (auto s = sync_saved_generation_policy(work.request_parameters, work.generation_policy); !s)
      return std::unexpected(s.error());
    // Only raised here: a retry already noted in the record stays noted when the state file shows
    // none.
    if (state->automatically_retried()) work.automatically_retried = true;
    work.actual_configuration = actual_snapshot(state->to_json());
    saved_state = std::move(*state);
  }

  PipelineFactory factory;
  {
    // Copied under its mutex, so the rest of this start uses one factory even if the shared one is
    // replaced meanwhile.
    std::lock_guard f(execution().factory_mutex);
    factory = execution().factory;
  }

  // 7: inputs read afresh are authorised, fit the camera policy and are still what was inspected.
  if (!(continuing && work.project_id))
    if (auto checked = check_start_inputs(work, invocation_access_, paths, factory); !checked)
      return std::unexpected(std::move(checked).error());

  // 8: a fresh start of a record without a policy takes the configuration in force.
  if (!continuing && !work.generation_policy) {
    work.configuration = *presets::pipeline_optimization_config();
    // generation_parameters puts a generationPolicy into the parameters, but
    // work.generation_policy stays empty. Steps 13-14 read the policy back from that key, so both
    // places must use the same name.
    auto params = generation_parameters(work.request_parameters);
    if (!params) return std::unexpected(params.error());
    work.request_parameters = std::move(*params);
  }

  // 9-10: the run id and the machine-wide run lock.
  const Uuid run_id = crypto::uuid_v4();
  // The lock object stays local until step 17 moves it into held_lock; a return before that
  // destroys it, which gives the lock up.
  auto lock = try_lock_file(lock_path_, [](const LockRefusal& r) {
    // Another process holding the lock is the same condition as a busy registry here: another
    // generation runs, and the command line and the window tell it with "已有任务正在运行" as
    // they do a busy registry; the lock's own text goes into the details. Any other lock failure
    // says what it was.
    if (r.held) {
      ServiceError e("TASK_BUSY", "已有任务正在运行");
      e.details = json::Value::object();
      e.details->set("lock", fmt::format("Generation execution is locked: {}", r.text));
      return e;
    }
    return ServiceError("TASK_BUSY", fmt::format("Generation execution is locked: {}", r.text));
  });
  if (!lock) return std::unexpected(lock.error());

  // 11: the project this run is about to create, below the projects root resolved once for the
  // run (project/settings/projects_root.h), so that a link someone flips later leads nowhere. A
  // root that does not resolve is left as given: the run refuses it before writing anything.
  if (!work.project_id) {
    if (auto root = project::resolve_projects_root(work.projects_root))
      work.projects_root = std::move(*root);
    project::CreationRequest request;
    request.task_id = work.task_id;
    request.input_path = work.input_path;
    request.projects_root = work.projects_root;
    request.request = work.request_parameters;
    request.quality = work.quality;
    request.configuration = work.configuration;
    request.reshoot_source_project_id = work.source_project_id;
    request.planner_enabled = work.planner_enabled;
    request.brush_execution_options = work.brush_execution_options;
    request.ordinary_image_preparation_version = work.ordinary_image_preparation_version;
    request.camera_grouping_policy_version = work.camera_grouping_policy_version;
    request.ba_policy_version = work.ba_policy_version;
    // An intent is reserved even when the record already holds one. The new one then serves only
    // for comparison: the saved intent is kept if its request_identity matches and it belongs to
    // this task, and otherwise the start ends in INVALID_DATA.
    auto intent = project::reserve_creation_intent(request, run_id);
    if (!intent) return std::unexpected(ServiceError::from_error(std::move(intent).error()));
    if (work.creation_intent) {
      if (work.creation_intent->request_identity != intent->request_identity ||
          work.creation_intent->task_id != work.task_id)
        return std::unexpected(ServiceError(
            "INVALID_DATA", "Project creation intent does not match the saved request"));
    } else {
      work.creation_intent = std::move(*intent);
    }
  }

  // 13-14: the run's settings.
  const std::optional<json::Value>& params = work.request_parameters;
  // reshoot points into work.request_parameters, which must not change until the settings are
  // filled. The options are parsed only to refuse bad ones; the runner gets the raw JSON.
  const json::Value* reshoot =
      params && params->is_object() ? params->find("reshootOptions") : nullptr;
  if (reshoot && !reshoot->is_null() && !project::ReshootOptions::from_json(*reshoot))
    return std::unexpected(ServiceError("INVALID_ARGUMENT", "Invalid saved reshoot options"));
  RunSettings settings;
  settings.engine_paths = paths;
  settings.planner_enabled = work.planner_enabled;
  settings.gpu_selection = work.gpu_selection
                               ? work.gpu_selection
                               : read_optional<engines::GpuSelection>(params, "gpuSelection");
  // A continued project gets no policy through the settings. Otherwise the record's policy comes
  // first, then the request's, and one that does not parse refuses the start.
  if (!(continuing && work.project_id)) {
    settings.generation_policy = work.generation_policy;
    if (!settings.generation_policy) {
      const json::Value* p =
          params && params->is_object() ? params->find("generationPolicy") : nullptr;
      if (p && !p->is_null()) {
        auto read = media::GenerationPolicy::from_json(*p);
        if (!read) return std::unexpected(ServiceError::from_json_error(std::move(read).error()));
        settings.generation_policy = *read;
      }
    }
  }
  settings.video_projection = read_optional<std::string>(params, "videoProjection");
  settings.image_matching_strategy = read_optional<std::string>(params, "imageMatchingStrategy");
  settings.source_identity = read_optional<std::string>(params, "videoSourceIdentity");
  settings.creation_intent = work.creation_intent;
  if (reshoot && !reshoot->is_null()) settings.reshoot_options = *reshoot;
  if (const json::Value* in = params && params->is_object() ? params->find("inputs") : nullptr;
      in && !in->is_null())
    settings.inputs = *in;
  settings.project_path = work.project_path;
  settings.invocation_access = invocation_access_;
  settings.task_id = task_id;
  settings.run_id = run_id;
  settings.quality = work.quality;
  settings.input_path = work.input_path;

  if (!factory)
    return std::unexpected(
        ServiceError("TASK_ERROR", "the pipeline runner is not available in this build"));
  // Each observer owns a copy of the service and both ids, so it can outlive this call and still
  // name the run it reports for.
  TaskService self = *this;
  RunObservers observers;
  observers.on_event = [self, task_id, run_id](pipeline::PipelineEvent e) mutable {
    self.on_event(task_id, run_id, std::move(e));
  };
  observers.on_update = [self, task_id, run_id](RunnerUpdate u) mutable {
    self.on_runner_update(task_id, run_id, std::move(u));
  };
  // A failed binding goes back to the runner as a Status, with code and message joined, so that
  // the runner can stop. VideoRoadRun::generate then returns before driving the project.
  observers.on_project_ready = [self, task_id,
                                run_id](const project::ProjectMetadata& m) mutable -> Status {
    auto bound = self.bind_created_project(task_id, run_id, m);
    if (!bound) return fail_message(bound.error().code + ": " + bound.error().message);
    return {};
  };
  // Built before the stored record is touched, so a null run leaves that record as it was.
  std::shared_ptr<PipelineRun> run = factory(std::move(settings), std::move(observers));
  if (!run)
    return std::unexpected(
        ServiceError("TASK_ERROR", "the pipeline runner is not available in this build"));

  // 15: the record becomes "starting" with its new run.
  TaskRecord before;
  TaskRecord updated;
  {
    auto records = this->records();
    TaskRecord* found = records->registry.find(task_id);
    if (!found) return std::unexpected(ServiceError("TASK_NOT_FOUND", "任务不存在"));
    TaskRecord& r = *found;
    before = r;
    r.quality = work.quality;
    r.ordinary_image_preparation_version = work.ordinary_image_preparation_version;
    r.camera_grouping_policy_version = work.camera_grouping_policy_version;
    r.ba_policy_version = work.ba_policy_version;
    r.creation_intent = work.creation_intent;
    r.projects_root = work.projects_root;
    r.planner_enabled = work.planner_enabled;
    r.configuration = work.configuration;
    r.request_parameters = work.request_parameters;
    r.generation_policy = work.generation_policy;
    r.actual_configuration = work.actual_configuration;
    // A continuation carries on the retry flag and GPU choice from work; a fresh start clears the
    // flag and leaves the record's GPU choice alone.
    if (continuing) {
      r.automatically_retried = work.automatically_retried;
      r.gpu_selection = work.gpu_selection;
    } else {
      r.automatically_retried = false;
    }
    TaskRun task_run;
    task_run.run_id = run_id;
    task_run.kind = continuing ? "continue" : r.task_kind;
    // Has to read r.status before it becomes Starting below, or the run would claim to continue
    // from Starting.
    if (continuing) task_run.continued_from_status = r.status;
    task_run.started_at = now_utc();
    r.run_id = run_id;
    r.status = TaskStatus::Starting;
    // The time already spent becomes the offset: a task stopped at elapsed_ms 90000 gets an offset
    // of 90000.
    r.elapsed_offset_ms = r.elapsed_ms;
    r.progress = 0.0f;
    r.estimated_progress = 0.0f;
    r.current.reset();
    r.total.reset();
    r.unit.reset();
    r.eta_seconds.reset();
    r.runtime.reset();
    r.stage.reset();
    r.substage.reset();
    r.operation.reset();
    if (r.error) {
      // The task's error moves to the run that ended, unless that run has its own. This must come
      // before push_back, while runs.back() is still the previous run.
      if (!r.runs.empty() && !r.runs.back().error) r.runs.back().error = r.error;
      r.error.reset();
    }
    // A new VideoRoadRun counts its events from 1 again, so a sequence kept from the last run
    // would be ahead of them.
    r.sequence = 0;
    r.recent_events.clear();
    r.revision += 1;
    r.updated_at = now_utc();
    r.runs.push_back(std::move(task_run));
    updated = r;
  }

  // 16: persisted, or the record is exactly what it was and the lock is released.
  if (auto p = persist(); !p) {
    // before was copied ahead of all changes, so this also takes back the new run entry and the
    // raised revision.
    records()->registry.put(task_id, std::move(before));
    return std::unexpected(p.error());
  }

  // 17: the runner and the run lock belong to this run until it finishes.
  {
    std::lock_guard slot(execution().active_runner_mutex);
    // Runner and lock are stored before the job is spawned, so the job finds both in place. This
    // copy shares ownership with the pointer moved into the job.
    execution().active_runner = run;
  }
  {
    std::lock_guard held(execution().held_lock_mutex);
    execution().held_lock = HeldRunLock{run_id, std::move(*lock)};
  }
  notify(task_id);
  // work is still the snapshot from before the switch to Starting, with the old run_id, so the new
  // one is passed beside it.
  spawn_execution_job(task_id, run_id, std::move(run), work);
  return receipt_of(updated, true);
}

}  // namespace tz::tasks
