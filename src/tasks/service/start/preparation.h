#pragma once
// The re-reading of a saved project before it is continued, step by step: each step is recorded
// ("started", then "completed" or "failed") in the project's logs/retry-preparation.log under one
// preparation id, and a failed step becomes a ServiceError that carries the step's facts.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/errors/service_error.h"
#include "core/records/json.h"
#include "project/checkpoints/state.h"
#include "tasks/diagnostics/service.h"

namespace tz::tasks {

// Records a failed preparation with the diagnostic service, already redacted: the detail is the
// safe facts and the redacted message, the log tail the preparation's own journal lines (or its
// id and facts when it wrote none). Returns the snapshot id.
std::string capture_preparation_failure(const DiagnosticService& diagnostics,
                                        const std::string& preparation_id,
                                        const std::vector<std::string>& lines,
                                        const json::Value& safe, const std::string& redacted);

class PreparationContext {
 public:
  explicit PreparationContext(std::optional<std::filesystem::path> project_folder);

  // Runs one step: records it, and on failure wraps the error with the block naming the step.
  template <class F>
  auto step(std::string_view operation, std::string_view path_role, F&& fn) -> decltype(fn()) {
    record("started", operation, path_role, nullptr);
    auto r = fn();
    if (!r) {
      record("failed", operation, path_role, &r.error());
      return std::unexpected(wrap(std::move(r).error(), operation, path_role));
    }
    record("completed", operation, path_role, nullptr);
    return r;
  }

  // The ServiceError of a failed step: "IO_ERROR" when the innermost error is an I/O error,
  // "INVALID_DATA" when the error itself is unreadable data, else "TASK_ERROR" (a step's failure
  // is wrapped in the block naming the step, so unreadable data read by a step is a task
  // error); details {"code", "message",
  // "pipelineError", "preparation"}.
  // With a diagnostic service, the failure is also recorded there (already redacted: the detail
  // is the safe facts and the message without the project's paths, the log tail this
  // preparation's journal lines), the message is replaced by its redacted form and the details
  // carry the snapshot's "failureId".
  ServiceError service_error(const Error& error, const std::optional<std::string>& run_id,
                             const DiagnosticService* diagnostics = nullptr) const;

  // The project's folder once it is known: the lines recorded before are written to its log
  // then, and every later one as it is recorded.
  void set_folder(std::filesystem::path folder);

  const std::string& preparation_id() const { return id_; }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  void record(std::string_view status, std::string_view operation, std::string_view path_role,
              const Error* error);
  static Error wrap(Error e, std::string_view operation, std::string_view path_role);

  std::string id_;
  std::optional<std::filesystem::path> folder_;
  std::vector<std::string> lines_;
  std::optional<std::string> failed_operation_;
  std::optional<std::string> failed_role_;
};

// Re-reads the saved project of a continuation: step "read_retry_state" (state.json, parsed and
// returned) then "read_retry_project" (project.json, only proven readable).
ServiceResult<project::PipelineStateFile> read_saved_project(
    const std::filesystem::path& folder, const std::optional<std::string>& run_id,
    const DiagnosticService& diagnostics);

}  // namespace tz::tasks
