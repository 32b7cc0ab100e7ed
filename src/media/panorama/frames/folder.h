#pragma once
// Panorama image folder analysis: every image of a folder is inspected (on at most four scoped
// threads), the folder rules are enforced (at least two images, one size unless mixed sizes are
// allowed) and the per-image facts become the folder's projection verdict and sequence facts.
#include <filesystem>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/files/input_access.h"
#include "image/metadata/inspect.h"
#include "media/images/image_sequence.h"
#include "media/images/projection.h"

namespace tz::media {

struct ImageFolderAnalysis {
  ProjectionDetection detection;  // reason and preview empty
  std::vector<image::InspectedImage> images;
  ImageSequenceInfo info;
  // The folder as it was resolved and opened (empty from analyze_files).
  std::filesystem::path folder;
};

// Inspects exactly the given paths; `source_identity` becomes detection.sourceIdentity.
Result<ImageFolderAnalysis> analyze_files(const std::vector<std::filesystem::path>& paths,
                                          std::string source_identity, bool allow_mixed_sizes);

// The images of a folder opened once, in natural order: listed from the open folder, each opened
// through it (the very file listed) and inspected from that open file, then listed again, which
// must give the same identity. The identity is the folder's (image_projection::identity_of).
Result<ImageFolderAnalysis> analyze_opened(const fs::OpenedFolder& folder, bool allow_mixed_sizes);
// The same of a folder path, resolved and opened once here (links in the path followed).
Result<ImageFolderAnalysis> analyze_impl(const std::filesystem::path& folder,
                                         bool allow_mixed_sizes);

}  // namespace tz::media
