#pragma once
// The quality levels a user chooses from, the trainer profile names, and the trainer settings
// records (densification and one training run's preset) that the optimisation configuration,
// the presets computed from it and the persisted run records share.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/errors/error.h"
#include "core/records/json.h"

namespace tz::presets {

// The quality level: "fast", "balanced", "high". The order is fixed; the index selects the
// level's configuration block.
enum class Quality { Fast = 0, Balanced = 1, High = 2 };
inline constexpr std::array<Quality, 3> kQualities = {Quality::Fast, Quality::Balanced,
                                                      Quality::High};

constexpr size_t index_of(Quality q) {
  return static_cast<size_t>(q);
}
std::string_view to_json_string(Quality q);  // also the display text
inline std::string_view display_text(Quality q) {
  return to_json_string(q);
}
json::Value to_json(Quality q);
// Exact, case-sensitive words; anything else is an unknown-variant or invalid-type error.
Result<Quality> quality_from_json(const json::Value& v);
std::optional<Quality> quality_from_word(std::string_view word);

// The one of three per-level values that belongs to `q`.
template <class T>
const T& by_quality(Quality q, const T& fast, const T& balanced, const T& high) {
  return q == Quality::Fast ? fast : q == Quality::Balanced ? balanced : high;
}

// Trainer profiles. The last four are the High profiles.
enum class BrushTrainingProfile {
  Legacy,
  Fast,
  Balanced,
  HighLow,
  HighStandard,
  HighLarge,
  HighEmergency,
};
std::string_view to_json_string(BrushTrainingProfile p);  // "legacy", "highLow", ...
std::string_view label(BrushTrainingProfile p);           // "legacy", "high-low", ...
inline std::string_view display_text(BrushTrainingProfile p) {
  return label(p);
}
constexpr bool is_high(BrushTrainingProfile p) {
  return p == BrushTrainingProfile::HighLow || p == BrushTrainingProfile::HighStandard ||
         p == BrushTrainingProfile::HighLarge || p == BrushTrainingProfile::HighEmergency;
}
json::Value to_json(BrushTrainingProfile p);
Result<BrushTrainingProfile> brush_training_profile_from_json(const json::Value& v);

// The trainer's densification settings.
struct BrushDensificationPreset {
  float growth_grad_threshold = 0;
  float growth_select_fraction = 0;
  uint32_t growth_stop_iter = 0;

  bool operator==(const BrushDensificationPreset&) const = default;
  // {growthGradThreshold, growthSelectFraction, growthStopIter}; unknown keys are skipped.
  json::Value to_json() const;
  static Result<BrushDensificationPreset> from_json(const json::Value& v);
};

// The trainer settings of one training run.
struct BrushTrainingPreset {
  uint64_t total_steps = 0;
  uint32_t max_resolution = 0;
  uint32_t refine_every = 0;
  std::optional<uint32_t> max_splats;  // none: no extra cap
  std::optional<BrushDensificationPreset> densification;

  bool operator==(const BrushTrainingPreset&) const = default;
  // maxSplats and densification are written only when set.
  json::Value to_json() const;
  static Result<BrushTrainingPreset> from_json(const json::Value& v);
};

}  // namespace tz::presets

namespace tz::json {
template <>
struct Decode<presets::Quality> {
  static Result<presets::Quality> from(const Value& v) { return presets::quality_from_json(v); }
};
template <>
struct Decode<presets::BrushTrainingProfile> {
  static Result<presets::BrushTrainingProfile> from(const Value& v) {
    return presets::brush_training_profile_from_json(v);
  }
};
}  // namespace tz::json
