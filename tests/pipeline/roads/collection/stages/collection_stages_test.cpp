// The SfM stages installed in the collection's stage table and driven by the run driver: the
// stand-in COLMAP runs features, matching and mapping of a two-source collection, the other
// stages are fakes.
#include "pipeline/roads/collection/stages/collection_stages.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "pipeline/roads/collection/driver.h"
#include "sfm/colmap_model.h"

namespace tz::pipeline::collection::testing {
namespace {

class InstalledStagesTest : public CollectionTest {};

TEST_F(InstalledStagesTest, DriverRunsTheRealStagesInOrder) {
  add_source("one", names("a", 3));
  add_source("two", names("b", 2));
  const std::vector<SourceCheckpoint> prepared = checkpoint.sources;
  checkpoint.sources.clear();
  checkpoint.prepared = false;
  state.generation_policy = media::GenerationPolicy{};
  save_checkpoint();

  std::vector<std::string> taken;
  auto fake = [&taken](std::string name) {
    return [&taken, name](CollectionContext& ctx) -> Status {
      taken.push_back(name);
      return ctx.write_state();
    };
  };
  CollectionStages stages;
  stages.prepare_materials = [&](CollectionContext& ctx) -> Status {
    taken.push_back("materials");
    ctx.inputs.sources = prepared;
    return ctx.write_state();
  };
  stages.focal_preflight = fake("focal");
  stages.bridge = fake("bridge");
  install_sfm_stages(stages);
  stages.train_and_publish = [&](CollectionContext& ctx) -> Result<PipelineResult> {
    taken.push_back("train");
    EXPECT_EQ(ctx.inputs.sources.size(), 2u);
    EXPECT_EQ(ctx.inputs.sources[0].cameraIds.size(), 1u);
    return PipelineResult{};
  };

  PipelineRunner runner(engines::EnginePaths{colmap.parent_path(), "/usr/bin/ffmpeg",
                                             "/usr/bin/ffprobe", colmap, colmap},
                        [](PipelineEvent) {});
  auto metadata = project::ProjectMetadata{};
  metadata.id = paths.identifier;
  metadata.project_path = paths.root;
  auto done = run_inputs_with_reconstruction(runner, *manager, paths, metadata, read_state(),
                                             EngineVerification{}, std::nullopt, stages);
  ASSERT_TRUE(done) << done.error().display() << " after " << ::testing::PrintToString(taken) << " "
                    << ::testing::PrintToString(subcommands());
  EXPECT_EQ(taken, (std::vector<std::string>{"materials", "focal", "bridge", "train"}));
  EXPECT_EQ(subcommands(), (std::vector<std::string>{"feature_extractor", "feature_extractor",
                                                     "matches_importer", "mapper"}));
  const auto saved = read_state();
  EXPECT_TRUE(saved.features_complete && saved.matching_complete && saved.reconstruction_complete);
  auto registered = sfm::read_registered_images(paths.colmap / "authoritative");
  ASSERT_TRUE(registered) << registered.error().display();
  EXPECT_EQ(registered->size(), 5u);
}

}  // namespace
}  // namespace tz::pipeline::collection::testing
