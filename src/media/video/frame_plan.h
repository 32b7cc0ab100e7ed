#pragma once
// Frame plans: which source frames of a video are extracted for reconstruction, and which are
// kept in reserve for a rescue (bridge) pass. QualityV2FrameSelection builds them from the
// video's facts, a frame selection (target and rescue rates) and the configured minimum number
// of selected frames.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "media/video/probe.h"

namespace tz::media {

// The most frames a plan lists. Counts come from what a container claims (a duration of 10^7
// seconds costs nothing to write), so a plan that would list more is refused before anything is
// built: the same million frames that the panorama frame-time index accepts.
inline constexpr uint64_t kPlanFrameLimit = 1000000;
// "抽帧计划超出 100 万帧限制（视频声明的时长或帧数过大）", as an invalid-video error.
inline constexpr std::string_view kPlanFrameLimitMessage =
    "抽帧计划超出 100 万帧限制（视频声明的时长或帧数过大）";
Error plan_frame_limit_error();

struct PlannedFrame {
  uint64_t source_frame_index = 0;
  double timestamp_seconds = 0;

  bool operator==(const PlannedFrame&) const = default;
  json::Value to_json() const;
  static Result<PlannedFrame> from_json(const json::Value& v);
};

struct FramePlan {
  double retention_ratio = 0;
  double sampling_fps = 0;
  uint64_t estimated_frames = 0;
  std::vector<PlannedFrame> selected_frames;
  std::vector<PlannedFrame> candidate_frames;
  uint64_t rescue_max_frames = 0;
  std::optional<uint64_t> bridge_source_frames;
  bool minimum_frame_override_applied = false;

  bool operator==(const FramePlan&) const = default;

  static FramePlan empty() { return {}; }
  // Written keys: retentionRatio, samplingFps, estimatedFrames, rescueMaxFrames,
  // bridgeSourceFrames (when present), minimumFrameOverrideApplied; never the frame lists.
  json::Value to_json() const;
  static Result<FramePlan> from_json(const json::Value& v);
};

// The rates a plan asks for, in frames per second: the target rate (absent: the source rate)
// and the rescue rate (absent: no pool beyond the selection).
struct FrameSelection {
  std::optional<double> target_fps;
  std::optional<double> rescue_fps;
};

class FrameSelectionStrategy {
 public:
  virtual ~FrameSelectionStrategy() = default;
  virtual Result<FramePlan> create_plan(const VideoInfo& video,
                                        const FrameSelection& selection) const = 0;
};

class QualityV2FrameSelection final : public FrameSelectionStrategy {
 public:
  // `minimum_selected_frames` is shared.minimumSelectedFrames of the configuration in force.
  explicit QualityV2FrameSelection(uint64_t minimum_selected_frames)
      : minimum_selected_frames_(minimum_selected_frames) {}

  Result<FramePlan> create_plan(const VideoInfo& video,
                                const FrameSelection& selection) const override {
    return create_plan_with_source(video, selection, false);
  }
  // Unplannable facts give the empty plan; a plan that would list more than kPlanFrameLimit
  // frames (the candidates, or the selection in bridge mode) is refused with
  // plan_frame_limit_error before any list is built.
  Result<FramePlan> create_plan_with_source(const VideoInfo& video, const FrameSelection& selection,
                                            bool bridge) const;
  // Refused the same way when the video claims more than kPlanFrameLimit frames.
  static Result<FramePlan> create_all_frames_plan(const VideoInfo& video, bool bridge);

  uint64_t minimum_selected_frames() const { return minimum_selected_frames_; }

 private:
  uint64_t minimum_selected_frames_;
};

// A plan without frame lists for extraction by a fixed retention ratio.
FramePlan ratio_only_plan(const VideoInfo& video, double retention_ratio);

}  // namespace tz::media
