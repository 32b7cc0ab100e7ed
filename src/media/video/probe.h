#pragma once
// Video facts: the VideoInfo record of one video and the reader of FFprobe's JSON report that
// produces it, with the small rules used alongside it (frame-rate texts, pixel formats that carry
// alpha, and whether a video can be scaled down to a target size).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/records/json.h"

namespace tz::process {
class ProcessManager;
}

namespace tz::media {

struct VideoInfo {
  double duration = 0;  // seconds
  uint32_t width = 0;   // as stored, before display rotation
  uint32_t height = 0;
  double fps = 0;
  uint64_t total_frames = 0;
  std::string codec;
  int32_t rotation = 0;  // degrees, as FFprobe reported it
  std::string pixel_format;
  bool has_alpha = false;

  bool operator==(const VideoInfo&) const = default;

  json::Value to_json() const;
  static Result<VideoInfo> from_json(const json::Value& v);
};

// Reads FFprobe's complete standard output (first video stream, stream and format sections).
// Refusals are the invalid-video case with a zh-CN text; an unreadable document is the JSON case.
Result<VideoInfo> parse_ffprobe_json(std::string_view text);

// "num/den" with strict decimal parts; no value without a slash or with a zero denominator.
std::optional<double> parse_rate(std::string_view text);

// Whether an FFmpeg pixel-format name carries an alpha channel (pal8 counts as alpha).
bool pixel_format_has_alpha(std::string_view pixel_format);

// Whether the displayed frame can be scaled to the target without upscaling and within 0.1 % of
// its aspect ratio.
bool video_can_scale_to(const VideoInfo& video, uint32_t target_width, uint32_t target_height);

// Strict decimal text to double: optional sign, then digits with an optional fraction and
// exponent, or inf / infinity / nan in any case. No white space anywhere.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace tz::media
