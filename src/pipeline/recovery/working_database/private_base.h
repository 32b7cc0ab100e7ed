#pragma once
// The private collection base of a re-shoot run: a byte copy of the frozen snapshot's COLMAP
// database ("base-database.db") and its sparse model written again in binary form ("base-model"),
// kept in the project's COLMAP folder. Both are built in a fresh staging folder beside them,
// proven against the snapshot, and installed only into places that are empty: the model folder by
// one rename, the database by a hard link followed by the removal of the staging name. A base
// file that is already there is accepted when it is a private, matching file and refused
// otherwise; nothing is ever overwritten.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "project/store/paths.h"

namespace tz::pipeline::working_database {

inline constexpr std::string_view kBaseDatabaseName = "base-database.db";
inline constexpr std::string_view kBaseModelName = "base-model";
inline constexpr std::string_view kStagingPrefix = ".database-base-recovery-";
inline constexpr std::string_view kSharedTargetText =
    "COLMAP database recovery requires a private file, not a hard-linked source snapshot";

// SHA-256 of the file's bytes as 64 lower-case hex digits, the token tested before every chunk.
Result<std::string> private_base_digest(const std::filesystem::path& path,
                                        const CancellationToken& cancel);

// False when nothing is at `target`; true when it is a private regular file below the project
// folder whose digest is `expected`. Anything else there is refused.
Result<bool> private_base_target_matches(const std::filesystem::path& project_root,
                                         const std::filesystem::path& target,
                                         std::string_view expected,
                                         const CancellationToken& cancel);

// Links `target` to the staged file (failing when the target exists) and removes the staged
// name, so the installed file keeps one link.
Status install_private_base_file(const std::filesystem::path& staged,
                                 const std::filesystem::path& target);

// Restores the base from the work folder's "reshoot-snapshot-v3", which must verify with the
// `expected` identity before and after the copy. The staging folder is always removed.
Status restore_private_collection_base(const project::ProjectPaths& paths,
                                       const std::optional<std::string>& expected,
                                       const CancellationToken& cancel);

}  // namespace tz::pipeline::working_database
