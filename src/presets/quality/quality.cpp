/*
 * Gives quality levels and trainer profiles their text forms and describes the trainer settings
 * records as field tables. Enum values are cast to table indexes when written, and matched indexes
 * are cast back when read, which works while every list keeps the enum's order. The records take
 * the other route: their tables are handed to TZ_JSON_RECORD at the end.
 */
#include "presets/quality/quality.h"

#include "core/records/record.h"

namespace tz::presets {

namespace {
// The position is the enum value, so Balanced, which is 1, gives "balanced". quality_from_json
// repeats this list, and both must change together.
constexpr std::string_view kQualityWords[] = {"fast", "balanced", "high"};
constexpr std::string_view kProfileWords[] = {
    "legacy", "fast", "balanced", "highLow", "highStandard", "highLarge", "highEmergency"};
constexpr std::string_view kProfileLabels[] = {
    "legacy", "fast", "balanced", "high-low", "high-standard", "high-large", "high-emergency"};
}  // namespace

// No bounds check is made, so the value must be one of the declared levels.
std::string_view to_json_string(Quality q) {
  return kQualityWords[index_of(q)];
}
json::Value to_json(Quality q) {
  return json::Value(to_json_string(q));
}

Result<Quality> quality_from_json(const json::Value& v) {
  if (!v.is_string())
    return std::unexpected(
        json::error_at("invalid type: " + json::unexpected(v) + ", expected enum Quality", v.pos));
  // The result is the position in this list: "high" is at 2 and becomes Quality::High.
  TZ_TRY(i, json::decode_variant(v, {"fast", "balanced", "high"}));
  return static_cast<Quality>(i);
}

// An unknown word gives an empty result instead of an error, which leaves the caller to decide how
// to report it.
std::optional<Quality> quality_from_word(std::string_view word) {
  for (Quality q : kQualities)
    if (to_json_string(q) == word) return q;
  return std::nullopt;
}

std::string_view to_json_string(BrushTrainingProfile p) {
  return kProfileWords[static_cast<size_t>(p)];
}
// Meant for display; brush_training_profile_from_json expects the unhyphenated JSON words.
std::string_view label(BrushTrainingProfile p) {
  return kProfileLabels[static_cast<size_t>(p)];
}
json::Value to_json(BrushTrainingProfile p) {
  return json::Value(to_json_string(p));
}

Result<BrushTrainingProfile> brush_training_profile_from_json(const json::Value& v) {
  if (!v.is_string())
    return std::unexpected(json::error_at(
        "invalid type: " + json::unexpected(v) + ", expected enum BrushTrainingProfile", v.pos));
  // Swapping two entries would still compile but would silently read one profile as another.
  TZ_TRY(i, json::decode_variant(v, {"legacy", "fast", "balanced", "highLow", "highStandard",
                                     "highLarge", "highEmergency"}));
  return static_cast<BrushTrainingProfile>(i);
}

namespace {

// Both records skip keys they do not know and accept the array form.
constexpr auto kBrushDensificationPreset = json::record<BrushDensificationPreset>(
    "BrushDensificationPreset", json::array_form,
    json::field("growthGradThreshold", &BrushDensificationPreset::growth_grad_threshold),
    json::field("growthSelectFraction", &BrushDensificationPreset::growth_select_fraction),
    json::field("growthStopIter", &BrushDensificationPreset::growth_stop_iter));

// The two omitted fields come last, so an array form can put the three required values first at
// fixed positions.
constexpr auto kBrushTrainingPreset = json::record<BrushTrainingPreset>(
    "BrushTrainingPreset", json::array_form,
    json::field("totalSteps", &BrushTrainingPreset::total_steps),
    json::field("maxResolution", &BrushTrainingPreset::max_resolution),
    json::field("refineEvery", &BrushTrainingPreset::refine_every),
    json::field("maxSplats", &BrushTrainingPreset::max_splats, json::omitted),
    json::field("densification", &BrushTrainingPreset::densification, json::omitted));

}  // namespace

TZ_JSON_RECORD(BrushDensificationPreset, kBrushDensificationPreset)
TZ_JSON_RECORD(BrushTrainingPreset, kBrushTrainingPreset)

}  // namespace tz::presets
