/*
 * Brings a task record in line with the publication found in its project folder.
 * settle_publication reads the publication's status and hands it to apply_publication, which
 * either completes the record through complete_from, marks it as interrupted when the published
 * artifact is unavailable, or leaves it alone and returns false. Each completion adds an entry to
 * `pending`, which finalize_publication can later use to mark the transaction as reconciled. The
 * project's JSON files are written here, but the record is changed only in memory, so storing it
 * is left to the caller.
 */
#include "tasks/publication_recovery.h"

#include <algorithm>
#include <variant>

#include <spdlog/spdlog.h>

#include "core/files/atomic_write.h"
#include "pipeline/materials/inputs/adoption.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "pipeline/publication/publish.h"
#include "pipeline/publication/result.h"
#include "pipeline/publication/transaction.h"
#include "project/store/manager.h"
#include "tasks/service/run/jobs.h"
#include "tasks/snapshots.h"

namespace tz::tasks {

namespace {

namespace stdfs = std::filesystem;

// state.json of the project; a missing file gives a fresh state.
Result<project::PipelineStateFile> state_or_default(const stdfs::path& state_json,
                                                    const TaskRecord& record) {
  auto state = project::ProjectManager::read_state(state_json);
  if (state) return state;
  // Only "not found" leads to a fresh state. Any other failure, such as a file that cannot be
  // parsed, is passed on so that an existing state is not overwritten with defaults.
  if (const IoError* io = state.error().io_error(); io && io->not_found())
    return project::PipelineStateFile::created_for(record.quality, record.input_type);
  return state;
}

// Rewrites project.json and state.json as completed by the publication and makes the record
// completed with the publication's result. Both files are read before either is written.
ServiceResult<void> complete_from(TaskRecord& record, const stdfs::path& folder,
                                  const pipeline::PublicationOutcome& published, SystemTime now) {
  const stdfs::path project_json = folder / "project.json";
  const stdfs::path state_json = folder / "state.json";
  auto metadata = project::ProjectManager::read_metadata(project_json);
  if (!metadata) return std::unexpected(service_error_of(std::move(metadata).error()));
  auto state = state_or_default(state_json, record);
  if (!state) return std::unexpected(service_error_of(std::move(state).error()));

  // The commit time serves for completion, run end and update alike, so repeating this step gives
  // the same times; `now` stands in only when the transaction has none.
  const SystemTime committed = published.transaction.committed_at.value_or(now);
  project::ProjectMetadata& m = *metadata;
  m.status = project::ProjectStatus::Completed;
  m.output_path = published.output.final_ply;
  m.output = published.output;
  m.completed_at = committed;
  // Keeps the longer time: a stored 5000 and an elapsed 7000 give 7000, and a missing duration
  // counts as 0.
  m.duration_ms = std::max(m.duration_ms.value_or(0), record.elapsed_ms);
  m.failure_message.reset();
  // If this write succeeds and the next one fails, project.json already says completed while the
  // record is unchanged. A repeated call reads both files again and writes them anew.
  if (auto w = fs::atomic_write_json(project_json, m.to_json()); !w)
    return std::unexpected(service_error_of(std::move(w).error()));
  state->stage = project::PipelineStage::Completed;
  if (auto w = fs::atomic_write_json(state_json, state->to_json()); !w)
    return std::unexpected(service_error_of(std::move(w).error()));

  // The record is touched only after both files are written, so an error return above leaves it as
  // it was.
  record.status = TaskStatus::Completed;
  record.stage = project::PipelineStage::Completed;
  record.project_id = m.id;
  record.project_path = folder;
  // Built from the metadata and state as just updated, so it has to come after the changes above.
  record.result =
      pipeline::pipeline_result_from_publication(folder, m, *state, published).to_json();
  record.error.reset();
  record.progress = 100.0f;
  record.estimated_progress = 100.0f;
  record.eta_seconds.reset();
  // The revision rises once for the whole completion, not once per field.
  record.revision += 1;
  record.updated_at = committed;
  if (!record.runs.empty()) {
    TaskRun& last = record.runs.back();
    // An end time already recorded is kept; only a run still open gets the commit time.
    if (!last.ended_at) last.ended_at = committed;
    last.error.reset();
  }
  return {};
}

}  // namespace

namespace {

// The model a record's result names: "finalPly", "fileSize" and "splatCount" (all that the
// comparison with a publication reads).
struct NamedModel {
  std::string final_ply;
  uint64_t file_size = 0;
  uint64_t splat_count = 0;
};
std::optional<NamedModel> named_model(const std::optional<json::Value>& result) {
  // A result that is missing, is no object or lacks a usable field names no model, and therefore
  // matches no publication.
  if (!result || !result->is_object()) return std::nullopt;
  const json::Value* ply = result->find("finalPly");
  const json::Value* size = result->find("fileSize");
  const json::Value* splats = result->find("splatCount");
  // A non-negative integer may be held as either type, so both are accepted. A negative one is
  // refused, as the cast would turn -1 into a huge count; so is a number of any other type.
  auto count = [](const json::Value* v) -> std::optional<uint64_t> {
    if (v && v->type() == json::Type::UInt) return v->as_uint();
    if (v && v->type() == json::Type::Int && v->as_int() >= 0)
      return static_cast<uint64_t>(v->as_int());
    return std::nullopt;
  };
  const auto file_size = count(size);
  const auto splat_count = count(splats);
  if (!ply || !ply->is_string() || !file_size || !splat_count) return std::nullopt;
  return NamedModel{ply->as_string(), *file_size, *splat_count};
}
bool names(const std::optional<NamedModel>& m, const project::ProjectOutput& output) {
  // All three values must agree. The paths are compared by their elements, without looking at the
  // disk.
  return m && stdfs::path(m->final_ply) == output.final_ply && m->file_size == output.file_size &&
         m->splat_count == output.splat_count;
}

}  // namespace

Result<pipeline::CommittedPublicationStatus> publication_status(const stdfs::path& folder) {
  return pipeline::committed_publication_status(folder, pipeline::transaction_path(folder));
}

bool shows_publication(TaskStatus status, const std::optional<json::Value>& result,
                       const pipeline::CommittedPublicationStatus& publication) {
  const auto* published = std::get_if<pipeline::PublicationOutcome>(&publication.v);
  // A publication that is committed but not yet reconciled does not count as shown, even if the
  // record already names its model, so apply_publication goes through the completion again.
  if (!published || published->transaction.phase != pipeline::PublicationPhase::Reconciled)
    return false;
  if (status != TaskStatus::Completed) return false;
  return names(named_model(result), published->output);
}

ServiceResult<bool> apply_publication(TaskRecord& record,
                                      const pipeline::CommittedPublicationStatus& publication,
                                      SystemTime now, std::vector<PendingReconciliation>& pending) {
  // The record must have a project path here; it is dereferenced unchecked.
  const stdfs::path folder = *record.project_path;
  if (const auto* published = std::get_if<pipeline::PublicationOutcome>(&publication.v)) {
    // The record already shows this publication, so neither files nor revision change and nothing
    // is added to `pending`.
    if (shows_publication(record.status, record.result, publication)) return true;
    if (auto done = complete_from(record, folder, *published, now); !done)
      return std::unexpected(std::move(done).error());
    // Reached only after the files and the record are updated, so a failed completion is not
    // queued for reconciliation.
    pending.push_back({folder, published->transaction.transaction_id});
    return true;
  }
  if (const auto* issue = std::get_if<pipeline::CommittedArtifactIssue>(&publication.v)) {
    spdlog::warn("Committed publication artifact is unavailable; task_id={} reason={}",
                 record.task_id, issue->display());
    // The old result goes because the artifact it would point to is unavailable; the record still
    // counts as settled, hence the true.
    record.status = TaskStatus::Interrupted;
    record.result.reset();
    record.revision += 1;
    record.updated_at = now;
    record.error = artifact_unavailable(record);
    return true;
  }
  // Neither an outcome nor an artifact issue: the record is untouched, and false tells the caller
  // that the publication decided nothing.
  return false;
}

ServiceResult<bool> settle_publication(TaskRecord& record, SystemTime now,
                                       std::vector<PendingReconciliation>& pending) {
  // As in apply_publication, the project path must be set. A status that cannot be read is an
  // error, not a false.
  auto status = publication_status(*record.project_path);
  if (!status) return std::unexpected(service_error_of(std::move(status).error()));
  return apply_publication(record, *status, now, pending);
}

// The registry's load has rewritten the project's views itself, so the record goes straight to
// "reconciled", as the load's own steps say; the description of the publication record speaks
// of passing it through "projectViewsReconciled" on reload, which the load does not need.
void finalize_publication(const PendingReconciliation& publication) {
  auto marked = pipeline::mark_reconciled(publication.project,
                                          pipeline::transaction_path(publication.project),
                                          publication.transaction_id);
  // A failure is only logged. As long as the phase is not reconciled, a later settle_publication
  // completes the record again and queues another attempt.
  if (!marked)
    spdlog::warn("Could not finalize publication task view: {}", marked.error().display());
}

}  // namespace tz::tasks
