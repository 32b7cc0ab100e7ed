/*
 * Converts quality levels, trainer profiles and two trainer settings records to and from JSON. The
 * enums are written by indexing word tables with the enum value and read back by casting the index
 * of the matched word, so tables, decode lists and enum order have to agree. The records are
 * written key by key and read through RecordFields, which is told to skip unknown keys.
 */
#include "presets/quality.h"

#include "presets/record_fields.h"

namespace tz::presets {

namespace {
constexpr std::string_view kQualityWords[] = {"fast", "balanced", "high"};
// Indexed by the enum value: HighLow is 3 and gives "highLow". A new profile needs an entry at the
// same position here, in the label table and in the list inside brush_training_profile_from_json.
constexpr std::string_view kProfileWords[] = {
    "legacy", "fast", "balanced", "highLow", "highStandard", "highLarge", "highEmergency"};
constexpr std::string_view kProfileLabels[] = {
    "legacy", "fast", "balanced", "high-low", "high-standard", "high-large", "high-emergency"};
}  // namespace

std::string_view to_json_string(Quality q) {
  return kQualityWords[index_of(q)];
}
json::Value to_json(Quality q) {
  return json::Value(to_json_string(q));
}

// Non-strings are refused first, so they get an "invalid type" message that carries the value's
// position; strings go on to the variant match.
Result<Quality> quality_from_json(const json::Value& v) {
  if (!v.is_string())
    return std::unexpected(
        json::error_at("invalid type: " + json::unexpected(v) + ", expected enum Quality", v.pos));
  TZ_TRY(i, json::decode_variant(v, {"fast", "balanced", "high"}));
  return static_cast<Quality>(i);
}

// Compares with the same words that are written out, so "fast" gives Fast while "Fast" gives
// nothing.
std::optional<Quality> quality_from_word(std::string_view word) {
  for (Quality q : kQualities)
    if (to_json_string(q) == word) return q;
  return std::nullopt;
}

std::string_view to_json_string(BrushTrainingProfile p) {
  return kProfileWords[static_cast<size_t>(p)];
}
// Labels are hyphenated and differ from the JSON words for the four high profiles, so a label such
// as "high-low" does not read back as a profile.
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
  TZ_TRY(i, json::decode_variant(v, {"legacy", "fast", "balanced", "highLow", "highStandard",
                                     "highLarge", "highEmergency"}));
  return static_cast<BrushTrainingProfile>(i);
}

json::Value BrushDensificationPreset::to_json() const {
  json::Value v = json::Value::object();
  v.set("growthGradThreshold", growth_grad_threshold);
  v.set("growthSelectFraction", growth_select_fraction);
  v.set("growthStopIter", growth_stop_iter);
  return v;
}

Result<BrushDensificationPreset> BrushDensificationPreset::from_json(const json::Value& v) {
  BrushDensificationPreset out;
  RecordFields f(v, "BrushDensificationPreset", RecordFields::Unknown::Skip);
  // Each call names a key and the member that receives it; the outcome of the whole chain is
  // checked at read(), before out is returned.
  f.req("growthGradThreshold", out.growth_grad_threshold)
      .req("growthSelectFraction", out.growth_select_fraction)
      .req("growthStopIter", out.growth_stop_iter);
  TZ_CHECK(f.read());
  return out;
}

json::Value BrushTrainingPreset::to_json() const {
  json::Value v = json::Value::object();
  v.set("totalSteps", total_steps);
  v.set("maxResolution", max_resolution);
  v.set("refineEvery", refine_every);
  v.set_opt("maxSplats", max_splats);
  // The key is added only when a value is present, matching the reader, which takes it as an
  // optional trailing field.
  if (densification) v.set("densification", densification->to_json());
  return v;
}

Result<BrushTrainingPreset> BrushTrainingPreset::from_json(const json::Value& v) {
  BrushTrainingPreset out;
  RecordFields f(v, "BrushTrainingPreset", RecordFields::Unknown::Skip);
  f.req("totalSteps", out.total_steps)
      .req("maxResolution", out.max_resolution)
      .req("refineEvery", out.refine_every)
      .opt_trailing("maxSplats", out.max_splats)
      .opt_trailing("densification", out.densification);
  TZ_CHECK(f.read());
  return out;
}

}  // namespace tz::presets
