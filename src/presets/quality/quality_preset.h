#pragma once
// A quality level's settings, assembled from the configuration in force: the fixed face used
// with automatic optimisation off and the planned face used with it on.
#include <cstdint>
#include <optional>

#include "presets/quality/quality.h"

namespace tz::presets {

struct QualityPreset {
  std::optional<double> initial_fps;     // always set by preset(); a policy may replace it
  std::optional<double> rescue_max_fps;  // likewise
  std::optional<BrushDensificationPreset> densification;  // the starting profile's
  double frame_retention_ratio = 0;
  uint64_t total_steps = 0;
  uint32_t sfm_max_image_size = 0;
  uint32_t automatic_sfm_max_image_size = 0;
  uint32_t sfm_max_features = 0;
  uint32_t automatic_sfm_max_features = 0;
  uint32_t max_resolution = 0;
  bool allow_two_view_tracks = false;
  bool loop_detection = true;

  bool operator==(const QualityPreset&) const = default;
};

// The level's settings from the configuration in force (one consistent document per call).
QualityPreset preset(Quality q);

// False with automatic optimisation off; otherwise the level's loopDetection.
bool loop_detection_enabled(Quality q, bool automatic_optimization);

}  // namespace tz::presets
