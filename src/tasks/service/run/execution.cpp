#include <limits>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/errors/failure.h"
#include "core/files/fs.h"
#include "core/text/redact.h"
#include "core/threads/pool.h"
#include "pipeline/publication/publish.h"
#include "pipeline/publication/transaction.h"
#include "presets/config_scope.h"
#include "project/settings/projects_root.h"
#include "project/store/manager.h"
#include "tasks/command_error.h"
#include "tasks/publication_recovery.h"
#include "tasks/registry.h"
#include "tasks/service/run/jobs.h"
#include "tasks/service/run/reached_progress.h"
#include "tasks/service/start/preparation.h"
#include "tasks/snapshots.h"

namespace tz::tasks {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kSupervisorEnded = "执行监督器异常结束";
// The most of a project's state.json that finishing reads back.
constexpr uint64_t kMaxFinishedStateBytes = 256ull << 20;

// Ends the run whatever ends the execution job: the runner is cancelled (stopping what is left of
// its stages and child processes) and a cleanup job finishes a run that the registry still shows
// as active.
class ExecutionCleanup {
 public:
  ExecutionCleanup(TaskService service, std::shared_ptr<PipelineRun> run, Uuid task_id, Uuid run_id)
      : service_(std::move(service)),
        run_(std::move(run)),
        task_id_(std::move(task_id)),
        run_id_(std::move(run_id)) {}
  ExecutionCleanup(const ExecutionCleanup&) = delete;
  ExecutionCleanup& operator=(const ExecutionCleanup&) = delete;
  ~ExecutionCleanup() {
    run_->cancel();
    pool::submit([service = service_, run = run_, task_id = task_id_, run_id = run_id_]() mutable {
      if (!service.initialize()) return;
      service.refresh_activity_logs();
      std::optional<TaskRecord> record;
      {
        auto records = service.records();
        TaskRecord* found = records->registry.find(task_id);
        if (found) record = *found;
      }
      if (!record || record->run_id != run_id || !is_active(record->status)) return;
      service.finish(task_id, run_id, run, fail_message(kSupervisorEnded));
    });
  }

 private:
  TaskService service_;
  std::shared_ptr<PipelineRun> run_;
  Uuid task_id_;
  Uuid run_id_;
};

// The road of a run: resume a project that exists, re-shoot a source project, or generate.
// A new project goes below the projects root resolved once, here: a link on the way that someone
// flips while the run goes on changes nothing of where it writes.
Result<json::Value> run_road(PipelineRun& run, const TaskRecord& copy) {
  if (copy.project_id) return run.resume(*copy.project_id);
  TZ_TRY(root, project::resolve_projects_root(copy.projects_root));
  if (copy.source_project_id) {
    std::error_code ec;
    const bool directory = stdfs::is_directory(copy.input_path, ec);
    return run.reshoot(*copy.source_project_id, copy.input_path, directory, root, copy.quality);
  }
  return run.generate(copy.input_path, root, copy.quality);
}

// The record of why a run ended without a result, from the run's command error.
TaskError task_error_of(const PipelineCommandError& command, const TaskRecord& record) {
  TaskError e;
  e.code = command.code;
  e.message = command.message;
  e.failed_stage = command.failed_stage;
  e.engine = command.engine;
  if (command.termination) e.exit_code = command.termination->exit_code;
  e.termination = command.termination;
  e.classification = command.failure_kind;
  e.classification_is_heuristic = command.classification_is_heuristic;
  e.classification_version = command.classification_version;
  if (!record.runs.empty())
    for (const auto& [name, log] : record.runs.back().logs) e.log_sources.push_back(name);
  return e;
}

// The engine whose log belongs to the failure: the failed program's, else FFprobe's (a probe that
// printed what was wrong with the input).
engines::EngineKind failed_engine(const TaskError& failure) {
  switch (failure.engine.value_or(pipeline::PipelineEngine::System)) {
    case pipeline::PipelineEngine::Ffmpeg:
      return engines::EngineKind::Ffmpeg;
    case pipeline::PipelineEngine::Colmap:
      return engines::EngineKind::Colmap;
    case pipeline::PipelineEngine::Brush:
      return engines::EngineKind::Brush;
    case pipeline::PipelineEngine::System:
      break;
  }
  return engines::EngineKind::Ffprobe;
}

// Records the failure with the diagnostic service: the error text, the failed engine's log tail,
// the run's trainer executions (the one followed last names the device) and the private values
// of the task's input and project, which the snapshot's texts never show.
std::string capture_failure(const DiagnosticService& diagnostics, const Error& error,
                            const TaskError& failure, const TaskRecord& record,
                            const RunFailureContext& context, const PipelineRun& run) {
  FailureCapture capture;
  capture.stage = failure.failed_stage;
  capture.engine = failure.engine;
  capture.error_code = failure.classification;
  capture.detail = error.display();
  if (auto tail = run.failure_log(error, failed_engine(failure))) {
    capture.log_tail = std::move(tail->text);
    capture.log_truncated = tail->truncated;
  }
  std::vector<stdfs::path> paths = {record.input_path};
  if (const auto& folder = context.project_path ? context.project_path : record.project_path) {
    paths.push_back(*folder);
    // The project's name identifies the user's project as much as its folder does.
    if (auto m = project::ProjectManager::read_metadata(*folder / "project.json"); m)
      capture.private_values.push_back(m->name);
  }
  std::vector<std::string> values = redact::private_values(paths);
  for (std::string& v : capture.private_values)
    if (!v.empty()) values.push_back(std::move(v));
  capture.private_values = std::move(values);
  if (!record.runs.empty()) {
    capture.executions = record.runs.back().brush_executions;
    capture.device_execution = record.runs.back().current_brush_execution;
  }
  return diagnostics.capture_with_log(std::move(capture));
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

}  // namespace

void TaskService::spawn_execution_job(const Uuid& task_id, const Uuid& run_id,
                                      std::shared_ptr<PipelineRun> run, TaskRecord copy) {
  pool::submit(
      [service = *this, task_id, run_id, run = std::move(run), copy = std::move(copy)]() mutable {
        ExecutionCleanup cleanup(service, run, task_id, run_id);
        // The run task: the whole run sees the task's own configuration.
        auto road = pool::spawn([run, copy]() {
          return presets::with_pipeline_config(copy.configuration,
                                               [&] { return run_road(*run, copy); });
        });
        Result<json::Value> outcome = fail_message("");
        bool threw = true;
        try {
          outcome = road.get();
          threw = false;
        } catch (const std::exception& e) {
          outcome = fail_message(std::string("任务执行异常：") + e.what());
        } catch (...) {
          outcome = fail_message("任务执行异常：unknown failure");
        }
        if (threw) {
          run->cancel();
          // Every started run ends with one final word: a road that threw never returned its own.
          run->task_failed(outcome.error());
        }
        service.finish(task_id, run_id, run, std::move(outcome));
      });
}

void TaskService::finish(const Uuid& task_id, const Uuid& run_id,
                         const std::shared_ptr<PipelineRun>& run, Result<json::Value> outcome) {
  // The run's activity journal is closed (at most 5 s) and its final file registered.
  std::optional<Journal> journal;
  {
    std::lock_guard lock(execution().journals_mutex);
    auto found = execution().journals.find({task_id, run_id});
    if (found != execution().journals.end()) {
      journal = found->second;
      execution().journals.erase(found);
    }
  }
  if (journal) {
    journal->close();
    if (auto log = journal->snapshot()) register_activity_log(task_id, run_id, std::move(*log));
  }
  std::lock_guard gate(start_gate());
  const RunFailureContext context = run->failure_context();
  const std::optional<engines::ResolvedHardwarePlan> hardware = run->resolved_hardware();
  const auto current = [&](RecordsGuard& records) -> TaskRecord* {
    TaskRecord* found = records->registry.find(task_id);
    if (!found || found->run_id != run_id) return nullptr;
    return found;
  };

  // 4: open trainer executions end now; the record as it stands feeds the failure snapshot.
  TaskRecord ended;
  {
    auto records = this->records();
    TaskRecord* r = current(records);
    if (!r) return;  // the record belongs to a newer run or is gone
    const SystemTime now = now_utc();
    if (!r->runs.empty()) {
      for (BrushExecutionSnapshot& execution : r->runs.back().brush_executions) {
        if (execution.endedAt) continue;
        execution.endedAt = now;
        execution.exitCode.reset();
      }
    }
    ended = *r;
  }
  // 5: why the run failed, with a snapshot for the diagnostic report unless it was cancelled.
  std::optional<TaskError> failure;
  if (!outcome) {
    PipelineCommandError command = PipelineCommandError::from_run(outcome.error(), *run);
    std::optional<std::string> failure_id;
    const auto preparation = run->preparation();
    const json::Value safe = preparation ? preparation->safe_details() : json::Value();
    const bool preparing = !command.failed_stage && safe.is_object() && safe.find("operation");
    if (preparing && command.code != "cancelled") {
      // The run failed re-reading its saved project: the preparation's own record is the report,
      // and the task shows the preparation's message without the project's paths.
      std::vector<stdfs::path> paths;
      if (preparation->project_root) paths.push_back(*preparation->project_root);
      const std::string redacted =
          preparation->redacted_message(outcome.error().display(), redact::private_values(paths));
      failure_id = capture_preparation_failure(diagnostics_, preparation->preparation_id,
                                               preparation->lines, safe, redacted);
      command.message = redacted;
      if (command.terminal_save) command.message += "\n" + *command.terminal_save;
    }
    failure = task_error_of(command, ended);
    if (!preparing && command.code != "cancelled")
      failure_id = capture_failure(diagnostics_, outcome.error(), *failure, ended, context, *run);
    failure->failure_id = std::move(failure_id);
  }

  // What the run really used, read back from the project's state: a checkpoint's snapshot leaves
  // out the generation policy and the retry flag, which only the saved document carries. The
  // steps of finishing name no such read; the snapshot's own rules take one at every run's end,
  // and those rules are where the snapshot is specified, so they are followed here.
  std::optional<project::PipelineStateFile> saved_state;
  if (const auto folder = context.project_path ? context.project_path : ended.project_path) {
    auto bytes = fs::read_file_nofollow(*folder / "state.json", kMaxFinishedStateBytes);
    if (bytes) {
      if (auto state = project::PipelineStateFile::parse(*bytes)) saved_state = std::move(*state);
    }
  }

  std::optional<stdfs::path> project_path;
  bool completed = false;
  {
    auto records = this->records();
    TaskRecord* r = current(records);
    if (!r) return;
    const SystemTime now = now_utc();
    if (saved_state) {
      apply_actual_configuration(*r, actual_snapshot(saved_state->to_json()));
      if (saved_state->automatically_retried()) r->automatically_retried = true;
    }
    if (outcome) {
      r->status = TaskStatus::Completed;
      r->stage = PipelineStage::Completed;
    } else {
      r->error = std::move(failure);
      const bool cancelled = outcome.error().is_cancelled();
      r->status = cancelled ? TaskStatus::Cancelled : TaskStatus::Failed;
      r->stage = cancelled ? PipelineStage::Cancelled : PipelineStage::Failed;
    }
    if (!r->runs.empty()) {
      TaskRun& last = r->runs.back();
      last.ended_at = now;
      last.resolved_hardware = hardware;
      for (auto& [name, log] : last.logs) {
        const json::Value* path = log.is_object() ? log.find("path") : nullptr;
        std::error_code ec;
        std::optional<uint64_t> end;
        if (path && path->is_string()) {
          const auto size = stdfs::file_size(path->as_string(), ec);
          if (!ec) end = size;
        }
        if (log.is_object()) log.set("end", end ? json::Value(*end) : json::Value());
      }
    }
    if (context.project_id) r->project_id = context.project_id;
    if (context.project_path) r->project_path = context.project_path;
    r->resolved_hardware = hardware;
    r->result = outcome ? std::optional<json::Value>(*outcome) : std::nullopt;
    if (!r->runs.empty()) r->runs.back().error = r->error;
    r->updated_at = now;
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - run->started())
                           .count();
    r->elapsed_ms = saturating_add(std::max(run->elapsed_offset_ms(), r->elapsed_offset_ms),
                                   static_cast<uint64_t>(std::max<int64_t>(since, 0)));
    r->eta_seconds.reset();
    if (outcome) {
      r->progress = 100.0f;
      r->estimated_progress = 100.0f;
    }
    r->revision += 1;
    project_path = r->project_path;
    completed = outcome.has_value();
  }

  const auto persisted = persist();
  if (persisted) {
    // tasks.json now holds how the run ended; the figure kept for a cut-off run has served.
    std::lock_guard notifications(execution().notifications_mutex);
    forget_reached_progress(directory(), task_id);
    execution().persisted_percent.erase(task_id);
  }
  if (!persisted) {
    spdlog::error("Could not persist task terminal state: {}", persisted.error().display());
  } else if (completed && project_path) {
    const stdfs::path transaction = pipeline::transaction_path(*project_path);
    auto committed = pipeline::committed_publication(*project_path, transaction);
    if (!committed) {
      spdlog::warn("Could not verify committed publication after task persistence: {}",
                   committed.error().display());
    } else if (*committed) {
      finalize_publication({*project_path, (*committed)->transaction.transaction_id});
    }
  }

  {
    std::lock_guard slot(execution().active_runner_mutex);
    execution().active_runner.reset();
  }
  {
    std::lock_guard held(execution().held_lock_mutex);
    if (!persisted) execution().unsaved_runs.insert_or_assign(run_id, persisted.error());
    if (execution().held_lock && execution().held_lock->run_id == run_id)
      execution().held_lock.reset();  // closing the file releases generation.lock
  }
  notify(task_id);
}

std::optional<ServiceError> TaskService::unsaved_run(const std::optional<Uuid>& run_id) const {
  if (!run_id) return std::nullopt;
  std::lock_guard held(execution().held_lock_mutex);
  auto found = execution().unsaved_runs.find(*run_id);
  if (found == execution().unsaved_runs.end()) return std::nullopt;
  return found->second;
}

}  // namespace tz::tasks
