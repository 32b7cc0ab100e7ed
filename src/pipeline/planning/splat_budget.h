#pragma once
// The fine splat budget's arithmetic and the streaming readers it takes from the sparse model:
// the image table (ids, cameras, names and 2-D point counts, without the point arrays) and the
// tracks of the 3-D points counted against it; the measurement of the training images (the
// pixels that carry content, at the size the trainer decodes them); the whole calculation; and
// the trainer presets a generation policy derives from it. Binary counts and track lengths are
// checked against the file's length before anything is allocated for them.
#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "core/threads/cancel.h"
#include "media/video/generation_policy.h"
#include "presets/quality/quality.h"
#include "presets/trainer_profile.h"
#include "project/checkpoints/splat_budget.h"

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

// The size libjpeg decodes a baseline or progressive 8-bit JPEG at for `max_resolution`: the
// strongest of the 1/8, 1/4 and 1/2 reductions (sides rounded up) that keeps one side at or
// above the resolution, else (width, height). Files that are not such a JPEG of exactly
// width × height give (width, height). Only the markers of the first 65535 bytes are scanned.
Result<std::pair<uint32_t, uint32_t>> jpeg_decode_dimensions(const std::filesystem::path& path,
                                                             uint32_t width, uint32_t height,
                                                             uint32_t max_resolution,
                                                             const CancellationToken& token);

// The calculation: version 1 without a quality (full-size images, coefficient 0.5), version 2
// with Fast (0.2) or Balanced (0.4) measured at `max_resolution`. Blocking; reads files only.
Result<FineSplatBudget> calculate_internal(const std::filesystem::path& model_folder,
                                           const std::filesystem::path& image_folder,
                                           const CancellationToken& token,
                                           std::optional<presets::Quality> quality,
                                           std::optional<uint32_t> max_resolution);
Result<FineSplatBudget> calculate(const std::filesystem::path& model_folder,
                                  const std::filesystem::path& image_folder,
                                  const CancellationToken& token);
// High: as calculate; Fast and Balanced: the version-2 budget, a resolution of 0 refused.
Result<FineSplatBudget> calculate_for_quality(const std::filesystem::path& model_folder,
                                              const std::filesystem::path& image_folder,
                                              const CancellationToken& token,
                                              presets::Quality quality, uint32_t max_resolution);

// ---- Trainer presets under a generation policy ----------------------------------------------

// The preset of an ordinary (perspective) training at `max_resolution`: High from the plan's
// profile with the sparse-point ceiling (version 1) or the saved version-1 budget (version 2
// on); Fast and Balanced from the quality with the saved version-2 budget from version 7.
Result<presets::ResolvedBrushTrainingPreset> training_with_max_resolution(
    const media::GenerationPolicy& policy, presets::Quality quality,
    std::optional<uint64_t> gpu_memory_mb, const presets::PlannerResolutionPlan& plan,
    uint64_t sparse_points, uint64_t initial_points,
    const std::optional<FineSplatBudget>& saved_budget, uint32_t max_resolution);
// The same at the plan's resolution: its long working edge for High, its initial trainer
// resolution for Fast and Balanced.
Result<presets::ResolvedBrushTrainingPreset> training(
    const media::GenerationPolicy& policy, presets::Quality quality,
    std::optional<uint64_t> gpu_memory_mb, const presets::PlannerResolutionPlan& plan,
    uint64_t sparse_points, uint64_t initial_points,
    const std::optional<FineSplatBudget>& saved_budget);
// The preset of a panorama training at the face resolution; High adds the sparse-point ceiling
// and records it in the panorama snapshot.
Result<presets::ResolvedBrushTrainingPreset> panorama_training(
    presets::Quality quality, std::optional<uint64_t> gpu_memory_mb, uint32_t face_resolution,
    uint64_t sparse_points, uint64_t initial_points);
// The failed attempt's preset with maxSplats lowered to four fifths of the splat count at the
// failure, or nothing when the policy grants no retry.
std::optional<presets::ResolvedBrushTrainingPreset> oom_retry(
    const media::GenerationPolicy& policy, const presets::ResolvedBrushTrainingPreset& failed,
    bool already_retried, std::optional<uint64_t> splats_at_failure, uint64_t minimum_splats);

}  // namespace tz::pipeline
