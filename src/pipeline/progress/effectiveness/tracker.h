#pragma once
// One collector per task run of what the automatic planner decided and what came of it. The
// runner, its process observer and the telemetry session share one tracker from several
// threads; copies of the handle share the same cells. Nothing here fails or touches a disk.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/records/json.h"
#include "pipeline/progress/effectiveness/metrics.h"
#include "pipeline/progress/events/stage.h"
#include "presets/trainer_profile.h"

namespace tz::pipeline {

struct PlannerEffectivenessSnapshot {
  std::optional<PlannerFramePlanMetrics> framePlan;
  std::optional<PlannerInitialReconstructionMetrics> initialReconstruction;
  std::optional<PlannerBridgeMetrics> bridge;
  std::optional<PlannerBrushMetrics> brush;
  std::optional<PlannerFinalResultMetrics> finalResult;
  PlannerStageDurationMetrics stageDurations;
  PlannerGpuVendor gpuVendor = PlannerGpuVendor::Unknown;

  // The properties of the "planner_evaluation" usage event: gpuVendor, framePlan,
  // initialReconstruction, bridge, brush, finalResult (null when absent), stageDurations.
  json::Value planner_evaluation_properties() const;
  bool operator==(const PlannerEffectivenessSnapshot&) const = default;
};

class PlannerEffectivenessTracker {
 public:
  PlannerEffectivenessTracker();

  // The last call wins.
  void record_frame_plan(PlannerFramePlanMetrics metrics) const;
  void record_bridge(PlannerBridgeMetrics metrics) const;
  // Adds to the stage's slot, saturating; stages without a slot change nothing.
  void record_stage_duration(PipelineStage stage, uint64_t ms) const;

  // The trainer is being prepared (also after an out-of-memory downgrade): `prepared` becomes the
  // preset of the next trainer start. Its settings enter the record only until a trainer started.
  void prepare_brush(const std::optional<presets::ResolvedBrushTrainingPreset>& initial,
                     const std::optional<presets::ResolvedBrushTrainingPreset>& prepared,
                     bool oom_retry) const;
  // The trainer process started with the prepared preset.
  void brush_started() const;
  // A resumed run replaces the trainer record from its saved training checkpoint.
  void restore_brush(const std::optional<presets::ResolvedBrushTrainingPreset>& initial,
                     const std::optional<presets::ResolvedBrushTrainingPreset>& current,
                     bool oom_retry) const;

  // Runs `edit` on the snapshot under its lock, for the whole-field writes of the run (initial
  // reconstruction, GPU vendor, final result, a collection's telemetry). `edit` must not call
  // back into the tracker.
  template <class F>
  void update(F&& edit) const {
    std::lock_guard lock(cells_->snapshot_mutex);
    std::forward<F>(edit)(cells_->snapshot);
  }
  // A copy of the whole snapshot.
  PlannerEffectivenessSnapshot snapshot() const;

 private:
  struct Pending {
    presets::ResolvedBrushTrainingPreset preset;
    bool oom_retry = false;
  };
  struct Cells {
    std::mutex snapshot_mutex;
    PlannerEffectivenessSnapshot snapshot;
    std::mutex pending_mutex;
    std::optional<Pending> pending;
  };
  std::shared_ptr<Cells> cells_;
};

}  // namespace tz::pipeline
