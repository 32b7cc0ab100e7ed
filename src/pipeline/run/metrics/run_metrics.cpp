/*
 * Fills the run's planner tracker with frame-plan, reconstruction, final-result and brush metrics,
 * either as a run produces them or from saved state when it is resumed. Fresh input plans and
 * saved single-source states meet in frame_plan_metrics, which turns a state, a selected count and
 * an optional plan into one record; runs with a generation policy and collections build theirs
 * through PlannerFramePlanMetrics instead. The recording and restoring functions do nothing when
 * the runner has no tracker, so callers need not check for one.
 */
#include "pipeline/run/metrics/run_metrics.h"

#include <limits>

#include "presets/config_scope.h"
#include "presets/quality/quality_preset.h"

namespace tz::pipeline {

namespace {

// The state carries the image-sequence facts as their JSON record.
uint64_t unsigned_member(const json::Value& record, std::string_view key) {
  // A missing key, a negative number or a value of another type counts as 0, so an incomplete
  // record still yields metrics.
  const json::Value* v = record.find(key);
  if (!v) return 0;
  if (v->type() == json::Type::UInt) return v->as_uint();
  if (v->type() == json::Type::Int && v->as_int() > 0) return uint64_t(v->as_int());
  return 0;
}

// The record of an image source: its size and count, no rates.
PlannerFramePlanMetrics image_metrics(const media::ImageSequenceInfo& images) {
  return PlannerFramePlanMetrics::images(images.width, images.height, images.image_count);
}

// The plan a state without saved frames would have been given, from its video and quality.
std::optional<media::FramePlan> rebuilt_plan(const project::PipelineStateFile& state) {
  // The state must hold a video; restore_source_metrics checks this before it calls.
  const media::VideoInfo& video = *state.video;
  const presets::QualityPreset preset = presets::preset(state.preset);
  // A placeholder failure: exactly one of the three branches below replaces it. A generation
  // policy takes precedence over the planner, and the planner over the plain retention ratio.
  Result<media::FramePlan> plan = fail_message("");
  if (state.generation_policy) {
    plan = state.generation_policy->frame_plan(video, state.preset);
  } else if (state.planner_enabled) {
    media::QualityV2FrameSelection selection(
        presets::pipeline_optimization_config()->shared.minimum_selected_frames);
    plan = selection.create_plan_with_source(
        video, media::FrameSelection{preset.initial_fps, preset.rescue_max_fps}, false);
  } else {
    plan = media::ratio_only_plan(video, preset.frame_retention_ratio);
  }
  if (!plan) return std::nullopt;
  return std::move(*plan);
}

// A plan without frame lists from a source's saved frame state.
media::FramePlan plan_of_saved_frames(const project::FrameState& f) {
  media::FramePlan plan;
  plan.retention_ratio = f.retention_ratio;
  plan.sampling_fps = f.sampling_fps;
  // A non-zero count of frames really extracted at first replaces the estimate: 118 extracted
  // against 120 estimated gives 118.
  plan.estimated_frames =
      f.initial_extracted_frames != 0 ? f.initial_extracted_frames : f.estimated_frames;
  plan.rescue_max_frames = f.rescue_max_frames;
  plan.bridge_source_frames = f.bridge_source_frames;
  plan.minimum_frame_override_applied = f.minimum_frame_override_applied;
  return plan;
}

}  // namespace

presets::PlannerResolutionPlan resolution_plan(const PipelineRunner& runner,
                                               presets::Quality quality,
                                               std::optional<uint64_t> gpu_memory_mb,
                                               uint32_t width, uint32_t height, bool fit) {
  // Under a generation policy, High quality ignores the measured GPU memory and passes the largest
  // possible value, even when no measurement was given.
  if (runner.policy() && quality == presets::Quality::High)
    gpu_memory_mb = std::numeric_limits<uint64_t>::max();
  return presets::resolve_planner_resolution_plan(quality, gpu_memory_mb, width, height, fit);
}

// Derives the record from the state, with the plan's values preferred over the saved frames where
// both exist. Video facts win over an image sequence, and a state with neither gives no record. A
// state that carries a reshoot keeps the selected count and gets no candidate rate, since the
// saved initial counts describe the first extraction.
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
  // Configured rates and the minimum-frame flags are set only for a video with the planner on;
  // image sequences never get them.
  const bool planned = state.video && state.planner_enabled;
  const bool fresh = !state.reshoot;
  const auto& frames = state.frames;
  // If 300 frames are selected now but the first extraction gave 120, a state without a reshoot
  // reports 120 and one with a reshoot reports 300.
  uint64_t n = selected;
  if (fresh && frames && frames->initial_extracted_frames != 0)
    n = frames->initial_extracted_frames;

  // The plan's bridge count comes first, then the saved one. An empty value and a stored 0 differ
  // below: only the empty one lets the plan's candidate list be counted.
  std::optional<uint64_t> bridge;
  if (plan && plan->bridge_source_frames) {
    bridge = plan->bridge_source_frames;
  } else if (frames) {
    bridge = frames->bridge_source_frames;
  }
  // Candidates start equal to the selected count and are widened only for a planned first
  // extraction. With n = 120, a bridge count of 600 gives 600; no bridge count and a plan listing
  // 300 candidates gives 300; a bridge count of 0 with a plan leaves 120.
  uint64_t candidates = n;
  if (fresh && planned) {
    if (bridge && *bridge != 0) {
      candidates = *bridge;
    } else if (plan && !bridge) {
      candidates = plan->candidate_frames.size();
    } else if (!plan && frames) {
      candidates = frames->candidate_frames.size();
    }
    // An empty candidate list falls back to the selected count, so the candidate rate does not
    // drop to zero while frames were selected.
    if (candidates == 0) candidates = n;
  }

  const presets::QualityPreset preset = presets::preset(state.preset);
  if (planned) m.configuredTargetFps = preset.initial_fps;
  // Reported only when no bridge count exists at all; even a stored 0 suppresses it.
  if (fresh && planned && !bridge) m.configuredCandidateFps = preset.rescue_max_fps;

  if (state.video) {
    // The floor of one millisecond keeps the divisions below finite for a zero or negative
    // duration. A NaN fails the comparison and ends up at 0.001 as well.
    const double duration = state.video->duration >= 0.001 ? state.video->duration : 0.001;
    const uint64_t minimum =
        presets::pipeline_optimization_config()->shared.minimum_selected_frames;
    // 120 frames over 60 seconds give 2 frames per second.
    m.effectiveTargetFps = static_cast<double>(n) / duration;
    if (fresh) {
      m.effectiveCandidateFps = static_cast<double>(candidates) / duration;
      if (planned) {
        m.minimumFrameOverrideApplied = plan ? plan->minimum_frame_override_applied
                                             : frames && frames->minimum_frame_override_applied;
      }
    } else if (planned && preset.initial_fps) {
      // On a reshoot the flag is worked out from the preset instead of read from a plan. With an
      // initial rate of 2, a minimum of 150 frames and 60 seconds, 2 is below 150 / 60 = 2.5, so
      // the flag is set.
      m.minimumFrameOverrideApplied = *preset.initial_fps < static_cast<double>(minimum) / duration;
    }
    // A video with fewer frames in total than the minimum cannot reach it at any sampling rate.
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

// Builds a temporary state holding just the members that frame_plan_metrics reads, so that a fresh
// plan and a restored state go through the same arithmetic.
void record_input_plan(const PipelineRunner& runner, presets::Quality quality,
                       const media::VideoInfo& video, const media::FramePlan& plan, bool reshoot) {
  project::PipelineStateFile state;
  state.preset = quality;
  state.planner_enabled = runner.planner_enabled();
  state.video = video;
  state.frames = project::FrameState::from_plan(plan);
  // An empty reshoot record is enough, because only its presence is tested.
  if (reshoot) state.reshoot = project::ReshootState{};
  record_frame_metrics(runner, state, plan.estimated_frames, &plan);
}

void record_material_frame_plan(const PipelineRunner& runner, presets::Quality quality,
                                const media::VideoInfo& video, const media::FramePlan& plan,
                                bool reshoot, std::optional<double> removal_fps) {
  // The two roads use different arguments: without a policy the removal rate is ignored, and with
  // one the reshoot flag is.
  const std::optional<media::GenerationPolicy> policy = runner.policy();
  if (!policy) return record_input_plan(runner, quality, video, plan, reshoot);
  const auto& tracker = runner.planner_tracker();
  if (!tracker) return;
  if (auto m = PlannerFramePlanMetrics::video(video, plan, quality, policy, removal_fps))
    tracker->record_frame_plan(*m);
}

// Tries the sources in a fixed order and stops at the first that applies: the input checkpoint,
// the counts saved in the state, a plan rebuilt from the video, and last the image-sequence
// record.
void restore_source_metrics(const PipelineRunner& runner, const project::PipelineStateFile& state) {
  const auto& tracker = runner.planner_tracker();
  if (!tracker) return;
  if (state.inputs) {
    // A checkpoint that does not read leaves the metrics empty; the road refuses it itself.
    if (auto checkpoint = input_checkpoint_of(state); checkpoint && *checkpoint)
      restore_collection_metrics(runner, **checkpoint, state.preset, state.generation_policy);
    return;
  }
  if (!state.reshoot) {
    if (state.frames) {
      // The extracted count is used when it is known, otherwise the estimate. A result of 0 says
      // nothing useful and falls through to the steps below.
      const uint64_t count =
          state.frames->extracted_frames.value_or(state.frames->estimated_frames);
      if (count != 0) return record_frame_metrics(runner, state, count, nullptr);
    }
  } else if (state.reshoot->supplemental_frames_complete && state.reshoot->reshoot_frame_count) {
    return record_frame_metrics(runner, state, state.reshoot->reshoot_frame_count, nullptr);
  }
  if (!state.image_sequence) {
    if (!state.video) return;
    if (auto plan = rebuilt_plan(state))
      record_frame_metrics(runner, state, plan->estimated_frames, &*plan);
    return;
  }
  if (auto images = media::ImageSequenceInfo::from_json(*state.image_sequence))
    tracker->record_frame_plan(image_metrics(*images));
}

// Restores the frame plan from the telemetry when that was saved for this very material, and
// otherwise rebuilds it from the single source's checkpoint. Telemetry that does not read is
// treated as absent.
void restore_collection_metrics(const PipelineRunner& runner, const InputCheckpoint& checkpoint,
                                presets::Quality quality,
                                const std::optional<media::GenerationPolicy>& policy) {
  const auto& tracker = runner.planner_tracker();
  if (!tracker) return;
  std::optional<CollectionTelemetry> telemetry;
  if (checkpoint.telemetry) {
    if (auto read = CollectionTelemetry::from_json(*checkpoint.telemetry))
      telemetry = std::move(*read);
  }
  // The single material of the request, with its confirmed identity.
  const MaterialInput* material = nullptr;
  if (checkpoint.request.mode == GenerationInputs::Mode::Materials &&
      checkpoint.request.items.size() == 1)
    material = &checkpoint.request.items.front();
  // Both the id and the identity must match, and a missing identity on either side counts as a
  // mismatch, so metrics of a replaced source are not reused.
  const bool saved_for_material = material && telemetry && telemetry->framePlan &&
                                  telemetry->sourceId == material->id &&
                                  telemetry->sourceIdentity && material->identity &&
                                  *telemetry->sourceIdentity == *material->identity;
  if (saved_for_material) {
    tracker->record_frame_plan(*telemetry->framePlan);
  } else if (const SourceCheckpoint* source = checkpoint.single_requested_source()) {
    if (!source->video || !source->frames) {
      // The image record has room for one width and one height, so it is made only when the source
      // has a single set of dimensions.
      if (source->dimensions.size() == 1 && source->imageSequence)
        tracker->record_frame_plan(image_metrics(*source->imageSequence));
    } else {
      // The source is the request's one material, so its own removal rate applies.
      if (auto m =
              PlannerFramePlanMetrics::video(*source->video, plan_of_saved_frames(*source->frames),
                                             quality, policy, material->frameRemovalFps))
        tracker->record_frame_plan(*m);
    }
  }
  // The remaining members are restored whichever branch above supplied the frame plan, each only
  // if it was saved.
  if (!telemetry) return;
  if (telemetry->gpuVendor)
    tracker->update([&](PlannerEffectivenessSnapshot& s) { s.gpuVendor = *telemetry->gpuVendor; });
  if (telemetry->initialReconstruction)
    tracker->update([&](PlannerEffectivenessSnapshot& s) {
      s.initialReconstruction = telemetry->initialReconstruction;
    });
  if (telemetry->bridge) tracker->record_bridge(*telemetry->bridge);
}

void record_reconstruction_metrics(const PipelineRunner& runner,
                                   const ReconstructionSummary& summary,
                                   const engines::ColmapAccelerationStatus& acceleration,
                                   bool allow_two_view_tracks, bool close_bridge) {
  const auto& tracker = runner.planner_tracker();
  if (!tracker) return;
  tracker->update([&](PlannerEffectivenessSnapshot& s) {
    // The vendor is inferred from the NVIDIA device count alone, so zero devices is recorded as
    // unknown rather than as another vendor.
    s.gpuVendor = acceleration.detectedNvidiaDeviceCount > 0 ? PlannerGpuVendor::Nvidia
                                                             : PlannerGpuVendor::Unknown;
  });
  tracker->update([&](PlannerEffectivenessSnapshot& s) {
    s.initialReconstruction = PlannerInitialReconstructionMetrics{
        summary.input_images, summary.registered_images, summary.points3d, acceleration.backend,
        allow_two_view_tracks};
  });
  // With close_bridge set, the bridge is recorded as not applicable and its final figures equal
  // the initial ones: 180 of 200 images registered is stored as both the start and the end.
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
  // The whole result is replaced at once, so a repeated call leaves no figures from an earlier
  // output.
  tracker->update([&](PlannerEffectivenessSnapshot& s) {
    s.finalResult =
        PlannerFinalResultMetrics{output.input_images, output.registered_images, output.points3d,
                                  output.splat_count, output.file_size};
  });
}

void record_brush_metrics(const PipelineRunner& runner, const project::PipelineStateFile& state) {
  const auto& tracker = runner.planner_tracker();
  if (!tracker) return;
  // Both the first and the current resolved settings are handed over, together with the flag for
  // the retry, so the tracker gets the saved training history and not just its last state.
  tracker->restore_brush(state.brush_training.initial_resolved, state.brush_training.resolved,
                         state.brush_training.oom_retry_used);
}

}  // namespace tz::pipeline
