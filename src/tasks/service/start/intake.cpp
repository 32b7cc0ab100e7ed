/*
 * Turns what a running pipeline reports into the task's record and into updates for a follower. An
 * event or runner update is checked against the active run, folded into the record and queued. It
 * then goes out at once when it matters, or at the next tick of the notification pump, as a view
 * of the task plus the queued events. Beside that, activity journals are tied to their run, and a
 * second thread saves the tasks while one is active. The notifications lock orders all of this;
 * the records guard is held only for short blocks and is released before files are written or the
 * emitter is called.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <tuple>
#include <utility>

#include "core/text/time.h"
#include "pipeline/progress/events/stage.h"
#include "tasks/logs/registered_log.h"
#include "tasks/registry.h"
#include "tasks/service/run/jobs.h"
#include "tasks/service/run/reached_progress.h"
#include "tasks/snapshots.h"

namespace tz::tasks {

namespace {

constexpr size_t kRecentEvents = 500;

using pipeline::EventKind;

// The trainer settings the task's configuration resolved, which a new trainer execution
// records; none when the configuration has no such member or it does not read.
std::optional<presets::ResolvedBrushTrainingPreset> resolved_trainer(const TaskRecord& r) {
  if (!r.actual_configuration || !r.actual_configuration->is_object()) return std::nullopt;
  const json::Value* training = r.actual_configuration->find("brush_training");
  if (!training || !training->is_object()) return std::nullopt;
  const json::Value* resolved = training->find("resolved");
  if (!resolved) return std::nullopt;
  auto preset = presets::ResolvedBrushTrainingPreset::from_json(*resolved);
  if (!preset) return std::nullopt;
  return *preset;
}

// NaN fails both comparisons and comes out unchanged, so callers test std::isfinite first.
float clamp(float v, float lo, float hi) {
  return std::min(std::max(v, lo), hi);
}

// The record of the run, when the run is still the task's current, active one.
TaskRecord* active_run(RecordsGuard& records, const Uuid& task_id, const Uuid& run_id) {
  TaskRecord* found = records->registry.find(task_id);
  if (!found) return nullptr;
  TaskRecord& r = *found;
  // A late event of an earlier run fails the id test and is dropped, as is one that arrives after
  // the task ended. The returned pointer is into the registry, so it may be used only while the
  // caller's records guard lives.
  if (r.run_id != run_id || !is_active(r.status)) return nullptr;
  return &r;
}

// Whether the event may change the record at all.
bool accepts(const TaskRecord& r, const pipeline::PipelineEvent& e,
             const std::optional<pipeline::PipelineOperation>& current) {
  // Sequence 0 skips this test. Otherwise only a rise counts: with the record at 12, events 11 and
  // 12 are refused and 13 passes.
  if (e.sequence != 0 && e.sequence <= r.sequence) return false;
  // An ended stage is the finishing's business, not an event of the run.
  if (pipeline::is_terminal(e.stage)) return false;
  // Operation ids only move forward, and only a Stage event may move them. With operation 5
  // current, anything for 4 is refused, a Progress event for 6 is refused, and a Stage event for 6
  // is let through. The same id with another source is refused too.
  if (e.operation && current) {
    if (e.operation->id < current->id) return false;
    if (e.operation->id == current->id && e.operation->sourceId != current->sourceId) return false;
    if (e.kind != EventKind::Stage && e.operation->id != current->id) return false;
  }
  return true;
}

// Copies the emitter so that emitter_mutex is not held while it runs. The copy stays the current
// one as long as the caller holds the notifications lock, because attach needs that lock to
// replace it.
TaskEmitter current_emitter(TaskService& service) {
  std::lock_guard lock(service.execution().emitter_mutex);
  return service.execution().emitter;
}

// A figure the followers are about to see is written first when it rose to a new whole
// percentage, so that a run the program's death cut off shows the progress it reached. It goes
// into the running task's own record, not tasks.json, so the write costs the same however long
// the history is. The caller holds the notifications lock.
void persist_reached_progress(TaskService& service) {
  // The figures are collected under the records guard and written after it is released, so slow
  // file writes do not hold up other users of the records.
  std::vector<std::tuple<Uuid, Uuid, float, long>> rose;
  {
    auto records = service.records();
    const auto& persisted = service.execution().persisted_percent;
    for (const auto& [id, r] : records->registry.tasks) {
      if (!is_active(r.status) || !r.estimated_progress || !r.run_id) continue;
      // Rounds to the nearest whole, so 41.4 counts as 41 and 41.5 already as 42; the file
      // receives the unrounded figure.
      const long whole = std::lround(*r.estimated_progress);
      const auto at = persisted.find(id);
      // The comparison holds only within one run: a new run at 3 percent is written even when the
      // task's previous run had reached 80.
      if (at != persisted.end() && at->second.first == *r.run_id && at->second.second >= whole)
        continue;
      rose.emplace_back(id, *r.run_id, *r.estimated_progress, whole);
    }
  }
  for (const auto& [task, run, figure, whole] : rose) {
    if (!write_reached_progress(service.directory(), task, run, figure)) continue;  // next rise
    // Noted only after a successful write, so a failed one is tried again at the next call, even
    // at the same percentage.
    service.execution().persisted_percent[task] = {run, whole};
  }
}

// An update that must go out now is sent unless a persist holds the gate; then the next pump
// tick sends it. The caller holds the notifications lock.
void emit_unless_busy(TaskService& service, const Uuid& task_id) {
  persist_reached_progress(service);
  // This must not wait. flush_notifications takes the gate first and the notifications lock
  // second, while here the notifications lock is already held; blocking on the gate could leave
  // each thread waiting for the other.
  std::unique_lock gate(service.start_gate(), std::try_to_lock);
  if (!gate) return;
  TaskEmitter emitter = current_emitter(service);
  if (emitter) service.emit_pending(task_id, emitter, false);
}

}  // namespace

// Applies one event of the run to its record, then hands it to the journal and the notification
// queue. The notifications lock is held to the end, so events are queued in the order of the
// revisions they were given.
void TaskService::on_event(const Uuid& task_id, const Uuid& run_id, pipeline::PipelineEvent e) {
  std::lock_guard notifications(execution().notifications_mutex);
  bool send_now = false;
  std::optional<std::filesystem::path> project_path;
  {
    auto records = this->records();
    TaskRecord* r = active_run(records, task_id, run_id);
    if (!r) return;
    const std::optional<pipeline::PipelineOperation> current = r->operation;
    if (!accepts(*r, e, current)) return;

    const bool same_operation_id =
        (!e.operation && !current) || (e.operation && current && e.operation->id == current->id);
    // A Stage event that repeats the stage, substage and operation id is no new step and keeps the
    // figures shown so far.
    const bool new_step = e.kind == EventKind::Stage &&
                          !(r->stage == e.stage && r->substage == e.substage && same_operation_id);
    const bool was_starting = r->status == TaskStatus::Starting;
    if (was_starting) r->status = TaskStatus::Running;
    // The figures belong to the step that just ended. estimated_progress is not among them: it
    // carries on across steps and never falls here.
    if (new_step) {
      r->progress.reset();
      r->current.reset();
      r->total.reset();
      r->unit.reset();
      r->eta_seconds.reset();
      r->runtime.reset();
    }
    if (!r->runs.empty()) r->runs.back().observe_brush(e, resolved_trainer(*r));
    r->revision += 1;
    // An event with sequence 0 is accepted as well, and must not pull the record's sequence back.
    r->sequence = std::max(r->sequence, e.sequence);
    if (e.kind == EventKind::Stage) {
      r->stage = e.stage;
      r->substage = e.substage;
      r->operation = e.operation;
    }
    r->updated_at = e.timestamp;
    // Adds the run's elapsed time to the offset, stopping at the largest value instead of
    // wrapping: 60000 plus 1500 gives 61500. The limit is tested by subtraction because the sum
    // itself could overflow.
    r->elapsed_ms = r->elapsed_offset_ms > std::numeric_limits<uint64_t>::max() - e.elapsedMs
                        ? std::numeric_limits<uint64_t>::max()
                        : r->elapsed_offset_ms + e.elapsedMs;

    // A Progress event does not set the stage, so one that names a different stage leaves the
    // step's figures alone.
    if ((e.kind == EventKind::Stage || e.kind == EventKind::Progress) && r->stage == e.stage) {
      const std::optional<pipeline::PipelineOperation>& now_op = r->operation;
      // True when the event adds nothing that contradicts the counts shown, so what it omits is
      // kept. At 30 of 100, an event with only total 100 continues and keeps the 30. One with
      // current 31 and no total does not: current becomes 31, and total and unit are cleared. An
      // event without an operation never continues.
      const bool continues =
          !new_step && r->substage == e.substage && e.operation && now_op &&
          e.operation->id == now_op->id && e.operation->sourceId == now_op->sourceId &&
          (!e.unit || e.unit == r->unit) && (!e.current || e.current == r->current) &&
          (!e.total || e.total == r->total);
      if (continues) {
        if (e.current) r->current = e.current;
        if (e.total) r->total = e.total;
        if (e.unit) r->unit = e.unit;
      } else {
        r->current = e.current;
        r->total = e.total;
        r->unit = e.unit;
      }
      const bool stage_progress =
          e.stageProgress && std::isfinite(*e.stageProgress) && !e.indeterminate;
      if (stage_progress)
        r->progress = clamp(*e.stageProgress, 0.0f, 100.0f);
      else if (!continues)
        r->progress.reset();
      // The overall figure only rises and stops at 99.9, so no event can show a run as complete:
      // at 42, an event with 40 leaves 42, and one with 100 gives 99.9. An event that neither
      // starts a step nor carries a usable stage figure does not move it.
      if (std::isfinite(e.progress) && (new_step || stage_progress))
        r->estimated_progress =
            std::max(r->estimated_progress.value_or(0.0f), clamp(e.progress, 0.0f, 99.9f));
    }
    if (e.runtime && r->stage == e.stage) {
      r->runtime = e.runtime;
      r->eta_seconds = e.runtime->training ? e.runtime->training->remainingSeconds : std::nullopt;
    }
    // emit_pending later selects events by these three values, so they are stamped before the
    // event is stored or queued.
    e.taskId = task_id;
    e.runId = run_id;
    e.revision = r->revision;
    // What the run shows its followers: every event but heartbeats and runtime snapshots.
    if (e.kind != EventKind::Heartbeat && e.kind != EventKind::Runtime) {
      r->recent_events.push_back(e);
      if (r->recent_events.size() > kRecentEvents)
        r->recent_events.erase(r->recent_events.begin(), r->recent_events.end() - kRecentEvents);
    }
    // Other events wait for the pump, which ticks every 250 ms.
    send_now = was_starting || new_step || e.kind == EventKind::Capability;
    project_path = r->project_path;
  }
  activity_journal(task_id, run_id).push(e);
  // This takes the records guard itself, so it runs only after the block above has released it.
  if (project_path) bind_activity_journal(task_id, run_id, *project_path);
  execution().notifications.task(task_id, run_id).push(std::move(e));
  if (send_now) emit_unless_busy(*this, task_id);
}

// Applies one report of the runner under the same lock and the same active-run test as on_event.
// The revision rises for every kind of update, even one whose branch found nothing to change.
void TaskService::on_runner_update(const Uuid& task_id, const Uuid& run_id, RunnerUpdate update) {
  std::lock_guard notifications(execution().notifications_mutex);
  bool project_ready = false;
  {
    auto records = this->records();
    TaskRecord* r = active_run(records, task_id, run_id);
    if (!r) return;
    TaskRun* last = r->runs.empty() ? nullptr : &r->runs.back();
    std::visit(
        [&](auto& u) {
          using U = std::decay_t<decltype(u)>;
          if constexpr (std::is_same_v<U, BrushExecutionCleared>) {
            if (last) last->current_brush_execution.reset();
          } else if constexpr (std::is_same_v<U, AutomaticallyRetried>) {
            r->automatically_retried = true;
          } else if constexpr (std::is_same_v<U, ActualConfiguration>) {
            apply_actual_configuration(*r, std::move(u.value));
          } else if constexpr (std::is_same_v<U, ProjectReady>) {
            r->project_id = u.metadata.id;
            r->project_path = u.metadata.project_path;
            project_ready = true;
          } else if constexpr (std::is_same_v<U, LogOpened>) {
            // Registration needs the project folder, which ProjectReady supplies; a log opened
            // while the path is unknown gets no entry here.
            if (r->project_path && last) {
              auto log = logs::register_log(*r->project_path / "logs", u.path, u.start_offset);
              if (log) logs::insert_registered(last->logs, std::move(*log));
            }
          } else if constexpr (std::is_same_v<U, ProcessExited>) {
            if (last) {
              last->last_engine = u.engine;
              last->last_exit_code = u.exit_code;
              if (u.engine == pipeline::PipelineEngine::Brush) {
                // Searches from the newest execution back and finishes only the first one still
                // open; older entries stay as they are.
                for (auto it = last->brush_executions.rbegin(); it != last->brush_executions.rend();
                     ++it) {
                  if (it->endedAt) continue;
                  it->finish(u.exit_code);
                  break;
                }
              }
            }
          }
        },
        update);
    r->revision += 1;
  }
  // The next pump tick sends the task's new view even without a pending event.
  execution().notifications.task(task_id, run_id);
  if (project_ready) emit_unless_busy(*this, task_id);
}

// Every emission runs under the notifications lock, so once this returns the emitter it
// replaced is never called again: a follower that detaches may free what its emitter holds.
void TaskService::attach(TaskEmitter emitter) {
  // Declared outside the locked block so that the old emitter is destroyed after both locks are
  // released.
  TaskEmitter replaced;
  {
    std::lock_guard notifications(execution().notifications_mutex);
    std::lock_guard lock(execution().emitter_mutex);
    replaced = std::exchange(execution().emitter, std::move(emitter));
  }
}

// Builds one update from the record and the queued events and passes it to the emitter. The caller
// holds the notifications lock. A forced call sends the view even with nothing queued or after the
// task has ended; an unforced one sends nothing in either case.
void TaskService::emit_pending(const Uuid& task_id, const TaskEmitter& emitter, bool forced) {
  std::optional<PendingTask> pending = execution().notifications.take(task_id);
  if (!forced && !pending) return;
  std::optional<TaskView> view;
  Uuid current_run;
  uint64_t revision = 0;
  {
    auto records = this->records();
    TaskRecord* found = records->registry.find(task_id);
    if (!found) return;
    if (!forced && !is_active(found->status)) return;
    view = TaskView::from_record(*found);
    current_run = found->run_id.value_or(Uuid());
    revision = found->revision;
  }
  TaskUpdate update{std::move(*view), {}, 0};
  // Events queued for another run are left out, and the follower gets the view alone.
  if (pending && pending->run_id() == current_run) {
    auto [events, dropped] = std::move(*pending).into_events();
    update.dropped_event_count = dropped;
    // With the view taken at revision 7, events stamped up to 7 go along; a later one would report
    // a change the view does not show.
    for (auto& e : events)
      if (e.taskId == task_id && e.runId == current_run && e.revision <= revision)
        update.events.push_back(std::move(e));
  }
  emitter(std::move(update));
}

// Sends the task's present state at once, whatever its status. It takes the notifications lock
// itself, and it does not consult the start gate.
void TaskService::notify(const Uuid& task_id) {
  std::lock_guard notifications(execution().notifications_mutex);
  TaskEmitter emitter = current_emitter(*this);
  if (!emitter) return;
  emit_pending(task_id, emitter, true);
}

void TaskService::flush_notifications() {
  std::unique_lock gate(start_gate(), std::try_to_lock);
  if (!gate) return;  // a persist is under way: the next tick sends
  std::lock_guard notifications(execution().notifications_mutex);
  TaskEmitter emitter = current_emitter(*this);
  if (!emitter) return;
  // Skipped when nothing is queued, so an idle tick does not go through the records.
  if (!execution().notifications.task_ids().empty()) persist_reached_progress(*this);
  for (const Uuid& id : execution().notifications.task_ids()) emit_pending(id, emitter, false);
}

void TaskService::spawn_notification_pump() {
  std::call_once(execution().notification_pump, [this] {
    // The detached thread keeps its own copy of the service, so it does not depend on the object
    // that started it.
    std::thread([service = *this]() mutable {
      auto next = std::chrono::steady_clock::now();
      for (;;) {
        // Ticks stay on a fixed 250 ms grid. If the flush at 250 ends at 850, next steps through
        // 500 and 750 to 1000, and one tick follows instead of a burst.
        next += std::chrono::milliseconds(250);
        const auto now = std::chrono::steady_clock::now();
        while (next < now) next += std::chrono::milliseconds(250);  // missed ticks are skipped
        std::this_thread::sleep_until(next);
        service.flush_notifications();
      }
    }).detach();
  });
}

// The first request for a task and run creates their journal. The lock covers the map lookup only,
// not what the caller then does with the journal.
Journal TaskService::activity_journal(const Uuid& task_id, const Uuid& run_id) {
  std::lock_guard lock(execution().journals_mutex);
  return execution().journals[{task_id, run_id}];
}

// Gives the run's journal its folder, its header and a callback that enters the finished log in
// the record. The header is filled in a closed block because the callback takes the records guard
// again.
void TaskService::bind_activity_journal(const Uuid& task_id, const Uuid& run_id,
                                        const std::filesystem::path& project_folder) {
  RunHeader header;
  {
    auto records = this->records();
    TaskRecord* found = records->registry.find(task_id);
    if (!found) return;
    const TaskRun* run = nullptr;
    for (const TaskRun& r : found->runs)
      if (r.run_id == run_id) run = &r;
    if (!run) return;
    header.taskId = task_id;
    header.runId = run_id;
    header.projectId = found->project_id;
    header.startedAt = run->started_at;
  }
  activity_journal(task_id, run_id)
      .bind(project_folder, std::move(header),
            [service = *this, task_id, run_id](logs::RegisteredLog log) mutable {
              service.register_activity_log(task_id, run_id, std::move(log));
            });
}

// Looks through all runs of the task and ignores its status, so a log can still be entered after
// its run has ended. An unknown task or run drops the log.
void TaskService::register_activity_log(const Uuid& task_id, const Uuid& run_id,
                                        logs::RegisteredLog log) {
  auto records = this->records();
  TaskRecord* found = records->registry.find(task_id);
  if (!found) return;
  for (TaskRun& r : found->runs)
    if (r.run_id == run_id) logs::insert_registered(r.logs, std::move(log));
}

// Snapshots are gathered under the journals lock and registered after it is released, so this
// never holds that lock and the records guard together.
void TaskService::refresh_activity_logs() {
  std::vector<std::tuple<Uuid, Uuid, logs::RegisteredLog>> found;
  {
    std::lock_guard lock(execution().journals_mutex);
    for (const auto& [key, journal] : execution().journals)
      if (auto log = journal.snapshot()) found.emplace_back(key.first, key.second, std::move(*log));
  }
  for (auto& [task, run, log] : found) register_activity_log(task, run, std::move(log));
}

// Starts, once, a thread that saves the tasks about every two seconds while at least one is
// active.
void TaskService::spawn_checkpoint_writer() {
  std::call_once(execution().checkpoint_writer, [this] {
    std::thread([service = *this]() mutable {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // Unlike the notification paths, this waits for the gate and keeps it through persist;
        // that is when their attempts to take it fail and sending moves to a later tick.
        std::lock_guard gate(service.start_gate());
        bool active = false;
        {
          auto records = service.records();
          for (const auto& [id, r] : records->registry.tasks)
            active = active || is_active(r.status);
        }
        // The records guard is already released here. A failed save is not reported; the next
        // round tries again if a task is still active.
        if (active) (void)service.persist();
      }
    }).detach();
  });
}

}  // namespace tz::tasks
