/*
 * Moves the caches listed as pending in the project state out of the work folder into a new
 * archive folder, one at a time, saving the shortened list after each. The saved list is thus the
 * resume point: a run that stops partway leaves the remaining names for the next. File system
 * calls report their errno as a plain value, which becomes first an observation for the journal
 * and then the returned error, so failed lookups and renames are recorded as well.
 */
#include "pipeline/recovery/retry_archive/archive.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "core/records/record_codecs.h"
#include "pipeline/recovery/retry_preparation/context.h"
#include "pipeline/recovery/retry_preparation/journal.h"
#include "presets/await_blocking.h"

namespace tz::pipeline::retry_archive {

namespace stdfs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The pending names come from the saved state and are joined to the work path, so this list is
// what keeps other names, such as one with "..", from being moved. A new cache needs an entry here
// and a larger array size.
constexpr std::array<std::string_view, 13> kArchivable = {"gps",
                                                          "brush",
                                                          "masks",
                                                          "colmap",
                                                          "frames",
                                                          "inputs",
                                                          "joint-bridge",
                                                          "colmap_frames",
                                                          "panorama-training",
                                                          "undistorted-training",
                                                          "sphere-training-model",
                                                          "sphere-training-images",
                                                          "ordinary-training-model"};

// The steady clock keeps durations right when the system time is changed.
uint64_t ms_since(Clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Expects the result of lstat; with stat the symlink case could not occur. An entry is readonly
// when no write bit is set for owner, group or others: mode 0444 is, 0644 is not. The Windows
// attributes keep their default.
EntryMetadata metadata_of(const struct stat& st) {
  EntryMetadata m;
  if (S_ISLNK(st.st_mode))
    m.file_type = "symlink";
  else if (S_ISREG(st.st_mode))
    m.file_type = "file";
  else if (S_ISDIR(st.st_mode))
    m.file_type = "directory";
  else
    m.file_type = "other";
  m.length = static_cast<uint64_t>(st.st_size);
  m.readonly = (st.st_mode & 0222) == 0;
  return m;
}

// An empty std::function would throw when called, so having no observer is allowed for here.
void observe(const Observer& observer, const ArchiveIoObservation& o) {
  if (observer) observer(o);
}

}  // namespace

json::Value EntryMetadata::to_json() const {
  json::Value v = json::Value::object();
  v.set("fileType", file_type);
  v.set("length", length);
  v.set("readonly", readonly);
  v.set("windowsAttributes", json::Value(windows_attributes));
  return v;
}

// Absent metadata still gets its key, with an empty value, so each record has the same set of
// keys.
json::Value ArchiveIoObservation::to_json() const {
  json::Value v = json::Value::object();
  v.set("operation", operation);
  v.set("pathRole", path_role);
  v.set("outcome", outcome);
  v.set("attempt", attempt);
  v.set("elapsedMs", elapsed_ms);
  v.set("waitMs", json::Value(wait_ms));
  v.set("errorKind", json::Value(error_kind));
  v.set("osError", json::Value(os_error));
  v.set("source", source ? source->to_json() : json::Value());
  v.set("destination", destination ? destination->to_json() : json::Value());
  return v;
}

// These strings end up in the journal as errorKind, so changing one changes the journal's text. An
// errno without a case becomes Uncategorized, and its number is still kept in osError.
std::string_view error_kind_name(int err) {
  switch (err) {
    case ENOENT:
      return "NotFound";
    case EPERM:
    case EACCES:
      return "PermissionDenied";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case EHOSTUNREACH:
      return "HostUnreachable";
    case ENETUNREACH:
      return "NetworkUnreachable";
    case ECONNABORTED:
      return "ConnectionAborted";
    case ENOTCONN:
      return "NotConnected";
    case EADDRINUSE:
      return "AddrInUse";
    case EADDRNOTAVAIL:
      return "AddrNotAvailable";
    case ENETDOWN:
      return "NetworkDown";
    case EPIPE:
      return "BrokenPipe";
    case EEXIST:
      return "AlreadyExists";
    // On the usual platforms EWOULDBLOCK has this same value, and a separate case for it would not
    // compile there.
    case EAGAIN:
      return "WouldBlock";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case ENOTEMPTY:
      return "DirectoryNotEmpty";
    case EROFS:
      return "ReadOnlyFilesystem";
    case ELOOP:
      return "FilesystemLoop";
    case ESTALE:
      return "StaleNetworkFileHandle";
    case EINVAL:
      return "InvalidInput";
    case ETIMEDOUT:
      return "TimedOut";
    case ENOSPC:
      return "StorageFull";
    case ESPIPE:
      return "NotSeekable";
    case EDQUOT:
      return "FilesystemQuotaExceeded";
    case EFBIG:
      return "FileTooLarge";
    case EBUSY:
      return "ResourceBusy";
    case ETXTBSY:
      return "ExecutableFileBusy";
    case EDEADLK:
      return "Deadlock";
    case EXDEV:
      return "CrossesDevices";
    case EMLINK:
      return "TooManyLinks";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case E2BIG:
      return "ArgumentListTooLong";
    case EINTR:
      return "Interrupted";
    case ENOSYS:
      return "Unsupported";
    case ENOMEM:
      return "OutOfMemory";
    default:
      return "Uncategorized";
  }
}

// Puts the token's state into a Status, so that TZ_CHECK can leave the calling function.
Status cancelled(const CancellationToken& cancel) {
  if (cancel.cancelled()) return fail(Error::cancelled());
  return {};
}

// Has three results: metadata, an empty value when the entry does not exist, and an error for
// anything else. It looks at the entry itself and does not follow a link, so a dangling link
// counts as present.
Result<std::optional<EntryMetadata>> inspect_entry(const CancellationToken& cancel,
                                                   const stdfs::path& path,
                                                   std::string_view path_role,
                                                   const Observer& observer) {
  TZ_CHECK(cancelled(cancel));
  // Taken before the job is handed over, so the elapsed time includes any wait for the job to
  // start.
  const auto start = Clock::now();
  // Carries errno out together with the stat data. errno belongs to a thread, so it has to be read
  // inside the job, straight after lstat.
  struct Query {
    int err = 0;
    struct stat st {};
  };
  // A failed lstat is a successful job with a nonzero err; only a failure of the job itself
  // returns here, and then nothing is observed.
  TZ_TRY(query, presets::await_blocking(
                    kInspectJob,
                    [path]() -> Result<Query> {
                      Query q;
                      q.err = ::lstat(path.c_str(), &q.st) == 0 ? 0 : errno;
                      return q;
                    },
                    presets::failure_message()));
  const int err = query.err;
  const struct stat& st = query.st;
  ArchiveIoObservation o;
  o.operation = "inspect_retry_cache";
  o.path_role = std::string(path_role);
  o.elapsed_ms = ms_since(start);
  if (err == 0) {
    o.outcome = "completed";
    o.source = metadata_of(st);
  } else {
    // A missing entry has its own outcome but still records NotFound and the errno.
    o.outcome = err == ENOENT ? "not_found" : "failed";
    o.error_kind = std::string(error_kind_name(err));
    o.os_error = err;
  }
  // Reported before the cancellation check, so a finished lookup is recorded even when the run is
  // being cancelled.
  observe(observer, o);
  TZ_CHECK(cancelled(cancel));
  if (err == ENOENT) return std::optional<EntryMetadata>();
  if (err != 0) return fail_errno(err);
  return o.source;
}

// Runs the action once; it must return 0 or an errno. The two metadata values serve only the
// observation and do not decide whether the rename happens. Cancellation is checked before the
// action and not after it, so a rename that has taken place is never returned as cancelled.
Result<RenameOutcome> rename_with(const CancellationToken& cancel,
                                  const std::optional<EntryMetadata>& source,
                                  const std::optional<EntryMetadata>& destination,
                                  const std::function<int()>& action, const Observer& observer) {
  const auto protocol_start = Clock::now();
  TZ_CHECK(cancelled(cancel));
  const auto attempt_start = Clock::now();
  // The action is captured by reference and must stay alive until the job has finished.
  TZ_TRY(err, presets::await_blocking(
                  kRenameJob, [&action]() -> Result<int> { return action(); },
                  presets::failure_message()));
  ArchiveIoObservation o;
  o.operation = "rename_retry_cache";
  o.path_role = "cache_entry";
  o.outcome = err == 0 ? "completed" : "failed";
  o.elapsed_ms = ms_since(attempt_start);
  if (err != 0) {
    o.error_kind = std::string(error_kind_name(err));
    o.os_error = err;
  }
  o.source = source;
  o.destination = destination;
  observe(observer, o);
  if (err != 0) return fail_errno(err);
  // One attempt, with a time that starts before the cancellation check; the observation's own time
  // starts after it.
  return RenameOutcome{1, ms_since(protocol_start)};
}

// Neither a missing source nor an existing destination is refused here. The system's rename
// decides: a missing source gives ENOENT, and a directory cannot replace one that has entries.
Result<RenameOutcome> rename_entry(const CancellationToken& cancel, const stdfs::path& source,
                                   const stdfs::path& destination, const Observer& observer) {
  TZ_TRY(from, inspect_entry(cancel, source, "cache_entry", observer));
  TZ_TRY(to, inspect_entry(cancel, destination, "cache_archive_entry", observer));
  return rename_with(
      cancel, from, to,
      [&] { return std::rename(source.c_str(), destination.c_str()) == 0 ? 0 : errno; }, observer);
}

// Compares the whole name with case: colmap is accepted, while Colmap and colmap2 are not.
bool is_archivable_cache(std::string_view name) {
  for (std::string_view n : kArchivable)
    if (n == name) return true;
  return false;
}

std::string observation_line(timefmt::SystemTime at, std::string_view preparation_id,
                             std::string_view cache, const ArchiveIoObservation& o) {
  return journal_time(at) + " preparation_id=" + std::string(preparation_id) +
         " cache=" + label(cache) + " archiveIo=" + o.to_json().dump() + "\n";
}

// Edits the caller's state in place, from the back of the list. With gps and colmap pending,
// colmap is moved first and a state naming only gps is written, then gps follows and an empty list
// is written.
Status archive_retry_cache(const project::ProjectPaths& paths, project::PipelineStateFile& state,
                           const ArchiveServices& services, const CancellationToken& cancel) {
  std::vector<std::string>& pending = state.retry_cache_pending;
  // Nothing pending means no archive folder and no state write.
  if (pending.empty()) return {};
  // Each call gets its own folder, so a resumed run does not collide with entries that an earlier
  // one archived.
  const stdfs::path archive =
      paths.work / "cache-archive" / ("generation-policy-" + crypto::uuid_v4());
  TZ_CHECK(services.step("create_retry_archive", "cache_archive_directory", std::nullopt,
                         [&]() -> Status {
                           return presets::await_blocking(
                               kArchiveFolderJob, [archive] { return fs::make_dirs(archive); },
                               presets::failure_message());
                         }));
  while (!pending.empty()) {
    // A copy, because pop_back destroys the list's own string while the name is still needed for
    // the progress step.
    const std::string name = pending.back();
    // Checked before a path is built from the name. The refused name stays pending, and entries
    // moved before it stay archived.
    if (!is_archivable_cache(name)) return fail_message("Invalid retry cache entry");
    const stdfs::path source = paths.work / name;
    const stdfs::path destination = archive / name;
    CancellationToken entry = cancel.child();
    const Observer observer = [&](const ArchiveIoObservation& o) { services.observe(name, o); };

    bool exists = false;
    // A missing source is not an error. If a run stopped after the move but before the state was
    // written, the name is still listed although the cache is gone; it is then simply dropped from
    // the list.
    TZ_CHECK(services.step("archive_retry_cache", "cache_entry", name, [&]() -> Status {
      TZ_TRY(found, inspect_entry(entry, source, "cache_entry", observer));
      exists = found.has_value();
      return {};
    }));
    if (exists) {
      TZ_CHECK(services.step("archive_retry_cache", "cache_entry", name, [&]() -> Status {
        // The move takes an entry from work and adds one to the archive folder, which is itself a
        // new entry in its parent. That is why three folders are synced.
        TZ_TRY(moved, rename_entry(entry, source, destination, observer));
        (void)moved;
        // The progress write below drops the name from the list; the move must be durable
        // first, or a crash could bring the stale cache back with nothing naming it.
        for (const stdfs::path& folder : {archive, archive.parent_path(), paths.work})
          TZ_CHECK(fs::fsync_dir(folder));
        return {};
      }));
    }
    // Removed before the write, because write_state receives the state as it stands in memory. If
    // the write fails, the shorter list has not been confirmed as saved, and the error ends the
    // loop.
    pending.pop_back();
    TZ_CHECK(services.step("write_retry_archive_progress", "project_state", name,
                           [&]() -> Status { return services.write_state(state); }));
  }
  return {};
}

}  // namespace tz::pipeline::retry_archive
