#pragma once
// Read-only looks at log files after or while they are written: the newest activity journal of
// a project made safe for display, the bounded tail of an engine log for a diagnostic report,
// whether a journal ends with its run's footer, and the one sanitiser every activity event
// passes before it is shown.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/errors/service_error.h"
#include "pipeline/progress/events/event.h"
#include "tasks/logs/registered_log.h"

namespace tz::tasks::logs {

struct ProjectActivityTail {
  std::vector<pipeline::PipelineEvent> events;  // file order, the newest 500, sanitised
  bool complete = false;  // a valid footer of the run and nothing but valid lines
};

struct DiagnosticTail {
  std::string text;
  bool truncated = false;
  bool operator==(const DiagnosticTail&) const = default;
};

inline constexpr size_t kMaxLogsFolderEntries = 4096;
inline constexpr size_t kMaxHeaderLineBytes = 4096;
inline constexpr uint64_t kActivityTailBytes = 262'144;
inline constexpr size_t kMaxTailEvents = 500;
inline constexpr uint64_t kClosingTestBytes = 4096;

// The message becomes its safe activity sentence, or the text redacted with the private
// values; an operation's sourceId is redacted; runtime and acceleration are removed.
void sanitize_activity_event(pipeline::PipelineEvent& event,
                             const std::vector<std::string>& private_values);

// True when the last non-blank line before `limit` is a complete footer of `run_id`.
Result<bool> activity_is_closed(int fd, uint64_t limit, std::string_view run_id);

// The last at most `max_lines` lines and `max_bytes` bytes of the run's part of an engine log up
// to `end`; nothing when the file no longer is the registered one, is shorter than `end`, or
// cannot be read. Not redacted.
std::optional<DiagnosticTail> diagnostic_tail(const RegisteredLog& log, uint64_t end,
                                              uint64_t max_bytes, size_t max_lines);

// The newest activity journal of `project_folder` belonging to `project_id` (and to the task
// and run when given). Nothing when there is no logs folder or no journal file; an empty,
// incomplete tail when no journal qualifies or the newest two started at the same time.
ServiceResult<std::optional<ProjectActivityTail>> project_activity_tail(
    const std::filesystem::path& project_folder, std::string_view project_id,
    std::optional<std::string_view> task_id, std::optional<std::string_view> run_id,
    const std::vector<std::filesystem::path>& private_inputs);

}  // namespace tz::tasks::logs
