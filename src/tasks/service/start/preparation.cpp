/*
 * Checks that a saved project can still be read before it is continued. Each read runs as a step
 * of a PreparationContext, which notes its start and outcome as journal lines and wraps a failure
 * with the step's name. The first failed step ends the sequence, and service_error turns its error
 * into the answer for the caller, with a diagnostic snapshot where a service is given. Lines
 * recorded before the project folder is known stay in memory until set_folder writes them out.
 */
#include "tasks/service/start/preparation.h"

#include <fmt/format.h>

#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "core/text/redact.h"
#include "core/text/time.h"
#include "pipeline/recovery/retry_preparation/journal.h"
#include "project/store/catalog.h"
#include "project/store/manager.h"
#include "tasks/command_error.h"
#include "tasks/registry.h"

namespace tz::tasks {

// Keeps only the lines that carry this preparation's id and joins them into the log tail. The text
// passed in must already be redacted, because the capture is marked so.
std::string capture_preparation_failure(const DiagnosticService& diagnostics,
                                        const std::string& preparation_id,
                                        const std::vector<std::string>& lines,
                                        const json::Value& safe, const std::string& redacted) {
  const std::string marker = "preparation_id=" + preparation_id;
  std::string journal;
  for (const std::string& line : lines) {
    if (line.find(marker) == std::string::npos) continue;
    if (!journal.empty()) journal += "\n";
    // Drops the line's own newline, since the separator is added above: "a\n" and "b\n" become
    // "a\nb".
    journal.append(line, 0, line.size() - (line.ends_with('\n') ? 1 : 0));
  }
  FailureCapture capture;
  capture.already_redacted = true;
  capture.detail = safe.dump() + "\n" + redacted;
  // Measured before the journal is moved away on the next line.
  capture.log_truncated = journal.size() > kDiagnosticLogTailBytes;
  capture.log_tail = std::move(journal);
  return diagnostics.capture_with_log(std::move(capture));
}

// One id is drawn per context and goes into every line, which ties the steps of one preparation
// together.
PreparationContext::PreparationContext(std::optional<std::filesystem::path> project_folder)
    : id_(crypto::uuid_v4()), folder_(std::move(project_folder)) {}

// Writes one line for a step's start or outcome. It names the error's kind and system code but not
// its message: an I/O error with code 2 gives error_kind=io os_error=2, a JSON error gives
// error_kind=json and an empty os_error.
void PreparationContext::record(std::string_view status, std::string_view operation,
                                std::string_view path_role, const Error* error) {
  std::string kind, os_error;
  if (error) {
    // The cause may sit under several contexts, so kind and code are taken from the innermost
    // error.
    const Error& inner = error->innermost();
    kind = inner.is(Error::Kind::Io) ? "io" : inner.is(Error::Kind::Json) ? "json" : "other";
    if (const IoError* io = inner.io_error(); io && io->code != 0)
      os_error = std::to_string(io->code);
    // Only a failed step passes an error, so these two name the step that failed when
    // service_error reads them.
    failed_operation_ = std::string(operation);
    failed_role_ = std::string(path_role);
  }
  std::string line = fmt::format(
      "{} preparation_id={} status={} operation={} path_role={} cache= error_kind={} os_error={} "
      "io_substep=\n",
      timefmt::rfc3339(std::chrono::system_clock::now(), 6), id_, status, operation,
      pipeline::label(path_role), kind, os_error);
  // A log that cannot be written does not fail the step; the line is still kept in lines_ for the
  // diagnostic capture.
  if (folder_) (void)pipeline::append_journal_line(*folder_, line);
  lines_.push_back(std::move(line));
}

// Writes out all lines recorded so far, so it should be called once: a second call would write the
// earlier lines again.
void PreparationContext::set_folder(std::filesystem::path folder) {
  folder_ = std::move(folder);
  for (const std::string& line : lines_) (void)pipeline::append_journal_line(*folder_, line);
}

// The cause stays inside the new context, which is how service_error can still recognise an I/O
// failure through innermost().
Error PreparationContext::wrap(Error e, std::string_view operation, std::string_view path_role) {
  return Error::context(
      fmt::format("重试准备上下文：\nretry_preparation_operation={}; path_role={}", operation,
                  pipeline::label(path_role)),
      std::move(e));
}

ServiceError PreparationContext::service_error(const Error& error,
                                               const std::optional<std::string>& run_id,
                                               const DiagnosticService* diagnostics) const {
  // An I/O failure is one however many steps wrapped it; unreadable data only when it is the
  // error itself: a failed step's error carries the step's block, and is then a task error.
  const char* code = error.innermost().is(Error::Kind::Io) ? "IO_ERROR"
                     : error.is(Error::Kind::Json)         ? "INVALID_DATA"
                                                           : "TASK_ERROR";
  ServiceError out(code, error.display());
  out.run_id = run_id;
  json::Value safe = json::Value::object();
  safe.set("preparationId", id_);
  if (failed_operation_) safe.set("operation", *failed_operation_);
  if (failed_role_) safe.set("pathRole", *failed_role_);
  std::optional<std::string> failure_id;
  // A cancellation is not recorded as a failure. Then, as without a diagnostic service, the
  // message stays as error.display() gave it and the details carry no failureId.
  if (diagnostics && !error.is_cancelled()) {
    std::vector<std::filesystem::path> paths;
    if (folder_) paths.push_back(*folder_);
    const std::string redacted = redact::sanitize(error.display(), redact::private_values(paths));
    failure_id = capture_preparation_failure(*diagnostics, id_, lines_, safe, redacted);
    out.message = redacted;
  }
  // The run error the interface shows for this refusal: the plain conversion, without the facts
  // of a run, carrying the message shown.
  PipelineCommandError pipeline_error = PipelineCommandError::from_error(error);
  // Must follow the redaction above, or the details would carry the original message beside the
  // redacted one.
  pipeline_error.message = out.message;
  json::Value details = json::Value::object();
  details.set("code", code);
  details.set("message", out.message);
  details.set("pipelineError", pipeline_error.sanitized_json());
  details.set("preparation", std::move(safe));
  if (failure_id) details.set("failureId", *failure_id);
  out.details = std::move(details);
  return out;
}

namespace {

// A state.json larger than this is not read.
constexpr uint64_t kMaxStateBytes = 256ull << 20;

// Fails when state.json cannot be read, exceeds 256 MiB (268435456 bytes) or does not parse; the
// caller's step records which project role was affected.
Result<project::PipelineStateFile> read_state(const std::filesystem::path& folder) {
  TZ_TRY(bytes, fs::read_file_nofollow(folder / "state.json", kMaxStateBytes));
  return project::PipelineStateFile::parse(bytes);
}

}  // namespace

// The folder is known from the start, so each line goes to the project's log as it is recorded.
// The state is read first, and project.json is not tried when that fails.
ServiceResult<project::PipelineStateFile> read_saved_project(
    const std::filesystem::path& folder, const std::optional<std::string>& run_id,
    const DiagnosticService& diagnostics) {
  PreparationContext context(folder);
  auto state =
      context.step("read_retry_state", "project_state", [&] { return read_state(folder); });
  if (!state) return std::unexpected(context.service_error(state.error(), run_id, &diagnostics));
  auto metadata = context.step("read_retry_project", "project_metadata", [&] {
    return project::ProjectManager::read_metadata(folder / "project.json");
  });
  if (!metadata)
    return std::unexpected(context.service_error(metadata.error(), run_id, &diagnostics));
  return std::move(*state);
}

// Success means only that the project is registered and both files read; the parsed state is
// discarded. Here project.json comes before state.json, the reverse of read_saved_project.
ServiceResult<void> TaskService::preflight_catalog_continuation(const Uuid& project_id,
                                                                const std::optional<Uuid>& run_id) {
  // Each step is recorded in the project's retry-preparation log, the catalogue lookup too once
  // it has found the folder, and a damaged project.json as its own failed step.
  PreparationContext context(std::nullopt);
  // No folder is known yet, so these lines are held in memory. If the lookup fails, they reach the
  // diagnostic capture but no project log.
  auto located = context.step("read_retry_project", "project_index",
                              [&] { return project::registered_project_folder(project_id); });
  if (!located) {
    // The step wrapped the error, so the innermost one is compared. The test is on the exact
    // message text, which must match what registered_project_folder reports; a changed wording
    // would fall through to the general error below. A match returns TASK_NOT_FOUND without
    // recording a diagnostic snapshot.
    const Error& e = located.error().innermost();
    if (e.is(Error::Kind::Message) && e.text() && *e.text() == "项目索引中不存在该项目")
      return std::unexpected(ServiceError("TASK_NOT_FOUND", "项目任务不存在"));
    return std::unexpected(context.service_error(located.error(), run_id, &diagnostics_));
  }
  const std::filesystem::path folder = *located;
  context.set_folder(folder);
  auto metadata = context.step("read_retry_project", "project_metadata", [&] {
    return project::read_project_metadata_at(folder, project_id);
  });
  if (!metadata)
    return std::unexpected(context.service_error(metadata.error(), run_id, &diagnostics_));
  auto state =
      context.step("read_retry_state", "project_state", [&] { return read_state(folder); });
  if (!state) return std::unexpected(context.service_error(state.error(), run_id, &diagnostics_));
  return {};
}

}  // namespace tz::tasks
