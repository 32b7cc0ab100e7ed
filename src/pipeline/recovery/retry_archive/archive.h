#pragma once
// The retry cache archive: caches that the saved state names as stale (`retryCachePending`) are
// moved, one at a time, out of the project's work folder into a fresh folder under
// work/cache-archive before any stage can reuse them. Nothing is deleted. The pending list is
// the archive's progress record: its last name is dealt with first and leaves the list only
// once its entry has moved (or proved absent), and the state is written after every name.
//
// Every metadata query and rename is observed: the observer receives one record per step,
// which the archive appends to the retry-preparation journal. The same protocol (inspect, then
// one rename, never retried) moves training initialisations and staged datasets into place,
// with an observer that ignores what it is told.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "core/text/time.h"
#include "core/threads/cancel.h"
#include "project/checkpoints/state.h"
#include "project/store/paths.h"

namespace tz::pipeline::retry_archive {

// One entry's metadata, taken without following a final link.
struct EntryMetadata {
  std::string file_type;  // "symlink", "file", "directory" or "other"
  uint64_t length = 0;
  bool readonly = false;                       // no write bit at all
  std::optional<uint32_t> windows_attributes;  // always none here

  json::Value to_json() const;
  bool operator==(const EntryMetadata&) const = default;
};

// One observed step: an inspection ("inspect_retry_cache") or a rename ("rename_retry_cache").
// Written compact with every key, absent values as null; never read back.
struct ArchiveIoObservation {
  std::string operation;
  std::string path_role;  // "cache_entry" or "cache_archive_entry"
  std::string outcome;    // "completed", "failed" or "not_found"
  uint8_t attempt = 1;
  uint64_t elapsed_ms = 0;
  std::optional<uint64_t> wait_ms;
  std::optional<std::string> error_kind;  // "NotFound", "PermissionDenied", ...
  std::optional<int32_t> os_error;
  std::optional<EntryMetadata> source;
  std::optional<EntryMetadata> destination;

  json::Value to_json() const;
};

using Observer = std::function<void(const ArchiveIoObservation&)>;

// The name of an operating-system error's category ("NotFound", ..., "Uncategorized").
std::string_view error_kind_name(int err);

Status cancelled(const CancellationToken& cancel);

// The blocking jobs of the protocol, by name: a metadata query, a rename, and the archive
// folder's creation. A job that fails is the plain message of its failure.
inline constexpr std::string_view kInspectJob = "retry_cache_inspect";
inline constexpr std::string_view kRenameJob = "retry_cache_rename";
inline constexpr std::string_view kArchiveFolderJob = "retry_cache_archive_folder";

// None when the entry does not exist; any other failure of the query is an I/O error. The
// observation is handed over before the token is tested again.
Result<std::optional<EntryMetadata>> inspect_entry(const CancellationToken& cancel,
                                                   const std::filesystem::path& path,
                                                   std::string_view path_role,
                                                   const Observer& observer);

struct RenameOutcome {
  uint8_t attempt = 1;
  uint64_t elapsed_ms = 0;  // since the protocol began
};
// One rename through `action` (which returns 0 or an errno), observed once and never retried.
Result<RenameOutcome> rename_with(const CancellationToken& cancel,
                                  const std::optional<EntryMetadata>& source,
                                  const std::optional<EntryMetadata>& destination,
                                  const std::function<int()>& action, const Observer& observer);
// Inspects the source and the destination, then renames one onto the other.
Result<RenameOutcome> rename_entry(const CancellationToken& cancel,
                                   const std::filesystem::path& source,
                                   const std::filesystem::path& destination,
                                   const Observer& observer);

// The 13 names of work-folder entries that may be archived (exact bytes).
bool is_archivable_cache(std::string_view name);

// One journal line: time, preparation id, cache label ("unknown" when it is not 1 to 64 ASCII
// letters, digits, "-" or "_"), the observation as compact JSON, a line feed.
std::string observation_line(timefmt::SystemTime at, std::string_view preparation_id,
                             std::string_view cache, const ArchiveIoObservation& o);

// What the archive needs of its run: the retry-preparation step wrapper (records "started" and
// then "completed" or "failed" around the body, and adds the step's diagnostic to an I/O
// failure), the state write, and the journal append of an observation.
struct ArchiveServices {
  std::function<Status(std::string_view operation, std::string_view path_role,
                       std::optional<std::string_view> cache, const std::function<Status()>& body)>
      step;
  std::function<Status(const project::PipelineStateFile&)> write_state;
  std::function<void(std::string_view cache, const ArchiveIoObservation&)> observe;
};

// Works through the pending list, last name first; on success the list is empty. On failure the
// list holds the failing name and every name before it, as last written.
Status archive_retry_cache(const project::ProjectPaths& paths, project::PipelineStateFile& state,
                           const ArchiveServices& services, const CancellationToken& cancel);

}  // namespace tz::pipeline::retry_archive
