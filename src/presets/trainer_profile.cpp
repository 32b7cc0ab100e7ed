/*
 * Turns a quality level, the detected GPU memory and the source size into the settings of a
 * training run. A plan fixes the profile and working size first, and the plan-based resolver later
 * combines that plan with the configuration in force. Panorama runs follow a recipe of their own
 * and carry a snapshot, whose presence decides how the step down after an out-of-memory failure
 * works. Where a splat cap is set, it is raised to the initial point count as far as 32 bits
 * allow.
 */
#include "presets/trainer_profile.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/records/record.h"
#include "presets/config_scope.h"

namespace tz::presets {

namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// Saturates instead of wrapping: a plain cast would turn 4294967296 into 0, here it becomes
// 4294967295.
uint32_t capped_u32(uint64_t x) {
  return static_cast<uint32_t>(std::min(x, kU32Max));
}

// The entry's cap, never below the initial points.
std::optional<uint32_t> raised_cap(std::optional<uint32_t> cap, uint64_t initial_points) {
  // No cap stays no cap. A cap of 1000000 becomes 1500000 with 1500000 initial points and stays
  // 1000000 with 200000.
  if (!cap) return std::nullopt;
  return std::max(*cap, capped_u32(initial_points));
}

}  // namespace

// ---- Records -------------------------------------------------------------------------------

namespace {

// Both records skip keys they do not know and accept the array form.
constexpr auto kResolvedBrushTrainingPreset = json::record<ResolvedBrushTrainingPreset>(
    "ResolvedBrushTrainingPreset", json::array_form,
    json::field("profile", &ResolvedBrushTrainingPreset::profile),
    json::field("detectedTotalMemoryMb", &ResolvedBrushTrainingPreset::detected_total_memory_mb,
                json::nullable),
    json::field("configuredMaxSplats", &ResolvedBrushTrainingPreset::configured_max_splats,
                json::nullable),
    json::field("panorama", &ResolvedBrushTrainingPreset::panorama, json::omitted),
    json::field("preset", &ResolvedBrushTrainingPreset::preset));

constexpr auto kPlannerResolutionPlan = json::record<PlannerResolutionPlan>(
    "PlannerResolutionPlan", json::array_form,
    json::field("policyVersion", &PlannerResolutionPlan::policy_version),
    json::field("workingWidth", &PlannerResolutionPlan::working_width),
    json::field("workingHeight", &PlannerResolutionPlan::working_height),
    json::field("sfmMaxImageSize", &PlannerResolutionPlan::sfm_max_image_size),
    json::field("brushInitialMaxResolution", &PlannerResolutionPlan::brush_initial_max_resolution),
    json::field("brushInitialProfile", &PlannerResolutionPlan::brush_initial_profile));

}  // namespace

TZ_JSON_RECORD(ResolvedBrushTrainingPreset, kResolvedBrushTrainingPreset)
TZ_JSON_RECORD(PlannerResolutionPlan, kPlannerResolutionPlan)

// ---- Resolution ----------------------------------------------------------------------------

BrushTrainingProfile high_profile_for_memory(std::optional<uint64_t> detected_memory_mb) {
  if (!detected_memory_mb) return BrushTrainingProfile::HighLow;
  const ConfigHandle config = pipeline_optimization_config();
  // Both minimums are inclusive: memory equal to large_minimum_mib already selects HighLarge, and
  // memory equal to standard_minimum_mib is no longer HighLow.
  if (*detected_memory_mb >= config->high_vram.large_minimum_mib)
    return BrushTrainingProfile::HighLarge;
  if (*detected_memory_mb < config->high_vram.standard_minimum_mib)
    return BrushTrainingProfile::HighLow;
  return BrushTrainingProfile::HighStandard;
}

// Does not insist on a High profile: whichever profile has an entry is used as given. Both the
// first choice for High and the fallback after an out-of-memory failure come through here.
ResolvedBrushTrainingPreset resolve_high_profile(BrushTrainingProfile profile,
                                                 std::optional<uint64_t> detected_memory_mb,
                                                 uint32_t source_long_edge,
                                                 uint64_t initial_points) {
  const ConfigHandle config = pipeline_optimization_config();
  // Legacy has no entry; only an altered record can ask for it, and it then gets the High
  // profile that the memory selects.
  if (!config->brush_profiles.get(profile)) profile = high_profile_for_memory(detected_memory_mb);
  // Relies on the configuration having an entry for each of the three profiles that
  // high_profile_for_memory can return.
  const BrushProfileConfig& entry = *config->brush_profiles.get(profile);

  ResolvedBrushTrainingPreset r;
  r.profile = profile;
  r.detected_total_memory_mb = detected_memory_mb;
  r.configured_max_splats = entry.max_splats;
  r.preset.total_steps = entry.total_steps;
  // A source-sized entry trains at the given long edge, with 0 lifted to 1. A pixel-sized entry is
  // taken as it stands, even when it is larger than the source.
  r.preset.max_resolution = entry.max_resolution.source ? std::max<uint32_t>(source_long_edge, 1)
                                                        : entry.max_resolution.pixels;
  r.preset.refine_every = config->shared.brush_refine_every;
  r.preset.densification = entry.densification;
  r.preset.max_splats = raised_cap(entry.max_splats, initial_points);
  return r;
}

ResolvedBrushTrainingPreset resolve_brush_training_preset(
    Quality quality, bool automatic_optimization, std::optional<uint64_t> detected_memory_mb,
    uint32_t source_long_edge, uint64_t initial_points) {
  const ConfigHandle config = pipeline_optimization_config();
  const QualityConfig& level = config->qualities.get(quality);
  ResolvedBrushTrainingPreset r;
  r.detected_total_memory_mb = detected_memory_mb;
  // The fixed settings assign no splat cap, so source_long_edge and initial_points have no effect
  // in this branch. The Legacy profile set here also makes downgrade_after_oom return none.
  if (!automatic_optimization) {
    const LegacyBrushConfig& brush = level.automatic_optimization_off.brush;
    r.profile = BrushTrainingProfile::Legacy;
    r.preset.total_steps = brush.total_steps;
    r.preset.max_resolution = brush.max_resolution;
    r.preset.refine_every = config->shared.brush_refine_every;
    r.preset.densification = brush.densification;
    return r;
  }
  // For High the memory picks the profile; the level's own initial_brush_profile is not consulted.
  if (quality == Quality::High)
    return resolve_high_profile(high_profile_for_memory(detected_memory_mb), detected_memory_mb,
                                source_long_edge, initial_points);

  BrushTrainingProfile profile = level.automatic_optimization_on.initial_brush_profile;
  const BrushProfileConfig* entry = config->brush_profiles.get(profile);
  // The recursion goes one level deep, because passing false takes the branch at the top, which
  // returns.
  if (!entry) {
    // Validation refuses a legacy starting profile; an unvalidated snapshot naming one gets the
    // level's fixed settings.
    return resolve_brush_training_preset(quality, false, detected_memory_mb, source_long_edge,
                                         initial_points);
  }
  r.profile = profile;
  r.configured_max_splats = entry->max_splats;
  r.preset.total_steps = entry->total_steps;
  r.preset.densification = entry->densification;
  r.preset.max_splats = raised_cap(entry->max_splats, initial_points);
  // Below High the resolution comes from the level's fixed settings and not from the entry. When a
  // plan is stored, resolve_brush_training_preset_for_plan replaces it with the plan's value.
  r.preset.max_resolution =
      std::max<uint32_t>(level.automatic_optimization_off.brush.max_resolution, 1);
  r.preset.refine_every = config->shared.brush_refine_every;
  return r;
}

PlannerResolutionPlan resolve_planner_resolution_plan(Quality quality,
                                                      std::optional<uint64_t> detected_memory_mb,
                                                      uint32_t source_width, uint32_t source_height,
                                                      bool fit) {
  const ConfigHandle config = pipeline_optimization_config();
  // Kept at 1 or more even for a 0x0 source, so a source-sized entry still yields a usable working
  // edge.
  const uint32_t long_edge = std::max<uint32_t>(std::max(source_width, source_height), 1);
  BrushTrainingProfile profile =
      quality == Quality::High
          ? high_profile_for_memory(detected_memory_mb)
          : config->qualities.get(quality).automatic_optimization_on.initial_brush_profile;
  const BrushProfileConfig* entry = config->brush_profiles.get(profile);
  // Profile and entry change together, so the plan names the profile whose numbers it carries.
  // Balanced must have an entry, since the pointer is used without another check.
  if (!entry) {
    profile = BrushTrainingProfile::Balanced;  // only an unvalidated snapshot gets here
    entry = config->brush_profiles.get(profile);
  }

  const uint32_t working_edge = entry->working_max_long_edge.source
                                    ? long_edge
                                    : std::max<uint32_t>(entry->working_max_long_edge.pixels, 1);
  PlannerResolutionPlan plan;
  plan.policy_version = 1;
  plan.brush_initial_profile = profile;
  plan.sfm_max_image_size = entry->sfm_max_image_size;
  plan.brush_initial_max_resolution = entry->max_resolution.resolve(long_edge);

  uint32_t w = std::max<uint32_t>(source_width, 1);
  uint32_t h = std::max<uint32_t>(source_height, 1);
  const uint32_t larger = std::max(w, h);
  // Only ever shrinks. A 4000x3000 source with a working edge of 1600 gives s = 0.4 and a
  // 1600x1200 working size. A source within the edge, or a call with fit false, keeps its size.
  if (fit && larger > working_edge) {
    const double s = static_cast<double>(working_edge) / static_cast<double>(larger);
    auto scale = [s](uint32_t side) {
      const double x = std::round(static_cast<double>(side) * s);
      // The lower bound matters for very thin frames: 10000x2 with a working edge of 1000 gives s
      // = 0.1, and the short side of 0.2 rounds to 0 before it is lifted to 1.
      return static_cast<uint32_t>(std::clamp(x, 1.0, static_cast<double>(kU32Max)));
    };
    w = scale(w);
    h = scale(h);
  }
  plan.working_width = w;
  plan.working_height = h;
  return plan;
}

ResolvedBrushTrainingPreset resolve_brush_training_preset_for_plan(
    Quality quality, std::optional<uint64_t> detected_memory_mb, uint32_t source_long_edge,
    uint64_t initial_points, const PlannerResolutionPlan& plan) {
  if (quality == Quality::High) {
    const BrushTrainingProfile p = plan.brush_initial_profile;
    // A High plan is followed only when its profile is a High one whose current entry has a splat
    // cap. Otherwise the memory decides again, as in a run without a plan.
    bool usable = is_high(p);
    if (usable) {
      const ConfigHandle config = pipeline_optimization_config();
      const BrushProfileConfig* entry = config->brush_profiles.get(p);
      usable = entry && entry->max_splats;
    }
    if (!usable)
      return resolve_brush_training_preset(quality, true, detected_memory_mb, source_long_edge,
                                           initial_points);
    // The plan contributes just its profile here; the resolution is worked out again from the
    // entry and source_long_edge, not read from brush_initial_max_resolution.
    return resolve_high_profile(p, detected_memory_mb, source_long_edge, initial_points);
  }
  ResolvedBrushTrainingPreset r = resolve_brush_training_preset(quality, true, detected_memory_mb,
                                                                source_long_edge, initial_points);
  // Only the profile and the resolution are taken from the plan; steps, densification and splat
  // caps stay those resolved from the level. downgrade_after_oom later looks up its fallback under
  // this profile.
  r.profile = plan.brush_initial_profile;
  r.preset.max_resolution = std::max<uint32_t>(plan.brush_initial_max_resolution, 1);
  return r;
}

std::optional<ResolvedBrushTrainingPreset> ResolvedBrushTrainingPreset::downgrade_after_oom(
    uint64_t initial_points) const {
  // Without a snapshot the step down is whatever oom_fallback the profile's entry names, and an
  // entry without one ends the chain.
  if (!panorama) {
    if (profile == BrushTrainingProfile::Legacy) return std::nullopt;
    const ConfigHandle config = pipeline_optimization_config();
    const BrushProfileConfig* entry = config->brush_profiles.get(profile);
    if (!entry || !entry->oom_fallback) return std::nullopt;
    // The failed run's resolution is passed as the source edge, so a source-sized fallback stays
    // at that resolution instead of going back to the full frame. A pixel-sized fallback uses its
    // own number.
    return resolve_high_profile(*entry->oom_fallback, detected_total_memory_mb,
                                preset.max_resolution, initial_points);
  }
  // A panorama run steps down by its splat cap alone, and only when it was resolved with automatic
  // optimisation.
  if (!panorama->automatic_optimization || !preset.max_splats) return std::nullopt;
  // The larger of the recorded and the current point count is the lowest cap allowed, so halving
  // never cuts below the initial points. A floor beyond 32 bits could not be stored in max_splats.
  const uint64_t floor = std::max(panorama->initial_points, initial_points);
  if (floor > kU32Max) return std::nullopt;
  const uint32_t current = *preset.max_splats;
  const uint32_t next = std::max<uint32_t>(current / 2, static_cast<uint32_t>(floor));
  // With 1200000 points, a cap of 3000000 steps to 1500000, then to 1200000, and then stops
  // because next equals current. A cap of 1 with no points would halve to 0 and stops as well.
  if (next == 0 || next >= current) return std::nullopt;
  // Everything but the cap is copied, snapshot included, so a further failure takes this same path
  // again.
  ResolvedBrushTrainingPreset r = *this;
  r.preset.max_splats = next;
  return r;
}

// ---- Panorama ------------------------------------------------------------------------------

namespace {

// The splat cap that the detected GPU memory allows for a panorama run.
uint32_t panorama_memory_cap(Quality q, std::optional<uint64_t> memory_mb) {
  // Unknown memory counts as the smallest tier. Each limit belongs to the tier above it, so
  // exactly 8192 already leaves this one. From 16384 on the quality no longer matters.
  if (!memory_mb || *memory_mb < 8192) return 1000000;
  const uint64_t m = *memory_mb;
  if (m < 12288) return q == Quality::High ? 3000000 : 2000000;
  if (m < 16384) return q == Quality::Balanced ? 3000000 : 5000000;
  if (m < 24576) return 7500000;
  return 10000000;
}

constexpr uint64_t kPanoramaPointLimit = 10000000;

}  // namespace

Result<ResolvedBrushTrainingPreset> resolve_panorama_training_preset(
    Quality quality, bool automatic_optimization, std::optional<uint64_t> detected_memory_mb,
    uint32_t max_resolution, uint64_t initial_points) {
  // Checked before the casts further down: a count that passes fits in 32 bits, so converting it
  // to uint32_t loses nothing. Exactly 10000000 is still accepted.
  if (initial_points > kPanoramaPointLimit)
    return fail_message("初始化点数超出当前全景训练预算，已停止训练以避免丢弃初始点。");
  const ConfigHandle config = pipeline_optimization_config();
  const PanoramaBrushRecipe& recipe = config->panorama_training.recipe(quality);

  uint32_t configured = 0;
  uint32_t cap = 0;
  std::optional<uint32_t> memory_cap;
  if (automatic_optimization) {
    configured = recipe.max_splats;
    memory_cap = panorama_memory_cap(quality, detected_memory_mb);
    // For High with 12000 MB and a recipe cap of 5000000, the memory allows 3000000: cap becomes
    // 3000000 while configured stays 5000000.
    cap = std::min(configured, *memory_cap);
  } else if (recipe.max_splats_without_optimization) {
    // Without automatic optimisation the detected memory is not consulted and memory_cap stays
    // empty, so the snapshot shows that no memory limit was applied.
    configured = *recipe.max_splats_without_optimization;
    cap = std::min<uint32_t>(configured, 10000000);
  } else {
    // Indexed by index_of(quality), so the table needs one value per quality level, in the order
    // of those indices.
    static constexpr uint32_t kFallback[] = {1000000, 2000000, 3000000};
    configured = cap = kFallback[index_of(quality)];
  }

  ResolvedBrushTrainingPreset r;
  // The profile serves as a label here: steps, resolution and densification do not come from its
  // entry, and the snapshot keeps downgrade_after_oom from looking up its fallback.
  r.profile = quality == Quality::Fast       ? BrushTrainingProfile::Fast
              : quality == Quality::Balanced ? BrushTrainingProfile::Balanced
                                             : BrushTrainingProfile::HighLarge;
  r.detected_total_memory_mb = detected_memory_mb;
  r.configured_max_splats = configured;
  // The last value compares the points with the cap before it is raised below, and so records
  // whether raising was needed.
  r.panorama = PanoramaTrainingSnapshot{config->panorama_training.recipe_version,
                                        quality,
                                        automatic_optimization,
                                        memory_cap,
                                        initial_points,
                                        initial_points > cap};
  r.preset.total_steps = recipe.total_steps;
  r.preset.refine_every = recipe.refine_every;
  r.preset.max_resolution = std::max<uint32_t>(max_resolution, 1);
  // With a cap of 2000000 and 2500000 initial points the run gets 2500000, and the snapshot's last
  // value is true.
  r.preset.max_splats = std::max<uint32_t>(cap, static_cast<uint32_t>(initial_points));
  r.preset.densification = recipe.densification;
  return r;
}

}  // namespace tz::presets
