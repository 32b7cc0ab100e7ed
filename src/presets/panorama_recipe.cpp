/*
 * Ties the panorama training records to their JSON keys, supplies the built-in recipe of each
 * quality level and checks a configuration's values. The field tables drive both reading and
 * writing but carry no ranges, so a record that reads without error can still be refused by
 * validate. That check reaches each level through recipe and stops at the first failure.
 */
#include "presets/panorama_recipe.h"

#include <cmath>

#include <fmt/format.h>

#include "core/records/record.h"

namespace tz::presets {

namespace {

// Reordering these fields changes the written key order and also what each position means in the
// array form.
constexpr auto kPanoramaBrushRecipe = json::record<PanoramaBrushRecipe>(
    "PanoramaBrushRecipe", json::refuse_unknown | json::array_form,
    json::field("totalSteps", &PanoramaBrushRecipe::total_steps),
    json::field("maxSplats", &PanoramaBrushRecipe::max_splats),
    json::field("maxSplatsWithoutOptimization",
                &PanoramaBrushRecipe::max_splats_without_optimization, json::omitted),
    json::field("refineEvery", &PanoramaBrushRecipe::refine_every),
    json::field("densification", &PanoramaBrushRecipe::densification));

constexpr auto kPanoramaTrainingConfig = json::record<PanoramaTrainingConfig>(
    "PanoramaTrainingConfig", json::refuse_unknown | json::array_form,
    json::field("recipeVersion", &PanoramaTrainingConfig::recipe_version),
    json::field("fast", &PanoramaTrainingConfig::fast),
    json::field("balanced", &PanoramaTrainingConfig::balanced),
    json::field("high", &PanoramaTrainingConfig::high));

// Snapshots are read leniently: unknown keys are skipped.
constexpr auto kPanoramaTrainingSnapshot = json::record<PanoramaTrainingSnapshot>(
    "PanoramaTrainingSnapshot", json::array_form,
    json::field("recipeVersion", &PanoramaTrainingSnapshot::recipe_version),
    json::field("quality", &PanoramaTrainingSnapshot::quality),
    json::field("automaticOptimization", &PanoramaTrainingSnapshot::automatic_optimization),
    json::field("memoryMaxSplats", &PanoramaTrainingSnapshot::memory_max_splats, json::nullable),
    json::field("initialPoints", &PanoramaTrainingSnapshot::initial_points),
    json::field("initialPointsOverride", &PanoramaTrainingSnapshot::initial_points_override));

}  // namespace

TZ_JSON_RECORD(PanoramaBrushRecipe, kPanoramaBrushRecipe)
TZ_JSON_RECORD(PanoramaTrainingConfig, kPanoramaTrainingConfig)
TZ_JSON_RECORD(PanoramaTrainingSnapshot, kPanoramaTrainingSnapshot)

const PanoramaBrushRecipe& PanoramaTrainingConfig::recipe(Quality q) const {
  // The reference points into this object, so it must not outlive the configuration.
  return by_quality(q, fast, balanced, high);
}

PanoramaTrainingConfig PanoramaTrainingConfig::built_in() {
  PanoramaTrainingConfig c;
  c.recipe_version = 1;
  // Values follow member order: steps, splat cap, cap without optimisation, refine interval, then
  // growth threshold, fraction and stop iteration. All three levels pass validate, and high sits
  // exactly on its 10000000 splat limit.
  c.fast = {12000, 1000000, 1000000, 200, {0.0018f, 0.2f, 10000}};
  c.balanced = {30000, 5000000, 2000000, 200, {0.0012f, 0.25f, 25000}};
  c.high = {45000, 10000000, 3000000, 200, {0.001f, 0.3f, 38000}};
  return c;
}

std::optional<std::string> PanoramaTrainingConfig::validate() const {
  if (recipe_version != 1) return std::string("unsupported panoramaTraining.recipeVersion");
  for (Quality q : kQualities) {
    const PanoramaBrushRecipe& r = recipe(q);
    const auto name = to_json_string(q);
    // The schedule must nest strictly: refine interval below growth stop, growth stop below total
    // steps. The built-in fast recipe gives 200 < 10000 < 12000; a stop of 12000 would be refused.
    // An absent cap without optimisation is accepted.
    const bool budget_ok =
        r.total_steps >= 1 && r.total_steps <= 4294967295ull && r.max_splats >= 1 &&
        r.max_splats <= 10000000 &&
        (!r.max_splats_without_optimization || (*r.max_splats_without_optimization >= 1 &&
                                                *r.max_splats_without_optimization <= 10000000)) &&
        r.refine_every >= 1 && r.refine_every < r.densification.growth_stop_iter &&
        r.densification.growth_stop_iter < r.total_steps;
    if (!budget_ok) return fmt::format("invalid panoramaTraining.{} budget or schedule", name);
    const float t = r.densification.growth_grad_threshold;
    const float s = r.densification.growth_select_fraction;
    // The condition is written as a negated conjunction so that NaN fails it, since comparisons
    // with NaN are false. The threshold needs isfinite because infinity would pass t > 0, while
    // the upper bound already excludes it for the fraction.
    if (!(std::isfinite(t) && t > 0.0f && s >= 0.0f && s <= 1.0f))
      return fmt::format(
          "panoramaTraining.{}.densification contains an invalid threshold, fraction, or stop "
          "iteration",
          name);
  }
  return std::nullopt;
}

}  // namespace tz::presets
