/*
 * Gathers the planner's figures for one run in a single snapshot that copies of the tracker share.
 * Recorders edit that snapshot through update(), which holds its mutex for the whole edit. Trainer
 * settings take two steps: prepare_brush() parks a preset in a pending cell with its own mutex,
 * and brush_started() copies the parked preset into the record as the final one. restore_brush()
 * writes the record directly and leaves the pending cell alone. Readers take a copy with
 * snapshot(), which planner_evaluation_properties() can then turn into JSON without a lock.
 */
#include "pipeline/progress/effectiveness/tracker.h"

#include <limits>

#include "core/records/record.h"

namespace tz::pipeline {

namespace {

// Returns a pointer into `d`, so it may be used just as long as `d` lives and, for the shared
// snapshot, while its lock is held. Stages outside the eight timed ones give null, which callers
// must check.
std::optional<uint64_t>* duration_slot(PlannerStageDurationMetrics& d, PipelineStage stage) {
  switch (stage) {
    case PipelineStage::ProbingVideo:
      return &d.probingVideoMs;
    case PipelineStage::ExtractingFrames:
      return &d.extractingFramesMs;
    case PipelineStage::ExtractingFeatures:
      return &d.extractingFeaturesMs;
    case PipelineStage::Matching:
      return &d.matchingMs;
    case PipelineStage::Reconstructing:
      return &d.reconstructingMs;
    case PipelineStage::ValidatingReconstruction:
      return &d.validatingReconstructionMs;
    case PipelineStage::TrainingSplats:
      return &d.trainingSplatsMs;
    case PipelineStage::Exporting:
      return &d.exportingMs;
    default:
      return nullptr;
  }
}

// The trainer settings of a preset; the profiles and the retry flag are the callers' business.
void copy_settings(PlannerBrushMetrics& m, const presets::ResolvedBrushTrainingPreset& p) {
  m.detectedTotalMemoryMb = p.detected_total_memory_mb;
  m.maxResolution = p.preset.max_resolution;
  m.totalSteps = p.preset.total_steps;
  m.refineEvery = p.preset.refine_every;
  m.maxSplats = p.preset.max_splats;
  if (p.preset.densification) {
    m.growthGradThreshold = p.preset.densification->growth_grad_threshold;
    m.growthSelectFraction = p.preset.densification->growth_select_fraction;
    m.growthStopIter = p.preset.densification->growth_stop_iter;
  } else {
    // The record may still hold the growth values of an earlier preset; without the resets they
    // would be reported beside settings they don't belong to.
    m.growthGradThreshold.reset();
    m.growthSelectFraction.reset();
    m.growthStopIter.reset();
  }
}

}  // namespace

json::Value PlannerEffectivenessSnapshot::planner_evaluation_properties() const {
  json::Value out = json::Value::object();
  out.set("gpuVendor", to_json_string(gpuVendor));
  out.set("framePlan", json::encode(framePlan));
  out.set("initialReconstruction", json::encode(initialReconstruction));
  out.set("bridge", json::encode(bridge));
  out.set("brush", json::encode(brush));
  out.set("finalResult", json::encode(finalResult));
  out.set("stageDurations", stageDurations.to_json());
  return out;
}

// The handle holds just a pointer to the cells, which is why the recording methods can be const
// and still change the snapshot.
PlannerEffectivenessTracker::PlannerEffectivenessTracker() : cells_(std::make_shared<Cells>()) {}

void PlannerEffectivenessTracker::record_frame_plan(PlannerFramePlanMetrics metrics) const {
  update([&](PlannerEffectivenessSnapshot& s) { s.framePlan = std::move(metrics); });
}

void PlannerEffectivenessTracker::record_bridge(PlannerBridgeMetrics metrics) const {
  update([&](PlannerEffectivenessSnapshot& s) { s.bridge = std::move(metrics); });
}

void PlannerEffectivenessTracker::record_stage_duration(PipelineStage stage, uint64_t ms) const {
  update([&](PlannerEffectivenessSnapshot& s) {
    std::optional<uint64_t>* slot = duration_slot(s.stageDurations, stage);
    if (!slot) return;
    // An empty slot differs from zero: a first report of 0 ms makes the stage present. Later
    // reports add up, so 1200 and then 300 give 1500.
    if (!*slot) {
      *slot = ms;
    } else {
      // Compares against the room left before adding, because the unsigned sum itself would wrap
      // round to a small number.
      constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
      **slot = **slot > kMax - ms ? kMax : **slot + ms;
    }
  });
}

void PlannerEffectivenessTracker::prepare_brush(
    const std::optional<presets::ResolvedBrushTrainingPreset>& initial,
    const std::optional<presets::ResolvedBrushTrainingPreset>& prepared, bool oom_retry) const {
  {
    // The block ends this lock before update() takes the snapshot lock. The two mutexes are not
    // held together here or in brush_started(), so they need no locking order.
    std::lock_guard lock(cells_->pending_mutex);
    if (prepared)
      cells_->pending = Pending{*prepared, oom_retry};
    else
      cells_->pending.reset();
  }
  update([&](PlannerEffectivenessSnapshot& s) {
    if (!s.brush) s.brush.emplace();
    PlannerBrushMetrics& b = *s.brush;
    // The first known initial profile is kept, so a later preparation with a downgraded preset
    // can't replace it.
    if (!b.initialProfile && initial) b.initialProfile = initial->profile;
    // A set finalProfile marks that a trainer has started or a record was restored. From then on
    // the settings and the retry flag describe that trainer, and a new preparation waits in the
    // pending cell until brush_started().
    if (prepared && !b.finalProfile) {
      copy_settings(b, *prepared);
      b.oomRetryUsed = b.oomRetryUsed || oom_retry;
    }
  });
}

void PlannerEffectivenessTracker::brush_started() const {
  std::optional<Pending> pending;
  {
    std::lock_guard lock(cells_->pending_mutex);
    // The pending preset is copied and not cleared, so another start without a new preparation
    // records the same preset again.
    pending = cells_->pending;
  }
  if (!pending) return;
  update([&](PlannerEffectivenessSnapshot& s) {
    if (!s.brush) s.brush.emplace();
    PlannerBrushMetrics& b = *s.brush;
    b.finalProfile = pending->preset.profile;
    copy_settings(b, pending->preset);
    // The flag is sticky: once one attempt was a retry, a later start with false leaves it true.
    // restore_brush() sets it outright.
    b.oomRetryUsed = b.oomRetryUsed || pending->oom_retry;
  });
}

void PlannerEffectivenessTracker::restore_brush(
    const std::optional<presets::ResolvedBrushTrainingPreset>& initial,
    const std::optional<presets::ResolvedBrushTrainingPreset>& current, bool oom_retry) const {
  // With neither preset there is nothing to restore, and an existing record stays as it is.
  if (!initial && !current) return;
  // The current preset wins; the initial one stands in when no other was saved, and then the
  // initial and final profiles are equal.
  const presets::ResolvedBrushTrainingPreset& source = current ? *current : *initial;
  PlannerBrushMetrics b;
  if (initial) b.initialProfile = initial->profile;
  b.finalProfile = source.profile;
  copy_settings(b, source);
  b.oomRetryUsed = oom_retry;
  update([&](PlannerEffectivenessSnapshot& s) { s.brush = b; });
}

PlannerEffectivenessSnapshot PlannerEffectivenessTracker::snapshot() const {
  // The copy is made before the guard is released, so the caller gets one consistent state even
  // while other threads record.
  std::lock_guard lock(cells_->snapshot_mutex);
  return cells_->snapshot;
}

}  // namespace tz::pipeline
