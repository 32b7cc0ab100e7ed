#pragma once
// The frame-time index of a panorama video: the presentation time of every decoded frame,
// measured once with FFprobe (under the demuxer whitelist and a one-hour limit), checked (present,
// finite, never decreasing, fewer than a million frames) and written into the frame plan in place
// of the estimated times. The measured list is kept as "panorama-frame-times.json" beside the
// extracted frames' folder, from which bridge frames are timed later.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "media/video/frame_plan.h"

namespace tz::process {
class ProcessManager;
}

namespace tz::media {

inline constexpr std::string_view kFrameTimesFile = "panorama-frame-times.json";
inline constexpr uint64_t kFrameTimeLimit = kPlanFrameLimit;  // lists this long are refused
// "视频帧时间戳不可用、非单调或超出 100 万帧限制"
inline constexpr std::string_view kFrameTimesUnusable =
    "视频帧时间戳不可用、非单调或超出 100 万帧限制";
// "视频帧数量与抽帧计划不一致"
inline constexpr std::string_view kFrameCountMismatch = "视频帧数量与抽帧计划不一致";

struct FrameTime {
  uint64_t source_frame_index = 0;
  int64_t pts = 0;
  double timestamp_seconds = 0;

  bool operator==(const FrameTime&) const = default;
  json::Value to_json() const;
  // Also the array form [sourceFrameIndex, pts, timestampSeconds].
  static Result<FrameTime> from_json(const json::Value& v);
};

// Rules: 1 to 999,999 entries, indexes 0, 1, 2, ..., finite times that never decrease.
bool valid_frame_times(const std::vector<FrameTime>& times);

// One line of FFprobe's compact per-frame output; nothing when it is no frame line.
struct FrameLine {
  int64_t pts = 0;
  double timestamp_seconds = 0;
};
std::optional<FrameLine> parse_frame_line(std::string_view line);

// Measures the frame times of `video` and applies them to `plan`. The probe stops itself when a
// million frames have been read, and the step then fails with the unusable-timestamps message;
// the run's other processes are not touched.
Result<std::vector<FrameTime>> actual_frame_plan(const std::filesystem::path& ffprobe,
                                                 const std::filesystem::path& video,
                                                 FramePlan& plan,
                                                 const process::ProcessManager& manager);

// Checks `times` and writes them into `plan`; gives the list for the index file.
Result<std::vector<FrameTime>> apply_frame_times(FramePlan& plan,
                                                 const std::vector<FrameTime>& times);

// The index file: pretty JSON array, plain whole-file write into `folder`.
std::string frame_times_to_json(const std::vector<FrameTime>& times);
Status write_frame_times(const std::filesystem::path& folder, const std::vector<FrameTime>& times);
Result<std::vector<FrameTime>> read_frame_times(const std::filesystem::path& folder);

// Timed planned frames for bridge frame indexes, from the index file in `folder`.
Result<std::vector<PlannedFrame>> bridge_source_frames(const std::filesystem::path& folder,
                                                       uint64_t expected_count,
                                                       const std::vector<uint64_t>& frames);

}  // namespace tz::media
