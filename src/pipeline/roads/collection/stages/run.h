#pragma once
// What the SfM stages of a multi-source run (features, matching, mapping, GPS) need of the run
// that carries them: the video road's run record (process manager, cancellation, engine
// programs, stage and log events, path authorisation), the project's folders and manager, the
// COLMAP device, and the run services that other parts of the runner own, reached through
// std::function seams so the runner and the tests fill them the same way. An empty seam does
// nothing (events, progress) or the plain default (state.json through the project manager).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "core/process/process.h"
#include "engines/colmap/acceleration.h"
#include "pipeline/road_run/context.h"
#include "project/checkpoints/state.h"
#include "project/store/manager.h"
#include "project/store/paths.h"

namespace tz::pipeline::collection {

namespace stdfs = std::filesystem;

// (label, expected image count) of every feature group of a run.
using FeatureScope = std::vector<std::pair<std::string, uint64_t>>;

struct StageServices {
  // The event sink's current source (none: events belong to no single material).
  std::function<void(const std::optional<std::string>&)> set_event_source;
  // Artifact manifests of the stages done so far, recorded into the state before it is saved.
  std::function<Status(project::PipelineStateFile&)> record_collection_artifacts;
  // Moves a partial working database aside and resets the state for a new extraction.
  std::function<Status(project::PipelineStateFile&, const std::string& reason)>
      begin_database_rebuild;
  // Feature progress: the scope of all groups, an engine observer per group, group done, end.
  std::function<void(const FeatureScope&)> begin_feature_progress;
  std::function<process::UpdateCallback(const std::string& label)> feature_observer;
  std::function<void(const std::string& label)> complete_feature_group;
  std::function<void()> complete_feature_progress;
  // The engine-output observer of a COLMAP run in a stage, with the expected item count.
  std::function<process::UpdateCallback(project::PipelineStage, std::optional<uint64_t>)>
      process_observer;
  // The runner's algorithm-fallback marker and listener.
  std::function<void()> on_algorithm_fallback;
  // state.json; empty: ProjectManager::write_state.
  std::function<Status(const project::PipelineStateFile&)> write_state;
};

struct StageRun {
  const RoadRun& run;
  const project::ProjectManager& manager;
  const project::ProjectPaths& paths;
  engines::ColmapAccelerationStatus acceleration;
  StageServices services;

  bool colmap_on_gpu() const { return acceleration.on_gpu(); }
  uint32_t gpu_index() const { return acceleration.gpu_index(); }
  stdfs::path database() const { return paths.colmap / "database.db"; }
  stdfs::path colmap_log() const { return paths.logs / "colmap.log"; }

  void set_source(const std::optional<std::string>& id) const {
    if (services.set_event_source) services.set_event_source(id);
  }
  process::UpdateCallback observer(project::PipelineStage stage,
                                   std::optional<uint64_t> total = std::nullopt) const {
    return services.process_observer ? services.process_observer(stage, total) : nullptr;
  }
  Status record_artifacts(project::PipelineStateFile& state) const {
    return services.record_collection_artifacts ? services.record_collection_artifacts(state)
                                                : Status{};
  }
  Status write_state(const project::PipelineStateFile& state) const {
    if (services.write_state) return services.write_state(state);
    return manager.write_state(paths.state_json, state);
  }
  // record_artifacts, then write_state.
  Status save(project::PipelineStateFile& state) const {
    TZ_CHECK(record_artifacts(state));
    return write_state(state);
  }
  // record_artifacts, then the training write of state.json, whose I/O failure says it was the
  // training state that could not be saved.
  Status save_for_training(project::PipelineStateFile& state) const {
    TZ_CHECK(record_artifacts(state));
    return manager.write_state_for_training(paths.state_json, state);
  }
  Status check_cancelled() const { return run.check_cancelled(); }
};

}  // namespace tz::pipeline::collection
