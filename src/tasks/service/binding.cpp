/*
 * Connects projects on disk with task records in two directions. One method writes a newly created
 * project's id and path into the active task it belongs to; the other walks the project overview
 * and adopts projects that no record refers to yet. Both hold the start gate while they check and
 * change a record, let go of the records handle before persist(), and call notify() only after the
 * save has succeeded. The helpers between them turn a project's status, logs and input checkpoint
 * into record fields.
 */
#include <algorithm>
#include <system_error>

#include "core/files/atomic_write.h"
#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "pipeline/materials/inputs/adoption.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "presets/config_scope.h"
#include "project/store/catalog.h"
#include "tasks/logs/registered_log.h"
#include "tasks/registry.h"
#include "tasks/service/run/jobs.h"
#include "tasks/service/run/run_lock.h"
#include "tasks/snapshots.h"

namespace tz::tasks {

namespace stdfs = std::filesystem;

// All checks come before the first assignment, so a refused call leaves the record as it was. The
// run id must match as well as the task id, which keeps a call from an earlier run from binding
// its project to a later run of the same task.
ServiceResult<void> TaskService::bind_created_project(const Uuid& task_id, const Uuid& run_id,
                                                      project::ProjectMetadata metadata) {
  std::lock_guard gate(start_gate());
  {
    auto records = this->records();
    TaskRecord* found = records->registry.find(task_id);
    if (!found) return std::unexpected(ServiceError("TASK_NOT_FOUND", "Task not found"));
    TaskRecord& r = *found;
    if (r.run_id != run_id || !is_active(r.status))
      return std::unexpected(ServiceError("STALE_RUN_ID", "The task execution has changed"));
    if (metadata.workspace_task_id != task_id)
      return std::unexpected(ServiceError("INVALID_DATA", "Project creation binding mismatch"));
    // A task with a creation intent accepts only the project id and path stated there; without
    // one, the metadata's values are taken.
    if (r.creation_intent && (r.creation_intent->project_id != metadata.id ||
                              r.creation_intent->project_path != metadata.project_path))
      return std::unexpected(ServiceError("INVALID_DATA", "Project creation binding mismatch"));
    r.project_id = metadata.id;
    r.project_path = metadata.project_path;
    r.revision += 1;
  }
  // Saving comes first, so the journal is not bound and nobody is notified for a binding that
  // could not be saved.
  if (auto p = persist(); !p) return std::unexpected(p.error());
  bind_activity_journal(task_id, run_id, metadata.project_path);
  notify(task_id);
  return {};
}

namespace {

constexpr size_t kMaxImportedLogs = 32;
constexpr uint64_t kMaxStateBytes = 256ull << 20;

// The warning about sources that took no part in an adopted project's model: the checkpoint's
// unused sources, then those whose adoption record says so, named by their material's file name;
// the material layer's own warning replaces it when it gives one.
std::optional<std::string> unadopted_sources_warning(const pipeline::InputCheckpoint& checkpoint) {
  // Starts from the unused sources and appends the others without repeats: with a unused, and a
  // and b both marked not adopted, the list is a, b.
  std::vector<std::string> ids = checkpoint.unused;
  for (const pipeline::SourceAdoption& a : checkpoint.sourceAdoption)
    if (!a.adopted && std::find(ids.begin(), ids.end(), a.sourceId) == ids.end())
      ids.push_back(a.sourceId);
  std::optional<std::string> warning;
  if (!ids.empty()) {
    std::string labels;
    for (const std::string& id : ids)
      labels += (labels.empty() ? "" : "、") + pipeline::source_label(checkpoint, id);
    warning = "部分素材未能参与生成：" + labels + "。本次仅使用已连接到同一场景的素材。";
  }
  // Asked even when the list is empty, so this warning can also appear on its own.
  if (auto adoption = pipeline::source_adoption_warning(checkpoint)) warning = std::move(adoption);
  return warning;
}

// Every path returns a value, which the caller relies on when it dereferences the result
// unchecked. Any status other than the three final ones, a running one included, becomes
// Interrupted.
std::optional<TaskStatus> adopted_status(project::ProjectStatus s) {
  switch (s) {
    case project::ProjectStatus::Completed:
      return TaskStatus::Completed;
    case project::ProjectStatus::Failed:
      return TaskStatus::Failed;
    case project::ProjectStatus::Cancelled:
      return TaskStatus::Cancelled;
    default:
      return TaskStatus::Interrupted;
  }
}

// The project's .log files (at most 32), by source name. A logs folder that cannot be opened
// gives none; an error while it is listed is the import's I/O error.
ServiceResult<std::map<std::string, RegisteredLog>> project_logs(const stdfs::path& folder) {
  std::map<std::string, RegisteredLog> collected;
  std::error_code ec;
  stdfs::directory_iterator it(folder / "logs", ec);
  if (ec) return collected;
  // The cap counts collected sources, not directory entries, so skipped files do not use it up. A
  // failed increment turns the iterator into the end iterator and sets ec, which is why ec is
  // tested after the loop.
  for (; it != stdfs::directory_iterator() && collected.size() < kMaxImportedLogs;
       it.increment(ec)) {
    const stdfs::path& p = it->path();
    if (p.extension() != ".log") continue;
    auto log = logs::register_log(folder / "logs", p, 0);
    if (!log) continue;
    std::error_code size_ec;
    const auto size = stdfs::file_size(log->path, size_ec);
    // Sets the log's end to the file's present size; if the size cannot be read, the value from
    // register_log() stays.
    if (!size_ec) log->end = static_cast<uint64_t>(size);
    const std::string source = log->source;
    collected[source] = log->to_json();
  }
  if (ec) return std::unexpected(ServiceError::from_io(IoError::from_errno(ec.value())));
  return collected;
}

}  // namespace

ServiceResult<void> TaskService::import_projects() {
  if (auto i = initialize(); !i) return std::unexpected(i.error());
  auto overview = project::get_overview();
  if (!overview) return std::unexpected(ServiceError::from_error(std::move(overview).error()));
  for (const project::ProjectSummary& summary : overview->projects) {
    // The gate is taken anew for each project, so other holders can get in between two adoptions,
    // and every continue below releases it.
    std::lock_guard gate(start_gate());
    {
      auto records = this->records();
      bool claimed = false;
      // One record with this project id, whatever its status, is enough to skip the project, so
      // repeating the import does not adopt it twice.
      for (const auto& [id, r] : records->registry.tasks)
        claimed = claimed || r.project_id == summary.id;
      if (claimed) continue;
    }
    // A project whose metadata or state cannot be loaded, read or parsed is passed over, and the
    // import goes on with the next one.
    auto loaded = project::load_registered_project(summary.id);
    if (!loaded) continue;
    auto [folder, metadata] = std::move(*loaded);
    auto bytes = fs::read_file_nofollow(folder / "state.json", kMaxStateBytes);
    if (!bytes) continue;
    auto state = project::PipelineStateFile::parse(*bytes);
    if (!state) continue;
    const TaskStatus status = *adopted_status(summary.status);
    if (status == TaskStatus::Interrupted && metadata.status == project::ProjectStatus::Running) {
      // A project still being generated by another process is that process's to finish: calling
      // it interrupted here would mark a live run as dead.
      if (lock_held_elsewhere(lock_path_)) continue;
      // Reached only when the lock is not held elsewhere. The project file is corrected before the
      // record is built, and a failed write ends the whole import.
      metadata.status = project::ProjectStatus::Interrupted;
      if (auto w = fs::atomic_write_json(folder / "project.json", metadata.to_json()); !w)
        return std::unexpected(ServiceError::from_error(std::move(w).error()));
    }

    TaskRecord record;
    record.schema_version = 1;
    // Reusing the workspace task id lets the lookup further down find a record that already exists
    // for this project; a project without one gets a fresh id.
    record.task_id = summary.workspace_task_id.value_or(crypto::uuid_v4());
    record.run_id = crypto::uuid_v4();
    record.project_id = metadata.id;
    record.project_path = folder;
    record.input_path = metadata.source_path;
    record.input_type = metadata.input_type;
    record.quality = metadata.quality;
    if (summary.workspace_task_id) record.source = "gui";
    record.task_kind = metadata.reshoot ? "reshoot" : "generation";
    if (metadata.reshoot) record.source_project_id = metadata.reshoot->source_project_id;
    // Marks that the state held no configuration and the preset on the next line stands in for it.
    record.configuration_inferred = !state->configuration;
    record.configuration =
        state->configuration ? *state->configuration : *presets::pipeline_optimization_config();
    record.actual_configuration = actual_snapshot(state->to_json());
    record.planner_enabled = state->planner_enabled;
    record.generation_policy = state->generation_policy;
    record.gpu_selection = state->gpu_selection;
    record.resolved_hardware = state->resolved_hardware;
    record.ordinary_image_preparation_version = state->ordinary_image_preparation_version;
    record.camera_grouping_policy_version = state->camera_grouping_policy_version;
    record.ba_policy_version = state->ba_policy_version;
    record.brush_execution_options = state->brush_training.execution_options;
    if (state->creation) record.creation_intent = state->creation->intent;
    record.automatically_retried = state->automatically_retried();
    record.projects_root = folder.has_parent_path() ? folder.parent_path() : folder;
    record.status = status;
    record.stage = state->stage;
    record.revision = 1;
    record.created_at = metadata.created_at;
    record.updated_at = metadata.completed_at.value_or(metadata.created_at);
    record.elapsed_ms = metadata.duration_ms.value_or(0);
    if (metadata.output) record.result = metadata.output->to_json();
    // The warning is stored inside the result, so it needs a result that is an object. The double
    // test on checkpoint asks first whether the call succeeded, then whether it gave a checkpoint.
    if (record.result && record.result->is_object() && state->inputs)
      if (auto checkpoint = pipeline::input_checkpoint_of(*state); checkpoint && *checkpoint)
        if (auto warning = unadopted_sources_warning(**checkpoint))
          record.result->set("warning", std::move(*warning));
    TaskRun run;
    run.run_id = *record.run_id;
    run.kind = "legacy";
    run.started_at = metadata.started_at.value_or(metadata.created_at);
    // A project without a completion time gets the time of the import as the end of its run.
    run.ended_at = metadata.completed_at.value_or(now_utc());
    // A listing error stops the import here, but projects adopted in earlier rounds are already
    // saved.
    auto logs = project_logs(folder);
    if (!logs) return std::unexpected(logs.error());
    run.logs = std::move(*logs);
    run.resolved_hardware = state->resolved_hardware;
    if (metadata.failure_message) {
      TaskError e;
      e.code = "pipeline_failed";
      e.message = *metadata.failure_message;
      for (const auto& [name, log] : run.logs) e.log_sources.push_back(name);
      record.error = std::move(e);
    }
    record.runs.push_back(std::move(run));
    // Copied now because record may be moved into the registry below, while notify() still needs
    // the id.
    const Uuid adopted_id = record.task_id;

    {
      auto records = this->records();
      TaskRecord* found = records->registry.find(record.task_id);
      if (!found) {
        records->registry.put(adopted_id, std::move(record));
      } else if (is_active(found->status)) {
        continue;
      } else {
        // An existing record is refreshed field by field rather than replaced, so its run history,
        // creation time and requested configuration survive. The run built above is not added;
        // only its logs are used.
        TaskRecord& old = *found;
        old.project_id = record.project_id;
        old.project_path = record.project_path;
        old.status = record.status;
        old.stage = record.stage;
        old.actual_configuration = record.actual_configuration;
        old.ordinary_image_preparation_version = record.ordinary_image_preparation_version;
        old.camera_grouping_policy_version = record.camera_grouping_policy_version;
        old.generation_policy = record.generation_policy;
        old.result = record.result;
        // Once set, the flag stays set, even if the project's state does not report a retry.
        old.automatically_retried = old.automatically_retried || record.automatically_retried;
        old.revision += 1;
        // The logs go to the latest run, and try_emplace keeps an entry already stored under the
        // same source name.
        if (!old.runs.empty())
          for (auto& [name, log] : record.runs.back().logs)
            old.runs.back().logs.try_emplace(name, log);
      }
    }
    // Saved once per adopted project, so a failure here ends the import without undoing the
    // earlier ones.
    if (auto p = persist(); !p) return std::unexpected(p.error());
    notify(adopted_id);
  }
  return {};
}

}  // namespace tz::tasks
