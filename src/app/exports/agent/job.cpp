/*
 * Converts export jobs and executor reports to and from JSON and decides how a report moves a job.
 * The record tables drive the to_json and from_json methods, with phases and formats passing
 * through text codecs built on the name functions here. observe() changes the Job in place and
 * stores nothing; its result tells the caller whether the phase changed.
 */
#include "app/exports/agent/job.h"

#include <fmt/format.h>

#include <cmath>

#include "core/records/record.h"
#include "core/records/record_codecs.h"

namespace tz::app::exports {

namespace {

namespace j = json;

// Indexed by the Phase value, so the order must match the enum and the list in phase_from_json.
constexpr std::string_view kPhases[] = {
    "starting",   "preparing",   "awaiting_confirmation",
    "encoding",   "validating",  "publishing",
    "cancelling", "completed",   "failed",
    "cancelled",  "interrupted",
};

// Takes exactly three numbers; another length is reported at the position of the value, and the
// first element that does not decode ends the read with its own error.
Result<std::array<double, 3>> center_from_json(const j::Value& v) {
  if (!v.is_array() || v.items().size() != 3)
    return std::unexpected(j::error_at(
        fmt::format("invalid value: {}, expected an array of length 3", j::unexpected(v)), v.pos));
  std::array<double, 3> out{};
  for (size_t i = 0; i < 3; ++i) {
    TZ_TRY(d, j::decode<double>(v.items()[i]));
    out[i] = d;
  }
  return out;
}

j::Value center_to_json(const std::array<double, 3>& c) {
  return j::Value::array({j::Value(c[0]), j::Value(c[1]), j::Value(c[2])});
}

// Decoding checks the shape only. The range rule is in valid(), which observe() calls before it
// accepts an adjustment.
constexpr auto kAdjustment =
    j::record<Adjustment>("Adjustment", j::array_form,
                          j::field("center", &Adjustment::center, j::required,
                                   j::codec(&center_to_json, &center_from_json)),
                          j::field("scale", &Adjustment::scale, j::required));

constexpr auto phase_codec = j::text_codec<Phase>(&phase_name, &phase_from_json);
constexpr auto format_codec =
    j::text_codec<ExportFormat>(&export_format_name, &export_format_from_json);

// Unknown keys of a stored record are skipped (a later version may add some).
constexpr auto kJob = j::record<Job>(
    "Job", j::array_form, j::field("export_id", &Job::export_id, j::required, j::uuid_codec),
    j::field("project_id", &Job::project_id, j::required, j::uuid_codec),
    j::field("format", &Job::format, j::required, format_codec),
    j::field("phase", &Job::phase, j::required, phase_codec),
    j::field("progress", &Job::progress, j::nullable),
    j::field("confirmation_id", &Job::confirmation_id, j::nullable),
    j::field("adjustment", &Job::adjustment, j::nullable),
    j::field("result", &Job::result, j::nullable), j::field("error", &Job::error, j::nullable),
    j::field("client_request_id", &Job::client_request_id, j::required),
    j::field("executor_id", &Job::executor_id, j::required, j::uuid_codec),
    j::field("session_id", &Job::session_id, j::required, j::uuid_codec),
    j::field("transform", &Job::transform, j::required),
    j::field("edit_revision", &Job::edit_revision, j::required),
    j::field("created_at", &Job::created_at, j::omitted));

using U = Job::Update;
// The report's keys are in camel case while the stored Job uses snake case, so the two tables
// cannot stand in for each other.
constexpr auto kUpdate = j::record<U>(
    "ExecutorUpdate", j::refuse_unknown | j::array_form,
    j::field("exportId", &U::export_id, j::required, j::uuid_codec),
    j::field("executorId", &U::executor_id, j::required, j::uuid_codec),
    j::field("phase", &U::phase, j::required, phase_codec),
    j::field("progress", &U::progress, j::nullable),
    j::field("confirmationId", &U::confirmation_id, j::nullable),
    j::field("adjustment", &U::adjustment, j::nullable), j::field("error", &U::error, j::nullable),
    j::field("errorCode", &U::error_code, j::nullable));

}  // namespace

TZ_JSON_RECORD(Adjustment, kAdjustment)
TZ_JSON_RECORD(Job, kJob)
TZ_JSON_RECORD(Job::Update, kUpdate)

std::string_view phase_name(Phase p) {
  return kPhases[static_cast<size_t>(p)];
}

Result<Phase> phase_from_json(const json::Value& v) {
  // The position in this list is cast to the enum: "encoding" is index 3, which is
  // Phase::Encoding. Reordering one side alone would silently change the meaning of stored jobs.
  TZ_TRY(i, j::decode_variant(v, {"starting", "preparing", "awaiting_confirmation", "encoding",
                                  "validating", "publishing", "cancelling", "completed", "failed",
                                  "cancelled", "interrupted"}));
  return static_cast<Phase>(i);
}

std::string_view export_format_name(ExportFormat f) {
  switch (f) {
    case ExportFormat::Ply:
      return "ply";
    case ExportFormat::CompressedPly:
      return "compressed_ply";
    case ExportFormat::Spz:
      return "spz";
    case ExportFormat::Sog:
      return "sog";
  }
  // Reached only by a value outside the enum.
  return "ply";
}

Result<ExportFormat> export_format_from_json(const json::Value& v) {
  TZ_TRY(i, j::decode_variant(v, {"ply", "compressed_ply", "spz", "sog"}));
  return static_cast<ExportFormat>(i);
}

ModelFormat model_format_of(ExportFormat f) {
  // Converts by number, so both enums must give the same format the same value.
  return static_cast<ModelFormat>(static_cast<int>(f));
}

std::string_view export_extension(ExportFormat f) {
  return f == ExportFormat::CompressedPly ? "compressed.ply" : export_format_name(f);
}

bool Adjustment::valid() const {
  for (double c : center)
    if (!std::isfinite(c)) return false;
  return scale > 0 && scale <= 1;  // false for NaN
}

std::optional<double> kept_progress(std::optional<double> p) {
  // An unfit value is dropped, not clamped: 99.5 stays, while 100 and -1 become none. The 100 is
  // left to the completion step.
  if (p && std::isfinite(*p) && *p >= 0 && *p < 100) return p;
  return std::nullopt;
}

json::Value Job::work() const {
  j::Value v = j::Value::object();
  v.set("editRevision", j::Value(edit_revision));
  v.set("executorId", j::Value(executor_id));
  v.set("exportId", j::Value(export_id));
  // Sent under its ModelFormat name, which is looked up apart from the name the job file stores.
  v.set("format", j::Value(model_format_name(model_format_of(format))));
  v.set("projectId", j::Value(project_id));
  v.set("sessionId", j::Value(session_id));
  v.set("transform", transform.to_json());
  return v;
}

ServiceResult<bool> Job::observe(Update update) {
  const Phase c = phase, n = update.phase;
  // A report may arrive late, so a finished, waiting or cancelling job ignores it without an
  // error. A waiting job goes on through a confirmation or a cancellation, not through a report.
  if (!is_active(c) || c == Phase::AwaitingConfirmation || c == Phase::Cancelling) return false;
  // Failed would be refused here too; JobController::update takes that phase out before it calls.
  if (n == Phase::Starting || n == Phase::Cancelling || !is_active(n))
    return service_fail("INVALID_EXPORT_UPDATE", "Only the backend may finish or cancel exports");
  if (n == Phase::AwaitingConfirmation) {
    // An accepted adjustment stays on the job, so `!adjustment` allows one confirmation per job.
    // It must also come before encoding and bring both its number and a valid adjustment.
    const bool fits = (c == Phase::Starting || c == Phase::Preparing) &&
                      format == ExportFormat::Spz && !adjustment && update.confirmation_id &&
                      update.adjustment && update.adjustment->valid();
    if (!fits) return service_fail("INVALID_EXPORT_UPDATE", "Invalid SPZ confirmation");
  }
  // Compares by enum order: a late Preparing (1) for a job that is Encoding (3) is dropped. An
  // equal phase goes on, so its progress is taken over.
  if (n < c) return false;
  phase = n;
  // A report without a usable progress clears the earlier one.
  progress = kept_progress(update.progress);
  if (n == Phase::AwaitingConfirmation) {
    confirmation_id = update.confirmation_id;
    adjustment = update.adjustment;
    progress.reset();
  }
  // False for a report that only changes progress, which spares the caller a file write.
  return n != c;
}

}  // namespace tz::app::exports
