#pragma once
// The panorama checkpoint: the working sizes of one run over an equirectangular video or image
// folder (reconstruction size, face size, field of view) and a digest of exactly the source
// content they were made from, so that a changed input or changed sizes show up as an unequal
// checkpoint. Image folders also list every source image with the name of its prepared image
// and, when known, the identity of the original file the project's copy came from
// ("image-origins.json").
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "core/threads/cancel.h"
#include "media/panorama/frames/faces.h"
#include "media/video/probe.h"
#include "presets/quality/quality.h"

namespace tz::media {

inline constexpr std::string_view kImageOriginsFile = "image-origins.json";
// "全景图片超出处理预算，请减少图片数量或降低档位。"
inline constexpr std::string_view kPanoramaBudgetMessage =
    "全景图片超出处理预算，请减少图片数量或降低档位。";

struct OriginalImageIdentity {
  std::filesystem::path path;
  uint64_t size = 0;
  std::string modified_nanos;  // decimal digits

  // Paths compare component by component.
  bool operator==(const OriginalImageIdentity&) const = default;
  json::Value to_json() const;
  static Result<OriginalImageIdentity> from_json(const json::Value& v);
};

struct ImageSourceMapping {
  uint64_t source_image_index = 0;
  std::string source_name;
  std::string source_sha256;
  uint8_t orientation = 1;
  std::string prepared_name;
  std::optional<OriginalImageIdentity> original;

  bool operator==(const ImageSourceMapping&) const = default;
  json::Value to_json() const;
  static Result<ImageSourceMapping> from_json(const json::Value& v);
};

struct PanoramaCheckpoint {
  uint32_t version = 1;
  std::string source_sha256;
  uint32_t sfm_width = 0;
  uint32_t sfm_height = 0;
  uint32_t face_size = 0;
  double field_of_view_degrees = kFaceFieldOfViewDegrees;
  std::optional<std::vector<ImageSourceMapping>> image_sources;

  // The reuse rule: every field equal, the field of view as a float (NaN equals nothing).
  bool operator==(const PanoramaCheckpoint&) const = default;
  json::Value to_json() const;
  static Result<PanoramaCheckpoint> from_json(const json::Value& v);
  // The compact bytes of "panorama-camera.json" and of comparisons.
  std::string to_bytes() const { return to_json().dump(); }
  static Result<PanoramaCheckpoint> from_bytes(std::string_view bytes);
};

// "frame_" and the 0-based position zero-padded to 10 digits, then ".png".
std::string prepared_panorama_name(uint64_t index);

// The origins map, keys in byte order.
using ImageOrigins = std::map<std::string, OriginalImageIdentity>;
std::string origins_to_pretty_json(const ImageOrigins& origins);
Result<ImageOrigins> origins_from_json(std::string_view text);
// Where the origins map of an image folder lies: its parent, or the folder itself at a root.
std::filesystem::path origins_path_for(const std::filesystem::path& image_folder);

struct PanoramaSizes {
  uint32_t sfm_width = 0;
  uint32_t sfm_height = 0;
  uint32_t face_size = 0;
  bool operator==(const PanoramaSizes&) const = default;
};
PanoramaSizes panorama_sizes(presets::Quality quality, uint32_t source_width,
                             bool has_generation_policy);

// The count and size guard of an image folder; the refusal is the unsupported-panorama error.
Status validate_cache_size(uint64_t image_count, uint32_t width, uint32_t height,
                           uint32_t face_size);
// The guard of every panorama whose faces may be rendered.
Status validate_training_cache_size(uint64_t image_count, uint64_t width, uint64_t height,
                                    uint64_t face_size);

// A video's checkpoint (no imageSources).
Result<PanoramaCheckpoint> new_for_policy(const std::filesystem::path& video,
                                          presets::Quality quality, const VideoInfo& facts,
                                          const CancellationToken& cancel,
                                          bool has_generation_policy);
// An image folder's checkpoint with one mapping per analysed image.
Result<PanoramaCheckpoint> checkpoint_for_policy(const std::filesystem::path& folder,
                                                 presets::Quality quality,
                                                 const CancellationToken& cancel,
                                                 bool has_generation_policy);

}  // namespace tz::media
