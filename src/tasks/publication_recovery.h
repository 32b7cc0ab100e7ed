#pragma once
// How a loaded task record is brought in line with its project's publication transaction: a
// committed, verified publication makes the task (and the project's own records) "completed";
// a committed publication whose model is gone or damaged makes it "interrupted" with the
// artifact-unavailable error. Once tasks.json holds the new views, the transaction is marked
// reconciled.
#include <filesystem>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/errors/service_error.h"
#include "pipeline/publication/publish.h"
#include "tasks/records.h"

namespace tz::tasks {

// A committed publication whose task view changed during the load; it is marked reconciled
// once tasks.json has been written.
struct PendingReconciliation {
  std::filesystem::path project;
  std::string transaction_id;
};

// The publication of the project in `folder` (its transaction read and, when committed, its
// model verified).
Result<pipeline::CommittedPublicationStatus> publication_status(
    const std::filesystem::path& folder);
// True when a record with this status and result already shows the reconciled publication, so
// that applying it changes nothing.
bool shows_publication(TaskStatus status, const std::optional<json::Value>& result,
                       const pipeline::CommittedPublicationStatus& publication);
// Applies a publication read by publication_status to a record that has a project path: as
// settle_publication, without reading it again.
ServiceResult<bool> apply_publication(TaskRecord& record,
                                      const pipeline::CommittedPublicationStatus& publication,
                                      SystemTime now, std::vector<PendingReconciliation>& pending);

// Applies the project's publication to a record that has a project path. False when the project
// has no committed publication (the record is untouched); an unreadable transaction or project
// record fails, and nothing of the project has been written then.
ServiceResult<bool> settle_publication(TaskRecord& record, SystemTime now,
                                       std::vector<PendingReconciliation>& pending);

// Marks a committed publication reconciled (phase, time) after verifying it again; a failure is
// logged as "Could not finalize publication task view" and otherwise ignored.
void finalize_publication(const PendingReconciliation& publication);

}  // namespace tz::tasks
