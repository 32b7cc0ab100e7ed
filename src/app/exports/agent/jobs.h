#pragma once
// The table of the agents' model export jobs and the registration of the page's export
// executor. An agent starts a job; the controller reserves a model export session of the
// project's saved state, hands the job to the executor in the page ("mcp-model-export-work"),
// and moves it through its phases as the executor reports, until the session's publication
// completes it or a cancellation, a failure or the executor's departure ends it. The table
// lives in "mcp-exports.json" in the application-data folder, written after every change of a
// phase; after a restart no job is active.
//
// One lock guards the table and the registration; it is never held while an event goes to the
// page, while a session is cancelled or while another operation that takes it is called. It is
// taken before any lock of the preview or the model export sessions. A job whose session is
// publishing is kept as it is until the publication ends, so a published file never ends with
// an interrupted or failed job.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "app/exports/agent/job.h"
#include "app/exports/controller.h"
#include "core/errors/service_error.h"
#include "tasks/registry.h"

namespace tz::app::exports {

// A started job that the executor has not acknowledged by then fails.
inline constexpr std::chrono::seconds kAcknowledgeWithin{10};
// How many finished jobs the file keeps besides the active ones (the newest).
inline constexpr size_t kKeptFinishedJobs = 100;

struct JobOptions {
  // The job file; none when the application-data folder cannot be determined, and then every
  // operation that needs the table refuses.
  std::optional<std::filesystem::path> path;
  std::chrono::milliseconds acknowledge_within = kAcknowledgeWithin;
  size_t kept_finished = kKeptFinishedJobs;
};

// The job file of this desktop: "mcp-exports.json" in the application-data folder, or none.
std::optional<std::filesystem::path> default_job_file();

class JobController final : public AgentSessions {
 public:
  // Sends one event to the page; false when it cannot be delivered.
  using Emit = std::function<bool(std::string_view event, const json::Value& payload)>;

  JobController(ExportController& sessions, JobOptions options);
  ~JobController() override;  // detaches from the sessions and stops the timer
  JobController(const JobController&) = delete;
  JobController& operator=(const JobController&) = delete;

  void set_tasks(std::optional<tasks::TaskService> tasks);
  void set_emit(Emit emit);
  void set_events(bus::EventSink* sink);  // emits through a sink (none: nothing is delivered)

  // The agents' operations; a job is answered as it stands after the call.
  ServiceResult<Job> start(const std::string& project_id, ExportFormat format,
                           const std::string& client_request_id);
  ServiceResult<Job> status(const std::string& export_id);
  ServiceResult<Job> cancel(const std::string& export_id);
  ServiceResult<Job> confirm(const std::string& export_id, uint64_t confirmation_id, bool accepted);
  // Ends an active job as failed and tells the executor; nothing for a job that has ended.
  ServiceResult<void> fail(const std::string& export_id, const std::string& code,
                           const std::string& message);

  // The executor's commands.
  ServiceResult<void> executor_ready(const std::string& executor_id);
  ServiceResult<void> executor_stopped(const std::string& executor_id);
  ServiceResult<void> update(ExecutorUpdate update);
  // Ends every unfinished job as interrupted (those of `executor_id` only while it is the one
  // registered) and clears the registration.
  ServiceResult<void> invalidate(const std::optional<std::string>& executor_id);
  // The main view started loading a page: an executor of an earlier page is gone. Never waits
  // for the table; the check runs on the controller's own thread.
  void page_loading();

  struct Availability {
    bool executor_ready = false;
    bool busy = false;
    std::optional<Job> active;  // the first unfinished job by export id
  };
  ServiceResult<Availability> availability();

  // The model export sessions' side (AgentSessions).
  Status publishing(const std::string& session_id) override;
  void published(const std::string& session_id, const json::Value& result) override;
  void publish_failed(const std::string& session_id, const Error& error) override;

 private:
  struct Registry {
    uint64_t executor_page = 0;
    std::map<std::string, Job> jobs;  // by export id (hyphenated lower-case text sorts as bytes)
    std::optional<std::string> executor;
    bool loaded = false;
    std::set<std::string> publishing;  // session ids whose publication is under way
  };

  ServiceResult<void> load();     // registry locked
  ServiceResult<void> persist();  // registry locked; drops the oldest finished jobs first
  Job* find_by_session(const std::string& session_id);
  bool emit(std::string_view event, const json::Value& payload);
  void emit_cancel(const Job& job);
  void cancel_session(const std::string& session_id);
  // Runs `action` on the timer thread after `delay`.
  void after(std::chrono::milliseconds delay, std::function<void()> action);
  void timer_loop();

  ExportController& sessions_;
  JobOptions options_;
  std::optional<tasks::TaskService> tasks_;
  Emit emit_;
  std::mutex emit_mutex_;
  std::mutex registry_mutex_;
  Registry registry_;
  std::atomic<uint64_t> page_generation_{0};

  std::mutex timer_mutex_;
  std::condition_variable timer_cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
  bool stopping_ = false;
  std::thread timer_;
};

// The desktop's one job controller, over the desktop's model export sessions.
JobController& desktop_jobs();

}  // namespace tz::app::exports
