/*
 * Turns a video's claimed frame count, rate and duration into the source frames to extract. The
 * requested rates are first clamped and converted to two counts, m for the selection and w for the
 * candidate pool; the pool is spread evenly over the video and the selection is an even thinning
 * of it. In bridge mode the pool is not listed: its positions are computed on the fly, and the
 * whole video becomes the source of later additions. The totals and ratios are filled in last,
 * from the finished selection.
 */
#include "media/video/frame_plan.h"

#include <algorithm>
#include <cmath>
#include "core/records/record.h"
#include "media/images/image_set_plan.h"

namespace tz::media {
namespace {

__extension__ typedef unsigned __int128 u128;

// Float to unsigned: negative and NaN give 0, too large gives the maximum.
uint64_t to_u64(double x) {
  if (!(x > 0)) return 0;
  // The bound is 2^64, which a double holds exactly; casting a value from there up to uint64_t
  // would be undefined behaviour.
  if (x >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(x);
}
uint64_t rnd(double x) {
  return to_u64(std::round(x));
}

double timestamp(uint64_t index, double fps) {
  return fps > 0 ? static_cast<double>(index) / fps : 0.0;
}

// Index of position j of n evenly spread over T frames, never beyond the last frame.
uint64_t spread_index(uint64_t j, uint64_t total, uint64_t n) {
  // Both total and n must be above 0, or total - 1 wraps and the division fails. With 100 frames
  // and n = 30, j = 1 gives 3 and j = 29 gives 96.
  double v =
      std::floor(static_cast<double>(j) * static_cast<double>(total) / static_cast<double>(n));
  return std::min(to_u64(v), total - 1);
}

// Needs the complete selection, and a frame count and duration that the caller has found to be
// above 0.
void finish(FramePlan& plan, const VideoInfo& v) {
  double s = static_cast<double>(plan.selected_frames.size());
  plan.estimated_frames = plan.selected_frames.size();
  plan.retention_ratio = s / static_cast<double>(v.total_frames);
  plan.sampling_fps = s / v.duration;
}

}  // namespace

Error plan_frame_limit_error() {
  return Error::invalid_video(std::string(kPlanFrameLimitMessage));
}

Result<FramePlan> QualityV2FrameSelection::create_plan_with_source(const VideoInfo& v,
                                                                   const FrameSelection& sel,
                                                                   bool bridge) const {
  const uint64_t T = v.total_frames;
  const double F = v.fps, D = v.duration;
  // The negated comparisons also catch NaN, which would pass a test such as F <= 0.
  if (T == 0 || !(F > 0) || !(D > 0)) return FramePlan::empty();
  // The rate that yields the configured minimum over the whole duration: 30 frames in 10 s need 3
  // fps, so a target of 2 fps becomes 3, unless the source rate is lower still.
  const double min_rate = static_cast<double>(minimum_selected_frames_) / D;
  double s = sel.target_fps ? std::fmin(std::fmax(*sel.target_fps, min_rate), F) : F;
  double c = sel.rescue_fps ? std::fmin(std::fmax(*sel.rescue_fps, min_rate), F) : s;
  uint64_t m = rnd(s * D);
  // m ends up in 1 to T, which std::clamp on the next line relies on for its bounds to be in
  // order.
  m = m == 0 ? 1 : std::min(m, T);
  uint64_t w = std::clamp(rnd(c * D), m, T);
  // The lists grow with what is actually built: w and m follow the claimed duration.
  if ((bridge ? m : w) > kPlanFrameLimit) return fail(plan_frame_limit_error());

  FramePlan plan;
  if (!bridge) {
    std::vector<PlannedFrame> candidates;
    for (uint64_t j = 0; j < w; ++j) {
      uint64_t idx = spread_index(j, T, w);
      // The indices never decrease, so comparing with the last one is enough to keep the list free
      // of duplicates.
      if (!candidates.empty() && candidates.back().source_frame_index == idx) continue;
      candidates.push_back({idx, timestamp(idx, F)});
    }
    const uint64_t n = candidates.size();
    if (m >= n) {
      plan.selected_frames = candidates;
    } else {
      uint64_t last = UINT64_MAX;
      for (uint64_t k = 0; k < m; ++k) {
        // Even thinning in integers: n = 10 and m = 4 pick positions 0, 2, 5 and 7. The product is
        // formed in 128 bits so that it cannot overflow.
        auto pos = static_cast<uint64_t>(static_cast<u128>(k) * n / m);
        if (pos == last) continue;
        last = pos;
        plan.selected_frames.push_back(candidates[pos]);
      }
    }
    plan.candidate_frames = std::move(candidates);
    plan.rescue_max_frames = n;
  } else {
    for (uint64_t k = 0; k < m; ++k) {
      // The same thinning over w virtual candidates, so the selection matches the one of the other
      // branch whenever that pool had no duplicates to drop.
      auto j = static_cast<uint64_t>(static_cast<u128>(k) * w / m);
      // Floating-point multiplication commutes, so T × j / w equals the candidates' j × T / w.
      uint64_t idx = spread_index(j, T, w);
      if (!plan.selected_frames.empty() && plan.selected_frames.back().source_frame_index == idx)
        continue;
      plan.selected_frames.push_back({idx, timestamp(idx, F)});
    }
    plan.candidate_frames = plan.selected_frames;
    const uint64_t S = plan.selected_frames.size();
    plan.bridge_source_frames = T;
    // Up to a fifth more frames, limited by those not yet selected: 100 of 110 frames give 110,
    // and fewer than 5 selected frames give no extra.
    plan.rescue_max_frames = S + std::min(S / 5, T - S);
  }
  finish(plan, v);
  plan.minimum_frame_override_applied = sel.target_fps.has_value() && min_rate > *sel.target_fps;
  return plan;
}

Result<FramePlan> QualityV2FrameSelection::create_all_frames_plan(const VideoInfo& v, bool bridge) {
  const uint64_t T = v.total_frames;
  const double F = v.fps;
  if (T == 0 || !std::isfinite(F) || !(F > 0)) return FramePlan::empty();
  if (T > kPlanFrameLimit) return fail(plan_frame_limit_error());
  FramePlan plan;
  for (uint64_t i = 0; i < T; ++i) plan.selected_frames.push_back({i, static_cast<double>(i) / F});
  plan.candidate_frames = plan.selected_frames;
  plan.retention_ratio = 1.0;
  plan.sampling_fps = F;
  plan.estimated_frames = T;
  plan.rescue_max_frames = T;
  if (bridge) plan.bridge_source_frames = T;
  return plan;
}

FramePlan ratio_only_plan(const VideoInfo& video, double r) {
  FramePlan plan;
  plan.retention_ratio = r;
  plan.sampling_fps = video.fps * r;
  // Rounds to the nearest frame: 101 frames at a ratio of 0.5 give 51. The frame lists and the
  // rescue limit stay empty and 0.
  plan.estimated_frames = rnd(static_cast<double>(video.total_frames) * r);
  return plan;
}

FramePlan every_image_plan(uint64_t image_count) {
  FramePlan plan;
  plan.retention_ratio = 1.0;
  plan.sampling_fps = 0.0;
  plan.estimated_frames = image_count;
  plan.rescue_max_frames = image_count;
  return plan;
}

constexpr auto kPlannedFrame =
    json::record<PlannedFrame>("PlannedFrame", json::skip_unknown,
                               json::field("sourceFrameIndex", &PlannedFrame::source_frame_index),
                               json::field("timestampSeconds", &PlannedFrame::timestamp_seconds));
TZ_JSON_RECORD(PlannedFrame, kPlannedFrame)

// The frame lists are read but never written, so the plan has one description for each way.
constexpr auto kFramePlanWritten = json::record<FramePlan>(
    "FramePlan", json::skip_unknown, json::field("retentionRatio", &FramePlan::retention_ratio),
    json::field("samplingFps", &FramePlan::sampling_fps),
    json::field("estimatedFrames", &FramePlan::estimated_frames),
    json::field("rescueMaxFrames", &FramePlan::rescue_max_frames),
    json::field("bridgeSourceFrames", &FramePlan::bridge_source_frames, json::omitted),
    json::field("minimumFrameOverrideApplied", &FramePlan::minimum_frame_override_applied));
// The lists are defaulted because the written form lacks them: a plan that is written and read
// back has its totals but empty lists.
constexpr auto kFramePlanRead = json::record<FramePlan>(
    "FramePlan", json::skip_unknown, json::field("retentionRatio", &FramePlan::retention_ratio),
    json::field("samplingFps", &FramePlan::sampling_fps),
    json::field("estimatedFrames", &FramePlan::estimated_frames),
    json::field("selectedFrames", &FramePlan::selected_frames, json::defaulted),
    json::field("candidateFrames", &FramePlan::candidate_frames, json::defaulted),
    json::field("rescueMaxFrames", &FramePlan::rescue_max_frames, json::defaulted),
    json::field("bridgeSourceFrames", &FramePlan::bridge_source_frames, json::omitted),
    json::field("minimumFrameOverrideApplied", &FramePlan::minimum_frame_override_applied,
                json::defaulted));

TZ_JSON_RECORD_WRITER(FramePlan, kFramePlanWritten)

TZ_JSON_RECORD_READER(FramePlan, kFramePlanRead)

}  // namespace tz::media
