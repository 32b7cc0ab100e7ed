#pragma once
// Panorama training recipes: the panoramaTraining block of the optimisation configuration (one
// recipe per quality level, with its validation and the built-in recipes used when a document
// has none) and the snapshot a panorama trainer preset keeps of how its splat budget was chosen.
#include <cstdint>
#include <optional>
#include <string>

#include "core/errors/error.h"
#include "core/records/json.h"
#include "presets/quality/quality.h"

namespace tz::presets {

struct PanoramaBrushRecipe {
  uint64_t total_steps = 0;
  uint32_t max_splats = 0;
  std::optional<uint32_t> max_splats_without_optimization;
  uint32_t refine_every = 0;
  BrushDensificationPreset densification;

  bool operator==(const PanoramaBrushRecipe&) const = default;
  // maxSplatsWithoutOptimization is left out when none; unknown keys are refused.
  json::Value to_json() const;
  static Result<PanoramaBrushRecipe> from_json(const json::Value& v);
};

struct PanoramaTrainingConfig {
  uint32_t recipe_version = 1;
  PanoramaBrushRecipe fast;
  PanoramaBrushRecipe balanced;
  PanoramaBrushRecipe high;

  bool operator==(const PanoramaTrainingConfig&) const = default;
  const PanoramaBrushRecipe& recipe(Quality q) const;

  // The recipes that apply when a document has no panoramaTraining key.
  static PanoramaTrainingConfig built_in();
  // The first failure text, or nothing when valid.
  std::optional<std::string> validate() const;

  json::Value to_json() const;
  static Result<PanoramaTrainingConfig> from_json(const json::Value& v);
};

// How one panorama preset's splat budget was chosen.
struct PanoramaTrainingSnapshot {
  uint32_t recipe_version = 1;
  Quality quality = Quality::Balanced;
  bool automatic_optimization = false;
  std::optional<uint32_t> memory_max_splats;  // none when automatic optimisation was off
  uint64_t initial_points = 0;
  bool initial_points_override = false;

  bool operator==(const PanoramaTrainingSnapshot&) const = default;
  // All six keys, memoryMaxSplats as null when none; unknown keys are skipped when read.
  json::Value to_json() const;
  static Result<PanoramaTrainingSnapshot> from_json(const json::Value& v);
};

}  // namespace tz::presets
