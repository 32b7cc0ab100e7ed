#pragma once
// The work-order dispatcher and the roads and recoveries it calls. A work order is what a run
// needs to continue a project: its folder layout, project.json and state.json, and the runner.
// Before any stage runs the dispatcher finishes or rolls back interrupted work in a fixed order,
// then settles the run's bookkeeping (engines, hardware plan, policy cells, "running"), takes one
// of three roads, and writes the terminal records of a failed road.
//
// The roads and recoveries live with their own subsystems; the dispatcher reaches them through
// WorkOrderRoads, a table of callables. A recovery left empty has nothing to do (it reports
// "nothing found"); a road left empty fails the run with "Generation road is not available".
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "pipeline/publication/result.h"
#include "pipeline/recovery/sqlite_recovery/recovery.h"
#include "pipeline/run/runner.h"
#include "project/checkpoints/state.h"
#include "project/records/metadata.h"
#include "project/store/manager.h"
#include "project/store/paths.h"

namespace tz::pipeline {

// A road: the runner, the observing manager (it reports each state write to the lifecycle
// observer), the paths, the metadata (the caller sees its changes), the state (moved) and the
// engine verification. The road publishes the model and writes the completed records.
using RoadFn = std::function<Result<PipelineResult>(
    PipelineRunner&, const project::ProjectManager&, const project::ProjectPaths&,
    project::ProjectMetadata&, project::PipelineStateFile, const EngineVerification&)>;

// A recovery step that may change the state in place.
using StateStepFn =
    std::function<Status(PipelineRunner&, const project::ProjectManager&,
                         const project::ProjectPaths&, project::PipelineStateFile&)>;

// A blocking check on copies of the paths and the state; the path of a still valid trainer output.
using CandidateFn = std::function<Result<std::optional<std::filesystem::path>>(
    const project::ProjectPaths&, const project::PipelineStateFile&, const CancellationToken&)>;

// A normalisation of saved checkpoints: the normalised state and whether it changed.
struct NormalizedState {
  project::PipelineStateFile state;
  bool changed = false;
};
using NormalizeFn = std::function<Result<NormalizedState>(
    const project::ProjectPaths&, project::PipelineStateFile, const CancellationToken&)>;

struct WorkOrderRoads {
  // The roads.
  RoadFn run_project;                      // video and image-sequence road
  RoadFn run_inputs_with_reconstruction;   // material-inputs road
  RoadFn run_incremental_reshoot_project;  // legacy re-shoot road
  // The entry of a runner that carries a materials or COLMAP request: it creates, records and
  // registers the project itself and ends in PipelineRunner::execute_project.
  std::function<Result<PipelineResult>(PipelineRunner&, const project::ProjectManager&,
                                       const json::Value& request, project::Quality)>
      generate_inputs;
  // The entry of a re-shoot of the finished project `source_id` with `input` (a video, or an
  // image folder when `input_is_folder`) into a new project below `projects_root`.
  std::function<Result<PipelineResult>(
      PipelineRunner&, const std::string& source_id, const std::filesystem::path& input,
      bool input_is_folder, const std::filesystem::path& projects_root, project::Quality)>
      generate_reshoot;

  // Interrupted publication: a finished result, none when there is nothing to reconcile. The
  // state is the dispatcher's own: a record set aside sends it back to training (and a re-shoot's
  // proof is bound to it), and the steps after this one go on from that state.
  std::function<Result<std::optional<PipelineResult>>(
      PipelineRunner&, const project::ProjectManager&, const project::ProjectPaths&,
      project::ProjectMetadata&, project::PipelineStateFile&)>
      reconcile_publish_transaction;
  // Publishing a trainer output found after an interruption, without training.
  std::function<Result<PipelineResult>(
      PipelineRunner&, const project::ProjectManager&, const project::ProjectPaths&,
      project::ProjectMetadata&, const project::PipelineStateFile&,
      const std::filesystem::path& candidate, const project::ProjectOutput& output,
      const std::string& label, std::optional<std::string> warning)>
      publish_work_order;
  CandidateFn recover_saved_legacy_candidate;
  CandidateFn recover_collection_candidate;
  // The trainer output of this work order (brush folder per attempt), or none.
  std::function<std::optional<std::filesystem::path>(const project::ProjectPaths&,
                                                     const project::PipelineStateFile&)>
      work_order_candidate;
  // The output of a candidate without a validated output: PLY facts and the sparse model's.
  std::function<Result<project::ProjectOutput>(const project::ProjectPaths&,
                                               const project::PipelineStateFile&,
                                               const std::filesystem::path& candidate)>
      recovered_candidate_output;
  // The warning about material sources that took no part (input checkpoints only).
  std::function<std::optional<std::string>(const project::InputCheckpoint&)>
      source_adoption_warning;

  // Interrupted bridge backfill of a video work order: whether it was rolled back. A rollback
  // sets the state's frame record and backfill outcome, which the dispatcher then writes.
  std::function<Result<bool>(const project::ProjectPaths&, project::PipelineStateFile&,
                             const CancellationToken&)>
      legacy_bridge_recover_pending;
  std::function<Status(const project::ProjectPaths&)> legacy_bridge_acknowledge_rollback;

  StateStepFn prepare_continuation;
  // An untouched version-2 re-shoot moved onto the material-inputs road: whether it moved.
  std::function<Result<bool>(PipelineRunner&, const project::ProjectManager&,
                             const project::ProjectPaths&, project::ProjectMetadata&,
                             project::PipelineStateFile&)>
      try_migrate_pending_reshoot_v2;
  StateStepFn reconcile_collection_bridge;
  StateStepFn apply_collection_focal_preflight;

  // The working COLMAP database.
  StateStepFn finish_database_rebuild;
  std::function<Status(PipelineRunner&, const project::ProjectManager&,
                       const project::ProjectPaths&, project::PipelineStateFile&,
                       const std::string& reason)>
      begin_database_rebuild;
  std::function<Result<WorkingDatabaseRecovery>(
      const project::ProjectPaths&, const project::PipelineStateFile&, const CancellationToken&)>
      recover_working_database;

  // Stale checkpoints, by kind of work order.
  // With inputs; also given the runner's execution run id.
  std::function<Result<NormalizedState>(const project::ProjectPaths&, project::PipelineStateFile,
                                        const CancellationToken&,
                                        const std::optional<std::string>& run_id)>
      normalize_collection_cancellable;
  NormalizeFn normalize_reshoot_v2;
  std::function<Status(const project::ProjectPaths&, project::PipelineStateFile&)>
      normalize_checkpoints;

  // The identity of the training dataset (brush/dataset).
  std::function<Result<std::string>(const std::filesystem::path& dataset)>
      read_training_dataset_identity;
};

// Settles the working COLMAP database before a run reuses it: finishes a pending rebuild, runs the
// recovery as a journalled step, writes its outcome line and begins a rebuild when the cache
// cannot be trusted.
Status recover_work_order_database(PipelineRunner& runner, const project::ProjectManager& manager,
                                   const project::ProjectPaths& paths,
                                   project::PipelineStateFile& state);

// A failure before the road: a project whose record says "running" (left so by its creation or by
// an earlier execution that stopped) would look busy to every later resume, so project.json gets
// the failure (or the cancellation). state.json is left as it is: its checkpoints are what the
// next resume continues from. A failed write is kept in the runner's terminal diagnostics.
void settle_failure_before_road(PipelineRunner& runner, const project::ProjectPaths& paths,
                                project::ProjectMetadata& metadata, const Error& error,
                                std::optional<uint64_t> duration_ms);

// The dispatcher. `metadata` is the caller's and sees every change; `verification` is present
// when the caller has checked the engines of this run already.
Result<PipelineResult> execute_configured_work_order(
    PipelineRunner& runner, const project::ProjectManager& manager,
    const project::ProjectPaths& paths, project::PipelineStateFile state,
    project::ProjectMetadata& metadata, std::optional<EngineVerification> verification);

}  // namespace tz::pipeline
