#pragma once
// The fine splat budget's arithmetic and the streaming readers it takes from the sparse model:
// the image table (ids, cameras, names and 2-D point counts, without the point arrays) and the
// tracks of the 3-D points counted against it. Binary counts and track lengths are checked
// against the file's length before anything is allocated for them.
#include <cstdint>
#include <istream>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "presets/quality.h"
#include "project/splat_budget.h"

namespace tz::pipeline {

using project::FineSplatBudget;

// "Cannot calculate Splat budget from invalid training data".
Error invalid_budget();

struct BudgetImage {
  std::string name;
  uint64_t points2d = 0;
  uint32_t image_id = 0;
  uint32_t camera_id = 0;
};

struct TrackCounts {
  uint64_t points = 0;
  uint64_t tracked_points = 0;
  uint64_t observations = 0;
};

// images.bin / images.txt; `size` is the stream's length in bytes. The table is checked: at
// least one image, ids not 0 and unique, names not empty and unique.
Result<std::vector<BudgetImage>> read_budget_images_binary(std::istream& in, uint64_t size,
                                                           const CancellationToken& token);
Result<std::vector<BudgetImage>> read_budget_images_text(std::istream& in,
                                                         const CancellationToken& token);
// points3D.bin / points3D.txt: an observation is a distinct image of the table whose 2-D point
// index is below that image's point count. Points, tracked points and observations must all be
// non-zero.
Result<TrackCounts> read_budget_tracks_binary(std::istream& in, uint64_t size,
                                              const std::vector<BudgetImage>& images,
                                              const CancellationToken& token);
Result<TrackCounts> read_budget_tracks_text(std::istream& in,
                                            const std::vector<BudgetImage>& images,
                                            const CancellationToken& token);

// coefficient × sqrt(effective pixels × 156027.665334456 ÷ mean track length), rounded half away
// from zero, within 1 to 4294967295.
Result<uint32_t> ceiling_with_coefficient(uint64_t effective_pixels, uint64_t tracked_points,
                                          uint64_t observations, double coefficient);

// A saved budget is trusted only if it still describes the model and recomputes to its ceiling.
Result<uint32_t> validate_values(const FineSplatBudget& b, uint64_t sparse_points);
// Version 1 (coefficient 0.5, no quality, no resolution) only.
Result<uint32_t> validated_ceiling(const FineSplatBudget& b, uint64_t sparse_points);
// High as validated_ceiling; Fast and Balanced need the version-2 budget of that quality and
// resolution.
Result<uint32_t> validated_ceiling_for_quality(const FineSplatBudget& b, uint64_t sparse_points,
                                               presets::Quality quality, uint32_t max_resolution);

}  // namespace tz::pipeline
