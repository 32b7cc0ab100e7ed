// Every record of this module read from a compact text writes the same bytes back.
#include <initializer_list>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "record_round_trip.h"

#include "presets/config.h"
#include "presets/config_scope.h"
#include "presets/trainer_profile.h"

namespace tz::presets {
namespace {

using testing::round_trip;
using testing::RoundTrip;

// The member of the compiled-in document at a path of keys, compact; with comments as null when
// `null_comments`.
std::string document_part(std::initializer_list<std::string_view> path, bool null_comments) {
  // The walk below moves a pointer through this local document, so the result is dumped to a
  // string before the document goes away. A missing key returns a sentence naming it, which then
  // turns up in the failure output.
  auto doc = json::parse(embedded_pipeline_config_text());
  EXPECT_TRUE(doc);
  json::Value* v = &*doc;
  for (auto key : path) {
    v = v->find(key);
    if (!v) return "no member " + std::string(key);
  }
  if (null_comments) {
    // A lambda can't name itself, so it receives itself as the first argument. A comment is nulled
    // before the descent, so its old content isn't visited. Only members below the starting value
    // are looked at: for the path "_comment" the target itself keeps its text in both passes.
    auto nulled = [](auto& self, json::Value& x) -> void {
      for (auto& m : x.members()) {
        if (m.key == "_comment") m.value = json::Value();
        self(self, m.value);
      }
    };
    nulled(nulled, *v);
  }
  return v->dump();
}

TEST(PresetRecords, EveryDocumentRecordRoundTripsByteForByte) {
  struct Case {
    // The list does not own its keys. Their backing array lives as long as the table because each
    // row is brace-initialised in place; a Case copied out of the table must not outlive it.
    std::initializer_list<std::string_view> path;
    RoundTrip round_trip;
  };
  // Nested records are also listed on their own, so a fault in, say, LegacyBrushConfig shows at
  // that row as well as in the larger records around it. A new record type needs a row here with
  // the path of a member that holds one.
  const Case cases[] = {
      {{"_comment"}, round_trip<BilingualComment>},
      {{"shared"}, round_trip<SharedConfig>},
      {{"caspar"}, round_trip<CasparConfig>},
      {{"highVram"}, round_trip<HighVramConfig>},
      {{"qualities"}, round_trip<QualityConfigs>},
      {{"qualities", "high"}, round_trip<QualityConfig>},
      {{"qualities", "fast", "automaticOptimizationOff"}, round_trip<LegacyQualityConfig>},
      {{"qualities", "fast", "automaticOptimizationOff", "brush"}, round_trip<LegacyBrushConfig>},
      {{"qualities", "fast", "automaticOptimizationOn"}, round_trip<AutomaticQualityConfig>},
      {{"brushProfiles"}, round_trip<BrushProfileConfigs>},
      {{"brushProfiles", "highLarge"}, round_trip<BrushProfileConfig>},
      {{"brushProfiles", "fast", "densification"}, round_trip<BrushDensificationPreset>},
      {{"brushProfiles", "fast", "workingMaxLongEdge"}, round_trip<ResolutionValue>},
      {{"panoramaTraining"}, round_trip<PanoramaTrainingConfig>},
      {{"panoramaTraining", "balanced"}, round_trip<PanoramaBrushRecipe>},
  };
  for (bool null_comments : {false, true}) {
    for (const auto& c : cases) {
      const std::string text = document_part(c.path, null_comments);
      EXPECT_EQ(c.round_trip(text), text) << text;
    }
  }
  // The compiled-in document puts panoramaTraining second; the writer's text is in key order.
  auto config = PipelineOptimizationConfig::from_text(embedded_pipeline_config_text());
  ASSERT_TRUE(config);
  // The first write is the baseline, not the embedded text, so this proves that the writer's
  // output is stable when read and written again.
  const std::string text = config->to_compact();
  EXPECT_EQ(round_trip<PipelineOptimizationConfig>(text), text);
}

TEST(PresetRecords, RunRecordsRoundTripByteForByte) {
  struct Case {
    RoundTrip round_trip;
    std::string text;
  };
  // Members stand in the order the writer uses, since the comparison is of bytes. The fractions
  // must come back in short form: 0.0012, not the widened double.
  const std::string preset =
      R"({"totalSteps":30000,"maxResolution":1600,"refineEvery":200,"maxSplats":3000000,)"
      R"("densification":{"growthGradThreshold":0.0012,"growthSelectFraction":0.25,"growthStopIter":25000}})";
  const std::string snapshot =
      R"({"recipeVersion":1,"quality":"balanced","automaticOptimization":true,)"
      R"("memoryMaxSplats":2000000,"initialPoints":120000,"initialPointsOverride":false})";
  // Empty members are not all written alike. In a resolved preset, detected memory and the
  // configured cap appear as null, while an absent panorama is left out, as are maxSplats and
  // densification in a bare training preset. Both forms must survive, so the rows cover each with
  // and without values.
  const Case cases[] = {
      {round_trip<BrushTrainingPreset>, preset},
      {round_trip<BrushTrainingPreset>, R"({"totalSteps":1,"maxResolution":2,"refineEvery":3})"},
      {round_trip<PanoramaTrainingSnapshot>, snapshot},
      {round_trip<ResolvedBrushTrainingPreset>,
       R"({"profile":"highLow","detectedTotalMemoryMb":null,"configuredMaxSplats":null,"preset":)" +
           preset + "}"},
      {round_trip<ResolvedBrushTrainingPreset>,
       R"({"profile":"balanced","detectedTotalMemoryMb":8192,"configuredMaxSplats":2000000,)"
       R"("panorama":)" +
           snapshot + R"(,"preset":)" + preset + "}"},
      {round_trip<PlannerResolutionPlan>,
       R"({"policyVersion":1,"workingWidth":1920,"workingHeight":1080,"sfmMaxImageSize":1600,)"
       R"("brushInitialMaxResolution":1920,"brushInitialProfile":"highStandard"})"},
      {round_trip<ResolutionValue>, "4096"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.round_trip(c.text), c.text) << c.text;
}

}  // namespace
}  // namespace tz::presets
