#pragma once
// The input report of a re-shoot (`ReshootInputInfo`): what a new video or image folder is,
// whether it fits the source project and how long the run will take, as the interface shows it
// before the user confirms. The source report, `ReshootSourceInfo`, lives with the source
// inspection (pipeline/reshoot_source/inspection.h).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "media/images/image_sequence.h"
#include "media/images/projection.h"
#include "media/video/probe.h"
#include "pipeline/planning/estimate.h"

namespace tz::pipeline::reshoot_runner {

enum class ReshootInputType : uint8_t { Images, Video };
std::string_view to_json_string(ReshootInputType t);
// Exactly "images" or "video"; anything else is an unknown variant listing both.
Result<ReshootInputType> reshoot_input_type_from_json(const json::Value& v);

inline constexpr std::string_view kPanoramaOnlyReason =
    "全景项目仅支持完整全景视频或全景图片补拍，暂不支持普通素材。";

// Written to the interface; the first four keys are left out when absent, the others always
// written (absent values as null).
struct ReshootInputInfo {
  std::optional<media::VideoInfo> video;
  std::optional<std::string> source_identity;
  std::optional<media::ProjectionDetection> projection_detection;
  std::optional<media::ImageSequenceInfo> image_sequence;
  ReshootInputType input_type = ReshootInputType::Video;
  std::optional<uint64_t> image_count;
  std::optional<double> duration;
  uint32_t prepared_width = 0;
  uint32_t prepared_height = 0;
  uint64_t estimated_frames = 0;
  bool has_alpha = false;
  uint64_t mask_count = 0;
  bool compatible = true;
  std::optional<std::string> incompatibility_reason;
  RuntimeEstimate estimate;

  json::Value to_json() const;
};

// Whether an input whose projection was judged `detection` fits a source of `source_projection`:
// a panorama source takes only supported panoramas, a perspective source anything that is not a
// confirmed panorama. An unfit input gets `kPanoramaOnlyReason`.
void judge_compatibility(ReshootInputInfo& info, media::VideoProjection source_projection);

}  // namespace tz::pipeline::reshoot_runner
