#pragma once
// How a loaded task record is brought in line with its project's publication transaction: a
// committed, verified publication makes the task (and the project's own records) "completed";
// a committed publication whose model is gone or damaged makes it "interrupted" with the
// artifact-unavailable error. Once tasks.json holds the new views, the transaction is marked
// reconciled.
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/service_error.h"
#include "tasks/records.h"

namespace tz::tasks {

// A committed publication whose task view changed during the load; it is marked reconciled
// once tasks.json has been written.
struct PendingReconciliation {
  std::filesystem::path project;
  std::string transaction_id;
};

// Applies the project's publication to a record that has a project path. False when the project
// has no committed publication (the record is untouched); an unreadable transaction or project
// record fails, and nothing of the project has been written then.
ServiceResult<bool> settle_publication(TaskRecord& record, SystemTime now,
                                       std::vector<PendingReconciliation>& pending);

// Marks a committed publication reconciled (phase, time) after verifying it again; a failure is
// logged as "Could not finalize publication task view" and otherwise ignored.
void finalize_publication(const PendingReconciliation& publication);

}  // namespace tz::tasks
