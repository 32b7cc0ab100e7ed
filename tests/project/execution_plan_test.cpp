#include "project/execution_plan.h"

#include <gtest/gtest.h>

namespace tz::project {
namespace {

SnapshotModel frozen_source() {
  return {"reshoot-snapshot-v3/colmap/sparse", "9f86d081", "frame-1", false, {1, 2, 3}, {1}};
}

ExecutionPlan warm_reshoot() {
  ExecutionPlan p;
  p.sourceModel = frozen_source();
  p.reconstruction = ReconstructionPlan::incremental(frozen_source());
  p.trainingSeed = {TrainingSeed::Kind::GaussianSnapshot,
                    "reshoot-snapshot-v3/training/init-source.ply", "e3b0c442", "source-colmap"};
  p.matching = MatchPlan::ReshootCrossSource;
  p.bridge = {true, true, 1};
  p.success = {true, true};
  p.fallback = {true, 0, 0};
  return p;
}

TEST(ExecutionPlanTest, RealisticPlansRoundTripByteForByte) {
  SnapshotModel imported{"colmap/authoritative", "abc", "abc", true, {5, 9}, {2}};
  ExecutionPlan cold_full = warm_reshoot();
  cold_full.reconstruction = ReconstructionPlan::full();
  cold_full.trainingSeed = {};
  cold_full.fallback = {true, 1, 1};
  for (const ExecutionPlan& plan :
       {ExecutionPlan::ordinary(), ExecutionPlan::imported(imported), warm_reshoot(), cold_full}) {
    for (bool pretty : {false, true}) {
      const std::string text = pretty ? plan.to_json().pretty() : plan.to_json().dump();
      auto back = json::from_text<ExecutionPlan>(text);
      ASSERT_TRUE(back) << back.error().display() << "\n" << text;
      EXPECT_EQ(*back, plan);
      EXPECT_EQ(pretty ? back->to_json().pretty() : back->to_json().dump(), text);
    }
  }
  EXPECT_EQ(warm_reshoot().to_json().dump(),
            R"({"version":1,"sourceHasErp":false,"sourceModel":{"relativePath":)"
            R"("reshoot-snapshot-v3/colmap/sparse","sha256":"9f86d081","coordinateFrameId":)"
            R"("frame-1","hasErp":false,"fixedImages":[1,2,3],"fixedCameras":[1]},)"
            R"("reconstruction":{"kind":"incremental","seed_model":{"relativePath":)"
            R"("reshoot-snapshot-v3/colmap/sparse","sha256":"9f86d081","coordinateFrameId":)"
            R"("frame-1","hasErp":false,"fixedImages":[1,2,3],"fixedCameras":[1]}},)"
            R"("trainingSeed":{"kind":"gaussianSnapshot","relative_path":)"
            R"("reshoot-snapshot-v3/training/init-source.ply","sha256":"e3b0c442",)"
            R"("coordinate_frame_id":"source-colmap"},"matching":"reshootCrossSource",)"
            R"("bridge":{"enabled":true,"newVideoSourcesOnly":true,"maxJointRounds":1},)"
            R"("success":{"requireAnyNewSource":true,"allowPartialNewSources":true},)"
            R"("fallback":{"allowAlgorithmFallback":true,"reconstructionFallbacksUsed":0,)"
            R"("trainingFallbacksUsed":0}})");
  EXPECT_EQ(ExecutionPlan::ordinary().to_json().find("sourceModel"), nullptr);
}

TEST(ExecutionPlanTest, ReaderDefaultsAndRefusals) {
  const std::string ordinary = ExecutionPlan::ordinary().to_json().dump();
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = ordinary;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  auto lenient = json::from_text<ExecutionPlan>(
      with(R"("sourceHasErp":false,)", R"("sourceModel":null,"extra":{"a":1},)"));
  ASSERT_TRUE(lenient);
  EXPECT_EQ(*lenient, ExecutionPlan::ordinary());
  auto model = SnapshotModel::from_json(
      json::parse(R"({"relativePath":"a","sha256":"b","coordinateFrameId":"c"})").value());
  ASSERT_TRUE(model);
  EXPECT_TRUE(model->fixedImages.empty());

  for (const std::string& bad : {
           with(R"("version":1,)", ""),
           with(R"({"kind":"full"})", R"({})"),
           with(R"({"kind":"full"})", R"({"kind":"partial"})"),
           with(R"({"kind":"full"})", R"({"kind":"incremental"})"),
           with(R"({"kind":"sparsePoints"})", R"({"kind":"gaussianSnapshot","sha256":"x"})"),
           with(R"("normal")", R"("Normal")"),
           with(R"("maxJointRounds":1)", R"("maxJointRounds":256)"),
           with(R"("trainingFallbacksUsed":0)", R"("trainingFallbacksUsed":-1)"),
           with(R"("enabled":true,)", ""),
           with(R"("version":1,)", R"("version":1,"version":1,)"),
       })
    EXPECT_FALSE(json::from_text<ExecutionPlan>(bad)) << bad;
}

}  // namespace
}  // namespace tz::project
