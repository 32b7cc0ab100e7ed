#pragma once
// The activity journal of one run: activity-<run id>.log in the project's logs folder, one
// compact JSON object per line: a RunHeader, the run's events, and a RunFooter when the journal
// was closed normally. Pushing never waits: lines travel through a bounded channel to one
// writer job that owns the file, and whatever cannot be journaled clears the complete flag,
// which the footer and the registered log report.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "core/text/time.h"
#include "pipeline/progress/events/event.h"
#include "tasks/logs/registered_log.h"

namespace tz::tasks {

// The first line of a journal. "projectId" is written as null when absent and may be missing
// when read; unknown keys are skipped and the array form of the values is read too.
struct RunHeader {
  uint32_t activityVersion = 1;
  std::string taskId;  // UUIDs, hyphenated lower case
  std::string runId;
  std::optional<std::string> projectId;
  timefmt::SystemTime startedAt{};

  json::Value to_json() const;
  static Result<RunHeader> from_json(const json::Value& v);
  // One line holding exactly one header (white space may follow).
  static Result<RunHeader> from_line(std::string_view line);
  bool operator==(const RunHeader&) const = default;
};

// The last line of a journal closed normally.
struct RunFooter {
  bool activityClosed = true;
  std::string runId;
  bool complete = false;

  json::Value to_json() const;
  static Result<RunFooter> from_json(const json::Value& v);
  static Result<RunFooter> from_line(std::string_view line);
  bool operator==(const RunFooter&) const = default;
};

// "activity-{run id}.log".
std::string journal_file_name(std::string_view run_id);

// A cheap handle: copies share the channel, the state and the flags.
class Journal {
 public:
  static constexpr size_t kChannelCapacity = 256;
  static constexpr uint64_t kMaxLineBytes = 65'536;     // one event line, line feed included
  static constexpr uint64_t kMaxQueuedBytes = 524'288;  // event lines waiting in the channel
  static constexpr std::chrono::milliseconds kFlushInterval{250};
  static constexpr std::chrono::milliseconds kCloseLimit{5000};

  // Receives every RegisteredLog the writer produces (the journal after its header, and again
  // after its footer), on the writer's thread.
  using RegistrationCallback = std::function<void(logs::RegisteredLog)>;

  Journal();

  // Offers one event; never waits, never fails. Heartbeat and runtime events are not journaled;
  // an event that cannot be queued clears the complete flag.
  void push(const pipeline::PipelineEvent& event) const;
  // Starts the writer for the project folder once; later calls do nothing.
  void bind(std::filesystem::path project_folder, RunHeader header,
            RegistrationCallback on_registered) const;
  // The journal's log once its header is on disk; activity_complete is false whenever the
  // complete flag is.
  std::optional<logs::RegisteredLog> snapshot() const;
  // Refuses further events and lets the writer put the footer, fsync and register the final
  // log; waits at most kCloseLimit (then the journal counts as incomplete).
  void close() const;
  bool complete() const;

 private:
  struct Shared;
  static void run_writer(std::shared_ptr<Shared> s, std::filesystem::path project_folder,
                         RunHeader header, RegistrationCallback on_registered);
  std::shared_ptr<Shared> s_;
};

}  // namespace tz::tasks
