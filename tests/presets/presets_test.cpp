/*
 * Checks the preset records, the lookups that turn a quality level and a memory figure into
 * trainer settings, and the fallback after running out of memory. Plain tests read and write
 * records through JSON and need no configuration. Fixture tests first put the compiled-in document
 * in force, because the lookups take no document argument and read the one in scope. Results then
 * feed later steps: a resolution plan goes into the preset resolver, and a resolved preset goes
 * into the downgrade chain. Expected numbers are written out by hand, so an edit to the document
 * shows up as failures here.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "presets/config_scope.h"
#include "presets/quality/quality_preset.h"
#include "presets/trainer_profile.h"

namespace tz::presets {
namespace {

PipelineOptimizationConfig embedded() {
  auto c = parse_and_validate(embedded_pipeline_config_text());
  EXPECT_TRUE(c);
  return *c;
}

// Every test runs with the compiled-in document in force, whatever the environment says.
class Presets : public ::testing::Test {
 protected:
  // Being a member, the scope is entered before the test body and left after it. A test that opens
  // a second scope in its body therefore nests inside this one and falls back to the compiled-in
  // document when its own ends.
  PipelineConfigScope scope_{embedded()};
};

// A bad literal is recorded as a failure along with its text, and the test goes on with a default
// value. ASSERT_TRUE can't be used here, since it needs a function returning void.
json::Value parse(const char* text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Prefers the error's own text and uses display() only when there is none. Callers mostly compare
// with rfind(expected, 0), which can match only at position 0 and so is a prefix test: whatever
// follows the expected words is left open.
std::string err(const Error& e) {
  return e.text() ? *e.text() : e.display();
}

// ---- Records -------------------------------------------------------------------------------

TEST(PresetRecords, QualityAndProfileWords) {
  auto q = quality_from_json(parse("\"balanced\""));
  ASSERT_TRUE(q);
  EXPECT_EQ(index_of(*q), 1u);
  // Words must match exactly: a capital, a leading space, an empty string and an unlisted word all
  // get the same list of accepted words instead of being normalised or defaulted.
  for (const char* bad : {"\"Balanced\"", "\"BALANCED\"", "\" balanced\"", "\"\"", "\"medium\""}) {
    auto r = quality_from_json(parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(err(r.error()).find("expected one of `fast`, `balanced`, `high`"), std::string::npos)
        << err(r.error());
  }
  // A number is refused for its type, before any comparison with the known words, even though 1 is
  // also the index of balanced.
  auto number = quality_from_json(parse("1"));
  ASSERT_FALSE(number);
  EXPECT_EQ(err(number.error()).rfind("invalid type: integer `1`", 0), 0u);
  EXPECT_EQ(to_json(Quality::High).dump(), "\"high\"");
  EXPECT_EQ(display_text(Quality::Fast), "fast");

  // The JSON word and the label differ for this profile: highLow is read from JSON, high-low is
  // what label() gives. The label is not accepted back, so the two must not be swapped in stored
  // data.
  auto p = brush_training_profile_from_json(parse("\"highLow\""));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, BrushTrainingProfile::HighLow);
  EXPECT_EQ(label(*p), "high-low");
  auto dashed = brush_training_profile_from_json(parse("\"high-low\""));
  ASSERT_FALSE(dashed);
  EXPECT_EQ(err(dashed.error())
                .rfind("unknown variant `high-low`, expected one of `legacy`, "
                       "`fast`, `balanced`, `highLow`, `highStandard`, "
                       "`highLarge`, `highEmergency`",
                       0),
            0u);
}

TEST(PresetRecords, TrainingPresetAndDensification) {
  // The unknown key "extra" is ignored here and is gone from the written text. The two absent
  // optional members stay empty and are left out, not written as null.
  auto p = BrushTrainingPreset::from_json(
      parse(R"({"totalSteps":8000,"maxResolution":1200,"refineEvery":200,"extra":1})"));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->max_splats);
  EXPECT_FALSE(p->densification);
  EXPECT_EQ(p->to_json().dump(), R"({"totalSteps":8000,"maxResolution":1200,"refineEvery":200})");

  auto missing =
      BrushTrainingPreset::from_json(parse(R"({"totalSteps":8000,"maxResolution":1200})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(err(missing.error()).rfind("missing field `refineEvery`", 0), 0u);

  // Array form: trailing optional values may be left off; more values are refused.
  auto short_array = BrushTrainingPreset::from_json(parse("[8000, 1200, 200]"));
  // Position stands for key in the array form, so three values give the same record as the object
  // above. Two values lack a required one, and a sixth is refused because the record has five
  // members, even when the optional ones before it are null.
  ASSERT_TRUE(short_array);
  EXPECT_EQ(*short_array, *p);
  EXPECT_FALSE(BrushTrainingPreset::from_json(parse("[8000, 1200]")));
  EXPECT_FALSE(BrushTrainingPreset::from_json(parse("[8000, 1200, 200, null, null, 1]")));

  auto d = BrushDensificationPreset::from_json(
      parse(R"({"growthGradThreshold":0.0025,"growthSelectFraction":0.1,"growthStopIter":15000})"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->to_json().dump(),
            R"({"growthGradThreshold":0.0025,"growthSelectFraction":0.1,"growthStopIter":15000})");
  // The members are 32-bit floats. The plain dump writes the short form, 0.0025, while widening
  // exposes the double that the float really equals, 0.0024999999441206455. The two texts differ
  // for the same record, so they can't be compared byte for byte with each other.
  EXPECT_EQ(
      widen_floats(d->to_json()).dump(),
      R"({"growthGradThreshold":0.0024999999441206455,"growthSelectFraction":0.10000000149011612,"growthStopIter":15000})");
  // A key given twice: refused by the reader of texts and by the record reader of built values.
  auto dup_text = json::from_text<BrushDensificationPreset>(
      R"({"growthGradThreshold":1,"growthGradThreshold":1})");
  ASSERT_FALSE(dup_text);
  EXPECT_EQ(err(dup_text.error()).rfind("duplicate field `growthGradThreshold`", 0), 0u);
  // The member is pushed straight onto the list to build an object holding the same key twice, so
  // the record reader has to find the repeat by itself, with no text parser in front of it.
  json::Value twice = d->to_json();
  twice.members().push_back(twice.members().front());
  auto dup = BrushDensificationPreset::from_json(twice);
  ASSERT_FALSE(dup);
  EXPECT_EQ(err(dup.error()).rfind("duplicate field `growthGradThreshold`", 0), 0u);
}

TEST(PresetRecords, PanoramaRecordsReadStrictlyAndSnapshotsLeniently) {
  const auto built_in = PanoramaTrainingConfig::built_in();
  auto back = PanoramaTrainingConfig::from_json(parse(built_in.to_json().dump().c_str()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, built_in);

  // The misspelt key is added beside the correct refineEvery, so nothing is missing and the only
  // possible complaint is the unknown name. Recipes are strict here, unlike BrushTrainingPreset,
  // which skips extra keys.
  json::Value recipe = built_in.fast.to_json();
  recipe.set("refineEvry", 200u);
  auto bad = PanoramaBrushRecipe::from_json(recipe);
  ASSERT_FALSE(bad);
  EXPECT_EQ(err(bad.error()).rfind("unknown field `refineEvry`", 0), 0u);
  // An empty cap in a recipe is left out of the JSON altogether, whereas the snapshot below writes
  // its empty memoryMaxSplats as null.
  PanoramaBrushRecipe no_cap = built_in.fast;
  no_cap.max_splats_without_optimization.reset();
  EXPECT_EQ(no_cap.to_json().find("maxSplatsWithoutOptimization"), nullptr);

  PanoramaTrainingSnapshot s{1, Quality::High, true, std::nullopt, 250000, false};
  EXPECT_EQ(
      s.to_json().dump(),
      R"({"recipeVersion":1,"quality":"high","automaticOptimization":true,"memoryMaxSplats":null,"initialPoints":250000,"initialPointsOverride":false})");
  // Adds a key the reader doesn't know and removes one it does. The snapshot must still equal the
  // original: the extra key is dropped and the absent cap reads the same as null.
  json::Value extra = s.to_json();
  extra.set("futureKey", true);
  extra.erase("memoryMaxSplats");
  auto read = PanoramaTrainingSnapshot::from_json(extra);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, s);
}

TEST(PresetRecords, PanoramaValidation) {
  struct Case {
    // A captureless lambda converts to this plain function pointer, which keeps the table simple.
    // An edit can therefore use only the config passed to it.
    void (*edit)(PanoramaTrainingConfig&);
    const char* error;  // nullptr: valid
  };
  // The first row breaks two rules at once, which fixes the order: the version is reported before
  // the recipe is looked at. Stop iterations of 200 and 12000 are both refused, so the schedule is
  // bounded on either side. A cap of 0 is an error while an absent cap is valid. The select
  // fraction may be exactly 0 or 1 but not 1.01, and the gradient threshold may not be 0.
  const Case cases[] = {
      {[](PanoramaTrainingConfig& c) { c.recipe_version = 2, c.fast.refine_every = 0; },
       "unsupported panoramaTraining.recipeVersion"},
      {[](PanoramaTrainingConfig& c) { c.fast.densification.growth_stop_iter = 200; },
       "invalid panoramaTraining.fast budget or schedule"},
      {[](PanoramaTrainingConfig& c) { c.fast.densification.growth_stop_iter = 12000; },
       "invalid panoramaTraining.fast budget or schedule"},
      {[](PanoramaTrainingConfig& c) { c.balanced.max_splats_without_optimization = 0; },
       "invalid panoramaTraining.balanced budget or schedule"},
      {[](PanoramaTrainingConfig& c) { c.balanced.max_splats_without_optimization.reset(); },
       nullptr},
      {[](PanoramaTrainingConfig& c) { c.high.max_splats = 10000001; },
       "invalid panoramaTraining.high budget or schedule"},
      {[](PanoramaTrainingConfig& c) { c.high.densification.growth_select_fraction = 0; }, nullptr},
      {[](PanoramaTrainingConfig& c) { c.high.densification.growth_select_fraction = 1; }, nullptr},
      {[](PanoramaTrainingConfig& c) { c.high.densification.growth_select_fraction = 1.01f; },
       "panoramaTraining.high.densification contains an invalid threshold, fraction, or stop "
       "iteration"},
      {[](PanoramaTrainingConfig& c) { c.high.densification.growth_grad_threshold = 0; },
       "panoramaTraining.high.densification contains an invalid threshold, fraction, or stop "
       "iteration"},
  };
  // Each row starts from a fresh built-in config, so edits can't add up. validate() returns a
  // message only on failure; "(valid)" stands in for a missing one so that a mismatch reads
  // clearly.
  for (const auto& c : cases) {
    PanoramaTrainingConfig p = PanoramaTrainingConfig::built_in();
    c.edit(p);
    auto e = p.validate();
    if (c.error)
      EXPECT_EQ(e.value_or("(valid)"), c.error);
    else
      EXPECT_FALSE(e) << *e;
  }
}

// ---- Quality presets -----------------------------------------------------------------------

TEST_F(Presets, QualityPresetsOfTheCompiledInDocument) {
  // Sizes and feature counts come in pairs, fixed and automatic, and the two need not agree: High
  // has 2000 against 3200 for image size and 8192 against 16384 for features, while Fast has fewer
  // automatic features, 4096, than fixed ones.
  struct Row {
    Quality q;
    double fps, rescue;
    BrushDensificationPreset densification;
    double retention;
    uint64_t steps;
    uint32_t sfm, auto_sfm, features, auto_features, resolution;
    bool two_view;
  };
  const Row rows[] = {
      {Quality::Fast, 6, 9, {0.0022f, 0.11f, 7000}, 0.3, 8000, 1200, 1200, 8192, 4096, 1200, false},
      {Quality::Balanced,
       8,
       12,
       {0.002f, 0.12f, 13000},
       0.5,
       15000,
       1600,
       1600,
       8192,
       8192,
       1600,
       false},
      {Quality::High,
       12,
       15,
       {0.0018f, 0.13f, 21000},
       1.0,
       30000,
       2000,
       3200,
       8192,
       16384,
       2000,
       true},
  };
  // Densification comes from the automatic profile, not from the level's fixed settings: Fast
  // stops growth at 7000 here, but at 15000 in the legacy preset checked in ResolvedPresets.
  for (const auto& r : rows) {
    QualityPreset p = preset(r.q);
    EXPECT_EQ(p.initial_fps, r.fps);
    EXPECT_EQ(p.rescue_max_fps, r.rescue);
    EXPECT_EQ(p.densification, r.densification);
    EXPECT_EQ(p.frame_retention_ratio, r.retention);
    EXPECT_EQ(p.total_steps, r.steps);
    EXPECT_EQ(p.sfm_max_image_size, r.sfm);
    EXPECT_EQ(p.automatic_sfm_max_image_size, r.auto_sfm);
    EXPECT_EQ(p.sfm_max_features, r.features);
    EXPECT_EQ(p.automatic_sfm_max_features, r.auto_features);
    EXPECT_EQ(p.max_resolution, r.resolution);
    EXPECT_EQ(p.allow_two_view_tracks, r.two_view);
    EXPECT_TRUE(p.loop_detection);
  }
  // A false second argument wins over the document. With true, the document's own flag decides,
  // which the next test shows by switching it off for High.
  EXPECT_FALSE(loop_detection_enabled(Quality::High, false));
  EXPECT_TRUE(loop_detection_enabled(Quality::High, true));
}

TEST_F(Presets, QualityPresetFollowsTheDocument) {
  PipelineOptimizationConfig c = embedded();
  c.qualities.fast.automatic_optimization_on.initial_brush_profile = BrushTrainingProfile::Balanced;
  c.qualities.high.automatic_optimization_on.loop_detection = false;
  // Must be read before the second scope opens, since preset() answers from whichever document is
  // in force at the time of the call.
  const QualityPreset before = preset(Quality::Fast);
  PipelineConfigScope scope(c);
  QualityPreset after = preset(Quality::Fast);
  EXPECT_EQ(after.densification, c.brush_profiles.balanced.densification);
  EXPECT_EQ(after.automatic_sfm_max_image_size, 1600u);
  // Only two fields may follow the changed profile. Putting their old values back and comparing
  // whole records proves that everything else stayed as it was, including fields added to
  // QualityPreset later if its equality covers them.
  after.densification = before.densification;
  after.automatic_sfm_max_image_size = before.automatic_sfm_max_image_size;
  EXPECT_EQ(after, before);
  EXPECT_FALSE(loop_detection_enabled(Quality::High, true));
}

// ---- Trainer profiles ----------------------------------------------------------------------

TEST_F(Presets, HighProfileByMemory) {
  using P = BrushTrainingProfile;
  // Each threshold belongs to the upper tier: 8191 is still HighLow and 8192 is HighStandard,
  // 12287 is HighStandard and 12288 is HighLarge. An unknown amount of memory gets the lowest of
  // the three.
  const std::pair<std::optional<uint64_t>, P> cases[] = {
      {std::nullopt, P::HighLow}, {8191, P::HighLow},    {8192, P::HighStandard},
      {12287, P::HighStandard},   {12288, P::HighLarge}, {1u << 20, P::HighLarge},
  };
  for (const auto& [memory, profile] : cases) EXPECT_EQ(high_profile_for_memory(memory), profile);
}

TEST_F(Presets, ResolutionPlans) {
  using P = BrushTrainingProfile;
  // ww and wh are the working size expected when fitting is on; sfm and brush are expected whether
  // it is on or off.
  struct Row {
    Quality q;
    std::optional<uint64_t> memory;
    uint32_t w, h;
    P profile;
    uint32_t ww, wh, sfm, brush;
  };
  // Fitting scales the long edge to the profile's limit and keeps the shape: 3840x2160 at 1600
  // gives 2160 * 1600 / 3840 = 900. Portrait input is limited by its height. 3200x1801 gives
  // 900.5, which becomes 901. An image already at the limit, such as 1920x1080 for Balanced, is
  // unchanged. A 0x0 source yields 1x1, yet the sfm and brush limits stay at 1200 and 1600.
  const Row rows[] = {
      {Quality::Fast, std::nullopt, 3840, 2160, P::Fast, 1600, 900, 1200, 1600},
      {Quality::Fast, std::nullopt, 1080, 1920, P::Fast, 900, 1600, 1200, 1600},
      {Quality::Fast, std::nullopt, 3200, 1801, P::Fast, 1600, 901, 1200, 1600},
      {Quality::Balanced, std::nullopt, 3840, 2160, P::Balanced, 1920, 1080, 1600, 1920},
      {Quality::Balanced, std::nullopt, 1920, 1080, P::Balanced, 1920, 1080, 1600, 1920},
      {Quality::High, std::nullopt, 3840, 2160, P::HighLow, 3200, 1800, 3200, 3200},
      {Quality::High, 10000, 5472, 3648, P::HighStandard, 3840, 2560, 3200, 3840},
      {Quality::High, 24000, 5472, 3648, P::HighLarge, 5472, 3648, 3200, 5472},
      {Quality::Fast, std::nullopt, 0, 0, P::Fast, 1, 1, 1200, 1600},
  };
  for (const auto& r : rows) {
    // With fitting off the source size passes through, apart from zero being raised to 1. The
    // profile and both limits must not depend on the flag.
    for (bool fit : {true, false}) {
      PlannerResolutionPlan p = resolve_planner_resolution_plan(r.q, r.memory, r.w, r.h, fit);
      EXPECT_EQ(p.policy_version, 1u);
      EXPECT_EQ(p.brush_initial_profile, r.profile);
      EXPECT_EQ(p.working_width, fit ? r.ww : std::max(r.w, 1u)) << r.w << "x" << r.h;
      EXPECT_EQ(p.working_height, fit ? r.wh : std::max(r.h, 1u)) << r.w << "x" << r.h;
      EXPECT_EQ(p.sfm_max_image_size, r.sfm);
      EXPECT_EQ(p.brush_initial_max_resolution, r.brush);
    }
  }
  PlannerResolutionPlan p =
      resolve_planner_resolution_plan(Quality::Fast, std::nullopt, 3840, 2160, true);
  EXPECT_EQ(
      p.to_json().dump(),
      R"({"policyVersion":1,"workingWidth":1600,"workingHeight":900,"sfmMaxImageSize":1200,"brushInitialMaxResolution":1600,"brushInitialProfile":"fast"})");
  auto back = PlannerResolutionPlan::from_json(p.to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
  // Five values for a six-member record: the profile at the end is required, so the short array is
  // refused.
  EXPECT_FALSE(PlannerResolutionPlan::from_json(parse("[1, 1600, 900, 1200, 1600]")));
}

TEST_F(Presets, ResolvedPresets) {
  // Automatic optimisation off: the level's fixed settings, byte for byte.
  const uint64_t steps[] = {8000, 15000, 30000};
  const uint32_t res[] = {1200, 1600, 2000};
  for (Quality q : kQualities) {
    // The 5000 and 999999999 are there to be ignored: with optimisation off neither the requested
    // resolution nor the last argument changes the fixed settings, and no splat cap is set.
    auto r = resolve_brush_training_preset(q, false, std::nullopt, 5000, 999999999);
    EXPECT_EQ(r.profile, BrushTrainingProfile::Legacy);
    EXPECT_FALSE(r.configured_max_splats);
    EXPECT_FALSE(r.preset.max_splats);
    EXPECT_EQ(r.preset.total_steps, steps[index_of(q)]);
    EXPECT_EQ(r.preset.max_resolution, res[index_of(q)]);
    EXPECT_EQ(r.preset.refine_every, 200u);
  }
  EXPECT_EQ(
      resolve_brush_training_preset(Quality::Fast, false, std::nullopt, 0, 0).to_json().dump(),
      R"({"profile":"legacy","detectedTotalMemoryMb":null,"configuredMaxSplats":null,"preset":{"totalSteps":8000,"maxResolution":1200,"refineEvery":200,"densification":{"growthGradThreshold":0.0025,"growthSelectFraction":0.1,"growthStopIter":15000}}})");

  // The effective cap is the larger of the configured cap and the last argument: 300000 leaves
  // 1200000 in force, 2000000 raises it to 2000000. A value beyond 32 bits is clamped to
  // 4294967295 instead of wrapping. configured_max_splats keeps the unraised 1200000, so the two
  // fields can differ. The requested resolution of 4000 is cut to the profile's 3200.
  auto high = resolve_brush_training_preset(Quality::High, true, std::nullopt, 4000, 300000);
  EXPECT_EQ(high.profile, BrushTrainingProfile::HighLow);
  EXPECT_EQ(high.configured_max_splats, 1200000u);
  EXPECT_EQ(high.preset.max_splats, 1200000u);
  EXPECT_EQ(high.preset.total_steps, 30000u);
  EXPECT_EQ(high.preset.max_resolution, 3200u);
  EXPECT_EQ(resolve_brush_training_preset(Quality::High, true, std::nullopt, 4000, 2000000)
                .preset.max_splats,
            2000000u);
  auto huge = resolve_brush_training_preset(Quality::High, true, std::nullopt, 4000, 5000000000ull);
  EXPECT_EQ(huge.preset.max_splats, 4294967295u);
  EXPECT_EQ(huge.configured_max_splats, 1200000u);

  auto large = resolve_brush_training_preset(Quality::High, true, 24000, 5472, 0);
  EXPECT_EQ(large.profile, BrushTrainingProfile::HighLarge);
  EXPECT_EQ(large.preset.max_resolution, 5472u);
  EXPECT_EQ(large.preset.max_splats, 4000000u);
  EXPECT_EQ(large.detected_total_memory_mb, 24000u);
  // A requested resolution of 0 becomes 1, so the trainer never receives zero.
  EXPECT_EQ(resolve_brush_training_preset(Quality::High, true, 24000, 0, 0).preset.max_resolution,
            1u);

  auto fast = resolve_brush_training_preset(Quality::Fast, true, std::nullopt, 9999, 500000);
  EXPECT_EQ(fast.profile, BrushTrainingProfile::Fast);
  EXPECT_EQ(fast.preset.total_steps, 8000u);
  EXPECT_EQ(fast.preset.max_resolution, 1200u);
  EXPECT_EQ(fast.configured_max_splats, 500000u);
  EXPECT_EQ(fast.preset.max_splats, 500000u);
  EXPECT_EQ(fast.preset.densification, (BrushDensificationPreset{0.0022f, 0.11f, 7000}));
  // Without a plan, Fast is held to 1200 even when 9999 is asked for. The plan carries a brush
  // limit of 1600, so a request for 1600 goes through. Resolution is the only difference allowed
  // between the two results, hence the edit before the whole-record comparison.
  auto plan = resolve_planner_resolution_plan(Quality::Fast, std::nullopt, 3840, 2160, true);
  auto for_plan =
      resolve_brush_training_preset_for_plan(Quality::Fast, std::nullopt, 1600, 500000, plan);
  fast.preset.max_resolution = 1600;
  EXPECT_EQ(for_plan, fast);

  // High with a plan: the plan's profile, memory not consulted again.
  auto high_plan = resolve_planner_resolution_plan(Quality::High, 10000, 5472, 3648, true);
  // A memory figure of 24000 would by itself select HighLarge, so HighStandard can only have come
  // from the plan, which was made with 10000.
  auto high_for_plan =
      resolve_brush_training_preset_for_plan(Quality::High, 24000, 3840, 0, high_plan);
  EXPECT_EQ(high_for_plan.profile, BrushTrainingProfile::HighStandard);
  EXPECT_EQ(high_for_plan.preset.max_resolution, 3840u);
  // A plan naming legacy for the high level is treated as no plan.
  high_plan.brush_initial_profile = BrushTrainingProfile::Legacy;
  EXPECT_EQ(
      resolve_brush_training_preset_for_plan(Quality::High, 24000, 5472, 0, high_plan).profile,
      BrushTrainingProfile::HighLarge);

  auto back = ResolvedBrushTrainingPreset::from_json(large.to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, large);
}

TEST_F(Presets, DowngradesAfterOutOfMemory) {
  using P = BrushTrainingProfile;
  // Starts at HighLarge and feeds each result into the next call, walking HighStandard, HighLow,
  // HighEmergency and then nothing. The detected memory is carried along unchanged although the
  // profile no longer matches it. Legacy and Balanced presets have no step down at all.
  auto current = resolve_brush_training_preset(Quality::High, true, 24000, 5472, 0);
  const std::pair<P, uint32_t> expected[] = {
      {P::HighStandard, 3840}, {P::HighLow, 3200}, {P::HighEmergency, 2000}};
  const uint32_t caps[] = {1500000, 1200000, 1000000};
  for (size_t i = 0; i < 3; ++i) {
    auto next = current.downgrade_after_oom(0);
    ASSERT_TRUE(next) << i;
    EXPECT_EQ(next->profile, expected[i].first);
    EXPECT_EQ(next->preset.max_resolution, expected[i].second);
    EXPECT_EQ(next->preset.max_splats, caps[i]);
    EXPECT_EQ(next->detected_total_memory_mb, 24000u);
    current = *next;
  }
  EXPECT_FALSE(current.downgrade_after_oom(0));
  EXPECT_FALSE(
      resolve_brush_training_preset(Quality::High, false, 24000, 5472, 0).downgrade_after_oom(0));
  EXPECT_FALSE(resolve_brush_training_preset(Quality::Balanced, true, 24000, 5472, 0)
                   .downgrade_after_oom(0));

  // Panorama presets halve their cap down to the initial points.
  ResolvedBrushTrainingPreset pano;
  pano.profile = P::HighLarge;
  pano.panorama = PanoramaTrainingSnapshot{1, Quality::High, true, 3000000u, 250000, false};
  pano.preset = {45000, 2000, 200, 3000000u, std::nullopt};
  std::vector<uint32_t> steps;
  // Caps go 3000000, 1500000, 750000, 375000; the next half, 187500, is below the 250000 initial
  // points, so 250000 is used. At that floor the result is empty, which ends the loop. The
  // snapshot must stay equal at each step, since it holds the floor.
  for (auto p = pano.downgrade_after_oom(0); p; p = p->downgrade_after_oom(0)) {
    steps.push_back(*p->preset.max_splats);
    EXPECT_EQ(p->panorama, pano.panorama);
  }
  EXPECT_EQ(steps, (std::vector<uint32_t>{1500000, 750000, 375000, 250000}));
  pano.panorama->automatic_optimization = false;
  EXPECT_FALSE(pano.downgrade_after_oom(0));
  // Switched back on so that the missing cap is the only reason left for the next refusal.
  pano.panorama->automatic_optimization = true;
  pano.preset.max_splats.reset();
  EXPECT_FALSE(pano.downgrade_after_oom(0));
}

TEST_F(Presets, PanoramaPresets) {
  struct Row {
    bool automatic;
    std::optional<uint64_t> memory;
    uint32_t caps[3];
  };
  // Caps are in quality order: fast, balanced, high. With optimisation on, unknown memory holds
  // all three levels to 1000000, and more memory lifts balanced and high while fast stays put.
  // With it off, memory is ignored: 24576 gives 1, 2 and 3 million, the same as the automatic row
  // for 8192.
  const Row rows[] = {
      {true, std::nullopt, {1000000, 1000000, 1000000}},
      {true, 24576, {1000000, 5000000, 10000000}},
      {true, 12288, {1000000, 3000000, 5000000}},
      {true, 8192, {1000000, 2000000, 3000000}},
      {false, 24576, {1000000, 2000000, 3000000}},
  };
  for (const auto& r : rows)
    for (Quality q : kQualities) {
      auto p = resolve_panorama_training_preset(q, r.automatic, r.memory, 1920, 0);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->preset.max_splats, r.caps[index_of(q)]) << index_of(q);
      ASSERT_TRUE(p->panorama);
      // The memory cap is recorded whenever optimisation is on, even when no memory figure was
      // given, and is empty when it is off.
      EXPECT_EQ(p->panorama->memory_max_splats.has_value(), r.automatic);
      if (!r.automatic) {
        EXPECT_EQ(p->configured_max_splats, r.caps[index_of(q)]);
      }
      // The cast ties profile numbering to quality order: fast, index 0, expects profile number 1
      // and balanced expects 2. Reordering either enum breaks this check. High gets HighLarge
      // whatever the memory.
      EXPECT_EQ(p->profile, q == Quality::High
                                ? BrushTrainingProfile::HighLarge
                                : static_cast<BrushTrainingProfile>(index_of(q) + 1));
    }
  // Unknown memory would allow 1000000, but 1500000 initial points raise the cap to fit them, and
  // the override flag records that. configured_max_splats still shows the recipe's 5000000.
  auto over = resolve_panorama_training_preset(Quality::Balanced, true, std::nullopt, 0, 1500000);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->preset.max_splats, 1500000u);
  EXPECT_TRUE(over->panorama->initial_points_override);
  EXPECT_EQ(over->configured_max_splats, 5000000u);
  EXPECT_EQ(over->preset.max_resolution, 1u);
  EXPECT_TRUE(resolve_panorama_training_preset(Quality::High, true, std::nullopt, 0, 10000000));
  // Raising stops at the recipe's own cap: 10000000 points are accepted for High and one more is
  // refused outright rather than trimmed. The whole display text is compared, so any rewording
  // must be made here too.
  auto refused = resolve_panorama_training_preset(Quality::High, true, std::nullopt, 0, 10000001);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "外部进程执行失败：初始化点数超出当前全景训练预算，已停止训练以避免丢弃初始点。");
  // Written with its panorama member, between configuredMaxSplats and preset.
  const std::string text = over->to_json().dump();
  EXPECT_LT(text.find("\"configuredMaxSplats\""), text.find("\"panorama\""));
  EXPECT_LT(text.find("\"panorama\""), text.find("\"preset\""));
}

}  // namespace
}  // namespace tz::presets
