/*
 * Turns the run's state, plans and results into metrics for the planner tracker; without a tracker
 * nothing is recorded. Frame figures all go through frame_plan_metrics, which works from a live
 * plan or, after a resume, from the saved frame record alone. Reconstruction, final output and
 * training figures are copied from the values their callers hold. resolution_plan stands apart: it
 * returns a plan and touches no tracker.
 */
#include "pipeline/runner/metrics/run_metrics.h"

#include <limits>

#include "presets/config_scope.h"
#include "presets/quality_preset.h"

namespace tz::pipeline {

namespace {

// The state carries the image-sequence facts as their JSON record.
uint64_t unsigned_member(const json::Value& record, std::string_view key) {
  // A missing member, a negative number or a value of another type gives 0, so a damaged record
  // yields zero counts and not an error.
  const json::Value* v = record.find(key);
  if (!v) return 0;
  if (v->type() == json::Type::UInt) return v->as_uint();
  if (v->type() == json::Type::Int && v->as_int() > 0) return uint64_t(v->as_int());
  return 0;
}

}  // namespace

presets::PlannerResolutionPlan resolution_plan(const PipelineRunner& runner,
                                               presets::Quality quality,
                                               std::optional<uint64_t> gpu_memory_mb,
                                               uint32_t width, uint32_t height, bool fit) {
  // With a policy, High quality is planned as if memory were unlimited: a measured 8192 or an
  // absent value both become the largest uint64_t. Other qualities keep the measured value.
  if (runner.policy() && quality == presets::Quality::High)
    gpu_memory_mb = std::numeric_limits<uint64_t>::max();
  return presets::resolve_planner_resolution_plan(quality, gpu_memory_mb, width, height, fit);
}

// Gives nothing when the state has neither a video nor an image-sequence object. A null plan is
// allowed; the saved frame record then stands in for it.
std::optional<PlannerFramePlanMetrics> frame_plan_metrics(const project::PipelineStateFile& state,
                                                          uint64_t selected,
                                                          const media::FramePlan* plan) {
  PlannerFramePlanMetrics m;
  if (state.video) {
    m.sourceItemCount = state.video->total_frames;
    m.sourceWidth = state.video->width;
    m.sourceHeight = state.video->height;
  } else if (state.image_sequence && state.image_sequence->is_object()) {
    m.sourceItemCount = unsigned_member(*state.image_sequence, "imageCount");
    m.sourceWidth = unsigned_member(*state.image_sequence, "width");
    m.sourceHeight = unsigned_member(*state.image_sequence, "height");
  } else {
    return std::nullopt;
  }
  const bool planned = state.video && state.planner_enabled;
  const bool fresh = !state.reshoot;
  const auto& frames = state.frames;
  uint64_t n = selected;
  // A fresh run reports its first extraction, even if the selection changed later: 120 extracted
  // and 150 selected gives 120. A re-shoot, or a record of 0, keeps the caller's count.
  if (fresh && frames && frames->initial_extracted_frames != 0)
    n = frames->initial_extracted_frames;

  std::optional<uint64_t> bridge;
  // A bridge count in the plan wins over the recorded one.
  if (plan && plan->bridge_source_frames) {
    bridge = plan->bridge_source_frames;
  } else if (frames) {
    bridge = frames->bridge_source_frames;
  }
  uint64_t candidates = n;
  if (fresh && planned) {
    // A non-zero bridge count is the candidate count. Without a bridge, a plan listing 300
    // candidates gives 300. With no plan the recorded list is used, even when the bridge count is
    // 0.
    if (bridge && *bridge != 0) {
      candidates = *bridge;
    } else if (plan && !bridge) {
      candidates = plan->candidate_frames.size();
    } else if (!plan && frames) {
      candidates = frames->candidate_frames.size();
    }
    // An empty candidate list falls back to the selected count, so candidates are not reported as
    // 0 beside selected frames.
    if (candidates == 0) candidates = n;
  }

  const presets::QualityPreset preset = presets::preset(state.preset);
  if (planned) m.configuredTargetFps = preset.initial_fps;
  if (fresh && planned && !bridge) m.configuredCandidateFps = preset.rescue_max_fps;

  if (state.video) {
    // The floor keeps the divisions below finite for a zero duration, and also catches NaN, which
    // fails the comparison. Normally 120 frames over 60 seconds give 2 fps.
    const double duration = state.video->duration >= 0.001 ? state.video->duration : 0.001;
    const uint64_t minimum =
        presets::pipeline_optimization_config()->shared.minimum_selected_frames;
    m.effectiveTargetFps = static_cast<double>(n) / duration;
    if (fresh) {
      m.effectiveCandidateFps = static_cast<double>(candidates) / duration;
      if (planned) {
        m.minimumFrameOverrideApplied = plan ? plan->minimum_frame_override_applied
                                             : frames && frames->minimum_frame_override_applied;
      }
    } else if (planned && preset.initial_fps) {
      // A re-shoot compares rates instead of reading the plan's flag: if the minimum were 60
      // frames over 20 seconds, 3 fps would be needed, so a preset of 2 fps counts as overridden.
      m.minimumFrameOverrideApplied = *preset.initial_fps < static_cast<double>(minimum) / duration;
    }
    // Compares the whole source with the minimum: a 45-frame video could not supply 60 frames at
    // any rate.
    if (planned) m.minimumFrameTargetUnreachable = m.sourceItemCount < minimum;
  }
  m.initialSelectedCount = n;
  m.candidateCount = candidates;
  return m;
}

void record_frame_metrics(const PipelineRunner& runner, const project::PipelineStateFile& state,
                          uint64_t selected, const media::FramePlan* plan) {
  const auto& tracker = runner.planner_tracker();
  if (!tracker) return;
  if (auto m = frame_plan_metrics(state, selected, plan)) tracker->record_frame_plan(*m);
}

void record_input_plan(const PipelineRunner& runner, presets::Quality quality,
                       const media::VideoInfo& video, const media::FramePlan& plan, bool reshoot) {
  // A temporary state holding just the fields frame_plan_metrics reads, so a plan can be recorded
  // before any state is saved.
  project::PipelineStateFile state;
  state.preset = quality;
  state.planner_enabled = runner.planner_enabled();
  state.video = video;
  state.frames = project::FrameState::from_plan(plan);
  // An empty record is enough, since only its presence is tested.
  if (reshoot) state.reshoot = project::ReshootState{};
  record_frame_metrics(runner, state, plan.estimated_frames, &plan);
}

void record_reconstruction_metrics(const PipelineRunner& runner,
                                   const ReconstructionSummary& summary,
                                   const engines::ColmapAccelerationStatus& acceleration,
                                   bool allow_two_view_tracks, bool close_bridge) {
  const auto& tracker = runner.planner_tracker();
  if (!tracker) return;
  tracker->update([&](PlannerEffectivenessSnapshot& s) {
    // Only NVIDIA devices are counted, so a count of zero says nothing about other vendors and is
    // recorded as Unknown.
    s.gpuVendor = acceleration.detectedNvidiaDeviceCount > 0 ? PlannerGpuVendor::Nvidia
                                                             : PlannerGpuVendor::Unknown;
  });
  tracker->update([&](PlannerEffectivenessSnapshot& s) {
    s.initialReconstruction = PlannerInitialReconstructionMetrics{
        summary.input_images, summary.registered_images, summary.points3d, acceleration.backend,
        allow_two_view_tracks};
  });
  // Closing the bridge records it as not applicable, with equal initial and final figures so that
  // it shows no gain. Otherwise the bridge metrics are left untouched.
  if (!close_bridge) return;
  PlannerBridgeMetrics bridge;
  bridge.status = PlannerBridgeStatus::NotApplicable;
  bridge.triggerRatio = presets::pipeline_optimization_config()->shared.bridge_trigger_ratio;
  bridge.initialInputImages = bridge.finalInputImages = summary.input_images;
  bridge.initialRegisteredImages = bridge.finalRegisteredImages = summary.registered_images;
  bridge.initialPoints3d = bridge.finalPoints3d = summary.points3d;
  tracker->record_bridge(bridge);
}

void record_final_metrics(const PipelineRunner& runner, const project::ProjectOutput& output) {
  const auto& tracker = runner.planner_tracker();
  if (!tracker) return;
  tracker->update([&](PlannerEffectivenessSnapshot& s) {
    s.finalResult =
        PlannerFinalResultMetrics{output.input_images, output.registered_images, output.points3d,
                                  output.splat_count, output.file_size};
  });
}

void record_brush_metrics(const PipelineRunner& runner, const project::PipelineStateFile& state) {
  const auto& tracker = runner.planner_tracker();
  if (!tracker) return;
  // The values come from the state, so a run that resumes after training can still report them.
  tracker->restore_brush(state.brush_training.initial_resolved, state.brush_training.resolved,
                         state.brush_training.oom_retry_used);
}

}  // namespace tz::pipeline
