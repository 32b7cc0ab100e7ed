/*
 * Settles an interrupted database in two stages: checks on directory entries first, then opening
 * it only when a sidecar holds unsettled bytes. An imported reconstruction, a missing database or
 * empty sidecars end the work early with NotNeeded. Otherwise the file is described, settled by
 * SQLite and described again, and its new summary is held against the saved features manifest and
 * then the matching one. A mismatch comes back as a RebuildRequired value, while refusals, I/O
 * failures and cancellation travel as errors.
 */
#include "pipeline/recovery/sqlite_recovery/recovery.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "pipeline/artifacts/checks/database_validation.h"
#include "pipeline/artifacts/checks/validation.h"
#include "pipeline/artifacts/database/owned_copy.h"
#include "pipeline/artifacts/input_checkpoint.h"
#include "pipeline/artifacts/manifest.h"
#include "sfm/database/database_summary.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;

namespace {

using Outcome = WorkingDatabaseRecovery::Outcome;

Error denied(const char* text) {
  return Error::io(IoError::custom(text, EACCES));
}

WorkingDatabaseRecovery rebuild(const char* reason) {
  return {Outcome::RebuildRequired, reason};
}

Result<stdfs::path> real_path(const stdfs::path& p) {
  std::error_code ec;
  auto c = stdfs::canonical(p, ec);
  if (ec) return fail_errno(ec.value());
  return c;
}

// Components of `p` after those of `root`, or none when `p` is not below it.
std::optional<std::vector<stdfs::path>> components_below(const stdfs::path& root,
                                                         const stdfs::path& p) {
  // Compared by components, not as text, so "/a/project2" is not below "/a/project". Nothing is
  // normalised: a ".." after the root stays in the rest for the caller to judge.
  auto q = p.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++q) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (q == p.end() || *r != *q) return std::nullopt;
  }
  std::vector<stdfs::path> rest(q, p.end());
  return rest;
}

// Strictly below: the root itself leaves an empty rest and gives false. Both paths must already be
// canonical, because the comparison resolves no links.
bool starts_with(const stdfs::path& real_root, const stdfs::path& real) {
  auto rest = components_below(real_root, real);
  return rest && !rest->empty();
}

// A regular file whose real location is inside the real root.
Status private_location(const stdfs::path& real_root, const stdfs::path& file,
                        const struct stat& st, const char* refusal) {
  // `st` comes from the caller's lstat, so a symbolic link fails here even when it points to a
  // regular file.
  if (!S_ISREG(st.st_mode)) return fail(denied(refusal));
  TZ_TRY(real, real_path(file));
  if (!starts_with(real_root, real)) return fail(denied(refusal));
  return {};
}

// The summary read through the connection and the file's description after it closed. The pair is
// handed out only once ensure_recovered_file_identity has accepted the hash taken in between.
struct Settled {
  sfm::DatabaseSummary summary;
  ArtifactFile after;
};

// Settles the pending writes and reads the database again while SQLite's exclusive lock holds.
Result<Settled> settle_and_read(const project::ProjectPaths& paths, const stdfs::path& database,
                                const CancellationToken& cancel) {
  std::string hash;
  Settled out;
  {
    // The block ends the connection's life before the file is described; the hash taken while it
    // was open is carried out to tie the two readings together.
    TZ_TRY(db, settle_database(database, cancel));
    TZ_TRY(summary, sfm::read_database_summary(db, cancel));
    TZ_TRY(h, hash_file_cancellable(database, cancel));
    db.close();
    out.summary = std::move(summary);
    hash = std::move(h);
  }
  TZ_CHECK(database_stamps(database, cancel));
  TZ_TRY(after, describe_file_cancellable(paths.root, database, true, cancel));
  TZ_CHECK(ensure_recovered_file_identity(hash, after));
  out.after = std::move(after);
  return out;
}

// Borrows from `state`. Null means the stage has no saved manifest: the features check is then
// skipped, and the matching check falls back to comparing file content.
const ArtifactManifest* saved(const project::PipelineStateFile& state, const char* stage) {
  auto it = state.artifact_manifests.entries.find(stage);
  return it == state.artifact_manifests.entries.end() ? nullptr : &it->second;
}

}  // namespace

Status validate_recovery_path(const stdfs::path& root, const stdfs::path& path) {
  auto rest = components_below(root, path);
  if (!rest) return fail(denied("Unsafe COLMAP database recovery path"));
  stdfs::path walk = root;
  for (const stdfs::path& c : *rest) {
    if (c.empty() || c == "." || c == ".." || c.has_root_name() || c.has_root_directory())
      return fail(denied("Unsafe COLMAP database recovery path"));
    // lstat leaves only the last component unresolved, so each prefix is tested in turn: for
    // "colmap/database.db", first "colmap", then the file. A missing component is returned as its
    // errno.
    walk /= c;
    struct stat st {};
    if (::lstat(walk.c_str(), &st) != 0) return fail_errno(errno);
    if (S_ISLNK(st.st_mode)) return fail(denied("Redirected COLMAP database recovery path"));
  }
  return {};
}

Result<WorkingDatabaseRecovery> recover_working_database(const project::ProjectPaths& paths,
                                                         const project::PipelineStateFile& state,
                                                         const CancellationToken& cancel) {
  if (cancel.cancelled()) return fail(Error::cancelled());
  if (state.inputs) {
    TZ_TRY(inputs, read_input_checkpoint(*state.inputs));
    if (inputs.imported_reconstruction) return WorkingDatabaseRecovery{};
  }
  const stdfs::path database = paths.colmap / "database.db";
  struct stat st {};
  if (::lstat(database.c_str(), &st) != 0) {
    // Without a database there is nothing to settle, so sidecars left behind alone are not looked
    // at.
    if (errno == ENOENT) return WorkingDatabaseRecovery{};
    return fail_errno(errno);
  }
  TZ_CHECK(validate_recovery_path(paths.root, database));
  TZ_TRY(real_root, real_path(paths.root));
  TZ_CHECK(private_location(real_root, database, st, "Unsafe COLMAP database recovery path"));

  std::vector<stdfs::path> sidecars;
  bool pending = false;
  for (const char* suffix : {"-wal", "-journal", "-shm"}) {
    const stdfs::path side = database.native() + suffix;
    struct stat ss {};
    if (::lstat(side.c_str(), &ss) != 0) {
      if (errno == ENOENT) continue;
      return fail_errno(errno);
    }
    TZ_CHECK(validate_recovery_path(paths.root, side));
    TZ_CHECK(private_location(real_root, side, ss, "Unsafe COLMAP database sidecar recovery path"));
    // suffix[1] is the letter after the dash, so "-shm" never counts as pending: it is only the
    // index of the WAL and holds no writes of its own. An empty "-wal" beside a filled "-shm"
    // therefore still ends in NotNeeded.
    if (suffix[1] != 's' && ss.st_size != 0) pending = true;
    sidecars.push_back(side);
  }
  if (!pending) return WorkingDatabaseRecovery{};

  // Settling can write to the database and its sidecars, so these checks have to pass before
  // SQLite opens anything.
  TZ_CHECK(reject_shared_recovery_file(database));
  for (const stdfs::path& side : sidecars) TZ_CHECK(reject_shared_recovery_file(side));
  // Must be taken before settling; the last comparison below needs the content as it was.
  TZ_TRY(before, describe_file_cancellable(paths.root, database, true, cancel));

  auto settled = settle_and_read(paths, database, cancel);
  if (!settled) {
    // Only errors that mark the database itself as invalid turn into a rebuild. The others are
    // passed on, so a cancelled run does not throw away its database.
    if (invalid_artifact_error(settled.error())) return rebuild("sqlite_recovery_invalid");
    return fail(std::move(settled).error());
  }
  const sfm::DatabaseSummary& summary = settled->summary;

  // Features are checked even when matching never finished, since a resumed run would build on
  // them. A missing manifest is no ground for a rebuild here.
  if (state.features_complete) {
    if (const ArtifactManifest* features = saved(state, "features"))
      if (features->semantic_identity != summary.features_digest)
        return rebuild("sqlite_recovery_features_changed");
  }
  const bool incremental = state.reshoot && state.reshoot->incremental_matching_complete;
  if (!state.matching_complete && !incremental)
    return WorkingDatabaseRecovery{Outcome::Recovered, ""};

  if (const ArtifactManifest* matching = saved(state, "matching")) {
    // The saved attempt id and upstream identity are reused, so the comparison turns on the
    // database's own file, matching identity and row count.
    TZ_TRY(fresh, database_manifest_for_file(settled->after, matching->attempt_id,
                                             matching->upstream_identity, summary.matching_identity,
                                             summary.match_rows));
    if (matching_manifest_match(*matching, fresh))
      return WorkingDatabaseRecovery{Outcome::Recovered, ""};
    return rebuild("sqlite_recovery_matching_changed");
  }
  // With no saved manifest, the only proof left is that settling did not alter the file. Writes
  // moved in from a WAL change it and so lead to a rebuild.
  if (same_file_content(before, settled->after))
    return WorkingDatabaseRecovery{Outcome::Recovered, ""};
  return rebuild("sqlite_recovery_legacy_identity_unproven");
}

}  // namespace tz::pipeline
