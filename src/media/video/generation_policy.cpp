/*
 * Turns a versioned settings record into a target rate for the frame planner, and point or splat
 * counts into splat limits. An explicit ratio or fixed rate replaces the preset's target directly;
 * without one, policies from version 5 on compute the target by removing a rate from the source
 * rate, while older ones keep the preset. A material's own removal rate is range-checked first and
 * then follows the same removal path. The planning methods do not call validate, so a policy that
 * was just read has to be validated separately.
 */
#include "media/video/generation_policy.h"

#include "presets/config_scope.h"
#include "presets/quality/quality_preset.h"

#include <cmath>

#include "core/records/record.h"

namespace tz::media {
namespace {

// The spacing of doubles at 1.0; the removal test scales it by the source rate.
constexpr double kEpsilon = 2.220446049250313e-16;

bool finite_positive(double x) {
  return std::isfinite(x) && x > 0;
}

// The lowest rate a version-6 removal plan keeps.
double removal_floor(const media::VideoInfo& v, uint64_t minimum_frames) {
  // With a minimum of 30 frames, 10 s of video keep at least 3 fps, while 60 s would need 0.5 and
  // are held at 1. The source rate caps the result; unusable facts return it unchanged, which
  // leaves nothing to remove.
  if (finite_positive(v.fps) && finite_positive(v.duration))
    return std::fmin(v.fps, std::fmax(static_cast<double>(minimum_frames) / v.duration, 1.0));
  return v.fps;
}

double table_entry(const QualityPlanning& q) {
  // An index past the table uses its last entry.
  return kDefaultRemovalFps[std::min<size_t>(q.quality_index, kDefaultRemovalFps.size() - 1)];
}

}  // namespace

constexpr auto kGenerationPolicy = json::record<GenerationPolicy>(
    "GenerationPolicy", json::refuse_unknown,
    json::field("version", &GenerationPolicy::version, json::defaulted),
    json::field("autoRetryEnabled", &GenerationPolicy::auto_retry_enabled, json::defaulted),
    json::field("frameSamplingRatio", &GenerationPolicy::frame_sampling_ratio, json::nullable),
    json::field("frameSamplingFps", &GenerationPolicy::frame_sampling_fps, json::nullable));
TZ_JSON_RECORD(GenerationPolicy, kGenerationPolicy)

Result<GenerationPolicy> GenerationPolicy::validate() const {
  auto invalid = [] { return fail_message("Invalid generation policy"); };
  if (version < 1 || version > 7) return invalid();
  if (!frame_sampling_fps) {
    if (frame_sampling_ratio) {
      double r = *frame_sampling_ratio;
      if (!std::isfinite(r) || r < 0.001 || r > 1.0) return invalid();
    }
  } else {
    double f = *frame_sampling_fps;
    // A fixed rate needs version 4 and excludes a ratio. It has no upper limit here because
    // frame_plan caps it at the source rate.
    if (version < 4 || frame_sampling_ratio || !std::isfinite(f) || f < 0.1) return invalid();
  }
  return *this;
}

Result<media::FramePlan> GenerationPolicy::frame_plan(const media::VideoInfo& video,
                                                      const QualityPlanning& q) const {
  // No removal rate is passed, so the table's default applies and the plan is not built in bridge
  // mode.
  if (version >= 5 && !has_sampling()) return removal_frame_plan(video, q, std::nullopt);
  media::FrameSelection selection = q.preset;
  // Replaces just the target; the preset's rescue rate still sizes the candidate pool. A ratio of
  // 0.5 at 30 fps asks for 15.
  if (frame_sampling_ratio) selection.target_fps = *frame_sampling_ratio * video.fps;
  // fmin keeps the fixed rate when the source rate is not a number.
  if (frame_sampling_fps) selection.target_fps = std::fmin(*frame_sampling_fps, video.fps);
  bool bridge = has_sampling() && version >= 3;
  return media::QualityV2FrameSelection(q.minimum_selected_frames)
      .create_plan_with_source(video, selection, bridge);
}

Result<media::FramePlan> GenerationPolicy::removal_frame_plan(
    const media::VideoInfo& video, const QualityPlanning& q,
    std::optional<double> removal_fps) const {
  const double F = video.fps;
  const bool bridge = removal_fps.has_value();
  media::QualityV2FrameSelection planner(q.minimum_selected_frames);
  media::FrameSelection selection = q.preset;
  if (version < 6) {
    // Here the table entry is the rate removed: 30 fps at the balanced quality lose 8 and keep 22.
    // The limits leave at least 0.1 fps, or the source rate if that is lower.
    double x = removal_fps.value_or(table_entry(q));
    double removed = std::fmin(std::fmax(F - 0.1, 0.0), std::fmax(x, 0.0));
    selection.target_fps = std::fmin(std::fmax(F - removed, 0.1), F);
    return planner.create_plan_with_source(video, selection, bridge);
  }
  double floor = removal_floor(video, q.minimum_selected_frames);
  // Here the table entry is the rate to keep, so it is first converted to a removal: 30 fps
  // balanced removes 22 and keeps 8. A 5 fps source removes 0.
  double x = removal_fps.value_or(F - std::fmin(table_entry(q), F));
  double removed = std::fmin(std::fmax(F - floor, 0.0), std::fmax(x, 0.0));
  // Subtraction can leave a rounding residue instead of 0, so a removal this small counts as none
  // and every frame is listed without resampling.
  if (removed <= std::fmax(F, 1.0) * kEpsilon)
    return media::QualityV2FrameSelection::create_all_frames_plan(video, bridge);
  selection.target_fps = std::fmin(std::fmax(F - removed, floor), F);
  return planner.create_plan_with_source(video, selection, bridge);
}

Result<media::FramePlan> GenerationPolicy::frame_plan_for_material(
    const media::VideoInfo& video, const QualityPlanning& q,
    std::optional<double> removal_fps) const {
  // Below version 5 a removal rate passed in is ignored, not refused.
  if (version < 5) return frame_plan(video, q);
  if (has_sampling()) {
    if (removal_fps)
      return fail_message("Per-material removal FPS conflicts with the legacy sampling setting");
    return frame_plan(video, q);
  }
  const double F = video.fps;
  if (removal_fps) {
    double r = *removal_fps;
    bool ok;
    if (version == 5) {
      // At 30 fps this accepts 0.1 to 29.9; the inner fmax keeps the range from being empty for
      // very slow sources.
      ok = std::isfinite(r) && r >= 0.1 && r <= std::fmax(F - 0.1, 0.1);
    } else {
      // The same limit that removal_frame_plan clamps to, so an accepted rate is used unchanged.
      // With an unusable rate or duration, 0 is the one value accepted.
      double bound = finite_positive(F) && finite_positive(video.duration)
                         ? std::fmax(F - removal_floor(video, q.minimum_selected_frames), 0.0)
                         : 0.0;
      ok = std::isfinite(r) && r >= 0.0 && r <= bound;
    }
    if (!ok) return fail_message("Invalid frame removal FPS");
  }
  return removal_frame_plan(video, q, removal_fps);
}

Result<uint32_t> sparse_point_ceiling(uint64_t sparse_points) {
  uint64_t ceiling = 0;
  // The largest accepted count is 107374182 points; a ceiling of 0 arises from 0 points.
  if (__builtin_mul_overflow(sparse_points, uint64_t{40}, &ceiling) || ceiling == 0 ||
      ceiling > UINT32_MAX)
    return fail_message("COLMAP sparse point budget exceeds the supported Splat count range");
  return static_cast<uint32_t>(ceiling);
}

Result<SplatCaps> sparse_budget_caps(uint64_t sparse_points, uint64_t initial_points) {
  TZ_TRY(ceiling, sparse_point_ceiling(sparse_points));
  // Must precede the narrowing cast below, which would silently drop the high bits.
  if (initial_points > UINT32_MAX)
    return fail_message("Initialization exceeds the supported Splat count range");
  return SplatCaps{ceiling, std::max(ceiling, static_cast<uint32_t>(initial_points))};
}

std::optional<uint32_t> oom_retry_max_splats(const GenerationPolicy& policy,
                                             std::optional<uint32_t> current_max_splats,
                                             bool already_retried,
                                             std::optional<uint64_t> splats_at_failure,
                                             uint64_t minimum_splats) {
  if (already_retried || !policy.auto_retry_enabled || !splats_at_failure) return std::nullopt;
  uint64_t count = *splats_at_failure;
  // The upper bound is 5/4 of 2^32, so four fifths of a smaller count fits in 32 bits and 4 *
  // count cannot overflow.
  if (count < 2 || count >= 5368709120ull) return std::nullopt;
  uint64_t reduced = 4 * count / 5;
  if (reduced < minimum_splats) return std::nullopt;
  // A cap already at or below the reduced count would not be lowered by a retry.
  if (current_max_splats && *current_max_splats <= reduced) return std::nullopt;
  return static_cast<uint32_t>(reduced);
}

QualityPlanning quality_planning(presets::Quality q) {
  presets::QualityPreset p = presets::preset(q);
  QualityPlanning out;
  out.quality_index = presets::index_of(q);
  out.preset.target_fps = p.initial_fps;
  out.preset.rescue_fps = p.rescue_max_fps;
  out.minimum_selected_frames =
      presets::pipeline_optimization_config()->shared.minimum_selected_frames;
  return out;
}

presets::PlannerResolutionPlan GenerationPolicy::resolution(presets::Quality q,
                                                            std::optional<uint64_t> gpu_memory_mb,
                                                            uint32_t source_width,
                                                            uint32_t source_height,
                                                            bool fit) const {
  // Replaces a missing reading as well as a small one.
  if (q == presets::Quality::High) gpu_memory_mb = UINT64_MAX;
  return presets::resolve_planner_resolution_plan(q, gpu_memory_mb, source_width, source_height,
                                                  fit);
}

}  // namespace tz::media
