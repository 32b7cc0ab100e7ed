#pragma once
// The model export jobs that agents start: the job record as "mcp-exports.json" keeps it, its
// phases and formats, the SPZ coordinate adjustment, the report of the page's export executor,
// the work message that hands a job to the executor and the rule by which an executor report
// moves a job. (The view agents read is the MCP side's.)
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/exports/controller.h"
#include "core/errors/error.h"
#include "core/errors/service_error.h"
#include "core/records/json.h"
#include "splat/edits/editing.h"

namespace tz::app::exports {

// In this order; the first seven are active, the last four terminal.
enum class Phase {
  Starting,
  Preparing,
  AwaitingConfirmation,
  Encoding,
  Validating,
  Publishing,
  Cancelling,
  Completed,
  Failed,
  Cancelled,
  Interrupted,
};
std::string_view phase_name(Phase p);
Result<Phase> phase_from_json(const json::Value& v);
inline bool is_active(Phase p) {
  return p <= Phase::Cancelling;
}

enum class ExportFormat { Ply, CompressedPly, Spz, Sog };
std::string_view export_format_name(ExportFormat f);  // "ply", "compressed_ply", "spz", "sog"
Result<ExportFormat> export_format_from_json(const json::Value& v);
ModelFormat model_format_of(ExportFormat f);
// "ply", "compressed.ply", "spz", "sog": the extension of the agent's exported file.
std::string_view export_extension(ExportFormat f);

struct Adjustment {
  std::array<double, 3> center{0, 0, 0};
  double scale = 1;

  // Every centre coordinate finite and 0 < scale <= 1.
  bool valid() const;
  json::Value to_json() const;
  static Result<Adjustment> from_json(const json::Value& v);
  bool operator==(const Adjustment&) const = default;
};

struct Job {
  std::string export_id, project_id;
  ExportFormat format = ExportFormat::Ply;
  Phase phase = Phase::Starting;
  std::optional<double> progress;
  std::optional<uint64_t> confirmation_id;
  std::optional<Adjustment> adjustment;
  std::optional<json::Value> result;
  std::optional<json::Value> error;
  std::string client_request_id;
  std::string executor_id, session_id;
  splat::GaussianTransform transform;
  uint64_t edit_revision = 0;
  // When the job was started (RFC 3339), written after the fourteen keys so that the file can
  // keep the newest finished jobs when it drops old ones; absent in older records.
  std::optional<std::string> created_at;

  json::Value to_json() const;
  static Result<Job> from_json(const json::Value& v);

  // The "mcp-model-export-work" payload.
  json::Value work() const;
  // Applies an executor report; true when the phase changed. INVALID_EXPORT_UPDATE when refused.
  struct Update;
  ServiceResult<bool> observe(Update update);
};

// One report of the page's export executor ("update" of update_mcp_model_export): unknown keys
// and repeated keys refused; also read from the array of its eight values.
struct Job::Update {
  std::string export_id, executor_id;
  Phase phase = Phase::Preparing;
  std::optional<double> progress;
  std::optional<uint64_t> confirmation_id;
  std::optional<Adjustment> adjustment;
  std::optional<std::string> error;
  std::optional<std::string> error_code;

  json::Value to_json() const;
  static Result<Update> from_json(const json::Value& v);
};
using ExecutorUpdate = Job::Update;

// A progress report kept only when finite and within 0 <= value < 100.
std::optional<double> kept_progress(std::optional<double> p);

}  // namespace tz::app::exports
