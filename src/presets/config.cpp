/*
 * Reads the pipeline optimisation settings from JSON and checks that their values make sense
 * together. The record tables describe the shape of the document, including names, nullable
 * members and defaults, and parsing through them rejects structural mistakes. validate then
 * applies the rules a table cannot express, such as ranges, ordering between fields and the
 * fallback chain between profiles. parse_and_validate runs both in that order and turns either
 * failure into text; from_text and read_optional_snapshot do the structural part alone, so their
 * results have not been through validate.
 */
#include "presets/config.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "core/records/record.h"

namespace tz::presets {

namespace {

namespace j = json;

// Both ends are allowed, so 0 and 1 pass, while NaN and the infinities fail.
bool finite_ratio(double x) {
  return std::isfinite(x) && x >= 0.0 && x <= 1.0;
}

// Every record of the document refuses unknown keys and accepts the array form.
constexpr j::Options kStrict = j::refuse_unknown | j::array_form;

// Shared by the records that may carry a "_comment" member. Since unknown keys are refused, a
// record without this field rejects such a key.
template <class T>
constexpr auto comment_field = j::field("_comment", &T::comment, j::comment);

constexpr auto kBilingualComment = j::record<BilingualComment>(
    "BilingualComment", kStrict, j::field("zh-CN", &BilingualComment::zh_cn),
    j::field("en", &BilingualComment::en));

constexpr auto kSharedConfig = j::record<SharedConfig>(
    "SharedConfig", kStrict, comment_field<SharedConfig>,
    j::field("minimumSelectedFrames", &SharedConfig::minimum_selected_frames),
    j::field("bridgeTriggerRatio", &SharedConfig::bridge_trigger_ratio),
    j::field("goodRegistrationRatio", &SharedConfig::good_registration_ratio),
    j::field("brushRefineEvery", &SharedConfig::brush_refine_every));

constexpr auto kCasparConfig = j::record<CasparConfig>(
    "CasparConfig", kStrict, comment_field<CasparConfig>,
    j::field("minimumKeypoints", &CasparConfig::minimum_keypoints),
    j::field("minimumVerifiedMatches", &CasparConfig::minimum_verified_matches));

constexpr auto kHighVramConfig =
    j::record<HighVramConfig>("HighVramConfig", kStrict, comment_field<HighVramConfig>,
                              j::field("standardMinimumMiB", &HighVramConfig::standard_minimum_mib),
                              j::field("largeMinimumMiB", &HighVramConfig::large_minimum_mib));

// There is no comment field here, so a "_comment" inside "brush" is refused although the enclosing
// quality record accepts one.
constexpr auto kLegacyBrushConfig = j::record<LegacyBrushConfig>(
    "LegacyBrushConfig", kStrict, j::field("totalSteps", &LegacyBrushConfig::total_steps),
    j::field("maxResolution", &LegacyBrushConfig::max_resolution),
    j::field("densification", &LegacyBrushConfig::densification, j::nullable));

// The two aliases let documents that use the longer incremental names load into the same members.
constexpr auto kLegacyQualityConfig = j::record<LegacyQualityConfig>(
    "LegacyQualityConfig", kStrict, comment_field<LegacyQualityConfig>,
    j::field("frameRetentionRatio", &LegacyQualityConfig::frame_retention_ratio),
    j::field("sfmMaxImageSize", &LegacyQualityConfig::sfm_max_image_size)
        .alias("incrementalSfmMaxImageSize"),
    j::field("sfmMaxFeatures", &LegacyQualityConfig::sfm_max_features)
        .alias("incrementalSfmMaxFeatures"),
    j::field("brush", &LegacyQualityConfig::brush));

// Only loopDetection may be left out, in which case the member keeps its initial value.
constexpr auto kAutomaticQualityConfig = j::record<AutomaticQualityConfig>(
    "AutomaticQualityConfig", kStrict, comment_field<AutomaticQualityConfig>,
    j::field("initialFps", &AutomaticQualityConfig::initial_fps),
    j::field("rescueMaxFps", &AutomaticQualityConfig::rescue_max_fps),
    j::field("sfmMaxFeatures", &AutomaticQualityConfig::sfm_max_features),
    j::field("allowTwoViewTracks", &AutomaticQualityConfig::allow_two_view_tracks),
    j::field("loopDetection", &AutomaticQualityConfig::loop_detection, j::defaulted),
    j::field("initialBrushProfile", &AutomaticQualityConfig::initial_brush_profile));

constexpr auto kQualityConfig = j::record<QualityConfig>(
    "QualityConfig", kStrict, comment_field<QualityConfig>,
    j::field("automaticOptimizationOff", &QualityConfig::automatic_optimization_off),
    j::field("automaticOptimizationOn", &QualityConfig::automatic_optimization_on));

constexpr auto kQualityConfigs = j::record<QualityConfigs>(
    "QualityConfigs", kStrict, comment_field<QualityConfigs>,
    j::field("fast", &QualityConfigs::fast), j::field("balanced", &QualityConfigs::balanced),
    j::field("high", &QualityConfigs::high));

// The nullable members hold optionals. Whether they may really be empty depends on the profile,
// and validate decides that: the High profiles need maxSplats and densification, and the others
// may not name a fallback.
constexpr auto kBrushProfileConfig = j::record<BrushProfileConfig>(
    "BrushProfileConfig", kStrict, comment_field<BrushProfileConfig>,
    j::field("workingMaxLongEdge", &BrushProfileConfig::working_max_long_edge),
    j::field("sfmMaxImageSize", &BrushProfileConfig::sfm_max_image_size),
    j::field("totalSteps", &BrushProfileConfig::total_steps),
    j::field("maxResolution", &BrushProfileConfig::max_resolution),
    j::field("maxSplats", &BrushProfileConfig::max_splats, j::nullable),
    j::field("densification", &BrushProfileConfig::densification, j::nullable),
    j::field("oomFallback", &BrushProfileConfig::oom_fallback, j::nullable));

constexpr auto kBrushProfileConfigs = j::record<BrushProfileConfigs>(
    "BrushProfileConfigs", kStrict, comment_field<BrushProfileConfigs>,
    j::field("fast", &BrushProfileConfigs::fast),
    j::field("balanced", &BrushProfileConfigs::balanced),
    j::field("highLow", &BrushProfileConfigs::high_low),
    j::field("highStandard", &BrushProfileConfigs::high_standard),
    j::field("highLarge", &BrushProfileConfigs::high_large),
    j::field("highEmergency", &BrushProfileConfigs::high_emergency));

constexpr auto kPipelineOptimizationConfig = j::record<PipelineOptimizationConfig>(
    "PipelineOptimizationConfig", kStrict, comment_field<PipelineOptimizationConfig>,
    j::field("schemaVersion", &PipelineOptimizationConfig::schema_version),
    j::field("shared", &PipelineOptimizationConfig::shared),
    j::field("caspar", &PipelineOptimizationConfig::caspar),
    j::field("highVram", &PipelineOptimizationConfig::high_vram),
    j::field("qualities", &PipelineOptimizationConfig::qualities),
    j::field("brushProfiles", &PipelineOptimizationConfig::brush_profiles),
    // Absent means the built-in recipes, the member's initial value.
    j::field("panoramaTraining", &PipelineOptimizationConfig::panorama_training, j::defaulted));

}  // namespace

TZ_JSON_RECORD(BilingualComment, kBilingualComment)
TZ_JSON_RECORD(SharedConfig, kSharedConfig)
TZ_JSON_RECORD(CasparConfig, kCasparConfig)
TZ_JSON_RECORD(HighVramConfig, kHighVramConfig)
TZ_JSON_RECORD(LegacyBrushConfig, kLegacyBrushConfig)
TZ_JSON_RECORD(LegacyQualityConfig, kLegacyQualityConfig)
TZ_JSON_RECORD(AutomaticQualityConfig, kAutomaticQualityConfig)
TZ_JSON_RECORD(QualityConfig, kQualityConfig)
TZ_JSON_RECORD(QualityConfigs, kQualityConfigs)
TZ_JSON_RECORD(BrushProfileConfig, kBrushProfileConfig)
TZ_JSON_RECORD(BrushProfileConfigs, kBrushProfileConfigs)
TZ_JSON_RECORD(PipelineOptimizationConfig, kPipelineOptimizationConfig)

// ---- ResolutionValue -----------------------------------------------------------------------

// An untagged choice between a number and "source" rather than a record: read and written by
// hand.
json::Value ResolutionValue::to_json() const {
  // The source flag wins: when it is set, the pixel count is not written.
  return source ? json::Value("source") : json::Value(pixels);
}

// Accepts a whole number from 0 to 4294967295, the string "source", or an object whose single
// member "source" is null. So 1920 becomes a pixel count, while -1 or 4294967296 falls through to
// the error, which carries the value's position in the text. Zero is accepted here and refused
// later by validate.
Result<ResolutionValue> ResolutionValue::from_json(const json::Value& v) {
  if (v.type() == json::Type::UInt && v.as_uint() <= UINT32_MAX)
    return of_pixels(static_cast<uint32_t>(v.as_uint()));
  // A signed value needs its own range check, because the cast to uint32_t would silently wrap a
  // negative number.
  if (v.type() == json::Type::Int && v.as_int() >= 0 && v.as_int() <= INT64_C(4294967295))
    return of_pixels(static_cast<uint32_t>(v.as_int()));
  if (v.is_string() && v.as_string() == "source") return source_edge();
  if (v.is_object() && v.members().size() == 1 && v.members()[0].key == "source" &&
      v.members()[0].value.is_null())
    return source_edge();
  return std::unexpected(
      json::error_at("data did not match any variant of untagged enum ResolutionValue", v.pos));
}

// ---- Lookups -------------------------------------------------------------------------------

const QualityConfig& QualityConfigs::get(Quality q) const {
  return by_quality(q, fast, balanced, high);
}

// Legacy has no entry in this table and gives null, so a caller must rule it out before
// dereferencing. The pointer refers into this object and is valid only as long as the object
// lives.
const BrushProfileConfig* BrushProfileConfigs::get(BrushTrainingProfile p) const {
  switch (p) {
    case BrushTrainingProfile::Legacy:
      return nullptr;
    case BrushTrainingProfile::Fast:
      return &fast;
    case BrushTrainingProfile::Balanced:
      return &balanced;
    case BrushTrainingProfile::HighLow:
      return &high_low;
    case BrushTrainingProfile::HighStandard:
      return &high_standard;
    case BrushTrainingProfile::HighLarge:
      return &high_large;
    case BrushTrainingProfile::HighEmergency:
      return &high_emergency;
  }
  // Reached only by a value outside the enumerators; the switch has no default case, which lets
  // compilers warn when a new profile is not handled.
  return nullptr;
}

// ---- The document --------------------------------------------------------------------------

json::Value PipelineOptimizationConfig::to_value_tree() const {
  return json::widen_floats(to_json());
}

// Checks syntax and structure only. Ranges and relations between fields are left to validate.
Result<PipelineOptimizationConfig> PipelineOptimizationConfig::from_text(std::string_view text) {
  TZ_TRY(v, json::parse(text));
  return from_json(v);
}

Result<PipelineOptimizationConfig> PipelineOptimizationConfig::from_bytes(std::string_view bytes) {
  // The strict reader refuses strings that are not valid UTF-8.
  return from_text(bytes);
}

// A missing member and an explicit null both give an empty optional, whereas a present but
// malformed one is an error. Callers can therefore tell "no snapshot" from "unreadable snapshot".
Result<std::optional<PipelineOptimizationConfig>> read_optional_snapshot(
    const json::Value* member) {
  if (!member || member->is_null()) return std::optional<PipelineOptimizationConfig>{};
  TZ_TRY(c, PipelineOptimizationConfig::from_json(*member));
  return std::optional<PipelineOptimizationConfig>(std::move(c));
}

// ---- Validation ----------------------------------------------------------------------------

namespace {

// Gives nothing when the settings pass and a message otherwise. The threshold must be above zero,
// while the fraction may be exactly 0 or 1. The name is the caller's path to the setting, so one
// message serves both the quality and the profile sections.
std::optional<std::string> check_densification(const BrushDensificationPreset& d,
                                               std::string_view name) {
  const float t = d.growth_grad_threshold;
  const float s = d.growth_select_fraction;
  if (std::isfinite(t) && t > 0.0f && std::isfinite(s) && s >= 0.0f && s <= 1.0f &&
      d.growth_stop_iter > 0)
    return std::nullopt;
  return fmt::format("{} contains an invalid threshold, fraction, or stop iteration", name);
}

// The order in which profiles are checked, and so which one is reported first when several are
// wrong. Legacy must stay out of it, because the loop in validate dereferences the lookup for each
// entry.
constexpr BrushTrainingProfile kProfileOrder[] = {
    BrushTrainingProfile::Fast,      BrushTrainingProfile::Balanced,
    BrushTrainingProfile::HighLow,   BrushTrainingProfile::HighStandard,
    BrushTrainingProfile::HighLarge, BrushTrainingProfile::HighEmergency,
};

}  // namespace

// Returns the first problem found, or nothing when the configuration passes. Single values are
// checked first, then the qualities, then the profiles, and last the fallback chains.
std::optional<std::string> validate(const PipelineOptimizationConfig& c) {
  // The panorama settings check themselves, and their message comes ahead of all others, even that
  // for an unsupported schema version.
  if (auto e = c.panorama_training.validate()) return e;
  if (c.schema_version != 1)
    return fmt::format("unsupported schemaVersion {}; expected 1", c.schema_version);
  const SharedConfig& s = c.shared;
  if (s.minimum_selected_frames == 0)
    return std::string("shared.minimumSelectedFrames must be greater than zero");
  if (!finite_ratio(s.bridge_trigger_ratio))
    return std::string("shared.bridgeTriggerRatio must be finite and between 0 and 1");
  if (!finite_ratio(s.good_registration_ratio))
    return std::string("shared.goodRegistrationRatio must be finite and between 0 and 1");
  if (s.brush_refine_every == 0)
    return std::string("shared.brushRefineEvery must be greater than zero");
  if (c.caspar.minimum_keypoints == 0 || c.caspar.minimum_verified_matches == 0)
    return std::string("Caspar thresholds must be greater than zero");
  // Large must be strictly above standard: 12000 and 24000 pass, while 12000 and 12000 do not.
  // With standard above zero, this also keeps large above zero.
  if (c.high_vram.standard_minimum_mib == 0 ||
      c.high_vram.large_minimum_mib <= c.high_vram.standard_minimum_mib)
    return std::string("highVram.largeMinimumMiB must be greater than standardMinimumMiB > 0");

  // Each quality holds one set of settings for automatic optimisation off and one for on, and both
  // are checked whichever is in use.
  for (Quality q : kQualities) {
    const auto level = to_json_string(q);
    const LegacyQualityConfig& off = c.qualities.get(q).automatic_optimization_off;
    const AutomaticQualityConfig& on = c.qualities.get(q).automatic_optimization_on;
    if (!finite_ratio(off.frame_retention_ratio))
      return fmt::format(
          "qualities.{}.automaticOptimizationOff.frameRetentionRatio must be finite and between 0 "
          "and 1",
          level);
    if (off.sfm_max_image_size == 0 || off.sfm_max_features == 0 || off.brush.total_steps == 0 ||
        off.brush.max_resolution == 0)
      return fmt::format(
          "qualities.{}.automaticOptimizationOff numeric limits must be greater than zero", level);
    // An absent densification is fine here; only a present one is checked.
    if (off.brush.densification)
      if (auto e = check_densification(
              *off.brush.densification,
              fmt::format("qualities.{}.automaticOptimizationOff.brush.densification", level)))
        return e;
    // The condition is written as the negation of what must hold, so NaN fails it as well. Equal
    // rates are allowed: 2 and 2 pass, 3 and 2 do not. The rescue rate needs no separate test
    // against zero, since it is at least the initial rate.
    if (!(std::isfinite(on.initial_fps) && on.initial_fps > 0.0 &&
          std::isfinite(on.rescue_max_fps) && on.initial_fps <= on.rescue_max_fps &&
          on.sfm_max_features > 0))
      return fmt::format(
          "qualities.{}.automaticOptimizationOn requires 0 < initialFps <= rescueMaxFps and "
          "sfmMaxFeatures > 0",
          level);
    // Legacy has no entry in the profile table, so a quality that started from it would find no
    // settings.
    if (on.initial_brush_profile == BrushTrainingProfile::Legacy)
      return fmt::format(
          "qualities.{}.automaticOptimizationOn.initialBrushProfile cannot be legacy", level);
  }

  for (BrushTrainingProfile p : kProfileOrder) {
    // The lookup cannot give null because the order array leaves Legacy out.
    const BrushProfileConfig& e = *c.brush_profiles.get(p);
    const auto name = label(p);
    // An absent maxSplats passes this test, but a present zero does not. The chain walk below is
    // stricter for the High profiles.
    if (e.sfm_max_image_size == 0 || e.total_steps == 0 || (e.max_splats && *e.max_splats == 0))
      return fmt::format(
          "brushProfiles.{} image, iteration, and optional maxSplats limits must be greater than "
          "zero",
          name);
    // The pixel count matters only when the edge is not "source", so a zero beside the source flag
    // is ignored.
    if (!e.working_max_long_edge.source && e.working_max_long_edge.pixels == 0)
      return fmt::format("brushProfiles.{}.{} must be greater than zero", name,
                         "workingMaxLongEdge");
    if (!e.max_resolution.source && e.max_resolution.pixels == 0)
      return fmt::format("brushProfiles.{}.{} must be greater than zero", name, "maxResolution");
    if (e.densification) {
      if (auto err = check_densification(*e.densification,
                                         fmt::format("brushProfiles.{}.densification", name)))
        return err;
      // Growth may stop at the final step but not after it: with totalSteps at 30000, a stop at
      // 30000 passes and one at 30001 is refused.
      if (e.densification->growth_stop_iter > e.total_steps)
        return fmt::format(
            "brushProfiles.{}.densification.growthStopIter must not exceed totalSteps", name);
    }
    // Refusing a fallback on the other profiles here means the walk below only has to follow
    // chains that begin at a High profile.
    if (!is_high(p) && e.oom_fallback)
      return fmt::format("brushProfiles.{}.oomFallback must be null because OOM retry is High-only",
                         name);
  }

  // Follows the out-of-memory fallbacks from each High profile in turn. Starting from all of them
  // covers profiles that no chain leads to, and makes the maxSplats and densification rule apply
  // to every High profile.
  for (BrushTrainingProfile start :
       {BrushTrainingProfile::HighLow, BrushTrainingProfile::HighStandard,
        BrushTrainingProfile::HighLarge, BrushTrainingProfile::HighEmergency}) {
    std::vector<BrushTrainingProfile> visited;
    BrushTrainingProfile current = start;
    for (;;) {
      // The start is High, so this can fail only after a step, when visited already holds the
      // profile with the bad fallback and back() has an element. It must come before the lookup
      // below, which would give null for Legacy.
      if (!is_high(current))
        return fmt::format("brushProfiles.{}.oomFallback must target a High profile",
                           label(visited.back()));
      // Meeting a profile twice would otherwise loop for ever. If HighLow falls back to
      // HighStandard and that one back to HighLow, the third round finds HighLow in visited and
      // names it. A profile that names itself is caught in the second round.
      if (std::find(visited.begin(), visited.end(), current) != visited.end())
        return fmt::format("brushProfiles OOM fallback chain contains a cycle at {}",
                           label(current));
      visited.push_back(current);
      const BrushProfileConfig& e = *c.brush_profiles.get(current);
      if (!e.max_splats || !e.densification)
        return fmt::format("brushProfiles.{} must define maxSplats and densification",
                           label(current));
      // A chain ends properly at a profile without a fallback.
      if (!e.oom_fallback) break;
      current = *e.oom_fallback;
    }
  }
  return std::nullopt;
}

// The entry that gives a configuration which has passed both stages. A read error is reported by
// its own text if it has one, otherwise by its display form, so the caller gets a plain string in
// either case.
std::expected<PipelineOptimizationConfig, std::string> parse_and_validate(std::string_view text) {
  auto read = PipelineOptimizationConfig::from_text(text);
  if (!read) {
    const Error& e = read.error();
    return std::unexpected(e.text() ? *e.text() : e.display());
  }
  if (auto failure = validate(*read)) return std::unexpected(std::move(*failure));
  return std::move(*read);
}

}  // namespace tz::presets
