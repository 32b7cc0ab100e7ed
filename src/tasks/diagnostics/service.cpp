/*
 * Turns a failed run's data into a redacted, size-limited snapshot and keeps it under a new id.
 * The detail text is assembled in a fixed order: the error text, then the note on terminal
 * records, then the newest trainer summaries. The error text gives up room in advance so that the
 * later parts survive the final limit. Snapshots sit in one mutex-guarded map, and lookups hand
 * out copies.
 */
#include "tasks/diagnostics/service.h"

#include <algorithm>
#include <chrono>

#include "core/records/crypto.h"
#include "core/text/redact.h"

namespace tz::tasks {

namespace {

// With executions present, the error text and context share 12288 bytes. Summaries add at most
// 3799 and their heading under 100, which stays below the 16384 of kDiagnosticDetailBytes. Raising
// one limit means checking this sum again.
constexpr size_t kHeadBudget = 12288;
constexpr size_t kHeadBudgetWithoutExecutions = kHeadBudget + 4096;
constexpr size_t kContextBytes = 2048;
constexpr size_t kSummaryBytes = 1024;
constexpr size_t kSummariesBelow = 3800;

// The first at most `limit` bytes of `text`, ending on a character boundary.
std::string head(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Bytes of the form 10xxxxxx continue a UTF-8 character. With limit 4 and "abc" followed by a
  // two-byte character, text[4] is such a byte, so the cut moves back to 3 and gives "abc".
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// The newest trainer summaries that fit, oldest first, under their heading.
std::string execution_summaries(const std::vector<pipeline::BrushExecutionSnapshot>& executions,
                                const std::vector<std::string>& private_values) {
  std::vector<std::string> taken;
  size_t total = 0;
  // Walks from newest to oldest and stops at the first summary that does not fit, so the omitted
  // ones are always the earliest. With five summaries of 1024 bytes, three fit (total 3075), the
  // fourth would reach 4099, and the heading reports 2 omitted.
  for (size_t i = executions.size(); i-- > 0;) {
    std::string summary = redact::bounded(
        redact::sanitize(executions[i].diagnostic_summary(i), private_values), kSummaryBytes);
    if (total + summary.size() >= kSummariesBelow) break;
    total += summary.size() + 1;
    taken.push_back(std::move(summary));
  }
  std::reverse(taken.begin(), taken.end());
  std::string out = "\n\nBrush executions (" + std::to_string(executions.size() - taken.size()) +
                    " earlier entries omitted):\n";
  for (size_t i = 0; i < taken.size(); ++i) out += (i ? "\n" : "") + taken[i];
  return out;
}

}  // namespace

std::string_view diagnostic_reason(std::string_view code) {
  if (code == "brush_gpu") return "The graphics device could not complete training.";
  if (code == "colmap_crash")
    return "The COLMAP process terminated abnormally. The underlying cause is not yet known.";
  if (code == "mapper_source") return "The images could not be connected into a reconstruction.";
  if (code == "brush_dataset")
    return "The training images or reconstruction data could not be read completely.";
  if (code == "mapper_storage") return "The reconstruction files could not be read.";
  if (code == "brush_device_lost") return "The graphics device disconnected during training.";
  if (code == "brush_out_of_memory") return "GPU memory was exhausted during training.";
  if (code == "brush_resource_limit")
    return "A required GPU resource exceeded the device or graphics backend limit; this does not "
           "necessarily mean GPU memory was exhausted.";
  return "The generation step could not be completed. See the diagnostic details.";
}

std::string DiagnosticService::capture_with_log(FailureCapture c) const {
  FailureSnapshot s;
  s.report_id = crypto::uuid_v4();
  s.timestamp = std::chrono::system_clock::now();
  if (c.device_execution && *c.device_execution < c.executions.size())
    s.device = c.executions[*c.device_execution].device;

  // Redaction comes before the cut, since a private value split by the cut could no longer be
  // matched whole.
  std::string detail =
      c.already_redacted ? std::move(c.detail) : redact::sanitize(c.detail, c.private_values);
  // Sanitised even when already_redacted is set, because that flag covers only the detail and the
  // log tail.
  const std::string context =
      c.terminal_save_message
          ? redact::bounded(redact::sanitize(*c.terminal_save_message, c.private_values),
                            kContextBytes)
          : "";
  size_t budget = c.executions.empty() ? kHeadBudgetWithoutExecutions : kHeadBudget;
  // The extra byte is the line feed that joins the context to the detail.
  if (!context.empty()) budget -= context.size() + 1;
  detail = head(detail, budget);
  if (!context.empty()) detail += "\n" + context;
  if (!c.executions.empty()) detail += execution_summaries(c.executions, c.private_values);
  s.detail = redact::bounded(detail, kDiagnosticDetailBytes);

  const std::string tail =
      c.already_redacted ? std::move(c.log_tail) : redact::sanitize(c.log_tail, c.private_values);
  s.log_tail = redact::bounded(tail, kDiagnosticLogTailBytes);
  s.logs_truncated = c.log_truncated;
  s.error_code = c.error_code.value_or("pipeline_failed");
  s.reason = diagnostic_reason(s.error_code);
  s.stage = c.stage;
  s.engine = c.engine;
  // Moved only now: the redaction and the summaries above still read these values.
  s.private_values = std::move(c.private_values);

  // Copied before the snapshot is moved into the map, as the id is both the key and the return
  // value. The lock covers the insertion only, not the text work.
  const std::string id = s.report_id;
  std::lock_guard lock(reports_->mutex);
  reports_->failures.emplace(id, std::move(s));
  return id;
}

std::optional<FailureSnapshot> DiagnosticService::snapshot(const std::string& failure_id) const {
  std::lock_guard lock(reports_->mutex);
  auto found = reports_->failures.find(failure_id);
  if (found == reports_->failures.end()) return std::nullopt;
  return found->second;
}

}  // namespace tz::tasks
