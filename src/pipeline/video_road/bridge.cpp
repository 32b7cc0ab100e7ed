/*
 * Chooses the sparse model a run continues with after its initial reconstruction and records that
 * choice in the project state. A settled status returns at once, a completed backfill reloads its
 * recorded model, and otherwise the registered ratio decides which checkpoint is written. Those
 * checkpoints carry statuses that the first test recognises, so a later call with the saved state
 * returns the initial model without deciding again.
 */
#include "pipeline/video_road/bridge.h"

#include <fmt/format.h>

#include <string>

#include "presets/config_scope.h"

namespace tz::pipeline::video_road {

using project::PipelineStage;

using media::BridgeBackfillStatus;

namespace {

// Fields other than the status keep their defaults, so assigning the result clears the models and
// counts of an earlier checkpoint.
media::BridgeBackfillCheckpoint checkpoint_with(BridgeBackfillStatus status) {
  media::BridgeBackfillCheckpoint c;
  c.status = status;
  return c;
}

}  // namespace

Result<SparseModel> maybe_run_bridge_backfill(
    const RoadRun& run, const project::ProjectManager& manager, const project::ProjectPaths& paths,
    project::PipelineStateFile& state, const PreparedFrames& prepared, const SparseModel& initial) {
  const BridgeBackfillStatus status = state.bridge_backfill.status;
  // This test precedes the Completed branch, so with the planner off or image input even a
  // completed backfill yields the initial model.
  if (!state.planner_enabled || prepared.from_images || status == BridgeBackfillStatus::NotNeeded ||
      status == BridgeBackfillStatus::NoBudget || status == BridgeBackfillStatus::FailedRolledBack)
    return initial;

  if (status == BridgeBackfillStatus::Completed) {
    const std::optional<std::string>& selected = state.bridge_backfill.selected_model;
    // A selection that is absent or cannot be loaded ends in an error, not in a silent return to
    // the initial model.
    if (!selected) return fail_message(std::string(kUnrestorable));
    TZ_TRY(folder, recorded_model_folder(paths, *selected));
    auto model = best_sparse_model_with_input_count(folder, prepared.frame_count);
    if (!model) return fail_message(std::string(kUnrestorable));
    return *model;
  }

  const double trigger = presets::pipeline_optimization_config()->shared.bridge_trigger_ratio;
  const auto& r = initial.report;
  // The threshold is inclusive: a ratio of 0.90 meets a trigger of 0.90.
  if (r.registered_ratio >= trigger) {
    state.bridge_backfill = checkpoint_with(BridgeBackfillStatus::NotNeeded);
    TZ_CHECK(manager.write_state(paths.state_json, state));
    run.stage(PipelineStage::ValidatingReconstruction,
              fmt::format("初始注册 {}/{} 张（{:.1f}%）达到 {:.1f}% 阈值，无需 Bridge Backfill",
                          r.registered_images, r.input_images, r.registered_ratio * 100.0,
                          trigger * 100.0),
              1.0);
    return initial;
  }

  const bool running = status == BridgeBackfillStatus::Running;
  // Only an interrupted Running status becomes a rollback; any other status that gets here becomes
  // NoBudget.
  media::BridgeBackfillCheckpoint next = checkpoint_with(
      running ? BridgeBackfillStatus::FailedRolledBack : BridgeBackfillStatus::NoBudget);
  next.initial_model = relative_model_path(paths, initial.folder);
  if (running) {
    // A backfill stopped by an earlier process: without an attempt to resume, the initial model
    // is the usable one and the checkpoint records the rollback to it.
    next.final_registered_images = r.registered_images;
    next.final_points3d = r.points3d;
  }
  state.bridge_backfill = std::move(next);
  // Saved before the log line, and a failed write ends the call, so the run does not go on with an
  // unrecorded decision.
  TZ_CHECK(manager.write_state(paths.state_json, state));
  run.log(PipelineStage::ValidatingReconstruction,
          fmt::format("Bridge Backfill unavailable: initial registration {}/{} ({:.1f}%) is below "
                      "{:.1f}%, continuing with the initial model",
                      r.registered_images, r.input_images, r.registered_ratio * 100.0,
                      trigger * 100.0));
  return initial;
}

}  // namespace tz::pipeline::video_road
