/*
 * Converts the re-shoot records to and from JSON and picks out panorama records by image name. The
 * codecs come first, then the field tables that use them, then the text functions and the to_json
 * and from_json members built on the tables. Options are read more strictly than the rest: unknown
 * keys and overlong arrays are refused, and two of their enums go through unit_variant for its
 * error texts. The recipe is the outermost record and embeds the options, both plans, the camera
 * assignment and the warm-start parameters.
 */
#include "project/reshoot/reshoot.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/records/record.h"

namespace tz::project {

namespace {

// Handed to the options table as a function, which supplies the strategy when
// "imageMatchingStrategy" is missing.
ImageMatchingStrategy exhaustive() {
  return ImageMatchingStrategy::Exhaustive;
}

// Each codec pairs a writer with its reader. The two must accept the same texts, or a saved record
// could not be read back.
constexpr auto condition_codec = json::text_codec(&to_json_string, &model_condition_from_json);
constexpr auto relation_codec = json::text_codec(&to_json_string, &camera_relation_from_json);
// Both functions are named with their namespace because the projection type and its texts belong
// to media, not to this module.
constexpr auto projection_codec =
    json::text_codec(&media::to_json_string, &media::video_projection_from_json);
constexpr auto matching_codec =
    json::text_codec(&to_json_string, &image_matching_strategy_from_json);
constexpr auto reconstruction_codec =
    json::text_codec(&to_json_string, &reconstruction_mode_from_json);
constexpr auto training_codec = json::text_codec(&to_json_string, &training_mode_from_json);

// The field order is also the order of the positional form, from condition at 0 to
// imageMatchingStrategy at 6. Adding a field here means raising kElements in
// ReshootOptions::from_json too, or arrays carrying the new element would be refused.
constexpr auto kReshootOptions = json::record<ReshootOptions>(
    "ReshootOptions", json::refuse_unknown | json::array_form,
    json::field("condition", &ReshootOptions::condition, json::required, condition_codec),
    json::field("cameraRelation", &ReshootOptions::camera_relation, json::omitted, relation_codec),
    json::field("allowFallback", &ReshootOptions::allow_fallback),
    json::field("sourceIdentity", &ReshootOptions::source_identity),
    json::field("inputIdentity", &ReshootOptions::input_identity),
    json::field("projection", &ReshootOptions::projection, json::required, projection_codec),
    json::field("imageMatchingStrategy", &ReshootOptions::image_matching_strategy,
                json::defaulted_by(&exhaustive), matching_codec));

constexpr auto kReshootPlan = json::record<ReshootPlan>(
    "ReshootPlan", json::array_form,
    json::field("reconstruction", &ReshootPlan::reconstruction, json::required,
                reconstruction_codec),
    json::field("training", &ReshootPlan::training, json::required, training_codec));

// A null "reusedCameraId" is a real answer, namely that no camera is reused. It differs from a
// null "cameraAssignment" in the recipe, which says that no assignment is recorded at all.
constexpr auto kCameraAssignment = json::record<CameraAssignment>(
    "CameraAssignment", json::array_form, json::field("version", &CameraAssignment::version),
    json::field("reusedCameraId", &CameraAssignment::reused_camera_id, json::nullable));

constexpr auto kWarmStartParameters = json::record<WarmStartParameters>(
    "WarmStartParameters", json::array_form,
    json::field("growthStart", &WarmStartParameters::growth_start),
    json::field("shDegree", &WarmStartParameters::sh_degree),
    json::field("lrMean", &WarmStartParameters::lr_mean),
    json::field("lrMeanEnd", &WarmStartParameters::lr_mean_end),
    json::field("lrCoeffsDc", &WarmStartParameters::lr_coeffs_dc),
    json::field("lrOpac", &WarmStartParameters::lr_opac),
    json::field("lrScale", &WarmStartParameters::lr_scale),
    json::field("lrRotation", &WarmStartParameters::lr_rotation),
    json::field("meanNoiseWeight", &WarmStartParameters::mean_noise_weight));

// Two kinds of absence are kept apart. Nullable fields are optional members for which null means
// nothing was recorded, while the defaulted ones (counters, flag and lists) fall back to zero,
// false or empty when the key is missing, so a recipe without those keys still reads.
constexpr auto kReshootRecipe = json::record<ReshootRecipe>(
    "ReshootRecipe", json::array_form, json::field("version", &ReshootRecipe::version),
    json::field("normalParametersVersion", &ReshootRecipe::normal_parameters_version,
                json::nullable),
    json::field("cameraAssignment", &ReshootRecipe::camera_assignment, json::nullable),
    json::field("options", &ReshootRecipe::options),
    json::field("initial", &ReshootRecipe::initial), json::field("actual", &ReshootRecipe::actual),
    json::field("batchId", &ReshootRecipe::batch_id),
    json::field("reconstructionFallbacks", &ReshootRecipe::reconstruction_fallbacks,
                json::defaulted),
    json::field("trainingFallbacks", &ReshootRecipe::training_fallbacks, json::defaulted),
    json::field("expandedMatching", &ReshootRecipe::expanded_matching, json::defaulted),
    json::field("sourceNames", &ReshootRecipe::source_names, json::defaulted),
    json::field("newNames", &ReshootRecipe::new_names, json::defaulted),
    json::field("warmParameters", &ReshootRecipe::warm_parameters, json::nullable),
    json::field("initSha256", &ReshootRecipe::init_sha256, json::nullable),
    json::field("initGeoreference", &ReshootRecipe::init_georeference, json::nullable),
    json::field("storedInputIdentity", &ReshootRecipe::stored_input_identity, json::nullable),
    json::field("panoramaFrames", &ReshootRecipe::panorama_frames, json::defaulted));

}  // namespace

// Indexes by the enum's number, so the names must stay in the order of ModelCondition and of the
// list in model_condition_from_json.
std::string_view to_json_string(ModelCondition c) {
  static constexpr std::string_view names[] = {"good", "appearance", "geometry", "unsure"};
  return names[static_cast<size_t>(c)];
}
namespace {

// A unit variant as its name or as {"name": null}: an object of another size is an invalid
// value, any other type an invalid type.
Result<size_t> unit_variant(const json::Value& v, std::initializer_list<std::string_view> names) {
  // The size check comes first so that {} or an object with two keys reports an invalid value. The
  // type check below lets objects through and would not catch them.
  if (v.is_object() && v.members().size() != 1)
    return std::unexpected(
        json::error_at("invalid value: map, expected map with a single key", v.pos));
  // A number, array, boolean or null stops here with "expected string or map"; only strings and
  // one-key objects reach decode_variant, which looks the name up.
  if (!v.is_string() && !v.is_object())
    return std::unexpected(json::error_at(
        fmt::format("invalid type: {}, expected string or map", json::unexpected(v)), v.pos));
  return json::decode_variant(v, names);
}

}  // namespace

// Both "geometry" and {"geometry": null} give index 2, which is ModelCondition::Geometry.
Result<ModelCondition> model_condition_from_json(const json::Value& v) {
  TZ_TRY(i, unit_variant(v, {"good", "appearance", "geometry", "unsure"}));
  return static_cast<ModelCondition>(i);
}

std::string_view to_json_string(CameraRelation r) {
  static constexpr std::string_view names[] = {"same", "different", "unsure"};
  return names[static_cast<size_t>(r)];
}
// The index is cast straight to the enum, so this list, the names above and CameraRelation share
// one order: "different" is 1 in all three.
Result<CameraRelation> camera_relation_from_json(const json::Value& v) {
  TZ_TRY(i, unit_variant(v, {"same", "different", "unsure"}));
  return static_cast<CameraRelation>(i);
}

// With two modes a comparison replaces the table. A third mode would be written as "full" until
// this function is changed.
std::string_view to_json_string(ReconstructionMode m) {
  return m == ReconstructionMode::Incremental ? "incremental" : "full";
}
// Calls decode_variant directly, so a wrong type gets that function's error instead of the "string
// or map" text used for the condition and camera relation.
Result<ReconstructionMode> reconstruction_mode_from_json(const json::Value& v) {
  TZ_TRY(i, json::decode_variant(v, {"incremental", "full"}));
  return static_cast<ReconstructionMode>(i);
}

// As with the reconstruction mode, whatever is not Warm is written as "cold".
std::string_view to_json_string(TrainingMode m) {
  return m == TrainingMode::Warm ? "warm" : "cold";
}
Result<TrainingMode> training_mode_from_json(const json::Value& v) {
  TZ_TRY(i, json::decode_variant(v, {"warm", "cold"}));
  return static_cast<TrainingMode>(i);
}

// Only the writer is generated here, because from_json is written by hand below to check the array
// length before the table reads the value.
TZ_JSON_RECORD_WRITER(ReshootOptions, kReshootOptions)

Result<ReshootOptions> ReshootOptions::from_json(const json::Value& v) {
  // The positional form has seven elements at most.
  if (constexpr size_t kElements = 7; v.is_array() && v.items().size() > kElements)
    return std::unexpected(json::error_at(
        fmt::format("invalid length {}, expected fewer elements in array", v.items().size()),
        v.pos));
  // Objects and arrays of up to seven elements are left to the table, which handles missing keys,
  // defaults and unknown names. An array of eight stops above with "invalid length 8".
  return kReshootOptions.read(v);
}
TZ_JSON_RECORD(ReshootPlan, kReshootPlan)
TZ_JSON_RECORD(CameraAssignment, kCameraAssignment)
TZ_JSON_RECORD(WarmStartParameters, kWarmStartParameters)
TZ_JSON_RECORD(ReshootRecipe, kReshootRecipe)

std::vector<PanoramaFrameRecord> records_for_names(const std::vector<PanoramaFrameRecord>& records,
                                                   const std::vector<std::string>& names) {
  // The outer loop runs over the records, so the result keeps their order and not that of `names`:
  // records a, b, c with names c, a give a, c. A name listed twice adds nothing, a name without a
  // record is ignored, and records sharing a prepared name are all copied.
  std::vector<PanoramaFrameRecord> out;
  for (const PanoramaFrameRecord& r : records)
    if (std::find(names.begin(), names.end(), r.prepared_name) != names.end()) out.push_back(r);
  return out;
}

}  // namespace tz::project
