#pragma once
// PreparationContext: the retry-preparation journal of one prepared project. Every step of a
// retry's preparation (catalogue lookup, record reads, reuse barriers, cache archives, database
// recovery) is journalled as a "started" line and a "completed" or "failed" line, held in memory
// (the latest 200 lines, 64 KiB at most) and appended to logs/retry-preparation.log of the
// project once its folder is known. Clones share one record; a snapshot of it goes into failure
// reports with a redaction-safe summary of the latest failure.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "core/text/time.h"
#include "pipeline/recovery/retry_preparation/journal.h"

namespace tz::pipeline {

enum class PreparationOperation : uint8_t {
  ReadRetryProject,
  ReadRetryState,
  WriteRetryReuseBarrier,
  CreateRetryArchive,
  ArchiveRetryCache,
  WriteRetryArchiveProgress,
  RecoverWorkingDatabase,
};
std::string_view to_string(PreparationOperation op);
// The operation whose journal name is `name`, none for any other text.
std::optional<PreparationOperation> preparation_operation_named(std::string_view name);

// The standard name of an I/O error's kind ("NotFound", "PermissionDenied", "WouldBlock", ...),
// from its error number; "Other" for an error without one.
std::string_view io_error_kind_name(const IoError& e);

// What a JSON reader error says about itself: its category ("Syntax", "Data", "Eof" or "Io") and
// position, read from the reader's text ("... at line L column C").
struct JsonErrorFacts {
  std::string category;
  uint64_t line = 0;
  uint64_t column = 0;
};
JsonErrorFacts json_error_facts(std::string_view text);

// The innermost "io_substep=" value found in the error's context layers.
std::optional<std::string> io_substep(const Error& error);

// RFC 3339 UTC with offset +00:00 and the fewest of 3, 6 or 9 fraction digits (none when zero).
std::string journal_time(timefmt::SystemTime at);
std::string journal_time_now();

struct PreparationDiagnosticContext {
  std::vector<std::string> lines;
  std::optional<std::filesystem::path> project_root;
  json::Value details;  // null until a step failed
  std::string preparation_id;
  std::optional<std::string> failure_kind;
  std::optional<std::string> project_id;

  json::Value safe_details() const { return details; }
  // The user-visible form of a failed step's error text: its own context lines dropped, the text
  // sanitised, and one canonical context line built from the details appended.
  std::string redacted_message(std::string_view message,
                               const std::vector<std::string>& private_values) const;
};

class PreparationContext {
 public:
  PreparationContext(std::optional<std::string> project_id,
                     std::optional<std::filesystem::path> project_root);

  // Appends one step line; with an error, its details and failure kind replace the record's.
  void record(std::string_view status, PreparationOperation op, std::string_view path_role,
              const std::optional<std::string>& cache, const Error* error) const;
  // Appends an already formatted line (ending in a newline) to the held lines and the file.
  void append_line(std::string line) const;

  // A journalled step: "started", the action, then "completed" or "failed"; a failure whose
  // innermost cause is I/O carries the journal's context line.
  template <class F>
  auto step(PreparationOperation op, std::string_view path_role,
            const std::optional<std::string>& cache, F&& action) const -> std::invoke_result_t<F> {
    record("started", op, path_role, cache, nullptr);
    auto result = std::forward<F>(action)();
    if (result) {
      record("completed", op, path_role, cache, nullptr);
      return result;
    }
    record("failed", op, path_role, cache, &result.error());
    return std::unexpected(
        std::move(result).error().with_io_diagnostic(context_line(op, path_role, cache)));
  }

  PreparationContext with_project_root(std::filesystem::path root) const;
  std::optional<JournalRegistration> registered_log() const;
  PreparationDiagnosticContext snapshot() const;

  const std::string& preparation_id() const { return preparation_id_; }
  const std::optional<std::string>& project_id() const { return project_id_; }
  const std::optional<std::filesystem::path>& project_root() const { return project_root_; }

  // "重试准备上下文：retry_preparation_operation=...; path_role=...[; cache=...]".
  static std::string context_line(PreparationOperation op, std::string_view path_role,
                                  const std::optional<std::string>& cache);

  static constexpr size_t kMaxLines = 200;
  static constexpr uint64_t kMaxBytes = 65536;

 private:
  struct Record {
    std::mutex mutex;
    std::deque<std::string> lines;
    uint64_t line_bytes = 0;
    std::optional<JournalRegistration> registered;
    json::Value details;
    std::optional<std::string> failure_kind;
  };

  std::optional<std::filesystem::path> project_root_;
  std::shared_ptr<Record> record_;
  std::string preparation_id_;
  std::optional<std::string> project_id_;
};

}  // namespace tz::pipeline
