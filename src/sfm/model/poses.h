#pragma once
// The poses of the registered images of a COLMAP sparse model, read without their observations:
// the light reader that the GPS alignment check, the panorama training cache and the re-shoot
// runner use to get camera poses by image name.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"

namespace tz::sfm {

struct PosedImage {
  std::string name;
  std::array<double, 4> rotation{1, 0, 0, 0};  // world-to-camera quaternion w, x, y, z
  std::array<double, 3> translation{0, 0, 0};  // world-to-camera translation
  uint32_t image_id = 0;
  uint32_t camera_id = 0;
  bool operator==(const PosedImage&) const = default;
};

// The registered images of a model (images.bin when it is a regular file, else images.txt),
// sorted by name bytes (equal names keep their file order).
Result<std::vector<PosedImage>> read_poses(const std::filesystem::path& model_folder);
Result<std::vector<PosedImage>> parse_poses_text(std::string_view text);
// The number of registered images that read_registered_images finds.
Result<uint64_t> read_poses_for_training_count(const std::filesystem::path& model_folder);

}  // namespace tz::sfm
