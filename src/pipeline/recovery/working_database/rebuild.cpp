/*
 * Carries a database rebuild from marking the state to clearing the mark, with
 * database_recovery_pending as the record that work is still owed. begin_database_rebuild sets the
 * mark and hands over to finish_database_rebuild, which is also the entry for a resumed run and so
 * repeats the validation. File work and the rebinding run as named blocking jobs on copies of
 * their data, and their results are checked before the next step starts. The first error ends the
 * sequence.
 */
#include "pipeline/recovery/working_database/rebuild.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "core/files/fs.h"
#include "pipeline/artifacts/checks/invalidation.h"
#include "pipeline/recovery/sqlite_recovery/recovery.h"
#include "pipeline/recovery/working_database/private_base.h"
#include "presets/await_blocking.h"
#include "sfm/gps/gps.h"
#include "sfm/inputs/reshoot_snapshot.h"

namespace tz::pipeline::working_database {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kIdentityChanged = "Reshoot source snapshot identity changed";
constexpr std::string_view kGpsMismatch =
    "GPS recovery manifest does not match saved input identity";
// A saved GPS manifest is a short list of fixes; anything far larger is not one of ours.
constexpr uint64_t kMaxGpsManifestBytes = uint64_t{64} << 20;

}  // namespace

bool is_collection_reshoot(const project::PipelineStateFile& state) {
  // A missing or wrongly typed value at any level gives false, not an error, so a state without a
  // readable plan is treated as an ordinary run.
  if (!state.inputs || !state.inputs->is_object()) return false;
  const json::Value* plan = state.inputs->find("executionPlan");
  if (!plan || !plan->is_object()) return false;
  const json::Value* matching = plan->find("matching");
  return matching && matching->is_string() && matching->as_string() == "reshootCrossSource";
}

Status validate_recovery_gps_manifest(const project::ProjectPaths& paths,
                                      const std::optional<project::GpsCheckpoint>& gps) {
  // Without a checkpoint there is nothing to compare with, and a manifest file that happens to
  // exist is not looked at.
  if (!gps) return {};
  const stdfs::path manifest = paths.work / "gps" / "manifest.json";
  struct stat st {};
  if (::lstat(manifest.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fs::fail_at(manifest, errno);
  }
  if (!S_ISREG(st.st_mode)) return fail_message("GPS recovery manifest is not a regular file");
  TZ_CHECK(validate_recovery_path(paths.root, manifest));
  // The size limit and the refusal to follow a link apply at the read itself, because the file
  // could have been replaced since the lstat.
  TZ_TRY(text, fs::read_file_nofollow(manifest, kMaxGpsManifestBytes));
  TZ_TRY(parsed, json::from_text<sfm::gps::Manifest>(text));
  if (parsed.version != 1) return fail_message(std::string(kGpsMismatch));
  // The fingerprint is computed from the records alone, the identity further down from the whole
  // parsed manifest; both have to agree with the checkpoint.
  TZ_TRY(fingerprint, sfm::gps::fingerprint(parsed.records));
  if (fingerprint != gps->fingerprint) return fail_message(std::string(kGpsMismatch));
  // Once a manifest file exists, a checkpoint that saved no identity for it cannot be matched and
  // is refused.
  if (!gps->manifest_identity) return fail_message(std::string(kGpsMismatch));
  TZ_TRY(identity, sfm::gps::manifest_identity(parsed));
  if (identity != *gps->manifest_identity) return fail_message(std::string(kGpsMismatch));
  return {};
}

Status validate_database_rebuild_base(const project::ProjectPaths& paths,
                                      const project::PipelineStateFile& state) {
  // The job captures copies of the paths and the checkpoint, so it relies on no reference into the
  // caller's state.
  TZ_CHECK(presets::await_blocking(
      kGpsManifestJob,
      [paths, gps = state.gps]() -> Status { return validate_recovery_gps_manifest(paths, gps); },
      presets::failure_message()));
  if (!state.reshoot) {
    // The plan names a collection re-shoot but the state has no record of one, so there is no
    // snapshot identity to check against.
    if (is_collection_reshoot(state)) return fail_message(std::string(kIncompleteHistory));
    return {};
  }
  // This also guarantees that the identity dereferenced after the verification is present.
  if (!state.reshoot->snapshot_v3_ready || !state.reshoot->snapshot_v3_identity)
    return fail_message(std::string(kIncompleteHistory));
  const stdfs::path snapshot = paths.work / sfm::kSnapshotFolderName;
  TZ_TRY(verified, presets::await_blocking(
                       kSnapshotJob, [snapshot]() { return sfm::verify_snapshot(snapshot); },
                       presets::failure_message()));
  if (verified.content_identity != *state.reshoot->snapshot_v3_identity)
    return fail_message(std::string(kIdentityChanged));
  return {};
}

Status restore_collection_database_base(const project::ProjectPaths& paths,
                                        project::PipelineStateFile& state,
                                        const FocalBaseRebind& rebind,
                                        const CancellationToken& cancel) {
  if (!is_collection_reshoot(state)) return {};
  // Tested before the restore, so a run that could not rebind the focal base installs nothing.
  if (!rebind) return fail_message("focal base rebinding is not available to this run");
  // Stays empty when the state has no re-shoot record; restore_private_collection_base then
  // refuses with the identity error.
  std::optional<std::string> expected;
  if (state.reshoot) expected = state.reshoot->snapshot_v3_identity;
  TZ_CHECK(presets::await_blocking(
      kRestoreBaseJob,
      [paths, expected, token = cancel.child()]() -> Status {
        return restore_private_collection_base(paths, expected, token);
      },
      presets::failure_message()));
  // Follows the restore because it works on the restored base. The rebinding edits a copy, and the
  // caller's state is replaced only after success, so a failure leaves no half-edited state.
  TZ_TRY(rebound, presets::await_blocking(
                      kRebindJob,
                      [paths, rebind, copy = state,
                       token = cancel.child()]() mutable -> Result<project::PipelineStateFile> {
                        TZ_CHECK(rebind(paths, copy, token));
                        return std::move(copy);
                      },
                      presets::failure_message()));
  state = std::move(rebound);
  return {};
}

Status finish_database_rebuild(const project::ProjectPaths& paths,
                               project::PipelineStateFile& state, const RebuildServices& services,
                               const CancellationToken& cancel) {
  if (!state.database_recovery_pending) return {};
  // Asked only when a rebuild is pending. The rebinding service is not tested here because only a
  // collection re-shoot needs it, and restore_collection_database_base checks it there.
  if (!services.step || !services.prepare_continuation || !services.write_state)
    return fail_message("database rebuild services are not available to this run");
  TZ_CHECK(validate_database_rebuild_base(paths, state));
  // Comes before the folders are made, since it may move the old caches aside.
  TZ_CHECK(services.prepare_continuation(paths, state));
  TZ_CHECK(presets::await_blocking(
      kFoldersJob,
      [colmap = paths.colmap, brush = paths.brush]() -> Status {
        // Folders that already exist are accepted, which lets a resumed run pass. The COLMAP
        // folder has to be there before the restore, which creates its staging folder inside it.
        for (const stdfs::path& folder : {colmap, brush}) {
          std::error_code ec;
          stdfs::create_directories(folder, ec);
          if (ec) return fs::fail_at(folder, ec.value());
        }
        return {};
      },
      presets::failure_message()));
  TZ_CHECK(restore_collection_database_base(paths, state, services.rebind_focal_base, cancel));
  // Cleared in memory only once every earlier step has succeeded; the write below makes it last. A
  // stop between the two leaves the mark in the saved state, and the next run repeats the rebuild.
  state.database_recovery_pending.reset();
  return services.step("write_retry_archive_progress", "project_state", "colmap",
                       [&]() { return services.write_state(paths.state_json, state); });
}

Status begin_database_rebuild(const project::ProjectPaths& paths, project::PipelineStateFile& state,
                              std::string_view reason, const RebuildServices& services,
                              const CancellationToken& cancel) {
  // Comes before the invalidation, so a base that fails validation leaves the caller's state as it
  // was.
  TZ_CHECK(validate_database_rebuild_base(paths, state));
  invalidate_database_for_rebuild(state);
  // Must be set before the call below, which returns at once with success when no reason is
  // pending.
  state.database_recovery_pending = std::string(reason);
  return finish_database_rebuild(paths, state, services, cancel);
}

}  // namespace tz::pipeline::working_database
