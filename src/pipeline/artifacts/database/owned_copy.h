#pragma once
// Settling a COLMAP working database that a stopped COLMAP may have left locked or with unmerged
// write-ahead-log pages, and copying one private database of a run onto another place inside the
// run's work folder. The copy is written into a fresh sibling file, proven equal to the source
// by the database summaries, forced to disk and only then renamed over the destination, so a
// failure or a cancel at any point leaves an earlier destination whole.
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "sfm/database/sqlite.h"

namespace tz::pipeline {

// Opens the database read-write, takes it exclusively, commits an empty exclusive transaction
// and truncates its write-ahead log; the lock is held as long as the connection lives. Lock and
// checkpoint share one budget of 2 s in 25 ms steps.
Result<sqlite::Database> settle_database(const std::filesystem::path& database,
                                         const CancellationToken& cancel);

// SQLite's online backup of `source`'s main schema over `destination`'s, 128 pages a step with
// the token checked between steps. A source or destination that stays busy or locked for 2 s
// (in 25 ms waits) fails with the would-block I/O error `busy_text`.
Status backup_database(sqlite::Database& source, sqlite::Database& destination,
                       const CancellationToken& cancel, std::string_view busy_text);

// The steps of a copy, in order, as the fault hook sees them.
enum class CopyStep { SettleSource, CreateSibling, Backup, Verify, Checkpoint, Sync, Rename };

// Copies `source` onto `destination`, both private files below `work_root`. The fault hooks are
// for tests: `before_step` runs before each step and may fail it; `backed_up` is handed the copy
// (held exclusively, so nothing else can reach it) once the backup has filled it.
Status copy_owned_database(const std::filesystem::path& work_root,
                           const std::filesystem::path& source,
                           const std::filesystem::path& destination,
                           const CancellationToken& cancel,
                           const std::function<Status(CopyStep)>& before_step = {},
                           const std::function<void(sqlite::Database&)>& backed_up = {});

}  // namespace tz::pipeline
