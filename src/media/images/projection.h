#pragma once
// Projection of a video input: the user's choice (auto, perspective, equirectangular), the
// verdict on whether a video is a stitched, monoscopic, full 360×180 equirectangular MP4 (read
// from FFprobe's stream metadata), and the resolution of the choice against the verdict into the
// panorama road or the ordinary road.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "media/video/probe.h"

namespace tz::process {
class ProcessManager;
}

namespace tz::media {

enum class VideoProjection { Auto, Perspective, Equirectangular };
std::string_view to_json_string(VideoProjection p);
json::Value to_json(VideoProjection p);
// The three names (exact case) or the one-key object form {"name": null}.
Result<VideoProjection> video_projection_from_json(const json::Value& v);
// Inside records that are buffered before they are read: also the positions 0, 1 and 2.
Result<VideoProjection> video_projection_from_buffered_json(const json::Value& v);

// Reason texts of a verdict.
inline constexpr std::string_view kUnsupportedProjectionReason =
    "Unsupported stereo, cropped, rotated or non-ERP projection; do not select full panorama.";
inline constexpr std::string_view kConfirmedProjectionReason =
    "Full ERP metadata detected. Confirm the preview is stitched and monoscopic.";
inline constexpr std::string_view kClueProjectionReason =
    "2:1 is only a clue. Inspect the preview and choose ordinary video or stitched monoscopic full "
    "360×180 ERP.";
inline constexpr std::string_view kRequirementProjectionReason =
    "Full panorama requires a 2:1 MP4. Ordinary video remains available.";

// "素材文件已发生变化，请重新分析后再生成": an input changed between two identity readings.
inline constexpr std::string_view kSourceChangedMessage = "素材文件已发生变化，请重新分析后再生成";

struct ProjectionDetection {
  std::string source_identity;
  bool unsupported = false;
  bool confirmed_erp = false;
  bool requires_choice = false;
  bool supported_erp = false;
  std::string reason;
  std::vector<uint8_t> preview_jpeg;

  bool operator==(const ProjectionDetection&) const = default;
  // All seven keys in order; previewJpeg as an array of integers.
  json::Value to_json() const;
  // sourceIdentity and unsupported default when missing; unknown keys are ignored.
  static Result<ProjectionDetection> from_json(const json::Value& v);
};

// Whether the file name's extension is "mp4" in any ASCII letter case.
bool is_mp4_path(const std::filesystem::path& p);

// The verdict from an FFprobe document already in memory; never fails. sourceIdentity is empty.
ProjectionDetection detect_metadata(const json::Value& document, const VideoInfo& info, bool mp4);

// The full detection: source identity, FFprobe run, verdict, and a second identity reading that
// must match the first.
Result<ProjectionDetection> detect(const std::filesystem::path& ffprobe,
                                   const std::filesystem::path& video, const VideoInfo& info,
                                   const process::ProcessManager& manager);

// True: the panorama road; false: the ordinary road; or a zh-CN refusal.
Result<bool> resolve(VideoProjection choice, const ProjectionDetection& detection);

}  // namespace tz::media
