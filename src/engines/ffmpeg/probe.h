#pragma once
// The video probe: one FFprobe run on one video file, under output limits, turned into the
// system's VideoInfo. `probe_video_metadata` also returns FFprobe's whole JSON document (the
// inspection commands read side data from it); `probe_video` returns the facts alone.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "core/process/process.h"
#include "core/records/json.h"
#include "media/video/probe.h"

namespace tz::engines {

namespace stdfs = std::filesystem;

// The FFprobe arguments for the first video stream of `video`, which goes in through
// ffmpeg_input (a "file:" URL behind the demuxer whitelist).
std::vector<std::string> ffprobe_arguments(const stdfs::path& video);

// Refuses a video path that is not an existing regular file (unsupported path) before FFprobe
// starts; the run is bounded by ffmpeg_input::probe_time_limit (a deadline error past it); a failed
// run is "FFprobe 视频分析失败，退出码 {}，引擎 {}\n{}"; an unreadable report is wrapped with the
// "ffprobe_output=invalid_json" diagnostic block.
Result<std::pair<media::VideoInfo, json::Value>> probe_video_metadata(
    const std::optional<stdfs::path>& log_path, const stdfs::path& ffprobe,
    const stdfs::path& video, const process::ProcessManager& manager);

Result<media::VideoInfo> probe_video(const process::ProcessManager& manager,
                                     const stdfs::path& ffprobe, const stdfs::path& video,
                                     const std::optional<stdfs::path>& log_path = std::nullopt);

// The result of one finished FFprobe run.
Result<media::VideoInfo> parse_probe_output(const stdfs::path& ffprobe,
                                            const process::ProcessOutput& output);
// Wraps a JSON-reading error with the probe's diagnostic block; other errors pass unchanged.
Error probe_parse_error(const process::ProcessOutput& output, Error error);

}  // namespace tz::engines
