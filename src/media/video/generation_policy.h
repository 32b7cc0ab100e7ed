#pragma once
// GenerationPolicy: the user's versioned generation settings (frame sampling by ratio, by fixed
// rate or, from version 5, by removal from the source rate; automatic out-of-memory retry) and
// the decisions that depend on them: the frame plan of a video, the sparse-point splat ceiling
// and the reduced splat cap after an out-of-memory failure. The version is a behaviour switch:
// a stored policy keeps the behaviour of the version it was created with.
#include <array>
#include <cstdint>
#include <optional>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "media/video/frame_plan.h"
#include "media/video/probe.h"
#include "presets/quality/quality.h"
#include "presets/trainer_profile.h"

namespace tz::media {

// What a frame plan needs of the quality presets and of the optimisation configuration in
// force. `quality_index` is the position of the quality in the order fast, balanced, high.
struct QualityPlanning {
  size_t quality_index = 1;
  media::FrameSelection preset;  // initialFps and rescueMaxFps of the quality
  uint64_t minimum_selected_frames = 30;
};

// Frames per second per quality (fast, balanced, high): below version 6 the rate removed, from
// version 6 on the target rate.
inline constexpr std::array<double, 3> kDefaultRemovalFps = {6.0, 8.0, 12.0};

// The planning inputs of a quality level under the configuration in force.
QualityPlanning quality_planning(presets::Quality q);

struct GenerationPolicy {
  static constexpr uint32_t kCurrentVersion = 7;

  uint32_t version = kCurrentVersion;
  bool auto_retry_enabled = true;
  std::optional<double> frame_sampling_ratio;
  std::optional<double> frame_sampling_fps;

  bool operator==(const GenerationPolicy&) const = default;

  // {version, autoRetryEnabled, frameSamplingRatio, frameSamplingFps}; absent options as null.
  json::Value to_json() const;
  // Missing version reads as 7, missing autoRetryEnabled as true; unknown keys are refused.
  // Reading never validates.
  static Result<GenerationPolicy> from_json(const json::Value& v);

  // A copy of the policy, or "Invalid generation policy".
  Result<GenerationPolicy> validate() const;

  // Plans fail only when they would list more than kPlanFrameLimit frames.
  Result<media::FramePlan> frame_plan(const media::VideoInfo& video,
                                      const QualityPlanning& q) const;
  Result<media::FramePlan> frame_plan(const media::VideoInfo& video, presets::Quality q) const {
    return frame_plan(video, quality_planning(q));
  }
  // The resolution decision of a run. High always plans with the largest High profile; Fast and
  // Balanced use the detected GPU memory.
  presets::PlannerResolutionPlan resolution(presets::Quality q,
                                            std::optional<uint64_t> gpu_memory_mb,
                                            uint32_t source_width, uint32_t source_height,
                                            bool fit) const;
  Result<media::FramePlan> removal_frame_plan(const media::VideoInfo& video,
                                              const QualityPlanning& q,
                                              std::optional<double> removal_fps) const;
  // The plan of one material with its own optional removal rate; "Invalid frame removal FPS" or
  // "Per-material removal FPS conflicts with the legacy sampling setting".
  Result<media::FramePlan> frame_plan_for_material(const media::VideoInfo& video,
                                                   const QualityPlanning& q,
                                                   std::optional<double> removal_fps) const;

 private:
  bool has_sampling() const { return frame_sampling_ratio || frame_sampling_fps; }
};

// 40 × the sparse point count, or "COLMAP sparse point budget exceeds the supported Splat count
// range" when that overflows, is 0 or exceeds 32 bits.
Result<uint32_t> sparse_point_ceiling(uint64_t sparse_points);

// The splat caps under a ceiling: configuredMaxSplats = ceiling, maxSplats = max(ceiling,
// initial points); "Initialization exceeds the supported Splat count range" when the initial
// point count exceeds 32 bits.
struct SplatCaps {
  uint32_t configured_max_splats = 0;
  uint32_t max_splats = 0;
};
Result<SplatCaps> sparse_budget_caps(uint64_t sparse_points, uint64_t initial_points);

// The reduced maxSplats after an out-of-memory failure, or nothing when no retry applies.
std::optional<uint32_t> oom_retry_max_splats(const GenerationPolicy& policy,
                                             std::optional<uint32_t> current_max_splats,
                                             bool already_retried,
                                             std::optional<uint64_t> splats_at_failure,
                                             uint64_t minimum_splats);

}  // namespace tz::media
