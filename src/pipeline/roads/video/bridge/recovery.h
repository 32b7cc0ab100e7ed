#pragma once
// The rollback snapshot of a single-video bridge backfill, and the rollback to it. Before a
// backfill changes anything, `prepare` copies the working COLMAP database (with its semantic
// identity), hashes every file of the initial sparse model and records the frame record, the
// frame plan and the backfill plan in work/colmap/legacy-bridge-snapshot. A rejected attempt is
// rolled back through the snapshot's "rollback_pending" flag, which is set before anything is
// restored and cleared only once state.json holds the rolled-back state, so a rollback that a
// crash interrupted is simply repeated on the next resume.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "core/threads/cancel.h"
#include "media/video/bridge_backfill.h"
#include "media/video/frame_plan.h"
#include "project/checkpoints/frames.h"
#include "project/checkpoints/state.h"
#include "project/store/paths.h"
#include "sfm/database/sqlite.h"

namespace tz::pipeline::legacy_bridge_recovery {

// Keys are snake_case, every key written; unknown keys are skipped on read.
struct Snapshot {
  uint32_t version = 1;
  std::string database_sha256;
  std::string database_semantics;
  project::FrameState frames;
  media::FramePlan plan;  // scalar keys only: its frame lists read back empty
  media::BridgeBackfillPlan bridge_plan;
  std::string initial_model;  // relative to work/colmap, "/"-joined
  std::map<std::string, std::string> model_files;
  uint64_t initial_registered = 0;
  uint64_t initial_points = 0;
  std::optional<bool> actual_transparency;
  bool rollback_pending = false;
  std::optional<uint64_t> duration_ms;

  json::Value to_json() const;
  static Result<Snapshot> from_json(const json::Value& v);
  bool operator==(const Snapshot&) const = default;
};

std::filesystem::path snapshot_folder(const project::ProjectPaths& paths);

// "旧任务的历史参数或初始化数据不完整，无法安全继续。原项目和已有结果保持不变。"
Error stopped();

// None when there is no snapshot folder; otherwise the valid snapshot or why it is not one.
Result<std::optional<Snapshot>> read_snapshot(const project::ProjectPaths& paths);

// SHA-256 over every ordinary table's name, SQL text and rows in rowid order, independent of
// page layout; tables without rowid and virtual tables are refused.
Result<std::string> semantic_identity(sqlite::Database& db, const CancellationToken& cancel);
// File name to content digest of the model files present in work/colmap/<model>.
Result<std::map<std::string, std::string>> model_hashes(const project::ProjectPaths& paths,
                                                        std::string_view model,
                                                        const CancellationToken& cancel);
// The SHA-256 of a regular file (never through a link), read in blocks of 64 KiB with the token
// checked before every read.
Result<std::string> hash_file(const std::filesystem::path& path, const CancellationToken& cancel);
// The path is a real directory (or, with `directory` false, a regular file), not a link.
Status plain(const std::filesystem::path& path, bool directory);
// Online backup of the source's main schema over the destination's.
Status backup(sqlite::Database& source, sqlite::Database& destination,
              const CancellationToken& cancel);

struct PrepareRequest {
  project::FrameState frames;
  media::FramePlan plan;
  media::BridgeBackfillPlan bridge_plan;
  std::string initial_model;
  uint64_t initial_registered = 0;
  uint64_t initial_points = 0;
  bool status_running = false;  // the saved bridge-backfill status is already "running"
  std::optional<bool> actual_transparency;
};
// Builds the snapshot, or accepts an existing one for the very same request. Its callers run it
// as one blocking job named kPrepareJob.
inline constexpr std::string_view kPrepareJob = "bridge_rollback_prepare";
Status prepare(const project::ProjectPaths& paths, const PrepareRequest& request,
               const CancellationToken& cancel);

// Marks the snapshot for rollback with the attempt's duration.
Status mark_rollback(const project::ProjectPaths& paths, uint64_t duration_ms,
                     const CancellationToken& cancel);
// Restores a pending rollback: the working database from the copy, the bridge frames removed,
// and the state's frame record, transparency and backfill result set from the snapshot (the
// state is not written here). False when there was nothing to roll back. The file work runs as
// one blocking job named kRestoreJob; a job that fails is a plain message with its failure.
inline constexpr std::string_view kRestoreJob = "bridge_rollback_restore";
Result<bool> recover_pending(project::PipelineStateFile& state, const project::ProjectPaths& paths,
                             const CancellationToken& cancel);
// The run's prepared frames as the snapshot had them.
struct RestoredFrames {
  media::FramePlan plan;
  uint64_t frame_count = 0;
  uint64_t mask_count = 0;
};
Result<RestoredFrames> restore_prepared(const project::ProjectPaths& paths);
Status acknowledge_rollback(const project::ProjectPaths& paths);

}  // namespace tz::pipeline::legacy_bridge_recovery
