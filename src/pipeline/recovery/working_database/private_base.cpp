/*
 * Builds the base in a staging folder, proves it there, and only then gives it its final names.
 * restore_private_collection_base verifies the snapshot and owns the staging folder's life, while
 * restore_steps works inside it. Order matters: both targets are inspected and the snapshot is
 * verified a second time before anything is installed, and the model goes in before the database.
 * A stopped run can be repeated, because a half-finished hard link is completed first and matching
 * base files are accepted.
 */
#include "pipeline/recovery/working_database/private_base.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "pipeline/recovery/sqlite_recovery/recovery.h"
#include "sfm/inputs/reshoot_snapshot.h"
#include "sfm/model/colmap_model.h"

namespace tz::pipeline::working_database {
namespace {

namespace stdfs = std::filesystem;

constexpr size_t kChunk = size_t{1} << 20;
// check_model_target compares the folder's entry count with a literal 3, which has to follow the
// length of this list.
constexpr const char* kModelFiles[] = {"cameras.bin", "images.bin", "points3D.bin"};
constexpr std::string_view kIdentityChanged = "Reshoot source snapshot identity changed";

// lstat: none when nothing is there, the I/O case for any other failure.
Result<std::optional<struct stat>> lstat_entry(const stdfs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) return st;
  // A missing parent folder gives ENOENT too and so also reads as none.
  if (errno == ENOENT) return std::optional<struct stat>();
  return fs::fail_at(p, errno);
}

// `to` must not exist yet. A failure or cancellation leaves a partial file there, which goes when
// the caller removes the staging folder.
Status copy_chunked(const stdfs::path& from, const stdfs::path& to,
                    const CancellationToken& cancel) {
  TZ_TRY(in, fs::open(from, O_RDONLY));
  TZ_TRY(out, fs::create_exclusive(to, 0666));
  std::vector<char> buf(kChunk, 0);
  for (;;) {
    if (cancel.cancelled()) return fail(Error::cancelled());
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      // The retry goes back through the cancellation test, so a read that keeps being interrupted
      // can still be stopped.
      if (errno == EINTR) continue;
      return fs::fail_at(from, errno);
    }
    if (n == 0) break;
    if (auto w = fs::write_all(out.get(), std::string_view(buf.data(), size_t(n))); !w)
      return fs::fail_at(to, w.error());
  }
  // The install later syncs only the directory, so the bytes have to be flushed here, before the
  // file gets its final name.
  if (auto s = fs::fsync_fd(out.get()); !s) return fs::fail_at(to, s.error());
  if (auto c = out.close(); !c) return fs::fail_at(to, c.error());
  return {};
}

// The second name of an installed base database whose install was interrupted after the link
// and before the staging name went: a "base-database.db" in one of our staging folders beside
// the target, on the same inode. Removing that name finishes the install.
Status finish_interrupted_install(const stdfs::path& colmap, const stdfs::path& target) {
  struct stat t {};
  // One link means the install was finished, and more than two cannot be explained by a single
  // staging name. These cases, like a missing target, return success and are left to
  // private_base_target_matches.
  if (::lstat(target.c_str(), &t) != 0 || !S_ISREG(t.st_mode) || t.st_nlink != 2) return {};
  std::error_code ec;
  for (stdfs::directory_iterator it(colmap, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kStagingPrefix)) continue;
    struct stat d {};
    if (::lstat(it->path().c_str(), &d) != 0 || !S_ISDIR(d.st_mode)) continue;
    const stdfs::path staged = it->path() / kBaseDatabaseName;
    struct stat s {};
    if (::lstat(staged.c_str(), &s) != 0 || !S_ISREG(s.st_mode)) continue;
    // Inode numbers are unique only within one file system, so the device has to agree as well.
    if (s.st_dev != t.st_dev || s.st_ino != t.st_ino) continue;
    if (::unlink(staged.c_str()) != 0) return fs::fail_at(staged, errno);
    return {};
  }
  if (ec) return fs::fail_at(colmap, ec.value());
  // No staging name shares the inode, so the second link belongs to something else. The target
  // keeps its two links and private_base_target_matches refuses it.
  return {};
}

// SQLite could apply a leftover WAL or journal when the base is opened, and the content would no
// longer be what the digest proved. Even an empty sidecar is refused, also when the base database
// itself is absent.
Status check_sidecars(const stdfs::path& colmap) {
  for (const char* suffix : {"-wal", "-journal", "-shm"}) {
    TZ_TRY(st, lstat_entry(colmap / (std::string(kBaseDatabaseName) + suffix)));
    if (st) return fail_message("Reshoot base database has an unexpected sidecar");
  }
  return {};
}

// An existing "base-model": exactly the three files, each private and equal to the fresh copy.
// Gives whether the target exists.
Result<bool> check_model_target(const stdfs::path& root, const stdfs::path& target,
                                const stdfs::path& staged_model, const CancellationToken& cancel) {
  TZ_TRY(st, lstat_entry(target));
  if (!st) return false;
  if (!S_ISDIR(st->st_mode)) return fail_message("Unsafe reshoot model recovery target");
  TZ_CHECK(validate_recovery_path(root, target));
  size_t entries = 0;
  std::error_code ec;
  for (stdfs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) ++entries;
  if (ec) return fs::fail_at(target, ec.value());
  // The count catches extra entries and the loop catches wrong names: with a stray file in place
  // of "images.bin" the count is still 3, but the lookup finds nothing and the target is reported
  // as incomplete.
  if (entries != 3) return fail_message("Reshoot model recovery target has unexpected content");
  for (const char* name : kModelFiles) {
    // The expected digest comes from the staged files because the model is written anew, not
    // copied. Accepting an earlier install thus depends on the writer giving the same bytes for
    // the same model.
    TZ_TRY(digest, private_base_digest(staged_model / name, cancel));
    TZ_TRY(matches, private_base_target_matches(root, target / name, digest, cancel));
    if (!matches) return fail_message("Reshoot model recovery target is incomplete");
  }
  return true;
}

Status verify_identity(const stdfs::path& snapshot, const std::string& expected) {
  TZ_TRY(again, sfm::verify_snapshot(snapshot));
  if (again.content_identity != expected) return fail_message(std::string(kIdentityChanged));
  return {};
}

Status restore_steps(const stdfs::path& staging, const stdfs::path& snapshot,
                     const CancellationToken& cancel, const sfm::SnapshotAsset& database,
                     const project::ProjectPaths& paths, const std::string& identity) {
  const stdfs::path staged_model = staging / kBaseModelName;
  const stdfs::path staged_db = staging / kBaseDatabaseName;
  TZ_TRY(model, sfm::read_model_with_observation_policy(snapshot / "colmap" / "sparse",
                                                        sfm::ObservationPolicy::Strict));
  TZ_CHECK(model.first.write(staged_model));
  TZ_CHECK(copy_chunked(snapshot / "colmap" / "database.db", staged_db, cancel));
  TZ_TRY(copied, private_base_digest(staged_db, cancel));
  // The digest was listed by the verification made before the copy, so a source that changed since
  // then and a faulty copy both fail here.
  if (copied != database.sha256)
    return fail_message("Reshoot database snapshot changed during copy");

  const stdfs::path target = paths.colmap / kBaseDatabaseName;
  TZ_CHECK(check_sidecars(paths.colmap));
  // Has to come before the match below, which refuses a target with two links.
  TZ_CHECK(finish_interrupted_install(paths.colmap, target));
  TZ_TRY(db_in_place, private_base_target_matches(paths.root, target, database.sha256, cancel));
  const stdfs::path model_target = paths.colmap / kBaseModelName;
  TZ_TRY(model_in_place, check_model_target(paths.root, model_target, staged_model, cancel));
  // Repeated after the model and database were read and before the first install, so a snapshot
  // that changed meanwhile leaves no new base behind.
  TZ_CHECK(verify_identity(snapshot, identity));

  // Flushed before the rename, so that the final folder name does not reach the disk ahead of the
  // files' contents.
  for (const char* name : kModelFiles) {
    const stdfs::path file = staged_model / name;
    TZ_TRY(fd, fs::open(file, O_WRONLY));
    if (auto s = fs::fsync_fd(fd.get()); !s) return fs::fail_at(file, s.error());
  }
  if (!model_in_place) {
    // Never over a folder that appeared since the check, not even an empty one.
    if (::renameat2(AT_FDCWD, staged_model.c_str(), AT_FDCWD, model_target.c_str(),
                    RENAME_NOREPLACE) != 0)
      return fs::fail_at(model_target, errno);
    // Makes the model's new name durable before the database is linked.
    TZ_CHECK(fs::fsync_dir(paths.colmap));
  }
  if (!db_in_place) TZ_CHECK(install_private_base_file(staged_db, target));
  return {};
}

}  // namespace

// Streamed through one 1 MiB buffer, the token tested before every chunk.
Result<std::string> private_base_digest(const stdfs::path& path, const CancellationToken& cancel) {
  TZ_TRY(fd, fs::open(path, O_RDONLY | O_CLOEXEC));
  std::vector<char> buf(kChunk, 0);
  crypto::Sha256 h;
  for (;;) {
    if (cancel.cancelled()) return fail(Error::cancelled());
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fs::fail_at(path, errno);
    }
    if (n == 0) return h.finish_hex();
    h.update(buf.data(), static_cast<size_t>(n));
  }
}

Result<bool> private_base_target_matches(const stdfs::path& project_root, const stdfs::path& target,
                                         std::string_view expected,
                                         const CancellationToken& cancel) {
  // False means only that the name is free. A wrong file is an error instead, so a caller cannot
  // mistake it for a missing one and go on to install.
  TZ_TRY(st, lstat_entry(target));
  if (!st) return false;
  if (!S_ISREG(st->st_mode)) return fail_message("Unsafe reshoot database recovery target");
  TZ_CHECK(validate_recovery_path(project_root, target));
  struct stat followed {};
  if (::stat(target.c_str(), &followed) != 0) return fs::fail_at(target, errno);
  // A second name, such as one in the snapshot, would let a later write to the base change that
  // file too.
  if (followed.st_nlink >= 2)
    return fail(Error::io(IoError::custom(std::string(kSharedTargetText), EACCES)));
  TZ_TRY(digest, private_base_digest(target, cancel));
  if (digest != expected)
    return fail_message("Reshoot database recovery target has unexpected content");
  return true;
}

// link fails when the target exists, where a plain rename would replace it. Between the two calls
// the inode has two names, which is the state finish_interrupted_install recognises. Both paths
// must be on one file system.
Status install_private_base_file(const stdfs::path& staged, const stdfs::path& target) {
  if (::link(staged.c_str(), target.c_str()) != 0) return fs::fail_at(target, errno);
  if (::unlink(staged.c_str()) != 0) return fs::fail_at(staged, errno);
  return fs::fsync_dir(target.parent_path());
}

Status restore_private_collection_base(const project::ProjectPaths& paths,
                                       const std::optional<std::string>& expected,
                                       const CancellationToken& cancel) {
  const stdfs::path snapshot = paths.work / sfm::kSnapshotFolderName;
  TZ_TRY(first, sfm::verify_snapshot(snapshot));
  // A run with no recorded identity is refused just like one whose identity differs.
  if (!expected || *expected != first.content_identity)
    return fail_message(std::string(kIdentityChanged));
  const sfm::SnapshotAsset* database = nullptr;
  for (const auto& a : first.assets) {
    if (a.relative_path == "colmap/database.db") {
      // Points into first.assets, so `first` has to outlive the restore_steps call.
      database = &a;
      break;
    }
  }
  if (!database) return fail_message("Reshoot source snapshot has no database");
  // Checked before the mkdir, so the staging folder is not created through a redirected COLMAP
  // folder.
  TZ_CHECK(validate_recovery_path(paths.root, paths.colmap));

  const stdfs::path staging = paths.colmap / (std::string(kStagingPrefix) + crypto::uuid_v4());
  if (::mkdir(staging.c_str(), 0777) != 0) return fs::fail_at(staging, errno);
  Status result =
      restore_steps(staging, snapshot, cancel, *database, paths, first.content_identity);
  // Runs after success, failure and cancellation alike. A cleanup error is dropped so that it
  // cannot replace the restore's own result; installed files have already left this folder.
  std::error_code ignored;
  stdfs::remove_all(staging, ignored);
  return result;
}

}  // namespace tz::pipeline::working_database
