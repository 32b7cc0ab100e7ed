/*
 * Checks that an execution plan survives being written as JSON and read back, that it follows from
 * a reshoot recipe, and that a granted fallback changes plan and recipe together. warm_reshoot()
 * fills in a plan by hand, while warm_recipe() holds the recipe that ExecutionPlan::reshoot() must
 * turn into that same plan, so the two fixtures have to be edited together. Both are used with the
 * source model from frozen_source(). The fallback test starts from this recipe and the plan
 * derived from it.
 */
#include "project/checkpoints/execution_plan.h"

#include <gtest/gtest.h>

#include "project/reshoot/reshoot.h"

namespace tz::project {
namespace {

SnapshotModel frozen_source() {
  return {"reshoot-snapshot-v3/colmap/sparse", "9f86d081", "frame-1", false, {1, 2, 3}, {1}};
}

ExecutionPlan warm_reshoot() {
  ExecutionPlan p;
  p.sourceModel = frozen_source();
  p.reconstruction = ReconstructionPlan::incremental(frozen_source());
  // The frame name "source-colmap" is what ExecutionPlan::reshoot() has to produce for a recipe
  // without init_georeference, which warm_recipe() leaves unset.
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
      // Equal objects could still be written with other key order or spacing, so the text is
      // compared as well, in both the compact and the indented form.
      EXPECT_EQ(pretty ? back->to_json().pretty() : back->to_json().dump(), text);
    }
  }
  // Pins the stored spelling, including the mix of key styles: relativePath in a model, but
  // relative_path in a training seed.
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
  // An unset source model leaves its key out instead of writing null, although the reader takes
  // null too.
  EXPECT_EQ(ExecutionPlan::ordinary().to_json().find("sourceModel"), nullptr);
}

TEST(ExecutionPlanTest, ReaderDefaultsAndRefusals) {
  const std::string ordinary = ExecutionPlan::ordinary().to_json().dump();
  // Swaps one piece of the valid text. If the piece is no longer there, find gives npos and
  // replace throws, so an outdated pattern fails the test instead of checking unchanged text.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = ordinary;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // One edit covers three reader rules: a missing sourceHasErp reads as false, a null sourceModel
  // counts as unset, and the unknown key "extra" is ignored.
  auto lenient = json::from_text<ExecutionPlan>(
      with(R"("sourceHasErp":false,)", R"("sourceModel":null,"extra":{"a":1},)"));
  ASSERT_TRUE(lenient);
  EXPECT_EQ(*lenient, ExecutionPlan::ordinary());
  auto model = SnapshotModel::from_json(
      json::parse(R"({"relativePath":"a","sha256":"b","coordinateFrameId":"c"})").value());
  ASSERT_TRUE(model);
  EXPECT_TRUE(model->fixedImages.empty());

  // Each text breaks one rule. An incremental reconstruction needs its seed model and a
  // gaussianSnapshot seed needs more than its hash; names are case-sensitive; 256 is one more than
  // an unsigned byte holds; a repeated key is refused even when both values agree.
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

ReshootRecipe warm_recipe() {
  ReshootRecipe r;
  r.options.allow_fallback = true;
  r.initial = r.actual = {ReconstructionMode::Incremental, TrainingMode::Warm};
  r.batch_id = "0123456789abcdef0123456789abcdef";
  r.init_sha256 = "e3b0c442";
  return r;
}

TEST(ExecutionPlanTest, ReshootPlanFollowsTheRecipe) {
  EXPECT_EQ(ExecutionPlan::reshoot(warm_recipe(), frozen_source()).to_json().dump(),
            warm_reshoot().to_json().dump());
  ReshootRecipe bare = warm_recipe();
  // Without a hash the seed carries an empty string, and the recipe's georeference replaces the
  // default frame name.
  bare.init_sha256.reset();
  bare.init_georeference = "colmap-sha256:abc";
  ExecutionPlan p = ExecutionPlan::reshoot(bare, frozen_source());
  EXPECT_EQ(p.trainingSeed.sha256, "");
  EXPECT_EQ(p.trainingSeed.coordinate_frame_id, "colmap-sha256:abc");
  ReshootRecipe full = warm_recipe();
  // Only actual changes here while initial stays warm, which shows that the plan is built from
  // actual. The source model is kept even though a full reconstruction has no seed model.
  full.actual = {ReconstructionMode::Full, TrainingMode::Cold};
  full.reconstruction_fallbacks = 1;
  p = ExecutionPlan::reshoot(full, frozen_source());
  EXPECT_EQ(p.reconstruction, ReconstructionPlan::full());
  EXPECT_EQ(p.trainingSeed.kind, TrainingSeed::Kind::SparsePoints);
  EXPECT_EQ(p.fallback.reconstructionFallbacksUsed, 1);
  EXPECT_EQ(p.sourceModel, frozen_source());
}

TEST(ExecutionPlanTest, EachFallbackIsGrantedOnceAndAllOrNothing) {
  std::optional<ExecutionPlan> plan = ExecutionPlan::reshoot(warm_recipe(), frozen_source());
  std::optional<ReshootRecipe> recipe = warm_recipe();
  // A reconstruction fallback also turns training cold, in plan and recipe alike, while initial
  // keeps recording how the run began.
  ASSERT_TRUE(apply_execution_plan_fallback(plan, recipe, FallbackKind::Reconstruction));
  EXPECT_EQ(recipe->actual, (ReshootPlan{ReconstructionMode::Full, TrainingMode::Cold}));
  EXPECT_EQ(recipe->initial, (ReshootPlan{ReconstructionMode::Incremental, TrainingMode::Warm}));
  EXPECT_EQ(plan->reconstruction, ReconstructionPlan::full());
  EXPECT_EQ(plan->fallback.reconstructionFallbacksUsed, 1);
  // A second reconstruction fallback, and a training fallback of a cold start, are refused.
  EXPECT_FALSE(apply_execution_plan_fallback(plan, recipe, FallbackKind::Reconstruction));
  EXPECT_FALSE(apply_execution_plan_fallback(plan, recipe, FallbackKind::Training));

  // The first grant altered both objects, so the training fallback needs a fresh pair. It leaves
  // the reconstruction incremental.
  plan = ExecutionPlan::reshoot(warm_recipe(), frozen_source());
  recipe = warm_recipe();
  ASSERT_TRUE(apply_execution_plan_fallback(plan, recipe, FallbackKind::Training));
  EXPECT_EQ(recipe->actual, (ReshootPlan{ReconstructionMode::Incremental, TrainingMode::Cold}));
  EXPECT_EQ(plan->trainingSeed.kind, TrainingSeed::Kind::SparsePoints);
  EXPECT_EQ(plan->fallback.trainingFallbacksUsed, 1);

  // Refusals change nothing.
  struct Case {
    const char* what;
    // Removes one precondition from an otherwise grantable pair, so the refusal can be put down to
    // that condition alone.
    std::function<void(std::optional<ExecutionPlan>&, std::optional<ReshootRecipe>&)> change;
  };
  for (const Case& c : std::vector<Case>{
           {"no plan", [](auto&p, auto&) { p.reset(); }},
           {"plan forbids", [](auto&p, auto&) { p->fallback.allowAlgorithmFallback = false; }},
           {"no recipe", [](auto&, auto&r) { r.reset(); }},
           {"options forbid", [](auto&, auto&r) { r->options.allow_fallback = false; }},
           {"no source model", [](auto&p, auto&) { p->sourceModel.reset(); }},
       }) {
    std::optional<ExecutionPlan> p = ExecutionPlan::reshoot(warm_recipe(), frozen_source());
    std::optional<ReshootRecipe> r = warm_recipe();
    c.change(p, r);
    // Copied after the change and before the call, so any difference found below comes from the
    // refused call itself.
    const auto plan_before = p;
    const auto recipe_before = r;
    EXPECT_FALSE(apply_execution_plan_fallback(p, r, FallbackKind::Reconstruction)) << c.what;
    EXPECT_EQ(p, plan_before) << c.what;
    EXPECT_EQ(r, recipe_before) << c.what;
  }
}

}  // namespace
}  // namespace tz::project
