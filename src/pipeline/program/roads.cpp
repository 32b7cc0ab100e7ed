// The roads and recoveries built into this program, adapted to the dispatcher's table: the video
// road (which reaches the run through its own RoadRun record), the checkpoint normalisations and
// candidate checks of the stage artifacts, and the resume recoveries (bridge-backfill rollback,
// continuation preparation with the retry cache archive, working-database recovery and rebuild).
#include "pipeline/program/roads.h"

#include <fmt/format.h>

#include "core/text/time.h"
#include "pipeline/artifacts/checks/normalization.h"
#include "pipeline/materials/inputs/adoption.h"
#include "pipeline/program/reshoot_entry.h"
#include "pipeline/program/reshoot_roads.h"
#include "pipeline/publication/candidates.h"
#include "pipeline/publication/video_road.h"
#include "pipeline/reshoot/v2_normalization.h"
#include "pipeline/roads/collection/bridge/reconcile.h"
#include "pipeline/roads/collection/creation.h"
#include "pipeline/roads/collection/driver.h"
#include "pipeline/roads/collection/focal_preflight/focal.h"
#include "pipeline/roads/handoff/handoff.h"
#include "pipeline/roads/video/bridge/recovery.h"
#include "pipeline/roads/video/checkpoints.h"
#include "pipeline/roads/video/road.h"
#include "pipeline/run/blocking/steps.h"
#include "pipeline/run/recoveries/continuation.h"
#include "pipeline/run/road_run.h"
#include "pipeline/training/input_dataset.h"

namespace tz::pipeline {

namespace stdfs = std::filesystem;
using project::PipelineStateFile;
using project::ProjectManager;
using project::ProjectMetadata;
using project::ProjectPaths;

namespace {

// Adapts the dispatcher's call to the video road. The runner is turned into the road's own run
// record with road_run_of, the training handoff is taken from the same runner, and of the engine
// verification just the acceleration is passed on. The state arrives by value and is moved into
// the road, so the caller's object is not updated through this call.
Result<PipelineResult> video_road_run(PipelineRunner& runner, const ProjectManager& manager,
                                      const ProjectPaths& paths, ProjectMetadata& metadata,
                                      PipelineStateFile state,
                                      const EngineVerification& verification) {
  // Nothing may read state after this call, because it has been moved from.
  TZ_TRY(result,
         video_road::run_project(road_run_of(runner), manager, paths, metadata, std::move(state),
                                 verification.acceleration, training_handoff(runner)));
  return result;
}

}  // namespace

// Each call builds a fresh table. The slots are filled through a mutable pointer that stays local,
// and the caller receives it as pointer to const, so the table cannot be changed through what is
// returned.
std::shared_ptr<const WorkOrderRoads> default_work_order_roads() {
  auto roads = std::make_shared<WorkOrderRoads>();
  roads->run_project = video_road_run;
  // The stages stay in a named variable because they are used twice: their presence is tested
  // first, then they are moved into the collection road. Testing after the move would look at
  // moved-from members and could give the migration step a wrong answer.
  auto stages = collection::default_collection_stages();
  // The shared road runs a re-shoot only with its snapshot and frozen-source stages.
  const bool stages_carry_reshoots =
      stages.ensure_reshoot_snapshot && stages.build_reshoot_plan && stages.prepare_frozen_source;
  roads->run_inputs_with_reconstruction = collection::collection_road(std::move(stages));
  roads->run_incremental_reshoot_project =
      reshoot_incremental::incremental_reshoot_road(reshoot_road_services());
  // The flag is true when all three stages are set. With the snapshot and plan stages present but
  // no prepare_frozen_source, for example, it is false.
  roads->try_migrate_pending_reshoot_v2 = reshoot_migration_step(stages_carry_reshoots);
  // The normalisation works on the lambda's own state and yields a changed flag. It has to run
  // before the state is moved into the result. The token is left unnamed, so cancellation is not
  // passed on to this step.
  roads->normalize_reshoot_v2 = [](const ProjectPaths& paths, PipelineStateFile state,
                                   const CancellationToken&) -> Result<NormalizedState> {
    TZ_TRY(changed, normalize_reshoot_v2(paths, state));
    return NormalizedState{std::move(state), changed};
  };
  roads->reconcile_collection_bridge = joint_bridge::reconcile_collection_bridge_step;
  roads->generate_inputs = collection::generate_inputs_entry;
  roads->generate_reshoot = run_reshoot_entry;
  // Three outcomes reach the dispatcher: an error, an empty optional when the road returned no
  // result, and a filled one when it did. The empty optional is a success, so it must not be
  // turned into an error.
  roads->reconcile_publish_transaction =
      [](PipelineRunner& runner, const ProjectManager& manager, const ProjectPaths& paths,
         ProjectMetadata& metadata,
         PipelineStateFile& state) -> Result<std::optional<PipelineResult>> {
    TZ_TRY(done, video_road::reconcile_publish_transaction(road_run_of(runner), manager, paths,
                                                           metadata, state));
    if (!done) return std::optional<PipelineResult>{};
    return std::optional(std::move(*done));
  };
  // The slot receives the state as const, so the road is given a local copy. Whatever it writes
  // there ends with this call and does not reach the caller's state.
  roads->publish_work_order = [](PipelineRunner& runner, const ProjectManager& manager,
                                 const ProjectPaths& paths, ProjectMetadata& metadata,
                                 const PipelineStateFile& state, const stdfs::path& candidate,
                                 const project::ProjectOutput& output, const std::string& label,
                                 std::optional<std::string> warning) -> Result<PipelineResult> {
    PipelineStateFile copy = state;
    TZ_TRY(done, video_road::publish_work_order(road_run_of(runner), manager, paths, metadata, copy,
                                                candidate, output, label, warning));
    return done;
  };
  roads->recover_saved_legacy_candidate =
      [](const ProjectPaths& paths, const PipelineStateFile& state,
         const CancellationToken& cancel) -> Result<std::optional<stdfs::path>> {
    // Without a brushCandidate manifest there is nothing to recover from, and the answer is an
    // empty success. The check also guards the dereference of the iterator below.
    auto it = state.artifact_manifests.entries.find("brushCandidate");
    if (it == state.artifact_manifests.entries.end()) return std::optional<stdfs::path>{};
    return recover_saved_legacy_candidate(paths.root, it->second, state, cancel);
  };
  roads->recover_collection_candidate = verified_collection_candidate;
  roads->work_order_candidate = work_order_candidate;
  roads->recovered_candidate_output = recovered_candidate_output;
  // The argument order differs: the slot passes paths before state, the recovery takes state
  // first.
  roads->legacy_bridge_recover_pending = [](const ProjectPaths& paths, PipelineStateFile& state,
                                            const CancellationToken& cancel) {
    return legacy_bridge_recovery::recover_pending(state, paths, cancel);
  };
  roads->legacy_bridge_acknowledge_rollback = legacy_bridge_recovery::acknowledge_rollback;
  // The state is passed on by reference here and in the two rebuild slots below, so changes made
  // to it are seen by the caller, unlike in publish_work_order.
  roads->prepare_continuation = [](PipelineRunner& runner, const ProjectManager& manager,
                                   const ProjectPaths& paths, PipelineStateFile& state) {
    return prepare_continuation(runner, manager, paths, state);
  };
  roads->finish_database_rebuild = [](PipelineRunner& runner, const ProjectManager& manager,
                                      const ProjectPaths& paths, PipelineStateFile& state) {
    return finish_database_rebuild(runner, manager, paths, state);
  };
  roads->begin_database_rebuild = [](PipelineRunner& runner, const ProjectManager& manager,
                                     const ProjectPaths& paths, PipelineStateFile& state,
                                     const std::string& reason) {
    return begin_database_rebuild(runner, manager, paths, state, reason);
  };
  roads->recover_working_database = recover_working_database;
  // The slot passes the token before the run id, while the function takes the run id first. The
  // state is moved in and comes back as the first half of a pair, with the changed flag as the
  // second.
  roads->normalize_collection_cancellable =
      [](const ProjectPaths& paths, PipelineStateFile state, const CancellationToken& cancel,
         const std::optional<std::string>& run_id) -> Result<NormalizedState> {
    TZ_TRY(done, normalize_collection_cancellable(paths, std::move(state), run_id, cancel));
    return NormalizedState{std::move(done.first), done.second};
  };
  roads->normalize_checkpoints = video_road::normalize_checkpoints;
  // A checkpoint that does not read carries no warning; the road refuses it itself.
  roads->source_adoption_warning =
      [](const project::InputCheckpoint& saved) -> std::optional<std::string> {
    // The value has two layers: the read can fail, or succeed and hold nothing. The outer layer
    // must be tested first, since the inner one can be looked at only after a successful read.
    auto checkpoint = checkpoint_from_json(saved);
    if (!checkpoint || !*checkpoint) return std::nullopt;
    return source_adoption_warning(**checkpoint);
  };
  roads->apply_collection_focal_preflight = collection::apply_work_order_focal_preflight;
  roads->read_training_dataset_identity = [](const stdfs::path& dataset) {
    return read_training_dataset_identity(dataset);
  };
  return roads;
}

}  // namespace tz::pipeline
