#pragma once
// Whether a COLMAP database may be trusted: the status stamps of its file family (refusing
// writes still pending in a write-ahead log or a hot journal), the validation that reads its
// summary between two equal stamp lists, and the guards of the working-database recovery.
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "pipeline/artifacts/manifest.h"
#include "sfm/database/database_summary.h"

namespace tz::pipeline {

// True when a rollback journal holds no pending transaction (its header is zeroed).
Result<bool> journal_is_cold(const std::filesystem::path& journal);

// Stamps of the database and its clean "-wal" and "-journal" sidecars.
Result<std::vector<FileStamp>> database_stamps(const std::filesystem::path& database,
                                               const CancellationToken& cancel);

// Reads the summary through an immutable read-only connection and proves that the database
// family did not change meanwhile.
Result<sfm::DatabaseSummary> validate_database_cancellable(const std::filesystem::path& database,
                                                           const CancellationToken& cancel);

// Refuses a file (read through links) with more than one hard link.
Status reject_shared_recovery_file(const std::filesystem::path& path);

// Refuses a described file whose digest is absent or differs from `expected_sha256`.
Status ensure_recovered_file_identity(std::string_view expected_sha256, const ArtifactFile& file);

}  // namespace tz::pipeline
