#include "presets/config.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "presets/record_fields.h"

namespace tz::presets {

namespace {

using Unknown = RecordFields::Unknown;

json::Value comment_json(const Comment& c) {
  return c ? c->to_json() : json::Value();
}

template <class T>
json::Value optional_json(const std::optional<T>& o) {
  return o ? json::Value(*o) : json::Value();
}

json::Value densification_json(const std::optional<BrushDensificationPreset>& d) {
  return d ? d->to_json() : json::Value();
}

bool finite_ratio(double x) {
  return std::isfinite(x) && x >= 0.0 && x <= 1.0;
}

}  // namespace

// ---- BilingualComment ----------------------------------------------------------------------

json::Value BilingualComment::to_json() const {
  json::Value v = json::Value::object();
  v.set("zh-CN", zh_cn);
  v.set("en", en);
  return v;
}

Result<BilingualComment> BilingualComment::from_json(const json::Value& v) {
  BilingualComment out;
  RecordFields f(v, "BilingualComment", Unknown::Deny);
  f.req("zh-CN", out.zh_cn).req("en", out.en);
  TZ_CHECK(f.read());
  return out;
}

// ---- ResolutionValue -----------------------------------------------------------------------

json::Value ResolutionValue::to_json() const {
  return source ? json::Value("source") : json::Value(pixels);
}

Result<ResolutionValue> ResolutionValue::from_json(const json::Value& v) {
  if (v.type() == json::Type::UInt && v.as_uint() <= UINT32_MAX)
    return of_pixels(static_cast<uint32_t>(v.as_uint()));
  if (v.type() == json::Type::Int && v.as_int() >= 0 && v.as_int() <= INT64_C(4294967295))
    return of_pixels(static_cast<uint32_t>(v.as_int()));
  if (v.is_string() && v.as_string() == "source") return source_edge();
  if (v.is_object() && v.members().size() == 1 && v.members()[0].key == "source" &&
      v.members()[0].value.is_null())
    return source_edge();
  return std::unexpected(
      json::error_at("data did not match any variant of untagged enum ResolutionValue", v.pos));
}

// ---- Shared, Caspar, HighVram --------------------------------------------------------------

json::Value SharedConfig::to_json() const {
  json::Value v = json::Value::object();
  v.set("_comment", comment_json(comment));
  v.set("minimumSelectedFrames", minimum_selected_frames);
  v.set("bridgeTriggerRatio", bridge_trigger_ratio);
  v.set("goodRegistrationRatio", good_registration_ratio);
  v.set("brushRefineEvery", brush_refine_every);
  return v;
}

Result<SharedConfig> SharedConfig::from_json(const json::Value& v) {
  SharedConfig out;
  RecordFields f(v, "SharedConfig", Unknown::Deny);
  f.opt_trailing("_comment", out.comment)
      .req("minimumSelectedFrames", out.minimum_selected_frames)
      .req("bridgeTriggerRatio", out.bridge_trigger_ratio)
      .req("goodRegistrationRatio", out.good_registration_ratio)
      .req("brushRefineEvery", out.brush_refine_every);
  TZ_CHECK(f.read());
  return out;
}

json::Value CasparConfig::to_json() const {
  json::Value v = json::Value::object();
  v.set("_comment", comment_json(comment));
  v.set("minimumKeypoints", minimum_keypoints);
  v.set("minimumVerifiedMatches", minimum_verified_matches);
  return v;
}

Result<CasparConfig> CasparConfig::from_json(const json::Value& v) {
  CasparConfig out;
  RecordFields f(v, "CasparConfig", Unknown::Deny);
  f.opt_trailing("_comment", out.comment)
      .req("minimumKeypoints", out.minimum_keypoints)
      .req("minimumVerifiedMatches", out.minimum_verified_matches);
  TZ_CHECK(f.read());
  return out;
}

json::Value HighVramConfig::to_json() const {
  json::Value v = json::Value::object();
  v.set("_comment", comment_json(comment));
  v.set("standardMinimumMiB", standard_minimum_mib);
  v.set("largeMinimumMiB", large_minimum_mib);
  return v;
}

Result<HighVramConfig> HighVramConfig::from_json(const json::Value& v) {
  HighVramConfig out;
  RecordFields f(v, "HighVramConfig", Unknown::Deny);
  f.opt_trailing("_comment", out.comment)
      .req("standardMinimumMiB", out.standard_minimum_mib)
      .req("largeMinimumMiB", out.large_minimum_mib);
  TZ_CHECK(f.read());
  return out;
}

// ---- Quality levels ------------------------------------------------------------------------

json::Value LegacyBrushConfig::to_json() const {
  json::Value v = json::Value::object();
  v.set("totalSteps", total_steps);
  v.set("maxResolution", max_resolution);
  v.set("densification", densification_json(densification));
  return v;
}

Result<LegacyBrushConfig> LegacyBrushConfig::from_json(const json::Value& v) {
  LegacyBrushConfig out;
  RecordFields f(v, "LegacyBrushConfig", Unknown::Deny);
  f.req("totalSteps", out.total_steps)
      .req("maxResolution", out.max_resolution)
      .opt("densification", out.densification);
  TZ_CHECK(f.read());
  return out;
}

json::Value LegacyQualityConfig::to_json() const {
  json::Value v = json::Value::object();
  v.set("_comment", comment_json(comment));
  v.set("frameRetentionRatio", frame_retention_ratio);
  v.set("sfmMaxImageSize", sfm_max_image_size);
  v.set("sfmMaxFeatures", sfm_max_features);
  v.set("brush", brush.to_json());
  return v;
}

Result<LegacyQualityConfig> LegacyQualityConfig::from_json(const json::Value& v) {
  LegacyQualityConfig out;
  RecordFields f(v, "LegacyQualityConfig", Unknown::Deny);
  f.opt_trailing("_comment", out.comment)
      .req("frameRetentionRatio", out.frame_retention_ratio)
      .req("sfmMaxImageSize", out.sfm_max_image_size)
      .alias("incrementalSfmMaxImageSize")
      .req("sfmMaxFeatures", out.sfm_max_features)
      .alias("incrementalSfmMaxFeatures")
      .req("brush", out.brush);
  TZ_CHECK(f.read());
  return out;
}

json::Value AutomaticQualityConfig::to_json() const {
  json::Value v = json::Value::object();
  v.set("_comment", comment_json(comment));
  v.set("initialFps", initial_fps);
  v.set("rescueMaxFps", rescue_max_fps);
  v.set("sfmMaxFeatures", sfm_max_features);
  v.set("allowTwoViewTracks", allow_two_view_tracks);
  v.set("loopDetection", loop_detection);
  v.set("initialBrushProfile", to_json_string(initial_brush_profile));
  return v;
}

Result<AutomaticQualityConfig> AutomaticQualityConfig::from_json(const json::Value& v) {
  AutomaticQualityConfig out;
  RecordFields f(v, "AutomaticQualityConfig", Unknown::Deny);
  f.opt_trailing("_comment", out.comment)
      .req("initialFps", out.initial_fps)
      .req("rescueMaxFps", out.rescue_max_fps)
      .req("sfmMaxFeatures", out.sfm_max_features)
      .req("allowTwoViewTracks", out.allow_two_view_tracks)
      .defaulted("loopDetection", out.loop_detection, true)
      .req("initialBrushProfile", out.initial_brush_profile);
  TZ_CHECK(f.read());
  return out;
}

json::Value QualityConfig::to_json() const {
  json::Value v = json::Value::object();
  v.set("_comment", comment_json(comment));
  v.set("automaticOptimizationOff", automatic_optimization_off.to_json());
  v.set("automaticOptimizationOn", automatic_optimization_on.to_json());
  return v;
}

Result<QualityConfig> QualityConfig::from_json(const json::Value& v) {
  QualityConfig out;
  RecordFields f(v, "QualityConfig", Unknown::Deny);
  f.opt_trailing("_comment", out.comment)
      .req("automaticOptimizationOff", out.automatic_optimization_off)
      .req("automaticOptimizationOn", out.automatic_optimization_on);
  TZ_CHECK(f.read());
  return out;
}

const QualityConfig& QualityConfigs::get(Quality q) const {
  return by_quality(q, fast, balanced, high);
}

json::Value QualityConfigs::to_json() const {
  json::Value v = json::Value::object();
  v.set("_comment", comment_json(comment));
  v.set("fast", fast.to_json());
  v.set("balanced", balanced.to_json());
  v.set("high", high.to_json());
  return v;
}

Result<QualityConfigs> QualityConfigs::from_json(const json::Value& v) {
  QualityConfigs out;
  RecordFields f(v, "QualityConfigs", Unknown::Deny);
  f.opt_trailing("_comment", out.comment)
      .req("fast", out.fast)
      .req("balanced", out.balanced)
      .req("high", out.high);
  TZ_CHECK(f.read());
  return out;
}

// ---- Trainer profiles ----------------------------------------------------------------------

json::Value BrushProfileConfig::to_json() const {
  json::Value v = json::Value::object();
  v.set("_comment", comment_json(comment));
  v.set("workingMaxLongEdge", working_max_long_edge.to_json());
  v.set("sfmMaxImageSize", sfm_max_image_size);
  v.set("totalSteps", total_steps);
  v.set("maxResolution", max_resolution.to_json());
  v.set("maxSplats", optional_json(max_splats));
  v.set("densification", densification_json(densification));
  v.set("oomFallback", oom_fallback ? presets::to_json(*oom_fallback) : json::Value());
  return v;
}

Result<BrushProfileConfig> BrushProfileConfig::from_json(const json::Value& v) {
  BrushProfileConfig out;
  RecordFields f(v, "BrushProfileConfig", Unknown::Deny);
  f.opt_trailing("_comment", out.comment)
      .req("workingMaxLongEdge", out.working_max_long_edge)
      .req("sfmMaxImageSize", out.sfm_max_image_size)
      .req("totalSteps", out.total_steps)
      .req("maxResolution", out.max_resolution)
      .opt("maxSplats", out.max_splats)
      .opt("densification", out.densification)
      .opt("oomFallback", out.oom_fallback);
  TZ_CHECK(f.read());
  return out;
}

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
  return nullptr;
}

json::Value BrushProfileConfigs::to_json() const {
  json::Value v = json::Value::object();
  v.set("_comment", comment_json(comment));
  v.set("fast", fast.to_json());
  v.set("balanced", balanced.to_json());
  v.set("highLow", high_low.to_json());
  v.set("highStandard", high_standard.to_json());
  v.set("highLarge", high_large.to_json());
  v.set("highEmergency", high_emergency.to_json());
  return v;
}

Result<BrushProfileConfigs> BrushProfileConfigs::from_json(const json::Value& v) {
  BrushProfileConfigs out;
  RecordFields f(v, "BrushProfileConfigs", Unknown::Deny);
  f.opt_trailing("_comment", out.comment)
      .req("fast", out.fast)
      .req("balanced", out.balanced)
      .req("highLow", out.high_low)
      .req("highStandard", out.high_standard)
      .req("highLarge", out.high_large)
      .req("highEmergency", out.high_emergency);
  TZ_CHECK(f.read());
  return out;
}

// ---- The document --------------------------------------------------------------------------

json::Value PipelineOptimizationConfig::to_json() const {
  json::Value v = json::Value::object();
  v.set("_comment", comment_json(comment));
  v.set("schemaVersion", schema_version);
  v.set("shared", shared.to_json());
  v.set("caspar", caspar.to_json());
  v.set("highVram", high_vram.to_json());
  v.set("qualities", qualities.to_json());
  v.set("brushProfiles", brush_profiles.to_json());
  v.set("panoramaTraining", panorama_training.to_json());
  return v;
}

json::Value PipelineOptimizationConfig::to_value_tree() const {
  return widen_floats(to_json());
}

Result<PipelineOptimizationConfig> PipelineOptimizationConfig::from_json(const json::Value& v) {
  PipelineOptimizationConfig out;
  RecordFields f(v, "PipelineOptimizationConfig", Unknown::Deny);
  f.opt_trailing("_comment", out.comment)
      .req("schemaVersion", out.schema_version)
      .req("shared", out.shared)
      .req("caspar", out.caspar)
      .req("highVram", out.high_vram)
      .req("qualities", out.qualities)
      .req("brushProfiles", out.brush_profiles)
      .defaulted("panoramaTraining", out.panorama_training, PanoramaTrainingConfig::built_in());
  TZ_CHECK(f.read());
  return out;
}

Result<PipelineOptimizationConfig> PipelineOptimizationConfig::from_text(std::string_view text) {
  TZ_TRY(v, json::parse(text));
  return from_json(v);
}

Result<PipelineOptimizationConfig> PipelineOptimizationConfig::from_bytes(std::string_view bytes) {
  // The strict reader refuses strings that are not valid UTF-8.
  return from_text(bytes);
}

Result<std::optional<PipelineOptimizationConfig>> read_optional_snapshot(
    const json::Value* member) {
  if (!member || member->is_null()) return std::optional<PipelineOptimizationConfig>{};
  TZ_TRY(c, PipelineOptimizationConfig::from_json(*member));
  return std::optional<PipelineOptimizationConfig>(std::move(c));
}

// ---- Validation ----------------------------------------------------------------------------

namespace {

std::optional<std::string> check_densification(const BrushDensificationPreset& d,
                                               std::string_view name) {
  const float t = d.growth_grad_threshold;
  const float s = d.growth_select_fraction;
  if (std::isfinite(t) && t > 0.0f && std::isfinite(s) && s >= 0.0f && s <= 1.0f &&
      d.growth_stop_iter > 0)
    return std::nullopt;
  return fmt::format("{} contains an invalid threshold, fraction, or stop iteration", name);
}

constexpr BrushTrainingProfile kProfileOrder[] = {
    BrushTrainingProfile::Fast,      BrushTrainingProfile::Balanced,
    BrushTrainingProfile::HighLow,   BrushTrainingProfile::HighStandard,
    BrushTrainingProfile::HighLarge, BrushTrainingProfile::HighEmergency,
};

}  // namespace

std::optional<std::string> validate(const PipelineOptimizationConfig& c) {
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
  if (c.high_vram.standard_minimum_mib == 0 ||
      c.high_vram.large_minimum_mib <= c.high_vram.standard_minimum_mib)
    return std::string("highVram.largeMinimumMiB must be greater than standardMinimumMiB > 0");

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
    if (off.brush.densification)
      if (auto e = check_densification(
              *off.brush.densification,
              fmt::format("qualities.{}.automaticOptimizationOff.brush.densification", level)))
        return e;
    if (!(std::isfinite(on.initial_fps) && on.initial_fps > 0.0 &&
          std::isfinite(on.rescue_max_fps) && on.initial_fps <= on.rescue_max_fps &&
          on.sfm_max_features > 0))
      return fmt::format(
          "qualities.{}.automaticOptimizationOn requires 0 < initialFps <= rescueMaxFps and "
          "sfmMaxFeatures > 0",
          level);
    if (on.initial_brush_profile == BrushTrainingProfile::Legacy)
      return fmt::format(
          "qualities.{}.automaticOptimizationOn.initialBrushProfile cannot be legacy", level);
  }

  for (BrushTrainingProfile p : kProfileOrder) {
    const BrushProfileConfig& e = *c.brush_profiles.get(p);
    const auto name = label(p);
    if (e.sfm_max_image_size == 0 || e.total_steps == 0 || (e.max_splats && *e.max_splats == 0))
      return fmt::format(
          "brushProfiles.{} image, iteration, and optional maxSplats limits must be greater than "
          "zero",
          name);
    if (!e.working_max_long_edge.source && e.working_max_long_edge.pixels == 0)
      return fmt::format("brushProfiles.{}.{} must be greater than zero", name,
                         "workingMaxLongEdge");
    if (!e.max_resolution.source && e.max_resolution.pixels == 0)
      return fmt::format("brushProfiles.{}.{} must be greater than zero", name, "maxResolution");
    if (e.densification) {
      if (auto err = check_densification(*e.densification,
                                         fmt::format("brushProfiles.{}.densification", name)))
        return err;
      if (e.densification->growth_stop_iter > e.total_steps)
        return fmt::format(
            "brushProfiles.{}.densification.growthStopIter must not exceed totalSteps", name);
    }
    if (!is_high(p) && e.oom_fallback)
      return fmt::format("brushProfiles.{}.oomFallback must be null because OOM retry is High-only",
                         name);
  }

  for (BrushTrainingProfile start :
       {BrushTrainingProfile::HighLow, BrushTrainingProfile::HighStandard,
        BrushTrainingProfile::HighLarge, BrushTrainingProfile::HighEmergency}) {
    std::vector<BrushTrainingProfile> visited;
    BrushTrainingProfile current = start;
    for (;;) {
      if (!is_high(current))
        return fmt::format("brushProfiles.{}.oomFallback must target a High profile",
                           label(visited.back()));
      if (std::find(visited.begin(), visited.end(), current) != visited.end())
        return fmt::format("brushProfiles OOM fallback chain contains a cycle at {}",
                           label(current));
      visited.push_back(current);
      const BrushProfileConfig& e = *c.brush_profiles.get(current);
      if (!e.max_splats || !e.densification)
        return fmt::format("brushProfiles.{} must define maxSplats and densification",
                           label(current));
      if (!e.oom_fallback) break;
      current = *e.oom_fallback;
    }
  }
  return std::nullopt;
}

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
