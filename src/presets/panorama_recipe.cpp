#include "presets/panorama_recipe.h"

#include <cmath>

#include <fmt/format.h>

#include "presets/record_fields.h"

namespace tz::presets {

json::Value PanoramaBrushRecipe::to_json() const {
  json::Value v = json::Value::object();
  v.set("totalSteps", total_steps);
  v.set("maxSplats", max_splats);
  v.set_opt("maxSplatsWithoutOptimization", max_splats_without_optimization);
  v.set("refineEvery", refine_every);
  v.set("densification", densification.to_json());
  return v;
}

Result<PanoramaBrushRecipe> PanoramaBrushRecipe::from_json(const json::Value& v) {
  PanoramaBrushRecipe out;
  RecordFields f(v, "PanoramaBrushRecipe", RecordFields::Unknown::Deny);
  f.req("totalSteps", out.total_steps)
      .req("maxSplats", out.max_splats)
      .opt("maxSplatsWithoutOptimization", out.max_splats_without_optimization)
      .req("refineEvery", out.refine_every)
      .req("densification", out.densification);
  TZ_CHECK(f.read());
  return out;
}

const PanoramaBrushRecipe& PanoramaTrainingConfig::recipe(Quality q) const {
  return by_quality(q, fast, balanced, high);
}

PanoramaTrainingConfig PanoramaTrainingConfig::built_in() {
  PanoramaTrainingConfig c;
  c.recipe_version = 1;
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
    if (!(std::isfinite(t) && t > 0.0f && s >= 0.0f && s <= 1.0f))
      return fmt::format(
          "panoramaTraining.{}.densification contains an invalid threshold, fraction, or stop "
          "iteration",
          name);
  }
  return std::nullopt;
}

json::Value PanoramaTrainingConfig::to_json() const {
  json::Value v = json::Value::object();
  v.set("recipeVersion", recipe_version);
  v.set("fast", fast.to_json());
  v.set("balanced", balanced.to_json());
  v.set("high", high.to_json());
  return v;
}

Result<PanoramaTrainingConfig> PanoramaTrainingConfig::from_json(const json::Value& v) {
  PanoramaTrainingConfig out;
  RecordFields f(v, "PanoramaTrainingConfig", RecordFields::Unknown::Deny);
  f.req("recipeVersion", out.recipe_version)
      .req("fast", out.fast)
      .req("balanced", out.balanced)
      .req("high", out.high);
  TZ_CHECK(f.read());
  return out;
}

json::Value PanoramaTrainingSnapshot::to_json() const {
  json::Value v = json::Value::object();
  v.set("recipeVersion", recipe_version);
  v.set("quality", to_json_string(quality));
  v.set("automaticOptimization", automatic_optimization);
  v.set("memoryMaxSplats", memory_max_splats ? json::Value(*memory_max_splats) : json::Value());
  v.set("initialPoints", initial_points);
  v.set("initialPointsOverride", initial_points_override);
  return v;
}

Result<PanoramaTrainingSnapshot> PanoramaTrainingSnapshot::from_json(const json::Value& v) {
  PanoramaTrainingSnapshot out;
  RecordFields f(v, "PanoramaTrainingSnapshot", RecordFields::Unknown::Skip);
  f.req("recipeVersion", out.recipe_version)
      .req("quality", out.quality)
      .req("automaticOptimization", out.automatic_optimization)
      .opt("memoryMaxSplats", out.memory_max_splats)
      .req("initialPoints", out.initial_points)
      .req("initialPointsOverride", out.initial_points_override);
  TZ_CHECK(f.read());
  return out;
}

}  // namespace tz::presets
