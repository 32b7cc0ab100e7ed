#pragma once
// What project creation needs from image-sequence intake: the ordered image list of a folder,
// the names of the copies, the identity of the folder's contents and the identity of one source
// image. The media-intake module replaces these with its full scan (header facts, EXIF); until
// then the scan records the image count only.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "core/json.h"
#include "project/neighbour_types.h"

namespace tz::project {

struct ImageSequenceScan {
  std::vector<std::filesystem::path> images;  // in copy order
  ImageSequenceInfo info;                     // stored as "imageSequence" in state.json
};

// Regular image files (jpg, jpeg, png, tif, tiff, webp, any case) of the folder, by file name.
Result<std::vector<std::filesystem::path>> list_images(const std::filesystem::path& folder);
// "{prefix}{index + 1, six digits}.{extension in lower case}".
Result<std::string> normalized_sequence_name(size_t index, const std::filesystem::path& source,
                                             std::string_view prefix);
// A digest of the folder's image names, sizes and modification times: equal for an unchanged
// folder.
Result<std::string> source_identity(const std::filesystem::path& folder);
Result<ImageSequenceScan> scan_image_sequence(const std::vector<std::filesystem::path>& images);

// The identity of one source image kept in image-origins.json.
struct OriginalImageIdentity {
  std::filesystem::path path;  // canonical
  uint64_t size = 0;
  uint64_t modified_nanos = 0;
  json::Value to_json() const;
};

}  // namespace tz::project
