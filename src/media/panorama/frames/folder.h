#pragma once
// Panorama image folder analysis: every image of a folder is inspected (on at most four scoped
// threads), the folder rules are enforced (at least two images, one size unless mixed sizes are
// allowed) and the per-image facts become the folder's projection verdict and sequence facts.
#include <filesystem>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "image/metadata/inspect.h"
#include "media/images/image_sequence.h"
#include "media/images/projection.h"

namespace tz::media {

struct ImageFolderAnalysis {
  ProjectionDetection detection;  // reason and preview empty
  std::vector<image::InspectedImage> images;
  ImageSequenceInfo info;
};

// Inspects exactly the given paths; `source_identity` becomes detection.sourceIdentity.
Result<ImageFolderAnalysis> analyze_files(const std::vector<std::filesystem::path>& paths,
                                          std::string source_identity, bool allow_mixed_sizes);

// The folder's images in natural order, analysed between two identity readings that must agree.
Result<ImageFolderAnalysis> analyze_impl(const std::filesystem::path& folder,
                                         bool allow_mixed_sizes);

}  // namespace tz::media
