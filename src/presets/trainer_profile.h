#pragma once
// Trainer profile resolution: which profile a run trains with (by quality level and, for High,
// by GPU memory), the resolution plan it derives (working frame size, COLMAP's image-size limit,
// the trainer's starting resolution), the trainer preset handed to the trainer, and the step
// down after the trainer runs out of GPU memory. Every number comes from the configuration in
// force.
#include <cstdint>
#include <optional>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "presets/panorama_recipe.h"
#include "presets/quality/quality.h"

namespace tz::presets {

// The trainer preset chosen for one training run.
struct ResolvedBrushTrainingPreset {
  BrushTrainingProfile profile = BrushTrainingProfile::Legacy;
  std::optional<uint64_t> detected_total_memory_mb;
  std::optional<uint32_t> configured_max_splats;  // the entry's cap before it is raised
  std::optional<PanoramaTrainingSnapshot> panorama;
  BrushTrainingPreset preset;

  bool operator==(const ResolvedBrushTrainingPreset&) const = default;
  // {profile, detectedTotalMemoryMb, configuredMaxSplats, [panorama], preset}: the two optional
  // numbers always written (null when none), panorama only when set.
  json::Value to_json() const;
  static Result<ResolvedBrushTrainingPreset> from_json(const json::Value& v);

  // The next preset after an out-of-memory failure, or none when there is no smaller step.
  std::optional<ResolvedBrushTrainingPreset> downgrade_after_oom(uint64_t initial_points) const;
};

// The resolution decision of a run.
struct PlannerResolutionPlan {
  uint32_t policy_version = 1;
  uint32_t working_width = 0;
  uint32_t working_height = 0;
  uint32_t sfm_max_image_size = 0;
  uint32_t brush_initial_max_resolution = 0;
  BrushTrainingProfile brush_initial_profile = BrushTrainingProfile::Balanced;

  bool operator==(const PlannerResolutionPlan&) const = default;
  json::Value to_json() const;  // all six keys in this order
  static Result<PlannerResolutionPlan> from_json(const json::Value& v);
};

// The High profile for a GPU memory size: unknown or small highLow, mid-range highStandard,
// large highLarge.
BrushTrainingProfile high_profile_for_memory(std::optional<uint64_t> detected_memory_mb);

ResolvedBrushTrainingPreset resolve_high_profile(BrushTrainingProfile profile,
                                                 std::optional<uint64_t> detected_memory_mb,
                                                 uint32_t source_long_edge,
                                                 uint64_t initial_points);

ResolvedBrushTrainingPreset resolve_brush_training_preset(
    Quality quality, bool automatic_optimization, std::optional<uint64_t> detected_memory_mb,
    uint32_t source_long_edge, uint64_t initial_points);

// `fit` scales the working size down to the profile's working edge.
PlannerResolutionPlan resolve_planner_resolution_plan(Quality quality,
                                                      std::optional<uint64_t> detected_memory_mb,
                                                      uint32_t source_width, uint32_t source_height,
                                                      bool fit);

// The preset that matches a stored plan. A plan that no configuration could have produced (a
// high-level plan naming a profile without a usable entry) is treated as if no plan had been
// stored.
ResolvedBrushTrainingPreset resolve_brush_training_preset_for_plan(
    Quality quality, std::optional<uint64_t> detected_memory_mb, uint32_t source_long_edge,
    uint64_t initial_points, const PlannerResolutionPlan& plan);

// Panorama inputs: the preset from the level's panorama recipe with its memory caps, carrying a
// snapshot of the decision. Fails when the initial points exceed 10000000.
Result<ResolvedBrushTrainingPreset> resolve_panorama_training_preset(
    Quality quality, bool automatic_optimization, std::optional<uint64_t> detected_memory_mb,
    uint32_t max_resolution, uint64_t initial_points);

}  // namespace tz::presets
