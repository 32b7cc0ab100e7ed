#pragma once
// COLMAP feature extraction: the two "feature_extractor" command lines (a fresh camera, or images
// joining an existing camera of the database), the SIFT limits whose option names depend on the
// COLMAP generation, and the extraction entry points of the reconstruction roads, with the
// image-by-image check of the database after a feature group.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/threads/cancel.h"
#include "engines/colmap/runner.h"

namespace tz::engines {

struct SiftLimits {
  std::optional<uint32_t> max_image_size;
  std::optional<uint32_t> max_num_features;
};

struct FeatureGpu {
  bool use_gpu = false;
  uint32_t gpu_index = 0;
};

ColmapArgs feature_extraction_args(const stdfs::path& database, const stdfs::path& image_folder,
                                   const std::optional<stdfs::path>& mask_folder, FeatureGpu gpu,
                                   const GpuOptionPair& options, const SiftLimits& limits,
                                   const std::optional<stdfs::path>& image_list,
                                   const std::optional<std::string>& camera_params);
ColmapArgs incremental_feature_extraction_args(const stdfs::path& database,
                                               const stdfs::path& image_folder,
                                               const stdfs::path& image_list, uint32_t camera_id,
                                               const std::optional<stdfs::path>& mask_folder,
                                               FeatureGpu gpu, const GpuOptionPair& options,
                                               const SiftLimits& limits);
void append_feature_extraction_limits(ColmapArgs& args, std::string_view use_gpu_option,
                                      const SiftLimits& limits);

// The names of an image list file, in order; empty or repeated names fail.
Result<std::vector<std::string>> expected_feature_images(std::string_view text);

// Checks that every expected image has a camera, keypoints and descriptors in the database.
// Blocking.
Status validate_extracted_feature_group(const stdfs::path& database,
                                        const std::vector<std::string>& names,
                                        const CancellationToken& cancel);

// One extraction over a frame set, without a database check.
Status extract_features_quality_v2(const stdfs::path& log_path, const stdfs::path& colmap,
                                   const stdfs::path& database, const stdfs::path& image_folder,
                                   const std::optional<stdfs::path>& mask_folder,
                                   const std::optional<stdfs::path>& image_list,
                                   const std::optional<std::string>& camera_params, FeatureGpu gpu,
                                   uint32_t max_image_size, uint32_t max_num_features,
                                   const process::ProcessManager& manager,
                                   process::UpdateCallback on_update = {});

struct FeatureGroupRequest {
  stdfs::path log_path;
  std::optional<uint32_t> existing_camera_id;
  stdfs::path image_folder;
  stdfs::path image_list;
  std::optional<stdfs::path> mask_folder;
  std::optional<std::string> camera_params;
  std::optional<std::pair<uint32_t, uint32_t>> panorama_size;  // width, height
  uint32_t max_image_size = 0;
  uint32_t max_num_features = 0;
  bool use_gpu = false;
  uint32_t gpu_index = 0;
  bool allow_png_focal_detection = false;
  stdfs::path colmap;
  stdfs::path database;
  process::UpdateCallback on_update;
};

// One feature group: extraction, then the image-by-image database check.
Status extract_preflighted_group(const FeatureGroupRequest& request,
                                 const process::ProcessManager& manager);
// A re-shoot or bridge group: the temporary PNG focal workaround may supply camera parameters.
Status extract_reshoot_group(const FeatureGroupRequest& request,
                             const process::ProcessManager& manager);

}  // namespace tz::engines
