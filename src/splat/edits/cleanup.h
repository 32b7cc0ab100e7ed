#pragma once
// Floater cleanup: for a chosen strength, decides which Gaussians of a model to delete (non-finite
// ones, nearly transparent ones, huge blurred ones, and small clouds away from the dense body of
// the scene) and gives the deletions as a bitmap in the deletion-bitmap bit order. Deletes nothing
// and writes no file.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "splat/edits/editing.h"

namespace tz::splat {

using splat::CleanupStrength;

struct SplatPoint {
  float x = 0, y = 0, z = 0;
  float opacity = 0;  // activated: 1 / (1 + e^-o)
  float scale = 0;    // e^(largest log-scale)
};

struct CleanupResult {
  std::string mask;  // ceil(n / 8) bytes, bit i % 8 of byte i / 8 set: delete Gaussian i
  uint64_t deleted_count = 0;
  uint64_t gaussian_count = 0;
};

// The positions, opacities and scales of every Gaussian of a PLY, in file order.
Result<std::vector<SplatPoint>> read_points(const std::filesystem::path& path,
                                            const CancellationToken* cancel = nullptr);

CleanupResult cleanup_mask(const std::vector<SplatPoint>& points, CleanupStrength strength);
// The union of the masks of every strength up to the chosen one.
CleanupResult cleanup_mask_cumulative(const std::vector<SplatPoint>& points,
                                      CleanupStrength strength);

// Element floor(n / 2) in ascending IEEE total order (0 for an empty list); reorders `values`.
float median(std::vector<float>& values);
// Element of rank round((n − 1) × q); reorders `values`.
float quantile(std::vector<float>& values, float q);

}  // namespace tz::splat
