#pragma once
// The rebuild of a run's working COLMAP database: the saved history is checked (the GPS
// manifest and, for a collection re-shoot, the bound snapshot), the state is marked for the
// rebuild, the continuation preparation writes it and moves the stale caches aside, the COLMAP
// and trainer folders are made again, the private collection base is restored and the final
// state write clears the pending reason. A run stopped anywhere before that final write resumes
// through `finish_database_rebuild`, which repeats every step; a restore that finds its base
// files already in place and matching leaves them alone.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "project/checkpoints/state.h"
#include "project/store/paths.h"

namespace tz::pipeline::working_database {

inline constexpr std::string_view kIncompleteHistory =
    "旧任务的历史参数或初始化数据不完整，无法安全继续。原项目和已有结果保持不变。";

// The rebuild's blocking jobs; one that ends without an answer fails its step with the job
// failure's text.
inline constexpr std::string_view kGpsManifestJob = "rebuild_gps_manifest_check";
inline constexpr std::string_view kSnapshotJob = "rebuild_snapshot_verification";
inline constexpr std::string_view kFoldersJob = "rebuild_folders";
inline constexpr std::string_view kRestoreBaseJob = "private_base_restore";
inline constexpr std::string_view kRebindJob = "focal_base_rebind";

// The rebinding of the focal base after a restore (the artifact layer's
// `rebind_restored_focal_base`): it edits its copy of the state in place.
using FocalBaseRebind = std::function<Status(
    const project::ProjectPaths&, project::PipelineStateFile&, const CancellationToken&)>;

// What the rebuild needs of its run. `step` is the retry-preparation step wrapper (it records
// the step around the body and adds the step's diagnostic to an I/O failure);
// `prepare_continuation` validates the base again, writes the state and archives the pending
// caches when any are listed; `write_state` is the project manager's state write for
// preparation on the project's state.json; `rebind_focal_base` as above.
struct RebuildServices {
  std::function<Status(std::string_view operation, std::string_view path_role,
                       std::optional<std::string_view> cache, const std::function<Status()>& body)>
      step;
  std::function<Status(const project::ProjectPaths&, project::PipelineStateFile&)>
      prepare_continuation;
  std::function<Status(const std::filesystem::path& state_json, const project::PipelineStateFile&)>
      write_state;
  FocalBaseRebind rebind_focal_base;
};

// inputs.executionPlan.matching is "reshootCrossSource".
bool is_collection_reshoot(const project::PipelineStateFile& state);

Status begin_database_rebuild(const project::ProjectPaths& paths, project::PipelineStateFile& state,
                              std::string_view reason, const RebuildServices& services,
                              const CancellationToken& cancel);
// Does nothing when no rebuild is pending.
Status finish_database_rebuild(const project::ProjectPaths& paths,
                               project::PipelineStateFile& state, const RebuildServices& services,
                               const CancellationToken& cancel);
// Read-only: the saved GPS manifest still matches the state, and a re-shoot's snapshot still
// verifies with the identity the run was bound to.
Status validate_database_rebuild_base(const project::ProjectPaths& paths,
                                      const project::PipelineStateFile& state);
// Restores the private base and rebinds the focal base for a collection re-shoot; the state is
// replaced by the rebound one. Does nothing for any other run.
Status restore_collection_database_base(const project::ProjectPaths& paths,
                                        project::PipelineStateFile& state,
                                        const FocalBaseRebind& rebind,
                                        const CancellationToken& cancel);
// The work folder's "gps/manifest.json", when there is one, is a private regular file whose
// records and identity match the checkpoint.
Status validate_recovery_gps_manifest(const project::ProjectPaths& paths,
                                      const std::optional<project::GpsCheckpoint>& gps);

}  // namespace tz::pipeline::working_database
