#pragma once
// The re-shoot panorama training cache: every registered equirectangular frame of a source model
// is cut into the six perspective faces, and a COLMAP model of those faces (pinhole cameras,
// face poses, the source's 3-D points without tracks) is written beside them with a manifest
// that ties each face to its panorama frame record. Frame folders whose ERP content and face size
// are unchanged are reused; a frame is rebuilt under a ".partial" name and renamed into place.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "core/threads/cancel.h"
#include "presets/quality/quality.h"

namespace tz::media {

// One prepared panorama frame of a re-shoot (the re-shoot records carry these).
struct PanoramaFrameRecord {
  std::string prepared_name;
  std::string batch_id;
  std::string source_name;
  std::string source_sha256;
  std::optional<uint8_t> orientation;
  uint64_t source_index = 0;
  std::optional<double> timestamp_seconds;  // absent for an image source
  std::optional<int64_t> pts;

  bool operator==(const PanoramaFrameRecord&) const = default;
  json::Value to_json() const;
  static Result<PanoramaFrameRecord> from_json(const json::Value& v);
};

struct TrainingCacheProgress {
  bool heartbeat = false;
  bool reused = false;
  uint64_t done = 0;   // faces
  uint64_t total = 0;  // 6 × frames
};
using TrainingCacheCallback = std::function<void(const TrainingCacheProgress&)>;

// The plain-message case carrying `text`.
Error process_error(std::string_view text);

// "reshoot-v2:{content sha256}:{face size}:92", the content of a finished frame's `complete`.
std::string frame_signature(std::string_view erp_sha256, uint32_t face_size);

// The face edge of an ERP camera of width `width` at `quality`: min(width / 4, cap), the caps
// being 512 (fast), 768 (balanced) and none (high).
uint64_t training_face_size(presets::Quality quality, uint64_t width);

// Builds (or refreshes) the cache in `cache_folder` and returns its path. Each record's
// preparedName must name a distinct registered image; a record given twice is refused.
Result<std::filesystem::path> prepare_reshoot_training_cache_for_policy(
    const std::filesystem::path& source_images, const std::filesystem::path& source_model,
    const std::filesystem::path& cache_folder, const std::vector<PanoramaFrameRecord>& records,
    presets::Quality quality, const CancellationToken& cancel,
    const TrainingCacheCallback& progress = {});

}  // namespace tz::media
