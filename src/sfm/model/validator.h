#pragma once
// Two small services over the model readers: the quick stamp of an imported COLMAP input (a
// SHA-256 over which model files exist and the paths, sizes and modification times of every file
// the input consists of, never their contents), and the reconstruction validator that decides
// after mapping whether a sparse model is complete enough to go on, from the image count of the
// input folder and the two record counts in the model's file headers.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "sfm/inputs/colmap_input.h"

namespace tz::sfm {

// 64 lower-case hexadecimal digits; `image_names` are names as stored in the model.
Result<std::string> quick_stamp(const ColmapInput& input,
                                const std::vector<std::string>& image_names);

struct ReconstructionReport {
  uint64_t input_images = 0;
  uint64_t registered_images = 0;
  double registered_ratio = 0;
  uint64_t points3d = 0;
  bool below_good_ratio = false;
  bool operator==(const ReconstructionReport&) const = default;
};

class ReconstructionValidator {
 public:
  // Counts the .jpg/.jpeg/.png entries of `image_folder` (not recursive, any entry kind).
  static Result<ReconstructionReport> validate(const std::filesystem::path& image_folder,
                                               const std::filesystem::path& sparse_folder);
  static Result<ReconstructionReport> validate_with_input_images(
      uint64_t input_images, const std::filesystem::path& sparse_folder);
};

// shared.goodRegistrationRatio of the configuration in force.
double good_registered_ratio();

}  // namespace tz::sfm
