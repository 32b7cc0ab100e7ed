// Which road a re-shoot work order takes: a recipe sends it to the version-2 executor after the
// source was checked again (a failed check is the source-changed error), with only training left
// straight to training, and without a recipe to the legacy steps.
#include <gtest/gtest.h>

#include "engines/fixture.h"
#include "pipeline/roads/reshoot/incremental/road.h"
#include "sfm/colmap_test_support.h"

namespace tz::pipeline::reshoot_incremental {
namespace {

class ReshootRoadChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    paths = project::ProjectPaths::existing(project::new_uuid(), tmp.path() / "p");
    stdfs::create_directories(paths.root);
    metadata.id = paths.identifier;
    metadata.reshoot = project::ReshootProvenance{};
    metadata.reshoot->source_project_id = project::new_uuid();
    state.reshoot = project::ReshootState{};
    state.reshoot->recipe = project::ReshootRecipe{};
    services.authorize_reshoot_source = [this](PipelineRunner&, const project::Uuid& id) -> Status {
      checked.push_back("authorize " + id);
      return {};
    };
    services.source_assets =
        [this](PipelineRunner&, const project::Uuid& id) -> Result<reshoot_source::SourceAssets> {
      checked.push_back("assets " + id);
      if (source_changed) return fail_message("database stamp differs");
      reshoot_source::SourceAssets a;
      a.project_dir = "/source";
      return a;
    };
    services.execute_reshoot_v2 =
        [this](PipelineRunner&, const project::ProjectManager&, const project::ProjectPaths&,
               project::ProjectMetadata&, project::PipelineStateFile s,
               const project::ReshootProvenance& p, const reshoot_source::SourceAssets& a,
               const EngineVerification&) -> Result<PipelineResult> {
      checked.push_back("v2 " + p.source_project_id + " " + a.project_dir.string());
      EXPECT_TRUE(s.reshoot && s.reshoot->recipe);
      PipelineResult r;
      r.projectId = "v2";
      return r;
    };
  }

  Result<PipelineResult> choose() {
    PipelineRunner runner(engines::EnginePaths{}, [](PipelineEvent) {});
    project::ProjectManager manager(tmp.path());
    return run_incremental_reshoot_project(runner, manager, paths, metadata, state,
                                           EngineVerification{}, services);
  }

  engines::testing::TempDir tmp;
  project::ProjectPaths paths;
  project::ProjectMetadata metadata;
  project::PipelineStateFile state;
  IncrementalReshootServices services;
  std::vector<std::string> checked;
  bool source_changed = false;
};

TEST_F(ReshootRoadChoice, RecipeGoesToTheExecutorAfterTheSourceChecks) {
  auto done = choose();
  ASSERT_TRUE(done) << colmap_test::message_of(done.error());
  EXPECT_EQ(done->projectId, "v2");
  const auto& id = metadata.reshoot->source_project_id;
  EXPECT_EQ(checked,
            (std::vector<std::string>{"authorize " + id, "assets " + id, "v2 " + id + " /source"}));
}

TEST_F(ReshootRoadChoice, AFailedSourceCheckIsTheSourceChangedError) {
  source_changed = true;
  auto done = choose();
  ASSERT_FALSE(done);
  EXPECT_EQ(colmap_test::message_of(done.error()), "素材文件已发生变化，请重新分析后再生成");
  EXPECT_EQ(checked.size(), 2u);  // the executor never ran

  metadata.reshoot.reset();
  auto missing = choose();
  ASSERT_FALSE(missing);
  EXPECT_EQ(colmap_test::message_of(missing.error()), "Missing reshoot provenance");
}

TEST_F(ReshootRoadChoice, NoRecipeTakesTheLegacySteps) {
  // The legacy road authorises the source with the run's check, then reads the catalogue (which
  // does not know this source).
  state.reshoot->recipe.reset();
  EXPECT_FALSE(choose());
  EXPECT_EQ(checked, std::vector<std::string>{"authorize " + metadata.reshoot->source_project_id});
  checked.clear();

  // The legacy road's own first refusal tells the roads apart: no executor, no v2 checks.
  metadata.reshoot.reset();
  for (const bool section : {true, false}) {
    SCOPED_TRACE(section);
    state.reshoot.reset();
    if (section) state.reshoot = project::ReshootState{};
    auto done = choose();
    ASSERT_FALSE(done);
    EXPECT_EQ(colmap_test::message_of(done.error()), "补拍项目缺少来源信息");
    EXPECT_TRUE(checked.empty());
  }
}

TEST_F(ReshootRoadChoice, OnlyTrainingLeftIsHandedToTrainingWithoutTheExecutor) {
  state.reshoot->incremental_reconstruction_complete = true;
  state.brush_training.resolved = project::ResolvedBrushTrainingPreset{};
  // A GPS checkpoint naming an aligned model that is not on disk refuses to train.
  state.gps = sfm::gps::Checkpoint::pending();
  state.gps->status = "complete";
  state.gps->output_identity = std::string(64, 'a');
  bool trained = false;
  services.legacy.hand_off_working_set =
      [&](const RoadRun&, video_road::HandoffRequest) -> Result<std::optional<PipelineResult>> {
    trained = true;
    return std::optional<PipelineResult>{PipelineResult{}};
  };
  auto refused = choose();
  ASSERT_FALSE(refused);
  EXPECT_EQ(colmap_test::message_of(refused.error()), std::string(kUnrestorable));
  EXPECT_FALSE(trained);
  EXPECT_TRUE(checked.empty());
}

}  // namespace
}  // namespace tz::pipeline::reshoot_incremental
