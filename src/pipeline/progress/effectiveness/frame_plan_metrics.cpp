/*
 * Works out the frame rates and frame counts reported for a planned set of frames, from a video or
 * from still images. For a video, the configured rates come from the policy and the quality
 * preset, while the effective rates are the plan's counts divided by the duration. NaN stands for
 * a missing target inside the calculation and is filtered out before anything is stored. Still
 * images have no duration, so their rates stay unset.
 */
#include <algorithm>
#include <cmath>

#include "pipeline/progress/effectiveness/metrics.h"

namespace tz::pipeline {

namespace {

// The sampling rate the policy asks for; NaN when the rule gives none.
double configured_target_fps(const media::VideoInfo& video,
                             const std::optional<media::GenerationPolicy>& policy,
                             std::optional<double> removal_fps, double initial_fps) {
  // An explicit rate wins over every other rule and is capped at the source: 60 asked of a 30 fps
  // video gives 30.
  if (policy && policy->frame_sampling_fps)
    return std::fmin(*policy->frame_sampling_fps, video.fps);
  if (policy && policy->frame_sampling_ratio) return *policy->frame_sampling_ratio * video.fps;
  if (!policy || policy->version < 5) return initial_fps;
  // Removal counts what is taken away: removing 5 from 30 fps leaves 25, and removing all 30 gives
  // the 0.1 floor.
  if (removal_fps) return std::max(video.fps - *removal_fps, 0.1);
  // If initial_fps is NaN, std::max returns its first argument, so NaN survives instead of
  // becoming 0.1.
  if (policy->version == 5) return std::max(video.fps - initial_fps, 0.1);
  return initial_fps;
}

}  // namespace

std::optional<PlannerFramePlanMetrics> PlannerFramePlanMetrics::video(
    const media::VideoInfo& video, const media::FramePlan& plan, presets::Quality quality,
    const std::optional<media::GenerationPolicy>& policy, std::optional<double> removal_fps) {
  const double duration = video.duration;
  if (!std::isfinite(duration) || duration <= 0) return std::nullopt;
  const media::QualityPlanning q = media::quality_planning(quality);
  const double initial_fps = q.preset.target_fps.value_or(NAN);
  const uint64_t selected = plan.estimated_frames;
  const uint64_t candidates = plan.bridge_source_frames.value_or(plan.candidate_frames.size());

  PlannerFramePlanMetrics m;
  const double target = configured_target_fps(video, policy, removal_fps, initial_fps);
  if (std::isfinite(target) && target > 0) m.configuredTargetFps = target;
  const bool automatic =
      !removal_fps && (!policy || (!policy->frame_sampling_ratio && !policy->frame_sampling_fps));
  if (automatic) m.configuredCandidateFps = q.preset.rescue_fps;
  m.effectiveTargetFps = static_cast<double>(selected) / duration;
  m.effectiveCandidateFps = static_cast<double>(candidates) / duration;

  const uint64_t minimum = std::min(q.minimum_selected_frames, video.total_frames);
  // fmin ignores a NaN target, so reachable then falls back to the full source rate.
  const double reachable = std::fmin(target, video.fps) * duration;
  const auto e = static_cast<double>(selected);
  const auto mm = static_cast<double>(minimum);
  // At a target of 2 fps over 10 seconds 20 frames are reachable; a minimum of 40 with 40 selected
  // counts as raised. The 1e-9 margin absorbs rounding.
  const bool raised = minimum >= 1 && minimum <= selected && std::isfinite(reachable) &&
                      mm > reachable + 1e-9 && e > reachable + 1e-9;
  m.minimumFrameOverrideApplied = raised || plan.minimum_frame_override_applied;
  m.minimumFrameTargetUnreachable = video.total_frames < q.minimum_selected_frames;

  m.sourceWidth = video.width;
  m.sourceHeight = video.height;
  m.sourceItemCount = video.total_frames;
  m.initialSelectedCount = selected;
  m.candidateCount = candidates;
  return m;
}

PlannerFramePlanMetrics PlannerFramePlanMetrics::images(uint64_t width, uint64_t height,
                                                        uint64_t count) {
  PlannerFramePlanMetrics m;
  m.sourceWidth = width;
  m.sourceHeight = height;
  m.sourceItemCount = count;
  m.initialSelectedCount = count;
  m.candidateCount = count;
  return m;
}

}  // namespace tz::pipeline
