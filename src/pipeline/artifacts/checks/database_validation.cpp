/*
 * Takes status stamps of a database and its sidecars, and accepts a summary only when it was read
 * between two equal sets of them. validate_database_cancellable calls database_stamps, reads
 * through a connection, then calls database_stamps again. Each pass also refuses sidecars that may
 * hold unfinished writes, asking journal_is_cold about a non-empty journal. The last two functions
 * stand apart and check a database file that is under recovery.
 */
#include "pipeline/artifacts/checks/database_validation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/files/fs.h"
#include "sfm/inputs/direct_input.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;

namespace {

Error pending_writes() {
  return Error::io(IoError::custom("COLMAP database has pending sidecar writes", EWOULDBLOCK));
}

// Sidecars are judged both before and after the stamps are taken, so one that fills meanwhile
// is still refused.
Status sidecar_clean(const stdfs::path& side, const struct stat& st, bool journal) {
  // An empty sidecar passes. A non-empty "-wal" is refused whatever it holds, while a non-empty
  // "-journal" passes if its header is zeroed.
  if (!S_ISREG(st.st_mode)) return fail(pending_writes());
  if (st.st_size == 0) return {};
  if (!journal) return fail(pending_writes());
  TZ_TRY(cold, journal_is_cold(side));
  if (!cold) return fail(pending_writes());
  return {};
}

}  // namespace

Result<bool> journal_is_cold(const stdfs::path& journal) {
  TZ_TRY(fd, fs::open_read_nofollow(journal));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_errno(errno);
  if (st.st_size == 0) return true;
  // Too short to hold the 8 header bytes, so it cannot be shown to be cold and counts as pending.
  if (st.st_size < 8) return false;
  unsigned char header[8] = {};
  ssize_t got = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until 8 are there. A file
  // cut short after fstat ends in an error, not in a verdict.
  while (got < 8) {
    const ssize_t n = ::read(fd.get(), header + got, static_cast<size_t>(8 - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno(errno);
    if (n == 0) return fail(Error::io(IoError::custom("journal ended early", ENODATA)));
    got += n;
  }
  return std::all_of(header, header + 8, [](unsigned char c) { return c == 0; });
}

Result<std::vector<FileStamp>> database_stamps(const stdfs::path& database,
                                               const CancellationToken& cancel) {
  if (cancel.cancelled()) return fail(Error::cancelled());
  std::vector<stdfs::path> roots{database};
  for (const char* suffix : {"-wal", "-journal"}) {
    const stdfs::path side = database.native() + suffix;
    struct stat st {};
    if (::lstat(side.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return fail_errno(errno);
    }
    TZ_CHECK(sidecar_clean(side, st, suffix[1] == 'j'));
    roots.push_back(side);
  }
  auto stamps = file_stamps(roots, cancel);
  if (!stamps) {
    // The "-" after the database name tells a sidecar's path from the database's own. Other errors
    // go back as they came.
    if (stamps.error().kind() == Error::Kind::UnsupportedPath &&
        stamps.error().display().find(database.string() + "-") != std::string::npos) {
      return fail(
          Error::io(IoError::custom("COLMAP database sidecar is not a regular file", EWOULDBLOCK)));
    }
    return stamps;
  }
  for (const auto& s : *stamps) {
    if (s.path == database) continue;
    if (s.directory) return fail(pending_writes());
    if (s.size == 0) continue;
    if (!s.path.native().ends_with("-journal")) return fail(pending_writes());
    TZ_TRY(cold, journal_is_cold(s.path));
    if (!cold) return fail(pending_writes());
  }
  return stamps;
}

Result<sfm::DatabaseSummary> validate_database_cancellable(const stdfs::path& database,
                                                           const CancellationToken& cancel) {
  if (cancel.cancelled()) return fail(Error::cancelled());
  TZ_TRY(before, database_stamps(database, cancel));
  sfm::DatabaseSummary summary;
  {
    // The connection lives in this block only, so it is gone before the second stamps are taken.
    // An immutable SQLite connection takes no locks and does not look for changes, hence the
    // comparison below.
    TZ_TRY(db, sfm::open_immutable_database(database));
    TZ_TRY(s, sfm::read_database_summary(db, cancel));
    summary = std::move(s);
  }
  if (cancel.cancelled()) return fail(Error::cancelled());
  TZ_TRY(after, database_stamps(database, cancel));
  if (before != after) {
    return fail(
        Error::io(IoError::custom("COLMAP database changed during validation", EWOULDBLOCK)));
  }
  return summary;
}

Status reject_shared_recovery_file(const stdfs::path& path) {
  struct stat st {};
  // stat follows symbolic links, so the link count is that of the target. With a count of 2,
  // writing to this file would also change what is seen under the other name.
  if (::stat(path.c_str(), &st) != 0) return fail_errno(errno);
  if (st.st_nlink > 1) {
    return fail(Error::io(IoError::custom(
        "COLMAP database recovery requires a private file, not a hard-linked source snapshot",
        EACCES)));
  }
  return {};
}

Status ensure_recovered_file_identity(std::string_view expected_sha256, const ArtifactFile& file) {
  if (file.sha256 && *file.sha256 == expected_sha256) return {};
  return fail(
      Error::io(IoError::custom("COLMAP database changed after SQLite recovery", EWOULDBLOCK)));
}

}  // namespace tz::pipeline
