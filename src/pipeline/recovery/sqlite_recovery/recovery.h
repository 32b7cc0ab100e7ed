#pragma once
// Recovery of the working COLMAP database before a resumed run trusts its saved "features" and
// "matching" manifests: the database is proved to be a private regular file inside the project,
// SQLite settles the writes pending in its sidecars under an exclusive lock, and the database is
// summarised and described again and compared with the saved manifests. The state is only read.
#include <filesystem>
#include <string>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "project/checkpoints/state.h"
#include "project/store/paths.h"

namespace tz::pipeline {

struct WorkingDatabaseRecovery {
  enum class Outcome { NotNeeded, Recovered, RebuildRequired };
  Outcome outcome = Outcome::NotNeeded;
  // With RebuildRequired: "sqlite_recovery_invalid", "sqlite_recovery_features_changed",
  // "sqlite_recovery_matching_changed" or "sqlite_recovery_legacy_identity_unproven".
  std::string reason;

  bool operator==(const WorkingDatabaseRecovery&) const = default;
};

// Every component of `path` below `root` exists and is no symbolic link; a path that is not
// below the root by its components, or holds "." or "..", is refused. The root itself is not
// examined. Refusals are I/O errors of kind PermissionDenied.
Status validate_recovery_path(const std::filesystem::path& root, const std::filesystem::path& path);

Result<WorkingDatabaseRecovery> recover_working_database(const project::ProjectPaths& paths,
                                                         const project::PipelineStateFile& state,
                                                         const CancellationToken& cancel);

}  // namespace tz::pipeline
