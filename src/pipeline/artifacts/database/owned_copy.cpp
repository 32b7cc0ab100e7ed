/*
 * Takes exclusive hold of SQLite databases and replaces one with a verified copy of another.
 * copy_owned_database first checks both paths with owned_database_family, then settles the source
 * and any existing destination through settle_database. It fills a new sibling file with
 * backup_database, compares summaries, checkpoints, closes both connections, syncs and renames.
 * The order matters: the destination's file is not replaced until the copy is verified and on
 * disk. Lock waits go through wait_for_lock, which also notices a cancel.
 */
#include "pipeline/artifacts/database/owned_copy.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "core/text/utf8.h"
#include "pipeline/artifacts/checks/database_validation.h"
#include "sfm/database/database_summary.h"
#include "sfm/inputs/direct_input.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kBudget = std::chrono::seconds(2);
constexpr auto kRetry = std::chrono::milliseconds(25);

Error denied(std::string text) {
  return Error::io(IoError::custom(std::move(text), EACCES));
}
Error would_block(std::string text) {
  return Error::io(IoError::custom(std::move(text), EWOULDBLOCK));
}
Error sqlite_error(sqlite3* db, int rc) {
  // The low byte is the primary result code and the full value is the extended one: 517 gives 5,
  // SQLITE_BUSY. Read the message before another call on the connection replaces it.
  return sfm::database_read_error(sqlite::Failure{rc & 0xff, rc, sqlite3_errmsg(db)});
}
bool busy(int rc) {
  return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
}

// One wait step of a retry clock: true to try again, false at the deadline.
Result<bool> wait_for_lock(Clock::time_point start, const CancellationToken& cancel) {
  // The caller owns the start time, so several calls can draw on one budget. The last wait is
  // shortened to fit: after 1990 ms only 10 ms are left, so it waits 10 ms instead of 25, and the
  // next call returns false.
  if (cancel.cancelled()) return fail(Error::cancelled());
  const auto elapsed = Clock::now() - start;
  if (elapsed >= kBudget) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kBudget - elapsed);
  if (cancel.wait_for(std::min<std::chrono::milliseconds>(kRetry, left))) {
    return fail(Error::cancelled());
  }
  return true;
}

Status checkpoint(sqlite::Database& db, Clock::time_point start, const CancellationToken& cancel) {
  if (cancel.cancelled()) return fail(Error::cancelled());
  sqlite3* h = db.handle();
  for (;;) {
    sqlite3_stmt* st = nullptr;
    // A checkpoint can run without an SQLite error and still be incomplete, so the returned row
    // has to be read as well: a busy flag, the pages in the log and the pages moved.
    int rc = sqlite3_prepare_v2(h, "PRAGMA main.wal_checkpoint(TRUNCATE)", -1, &st, nullptr);
    int64_t b = 0, log = 0, done = 0;
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) {
        b = sqlite3_column_int64(st, 0);
        log = sqlite3_column_int64(st, 1);
        done = sqlite3_column_int64(st, 2);
        rc = SQLITE_OK;
      }
    }
    sqlite3_finalize(st);
    // Success needs a clear busy flag and every log page moved. A database that is not in WAL mode
    // reports -1 for both counts, so it passes too.
    if (rc == SQLITE_OK && b == 0 && log == done) {
      if (cancel.cancelled()) return fail(Error::cancelled());
      return {};
    }
    if (rc != SQLITE_OK && !busy(rc)) return fail(sqlite_error(h, rc));
    TZ_TRY(again, wait_for_lock(start, cancel));
    if (!again) {
      if (rc != SQLITE_OK) return fail(sqlite_error(h, rc));
      return fail(would_block("COLMAP database is in use; SQLite checkpoint could not complete"));
    }
  }
}

// The path below the root, component-wise, or none when it is not below it.
std::optional<stdfs::path> below(const stdfs::path& root, const stdfs::path& p) {
  // Comparing whole components keeps "/workshop" from counting as below "/work", which a string
  // prefix test would allow.
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (q == p.end() || *r != *q) return std::nullopt;
  }
  // This stays empty when both paths are equal. inside refuses that result, while the check of a
  // new copy's parent folder accepts it.
  stdfs::path rest;
  for (; q != p.end(); ++q) rest /= *q;
  return rest;
}

bool inside(const stdfs::path& real_root, const stdfs::path& real) {
  auto rest = below(real_root, real);
  return rest && !rest->empty();
}

// Every component below the root exists and is no symbolic link.
Status recovery_path_ok(const stdfs::path& root, const stdfs::path& rest) {
  // lstat looks at the link itself, so a link in any position below the root is found, not just
  // one at the end. The root's own components are not examined here.
  stdfs::path walk = root;
  for (const auto& c : rest) {
    walk /= c;
    struct stat st {};
    if (::lstat(walk.c_str(), &st) != 0) return fail_errno(errno);
    if (S_ISLNK(st.st_mode)) return fail(denied("Redirected COLMAP database recovery path"));
  }
  return {};
}

Result<stdfs::path> real_path(const stdfs::path& p) {
  std::error_code ec;
  auto c = stdfs::canonical(p, ec);
  if (ec) return fail_errno(ec.value());
  return c;
}

// Checks a database and its sidecars as private files below the work root; true when the
// database exists.
Result<bool> owned_database_family(const stdfs::path& root, const stdfs::path& p, bool must_exist) {
  // The path is checked twice, first as text and then, once links are resolved, against the real
  // root. The text check comes first because its remainder is what recovery_path_ok walks.
  auto rest = below(root, p);
  if (!rest) return fail(denied("Database copy is outside the task's private work directory"));
  for (const auto& c : *rest) {
    if (c.empty() || c == "." || c == ".." || c == "/" || c == "reshoot-snapshot-v3") {
      return fail(denied("Immutable source snapshots cannot be opened for database copy"));
    }
  }
  TZ_TRY(real_root, real_path(root));
  bool exists = false;
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) {
    TZ_CHECK(recovery_path_ok(root, *rest));
    if (!S_ISREG(st.st_mode)) return fail(denied("Unsafe database copy target"));
    TZ_TRY(real, real_path(p));
    if (!inside(real_root, real)) return fail(denied("Unsafe database copy target"));
    TZ_CHECK(reject_shared_recovery_file(p));
    exists = true;
  } else if (errno == ENOENT && !must_exist) {
    // A destination that does not exist yet cannot be resolved itself, so its parent folder is
    // checked in its place.
    if (!p.has_parent_path()) return fail_message("Invalid database copy target");
    TZ_CHECK(recovery_path_ok(root, rest->parent_path()));
    TZ_TRY(real_parent, real_path(p.parent_path()));
    // The work root itself may hold the copy.
    if (!below(real_root, real_parent)) return fail(denied("Unsafe database copy directory"));
  } else {
    return fail_errno(errno);
  }
  for (const char* suffix : {"-wal", "-journal", "-shm"}) {
    const stdfs::path side = p.native() + suffix;
    struct stat ss {};
    if (::lstat(side.c_str(), &ss) != 0) {
      if (errno == ENOENT) continue;
      return fail_errno(errno);
    }
    // A sidecar without its database is refused, because SQLite could apply a leftover log or
    // journal to a new file put under that name.
    if (!S_ISREG(ss.st_mode) || !exists) return fail(denied("Unsafe database copy sidecar"));
    TZ_CHECK(recovery_path_ok(root, rest->parent_path() / side.filename()));
    TZ_CHECK(reject_shared_recovery_file(side));
  }
  return exists;
}

// The sibling the copy is written into, removed again unless it was renamed into place.
class Sibling {
 public:
  explicit Sibling(stdfs::path p) : path_(std::move(p)) {}
  ~Sibling() {
    if (path_.empty()) return;
    // After the rename this name no longer belongs to the copy, so only its sidecars are still
    // removed.
    if (!renamed_) ::unlink(path_.c_str());
    // An exclusive connection leaves an emptied journal behind at close.
    for (const char* s : {"-wal", "-journal", "-shm"}) ::unlink((path_.native() + s).c_str());
  }
  Sibling(const Sibling&) = delete;
  Sibling& operator=(const Sibling&) = delete;
  const stdfs::path& path() const { return path_; }
  void renamed() { renamed_ = true; }

 private:
  stdfs::path path_;
  bool renamed_ = false;
};

}  // namespace

Result<sqlite::Database> settle_database(const stdfs::path& database,
                                         const CancellationToken& cancel) {
  if (cancel.cancelled()) return fail(Error::cancelled());
  sqlite::OpenOptions o;
  o.mode = sqlite::OpenOptions::Mode::ReadWrite;
  o.create = false;
  o.uri = false;
  o.mapper = sfm::database_read_error;
  TZ_TRY(db, sqlite::Database::open(database, o));
  // With no timeout inside SQLite a busy call returns at once and the waiting is left to
  // wait_for_lock, where a cancel can interrupt it.
  sqlite3_busy_timeout(db.handle(), 0);
  {
    TZ_TRY(q, db.prepare("PRAGMA main.locking_mode=EXCLUSIVE"));
    TZ_CHECK(q.step_row());
    TZ_TRY(mode, q.get_text(0));
    if (utf8::ascii_lower(mode) != "exclusive") {
      return fail(Error::io(IoError::custom("SQLite could not establish exclusive recovery mode")));
    }
  }
  const auto start = Clock::now();
  for (;;) {
    if (cancel.cancelled()) return fail(Error::cancelled());
    // This is what takes the lock. In exclusive locking mode the COMMIT below does not give it up,
    // so the empty transaction leaves the connection as sole owner.
    const int rc = sqlite3_exec(db.handle(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) break;
    if (!busy(rc)) return fail(sqlite_error(db.handle(), rc));
    const Error last = sqlite_error(db.handle(), rc);
    TZ_TRY(again, wait_for_lock(start, cancel));
    if (!again) return fail(last);
  }
  if (cancel.cancelled()) return fail(Error::cancelled());
  TZ_CHECK(db.exec("COMMIT"));
  // Passing the same start makes both waits share the budget: 1.5 s spent on the lock leaves 0.5 s
  // for the checkpoint.
  TZ_CHECK(checkpoint(db, start, cancel));
  return db;
}

Status backup_database(sqlite::Database& source, sqlite::Database& destination,
                       const CancellationToken& cancel, std::string_view busy_text) {
  if (cancel.cancelled()) return fail(Error::cancelled());
  sqlite3_backup* backup =
      sqlite3_backup_init(destination.handle(), "main", source.handle(), "main");
  // SQLite stores a failed backup start in the destination connection, so code and message are
  // read from there.
  if (!backup)
    return fail(sqlite_error(destination.handle(), sqlite3_errcode(destination.handle())));
  struct Finish {
    sqlite3_backup* b;
    ~Finish() { sqlite3_backup_finish(b); }
  } finish{backup};
  // Set at the first busy step and cleared by progress, so the 2 s limit applies to each stall and
  // not to the whole backup.
  std::optional<Clock::time_point> waiting;
  for (;;) {
    if (cancel.cancelled()) return fail(Error::cancelled());
    // Small steps let a cancel in between: 300 pages take three steps, of 128, 128 and 44.
    const int rc = sqlite3_backup_step(backup, 128);
    if (rc == SQLITE_DONE) return {};
    if (rc == SQLITE_OK) {
      waiting.reset();
      continue;
    }
    if (busy(rc)) {
      if (!waiting) waiting = Clock::now();
      TZ_TRY(again, wait_for_lock(*waiting, cancel));
      if (!again) return fail(would_block(std::string(busy_text)));
      continue;
    }
    return fail(sqlite_error(destination.handle(), rc));
  }
}

Status copy_owned_database(const stdfs::path& work_root, const stdfs::path& source,
                           const stdfs::path& destination, const CancellationToken& cancel,
                           const std::function<Status(CopyStep)>& before_step,
                           const std::function<void(sqlite::Database&)>& backed_up) {
  auto step = [&](CopyStep s) -> Status {
    // The hook runs before the cancel check, so a cancel it triggers stops the copy before the
    // step begins.
    if (before_step) TZ_CHECK(before_step(s));
    if (cancel.cancelled()) return fail(Error::cancelled());
    return Status{};
  };
  if (cancel.cancelled()) return fail(Error::cancelled());
  TZ_CHECK(owned_database_family(work_root, source, true));
  TZ_TRY(destination_exists, owned_database_family(work_root, destination, false));
  // Settling one file through two connections would make the second wait for the first one's
  // exclusive lock. The text comparison also works for a missing destination; the resolved one
  // below needs both files.
  if (source.lexically_normal() == destination.lexically_normal()) {
    return fail_message("Database copy source and target are identical");
  }
  if (destination_exists) {
    TZ_TRY(a, real_path(source));
    TZ_TRY(b, real_path(destination));
    if (a == b) return fail_message("Database copy source and target are identical");
  }

  TZ_CHECK(step(CopyStep::SettleSource));
  TZ_TRY(src, settle_database(source, cancel));
  // Taken while src holds the exclusive lock, which it keeps until the backup is verified, so no
  // other connection can change the source in between.
  TZ_TRY(expected, sfm::read_database_summary(src, cancel));
  if (destination_exists) {
    // An existing destination must itself be a sound database before it is replaced.
    TZ_TRY(old, settle_database(destination, cancel));
    TZ_TRY(old_summary, sfm::read_database_summary(old, cancel));
    (void)old_summary;
  }

  TZ_CHECK(step(CopyStep::CreateSibling));
  TZ_TRY(suffix, crypto::random_bytes(6));
  // The sibling lies in the destination's folder, so the later rename stays within one file system
  // and replaces the file in one step. Six random bytes give a suffix of 12 hex digits.
  Sibling sibling(destination.native() + ".copy-" +
                  crypto::hex(reinterpret_cast<const uint8_t*>(suffix.data()), suffix.size()));
  {
    // settle_database does not create files, so an empty one is made first; SQLite accepts it as
    // an empty database.
    TZ_TRY(fd, fs::create_exclusive(sibling.path(), 0666));
    TZ_CHECK(fs::fsync_fd(fd.get()));
  }
  // Declared after sibling, so an early return closes this connection before the sibling's files
  // are removed.
  std::optional<sqlite::Database> dst;
  {
    TZ_TRY(d, settle_database(sibling.path(), cancel));
    dst.emplace(std::move(d));
  }

  TZ_CHECK(step(CopyStep::Backup));
  TZ_CHECK(backup_database(src, *dst, cancel,
                           "COLMAP database is in use; SQLite backup could not complete"));
  if (backed_up) backed_up(*dst);

  TZ_CHECK(step(CopyStep::Verify));
  // Read after the backed_up hook, so a change the hook makes to the summarised content is caught
  // here.
  TZ_TRY(copied, sfm::read_database_summary(*dst, cancel));
  if (copied != expected) return fail_message("SQLite database copy failed semantic verification");

  TZ_CHECK(step(CopyStep::Checkpoint));
  // The copy's checkpoint gets a new clock and with it a full 2 s of its own.
  TZ_CHECK(checkpoint(*dst, Clock::now(), cancel));
  // Both connections close before the sync and the rename, so none is still open on the sibling's
  // name when the file moves.
  dst.reset();
  src.close();

  TZ_CHECK(step(CopyStep::Sync));
  {
    TZ_TRY(fd, fs::open(sibling.path(), O_WRONLY));
    TZ_CHECK(fs::fsync_fd(fd.get()));
  }

  // The replaced database's sidecars belong to the old file, which was settled above and needs
  // none of them: they go, durably, before the rename, so that a crash can never leave an old
  // log beside the new file.
  for (const char* s : {"-wal", "-journal", "-shm"}) {
    if (::unlink((destination.native() + s).c_str()) != 0 && errno != ENOENT)
      return fail_errno(errno);
  }
  TZ_CHECK(fs::fsync_dir(destination.parent_path()));

  TZ_CHECK(step(CopyStep::Rename));
  if (::rename(sibling.path().c_str(), destination.c_str()) != 0) return fail_errno(errno);
  sibling.renamed();
  // The rename has happened by now, so a failure or cancel reported from here on means the
  // destination already holds the verified copy.
  TZ_CHECK(fs::fsync_dir(destination.parent_path()));
  if (cancel.cancelled()) return fail(Error::cancelled());
  return {};
}

}  // namespace tz::pipeline
