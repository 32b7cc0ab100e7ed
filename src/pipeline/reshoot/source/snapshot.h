#pragma once
// The re-shoot snapshot of a new project: on its first run the verified source is frozen into
// "work/reshoot-snapshot-v3" together with the frozen source context "source/context.json";
// later runs re-verify and reuse that snapshot. Either way the new project's re-shoot state
// and provenance are bound to it in memory; callers persist them.
//
// The run's event sink, activities and blocking pool reach this through `SnapshotServices`.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "pipeline/reshoot/snapshot/frozen_source.h"
#include "pipeline/reshoot/source/inspection.h"
#include "project/checkpoints/state.h"
#include "project/records/metadata.h"
#include "project/store/paths.h"
#include "sfm/inputs/reshoot_snapshot.h"

namespace tz::pipeline::reshoot_source {

struct FrozenReshootSource {
  FrozenReshootSourceContext context;
  sfm::ReshootSnapshotV3 snapshot;
  std::filesystem::path frames;
  std::filesystem::path colmap_frames;
  std::filesystem::path masks;
  std::filesystem::path database;
  std::filesystem::path sparse;
  std::optional<std::filesystem::path> source_ply;
};

// One open activity of the run's progress display.
struct Activity {
  std::function<void(uint64_t done, uint64_t total)> update;
  std::function<void()> finish;
};

struct SnapshotServices {
  std::function<void(std::string_view source_id)> set_event_source;
  std::function<Activity(uint8_t substage, std::string_view label)> open_activity;
  // Runs a job on the blocking pool and waits for it; a job that panicked or was aborted is a
  // plain-message error with the pool's text.
  std::function<Status(const std::function<Status()>& job)> run_blocking;
  InspectionServices source;
  CancellationToken cancel;
};

Result<FrozenReshootSource> ensure_reshoot_snapshot_v3(const project::ProjectPaths& paths,
                                                       project::ProjectMetadata& metadata,
                                                       project::PipelineStateFile& state,
                                                       const SnapshotServices& services);

}  // namespace tz::pipeline::reshoot_source
