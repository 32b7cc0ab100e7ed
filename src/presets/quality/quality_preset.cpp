/*
 * Flattens one quality level of the configuration into a single QualityPreset, mixing the level's
 * fixed settings, its automatic settings and the brush profile that the automatic settings start
 * with. A separate query answers for loop detection alone, from the same automatic settings,
 * without building a preset.
 */
#include "presets/quality/quality_preset.h"

#include "presets/config_scope.h"

namespace tz::presets {

QualityPreset preset(Quality q) {
  // The handle is taken once, so the fixed and the automatic values below come from the same
  // document.
  const ConfigHandle config = pipeline_optimization_config();
  const QualityConfig& level = config->qualities.get(q);
  const LegacyQualityConfig& off = level.automatic_optimization_off;
  const AutomaticQualityConfig& on = level.automatic_optimization_on;
  // Validation refuses a legacy starting profile; a snapshot that names one anyway falls back to
  // the level's fixed face for the profile-derived fields.
  const BrushProfileConfig* start = config->brush_profiles.get(on.initial_brush_profile);

  QualityPreset p;
  p.initial_fps = on.initial_fps;
  p.rescue_max_fps = on.rescue_max_fps;
  p.densification = start ? start->densification : off.brush.densification;
  p.frame_retention_ratio = off.frame_retention_ratio;
  p.total_steps = off.brush.total_steps;
  p.sfm_max_image_size = off.sfm_max_image_size;
  // With no start entry this equals sfm_max_image_size, while automatic_sfm_max_features still
  // comes from the automatic settings.
  p.automatic_sfm_max_image_size = start ? start->sfm_max_image_size : off.sfm_max_image_size;
  p.sfm_max_features = off.sfm_max_features;
  p.automatic_sfm_max_features = on.sfm_max_features;
  p.max_resolution = off.brush.max_resolution;
  p.allow_two_view_tracks = on.allow_two_view_tracks;
  p.loop_detection = on.loop_detection;
  return p;
}

bool loop_detection_enabled(Quality q, bool automatic_optimization) {
  if (!automatic_optimization) return false;
  return pipeline_optimization_config()->qualities.get(q).automatic_optimization_on.loop_detection;
}

}  // namespace tz::presets
