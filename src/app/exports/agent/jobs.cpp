/*
 * Keeps the table of agent exports, mirrors it to a JSON file and lets one job be active at a
 * time. start() reserves a session, stores the job and emits the work; update() applies the
 * executor's reports; publishing() and then published() or publish_failed() bring the result home.
 * registry_mutex_ guards the table, and it is released before a session is cancelled, an event is
 * emitted or fail() is called. A timer thread runs delayed actions, such as the check that the
 * executor has acknowledged a job.
 */
#include "app/exports/agent/jobs.h"

#include <fcntl.h>
#include <stdio.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "core/files/atomic_write.h"
#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "core/records/record_codecs.h"
#include "core/text/time.h"
#include "presets/await_blocking.h"
#include "project/store/catalog.h"
#include "project/store/roots.h"

namespace tz::app::exports {

namespace stdfs = std::filesystem;

namespace {

ServiceError not_found() {
  return ServiceError("EXPORT_NOT_FOUND", "Export job not found");
}

// An error of the job file's write or read as agents see it.
ServiceError file_error(const Error& e) {
  if (const IoError* io = e.io_error()) return ServiceError::from_io(*io);
  return ServiceError::from_json_error(e);
}

// persist() compares these stamps as plain text, so the format must sort as text in the order of
// time.
std::string now_text() {
  return timefmt::rfc3339(std::chrono::system_clock::now(), 6);
}

}  // namespace

std::optional<stdfs::path> default_job_file() {
  auto root = project::app_data_root();
  if (!root) return std::nullopt;
  return *root / "mcp-exports.json";
}

JobController::JobController(ExportController& sessions, JobOptions options)
    : sessions_(sessions), options_(std::move(options)) {
  // Started in the body, when all members exist; the sessions learn of the controller last.
  timer_ = std::thread([this] { timer_loop(); });
  sessions_.set_agent_sessions(this);
}

JobController::~JobController() {
  // Detached from the sessions first, then the timer thread is stopped and joined, because its
  // actions use this object. Actions still waiting are dropped, not run.
  sessions_.clear_agent_sessions(this);
  {
    std::lock_guard lock(timer_mutex_);
    stopping_ = true;
  }
  timer_cv_.notify_all();
  timer_.join();
}

void JobController::set_tasks(std::optional<tasks::TaskService> tasks) {
  // The registry lock guards tasks_ as well, since start() reads it under that lock.
  std::lock_guard lock(registry_mutex_);
  tasks_ = std::move(tasks);
}

void JobController::set_emit(Emit emit) {
  std::lock_guard lock(emit_mutex_);
  emit_ = std::move(emit);
}

void JobController::set_events(bus::EventSink* sink) {
  // Without a sink emit() returns false, and start() then fails its job as undeliverable. A sink
  // that is given is not owned and must outlive its use here.
  if (!sink) return set_emit({});
  set_emit([sink](std::string_view event, const json::Value& payload) {
    sink->emit(event, payload);
    return true;
  });
}

bool JobController::emit(std::string_view event, const json::Value& payload) {
  Emit e;
  {
    std::lock_guard lock(emit_mutex_);
    // Copied, so the callback runs unlocked and may itself replace the emitter.
    e = emit_;
  }
  return e && e(event, payload);
}

void JobController::emit_cancel(const Job& job) {
  json::Value v = json::Value::object();
  v.set("action", json::Value("cancel"));
  v.set("executorId", json::Value(job.executor_id));
  v.set("exportId", json::Value(job.export_id));
  (void)emit("mcp-model-export-control", v);
}

void JobController::cancel_session(const std::string& session_id) {
  (void)sessions_.cancel_model(session_id);
}

void JobController::after(std::chrono::milliseconds delay, std::function<void()> action) {
  {
    std::lock_guard lock(timer_mutex_);
    timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(action));
  }
  // Wakes the thread even when it sleeps towards a later deadline, so a new earlier action is not
  // delayed.
  timer_cv_.notify_all();
}

void JobController::timer_loop() {
  std::unique_lock lock(timer_mutex_);
  while (!stopping_) {
    // Each wait leads back to the top of the loop, so a spurious wake-up, an earlier timer and
    // stopping_ are all checked afresh.
    if (timers_.empty()) {
      timer_cv_.wait(lock);
      continue;
    }
    auto first = timers_.begin();
    if (std::chrono::steady_clock::now() < first->first) {
      timer_cv_.wait_until(lock, first->first);
      continue;
    }
    auto action = std::move(first->second);
    timers_.erase(first);
    // Unlocked because an action may call after() or wait for the registry lock. It was taken out
    // of the table first, so it runs once. Actions run one after another, and a slow one delays
    // the rest.
    lock.unlock();
    action();
    lock.lock();
  }
}

// ---- The job file ---------------------------------------------------------------------------

ServiceResult<void> JobController::load() {
  // The caller holds registry_mutex_. `loaded` is set only after the final persist(), so a failed
  // read or write is tried again at the next call.
  if (registry_.loaded) return {};
  if (!options_.path)
    return service_fail("EXPORT_STATE_FAILED", "The application data folder cannot be determined");
  const stdfs::path& path = *options_.path;
  auto text = fs::read_file(path);
  if (!text) {
    const IoError* io = text.error().io_error();
    // A missing file is a normal first run. Other read errors stop here, before persist() could
    // overwrite a file that merely could not be read.
    if (!io || io->code != ENOENT) return std::unexpected(file_error(text.error()));
  } else {
    auto jobs = json::from_text<std::vector<Job>>(*text);
    if (!jobs) {
      // Kept aside for whoever wants to look at it; the table starts empty.
      const stdfs::path aside =
          path.string() + ".corrupt-" +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count());
      // RENAME_NOREPLACE fails rather than overwrite an existing file, and a failure ends the load
      // while the unreadable file is still in its place.
      if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0)
        return std::unexpected(ServiceError::from_io(IoError::from_errno(errno)));
      spdlog::warn("The export job file was unreadable ({}); kept as {}", jobs.error().display(),
                   aside.string());
      registry_.jobs.clear();
    } else {
      std::map<std::string, Job> table;
      // Of two records with the same export ID the later one wins.
      for (auto& job : *jobs) table.insert_or_assign(job.export_id, std::move(job));
      registry_.jobs = std::move(table);
    }
  }
  for (auto& [id, job] : registry_.jobs) {
    if (!is_active(job.phase)) continue;
    // An active phase found while loading was left by an earlier run, whose executor is gone.
    job.phase = Phase::Interrupted;
    job.progress.reset();
    job.confirmation_id.reset();
    auto project = project::load_registered_project(job.project_id);
    // Without the project folder the leftover cannot be located; the job is interrupted all the
    // same.
    if (!project) continue;
    // The leftover output goes on the blocking pool; neither its result nor a lost job matters.
    const stdfs::path leftover =
        project->first / fmt::format(".quintavor-model-{}.encoded.tmp", job.session_id);
    presets::await_blocking(
        "",
        [leftover] {
          // With an error_code remove does not throw, and a file that is already gone is no error.
          std::error_code ec;
          stdfs::remove(leftover, ec);
        },
        [](const std::string&) {});
  }
  TZ_CHECK(persist());
  registry_.loaded = true;
  return {};
}

// The caller holds registry_mutex_. Old finished jobs are erased from the table itself, not just
// left out of the file, so a finished job may be gone after this call.
ServiceResult<void> JobController::persist() {
  if (!options_.path)
    return service_fail("EXPORT_STATE_FAILED", "The application data folder cannot be determined");
  // The active jobs and the newest finished ones; records without a start time count as oldest.
  std::vector<const Job*> finished;
  for (const auto& [id, job] : registry_.jobs)
    if (!is_active(job.phase)) finished.push_back(&job);
  if (finished.size() > options_.kept_finished) {
    // Newest first; a missing time compares as "", below any stamp. With kept_finished at 2 and
    // jobs started at 10:00, 11:00 and 12:00, the one from 10:00 goes.
    std::stable_sort(finished.begin(), finished.end(), [](const Job* a, const Job* b) {
      return a->created_at.value_or("") > b->created_at.value_or("");
    });
    // The IDs are copied because erasing a job ends the life of the record that `finished` points
    // to.
    std::vector<std::string> dropped;
    for (size_t i = options_.kept_finished; i < finished.size(); ++i)
      dropped.push_back(finished[i]->export_id);
    for (const auto& id : dropped) registry_.jobs.erase(id);
  }
  json::Value list = json::Value::array();
  for (const auto& [id, job] : registry_.jobs) list.push_back(job.to_json());
  if (auto written = fs::atomic_write_json(*options_.path, list); !written)
    return std::unexpected(file_error(written.error()));
  return {};
}

// The table is keyed by export ID, so this searches it. The pointer holds only under the registry
// lock and while the job stays in the table.
Job* JobController::find_by_session(const std::string& session_id) {
  for (auto& [id, job] : registry_.jobs)
    if (job.session_id == session_id) return &job;
  return nullptr;
}

// ---- The agents' operations -----------------------------------------------------------------

ServiceResult<Job> JobController::start(const std::string& project_id, ExportFormat format,
                                        const std::string& client_request_id) {
  if (client_request_id.empty() || client_request_id.size() > 256)
    return service_fail("INVALID_ARGUMENT", "client_request_id must contain 1–256 bytes");
  const std::string project = json::parse_uuid(project_id).value_or(project_id);
  Job job;
  {
    std::lock_guard lock(registry_mutex_);
    TZ_CHECK(load());
    // Comes before the availability checks, so a repeated request gets its job back, finished or
    // not, even when no executor is ready.
    for (const auto& [id, existing] : registry_.jobs) {
      if (existing.client_request_id != client_request_id) continue;
      if (existing.project_id == project && existing.format == format) return existing;
      return service_fail("IDEMPOTENCY_CONFLICT", "Export request identifies different parameters");
    }
    // page_loading() raises the generation, so the executor of the previous page stops counting at
    // once, even before it is invalidated.
    if (!registry_.executor || registry_.executor_page != page_generation_.load())
      return service_fail("EXPORT_EXECUTOR_UNAVAILABLE",
                          "The desktop export executor is not ready");
    for (const auto& [id, existing] : registry_.jobs)
      if (is_active(existing.phase)) return service_fail("EXPORT_BUSY", "Another export is active");
    if (sessions_.export_busy())
      return service_fail("EXPORT_BUSY", "Another GUI or MCP export is active");
    if (tasks_) {
      auto records = tasks_->all();
      if (!records) return std::unexpected(records.error());
      for (const auto& record : *records)
        if (record.project_id == project && tasks::is_active(record.status))
          return service_fail("TASK_BUSY", "The target project is still running");
    }
    // Reserved under the registry lock, so no second start() can slip in between the checks and
    // the new entry. From here on a failure has to give the session back.
    auto reserved =
        sessions_.begin_agent_model(project, model_format_of(format), export_extension(format));
    if (!reserved) return std::unexpected(ServiceError::from_error(std::move(reserved).error()));
    job.export_id = crypto::uuid_v4();
    job.project_id = project;
    job.format = format;
    job.phase = Phase::Starting;
    job.client_request_id = client_request_id;
    job.executor_id = *registry_.executor;
    job.session_id = reserved->session_id;
    job.transform = reserved->transform;
    job.edit_revision = reserved->edit_revision;
    job.created_at = now_text();
    registry_.jobs.emplace(job.export_id, job);
    if (auto written = persist(); !written) {
      // A job that could not be stored must not exist, so a retry with the same client_request_id
      // starts afresh.
      registry_.jobs.erase(job.export_id);
      // The lock is let go before the session is cancelled.
      registry_mutex_.unlock();
      cancel_session(job.session_id);
      // The lock_guard unlocks on the way out, so the mutex must be held again by then.
      registry_mutex_.lock();
      return std::unexpected(written.error());
    }
  }
  if (!emit("mcp-model-export-work", job.work())) {
    (void)fail(job.export_id, "EXPORT_EXECUTOR_UNAVAILABLE",
               "Could not dispatch the desktop export");
    // The caller gets the job in phase Failed, with the reason in its error field, and not a
    // failed call.
    return status(job.export_id);
  }
  // Any report that moves the job out of Starting counts as the acknowledgement. The action keeps
  // only the ID and looks the job up again, as it may have ended or been dropped by then.
  after(options_.acknowledge_within, [this, id = job.export_id] {
    bool unacknowledged = false;
    {
      std::lock_guard lock(registry_mutex_);
      auto it = registry_.jobs.find(id);
      unacknowledged = it != registry_.jobs.end() && it->second.phase == Phase::Starting;
    }
    if (unacknowledged)
      (void)fail(id, "EXPORT_EXECUTOR_UNAVAILABLE", "Desktop executor did not acknowledge");
  });
  return job;
}

ServiceResult<Job> JobController::status(const std::string& export_id) {
  std::lock_guard lock(registry_mutex_);
  TZ_CHECK(load());
  auto it = registry_.jobs.find(json::parse_uuid(export_id).value_or(export_id));
  if (it == registry_.jobs.end()) return std::unexpected(not_found());
  return it->second;
}

// Works in two locked steps with cancel_model between them, unlocked because the sessions'
// callbacks take the same lock. The first step stores Cancelling, the second settles the outcome.
ServiceResult<Job> JobController::cancel(const std::string& given_id) {
  const std::string export_id = json::parse_uuid(given_id).value_or(given_id);
  std::string session_id;
  {
    std::lock_guard lock(registry_mutex_);
    TZ_CHECK(load());
    auto it = registry_.jobs.find(export_id);
    if (it == registry_.jobs.end()) return std::unexpected(not_found());
    Job& job = it->second;
    if (!is_active(job.phase)) return job;
    // The set is checked too, because publishing() marks the session there without changing the
    // phase.
    if (job.phase == Phase::Publishing || registry_.publishing.contains(job.session_id))
      return service_fail("EXPORT_PUBLISHING", "Publication is already in progress");
    session_id = job.session_id;
    // observe() ignores reports in this phase, so the executor cannot move the job on during the
    // unlocked step.
    job.phase = Phase::Cancelling;
    if (auto written = persist(); !written) {
      // fail() locks the mutex itself, so it is let go for the call and taken back for the guard.
      registry_mutex_.unlock();
      (void)fail(export_id, "EXPORT_STATE_FAILED", "Could not persist export cancellation");
      registry_mutex_.lock();
      return std::unexpected(written.error());
    }
  }
  auto cancelled = sessions_.cancel_model(session_id);
  Job view;
  {
    std::lock_guard lock(registry_mutex_);
    auto it = registry_.jobs.find(export_id);
    if (it == registry_.jobs.end()) return std::unexpected(not_found());
    Job& job = it->second;
    // Read again: whatever ended the job meanwhile (completion, failure, the executor's
    // departure) stands.
    if (!is_active(job.phase)) return job;
    // This refusal, known by its text, leaves the end of the job to the publication. After any
    // other error of cancel_model the job still becomes Cancelled.
    if (!cancelled && cancelled.error().text() && *cancelled.error().text() == kPublishingRefusal) {
      job.phase = Phase::Publishing;
      TZ_CHECK(persist());
      return std::unexpected(ServiceError::from_error(std::move(cancelled).error()));
    }
    job.phase = Phase::Cancelled;
    job.progress.reset();
    job.confirmation_id.reset();
    // Copied before persist(), which may drop finished jobs from the table.
    view = job;
    TZ_CHECK(persist());
  }
  emit_cancel(view);
  return view;
}

ServiceResult<Job> JobController::confirm(const std::string& given_id, uint64_t confirmation_id,
                                          bool accepted) {
  const std::string export_id = json::parse_uuid(given_id).value_or(given_id);
  Job view;
  {
    std::lock_guard lock(registry_mutex_);
    TZ_CHECK(load());
    auto it = registry_.jobs.find(export_id);
    if (it == registry_.jobs.end()) return std::unexpected(not_found());
    Job& job = it->second;
    // The number ties an answer to its question: an answer to an earlier question or a second
    // answer is refused, and an empty confirmation_id equals no number.
    if (job.phase != Phase::AwaitingConfirmation || job.confirmation_id != confirmation_id)
      return service_fail("STALE_CONFIRMATION", "No matching pending SPZ confirmation");
    if (accepted) {
      job.phase = Phase::Preparing;
      // The adjustment stays, for published() to add to the result and for observe() to refuse
      // another confirmation.
      job.confirmation_id.reset();
      view = job;
      if (auto written = persist(); !written) {
        registry_mutex_.unlock();
        (void)fail(export_id, "EXPORT_STATE_FAILED", "Could not persist SPZ confirmation");
        registry_mutex_.lock();
        return std::unexpected(written.error());
      }
    }
  }
  // Waits for the end of the block because cancel() takes the lock itself.
  if (!accepted) return cancel(export_id);
  json::Value control = json::Value::object();
  control.set("action", json::Value("confirm"));
  control.set("confirmationId", json::Value(confirmation_id));
  control.set("executorId", json::Value(view.executor_id));
  control.set("exportId", json::Value(view.export_id));
  if (!emit("mcp-model-export-control", control)) {
    // Without the message the executor would not learn of the acceptance, so the job is ended here
    // and not left in Preparing.
    TZ_CHECK(fail(export_id, "EXPORT_EXECUTOR_UNAVAILABLE", "Could not deliver confirmation"));
    return status(export_id);
  }
  return view;
}

// Must be called without registry_mutex_. A job that is missing, finished or being published is
// left alone and counts as success, so callers need not check first.
ServiceResult<void> JobController::fail(const std::string& export_id, const std::string& code,
                                        const std::string& message) {
  Job ended;
  ServiceResult<void> written;
  {
    std::lock_guard lock(registry_mutex_);
    auto it = registry_.jobs.find(export_id);
    if (it == registry_.jobs.end() || !is_active(it->second.phase)) return {};
    Job& job = it->second;
    // A publication under way decides the job's end itself.
    if (registry_.publishing.contains(job.session_id)) return {};
    job.phase = Phase::Failed;
    job.progress.reset();
    job.confirmation_id.reset();
    json::Value error = json::Value::object();
    error.set("code", json::Value(code));
    error.set("message", json::Value(message));
    job.error = std::move(error);
    ended = job;
    // Kept and returned at the end, so a failed write still stops the executor and cancels the
    // session.
    written = persist();
  }
  emit_cancel(ended);
  cancel_session(ended.session_id);
  return written;
}

// ---- The executor ---------------------------------------------------------------------------

ServiceResult<void> JobController::executor_ready(const std::string& executor_id) {
  // With no ID given, whichever executor is registered is dropped and its jobs are interrupted
  // before the new one takes over.
  TZ_CHECK(invalidate(std::nullopt));
  std::lock_guard lock(registry_mutex_);
  registry_.executor = json::parse_uuid(executor_id).value_or(executor_id);
  registry_.executor_page = page_generation_.load();
  return {};
}

ServiceResult<void> JobController::executor_stopped(const std::string& executor_id) {
  return invalidate(json::parse_uuid(executor_id).value_or(executor_id));
}

ServiceResult<void> JobController::update(ExecutorUpdate update) {
  std::string failed_id;
  {
    std::lock_guard lock(registry_mutex_);
    if (!registry_.executor || *registry_.executor != update.executor_id)
      return service_fail("STALE_EXECUTOR", "Export executor replaced");
    auto it = registry_.jobs.find(update.export_id);
    // The job must also have been handed to this very executor; a job of an earlier one is
    // reported as not found.
    if (it == registry_.jobs.end() || it->second.executor_id != update.executor_id)
      return std::unexpected(not_found());
    Job& job = it->second;
    if (!is_active(job.phase)) return {};
    if (update.phase == Phase::Failed) {
      // Only noted here, because fail() needs the lock that this block holds.
      failed_id = job.export_id;
    } else {
      auto changed = job.observe(std::move(update));
      if (!changed) return std::unexpected(changed.error());
      // Changes of progress alone stay in memory until the next write.
      if (*changed) TZ_CHECK(persist());
      return {};
    }
  }
  return fail(failed_id, update.error_code.value_or("EXPORT_FAILED"),
              update.error.value_or("Export failed"));
}

ServiceResult<void> JobController::invalidate(const std::optional<std::string>& executor_id) {
  std::vector<std::string> sessions;
  ServiceResult<void> written;
  {
    std::lock_guard lock(registry_mutex_);
    TZ_CHECK(load());
    // A late stop from an executor that has been replaced does not touch the new one.
    if (executor_id && (!registry_.executor || *registry_.executor != *executor_id)) return {};
    registry_.executor.reset();
    for (auto& [id, job] : registry_.jobs) {
      if (!is_active(job.phase)) continue;
      // Kept until its publication ends: the file it publishes must not end with an
      // interrupted job.
      if (registry_.publishing.contains(job.session_id)) continue;
      job.phase = Phase::Interrupted;
      job.progress.reset();
      job.confirmation_id.reset();
      sessions.push_back(job.session_id);
    }
    written = persist();
  }
  // Cancelled without the lock, and even when the write failed.
  for (const auto& s : sessions) cancel_session(s);
  return written;
}

void JobController::page_loading() {
  // Raised at once, so start() refuses the old page's executor from now on; the slower part, with
  // its lock and file write, goes to the timer thread.
  const uint64_t generation = ++page_generation_;
  after(std::chrono::milliseconds(0), [this, generation] {
    std::optional<std::string> candidate;
    {
      std::lock_guard lock(registry_mutex_);
      // If the new page has registered its executor before this runs, executor_page is no longer
      // below `generation` and that executor is kept.
      if (registry_.executor_page < generation) candidate = registry_.executor;
    }
    // Passed by ID: if the executor is replaced after the unlock, invalidate() finds another one
    // and does nothing.
    if (candidate) (void)invalidate(candidate);
  });
}

ServiceResult<JobController::Availability> JobController::availability() {
  std::lock_guard lock(registry_mutex_);
  TZ_CHECK(load());
  Availability a;
  a.busy = sessions_.export_busy();
  a.executor_ready = registry_.executor && registry_.executor_page == page_generation_.load();
  for (const auto& [id, job] : registry_.jobs)
    if (is_active(job.phase)) {
      // The first one is enough, since start() refuses a second active job.
      a.active = job;
      break;
    }
  return a;
}

// ---- The sessions' side ---------------------------------------------------------------------

Status JobController::publishing(const std::string& session_id) {
  std::lock_guard lock(registry_mutex_);
  // Asked before anything is moved into place, so a job that is gone publishes nothing; the
  // answers are the ones the job table gives a late result.
  Job* job = find_by_session(session_id);
  if (!job) return fail_message("EXPORT_NOT_FOUND: Export job not found");
  if (!is_active(job->phase))
    return fail_message("EXPORT_INTERRUPTED: Export job is no longer active");
  // From here on cancel() refuses, and fail() and invalidate() leave the job alone. One of
  // published() and publish_failed() must follow to take the mark away.
  registry_.publishing.insert(session_id);
  return {};
}

void JobController::published(const std::string& session_id, const json::Value& result) {
  std::lock_guard lock(registry_mutex_);
  // Erased before the checks, so the mark goes even when the job is missing or no longer active.
  registry_.publishing.erase(session_id);
  Job* job = find_by_session(session_id);
  if (!job || !is_active(job->phase)) return;
  json::Value out = json::Value::object();
  // Two keys change to the snake case of the job record, and the format becomes the job's own
  // name, such as "compressed_ply"; other members are copied as they are.
  for (const auto& m : result.members()) {
    if (m.key == "fileSize")
      out.set("file_size", m.value);
    else if (m.key == "splatCount")
      out.set("splat_count", m.value);
    else if (m.key == "format")
      out.set("format", json::Value(export_format_name(job->format)));
    else
      out.set(m.key, m.value);
  }
  if (job->adjustment) out.set("coordinate_adjustment", job->adjustment->to_json());
  job->phase = Phase::Completed;
  job->progress = 100.0;
  job->confirmation_id.reset();
  job->result = std::move(out);
  // A failed write is only logged, and the job stays Completed in memory because its publication
  // has already happened.
  if (auto written = persist(); !written)
    spdlog::warn("The completed export {} could not be written: {}", job->export_id,
                 written.error().display());
}

void JobController::publish_failed(const std::string& session_id, const Error& error) {
  std::string export_id;
  {
    std::lock_guard lock(registry_mutex_);
    // Must go before fail(), which does nothing while the session is marked as publishing.
    registry_.publishing.erase(session_id);
    if (Job* job = find_by_session(session_id)) export_id = job->export_id;
  }
  if (!export_id.empty()) (void)fail(export_id, "EXPORT_FAILED", error.display());
}

JobController& desktop_jobs() {
  // Created at the first call and never deleted, so its timer thread and its link to the sessions
  // need no teardown at exit. Without a data folder the path is empty, and load() then answers
  // EXPORT_STATE_FAILED.
  static JobController* jobs = new JobController(desktop_exports(), {default_job_file()});
  return *jobs;
}

}  // namespace tz::app::exports
