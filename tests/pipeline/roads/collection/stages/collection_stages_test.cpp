// The SfM stages installed in the collection's stage table and driven by the run driver: the
// stand-in COLMAP runs features, matching and mapping of a two-source collection, the other
// stages are fakes.
#include "pipeline/roads/collection/stages/collection_stages.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "pipeline/roads/collection/driver.h"
#include "sfm/model/colmap_model.h"

namespace tz::pipeline::collection::testing {
namespace {

class InstalledStagesTest : public CollectionTest {
 protected:
  // A two-source collection whose sources the materials stage prepares; the stand-in COLMAP
  // runs features, matching and mapping, focal and bridge are fakes that only write the state.
  CollectionStages stages_with(ApplyGps apply_gps) {
    add_source("one", names("a", 3));
    add_source("two", names("b", 2));
    prepared = checkpoint.sources;
    checkpoint.sources.clear();
    checkpoint.prepared = false;
    state.generation_policy = media::GenerationPolicy{};
    save_checkpoint();
    auto fake = [this](std::string name) {
      return [this, name](CollectionContext& ctx) -> Status {
        taken.push_back(name);
        return ctx.write_state();
      };
    };
    CollectionStages stages;
    stages.prepare_materials = [this](CollectionContext& ctx) -> Status {
      taken.push_back("materials");
      ctx.inputs.sources = prepared;
      return ctx.write_state();
    };
    stages.focal_preflight = fake("focal");
    stages.bridge = fake("bridge");
    install_sfm_stages(stages, std::move(apply_gps));
    return stages;
  }

  Result<PipelineResult> drive(const CollectionStages& stages) {
    PipelineRunner runner(engines::EnginePaths{colmap.parent_path(), "/usr/bin/ffmpeg",
                                               "/usr/bin/ffprobe", colmap, colmap},
                          [](PipelineEvent) {});
    auto metadata = project::ProjectMetadata{};
    metadata.id = paths.identifier;
    metadata.project_path = paths.root;
    return run_inputs_with_reconstruction(runner, *manager, paths, metadata, read_state(),
                                          EngineVerification{}, std::nullopt, stages);
  }

  std::vector<SourceCheckpoint> prepared;
  std::vector<std::string> taken;
};

TEST_F(InstalledStagesTest, DriverRunsTheRealStagesInOrder) {
  CollectionStages stages = stages_with(road_gps_alignment);
  stages.train_and_publish = [&](CollectionContext& ctx) -> Result<PipelineResult> {
    taken.push_back("train");
    EXPECT_EQ(ctx.inputs.sources.size(), 2u);
    EXPECT_EQ(ctx.inputs.sources[0].cameraIds.size(), 1u);
    // No GPS in these photos: the run goes on with the authoritative model.
    EXPECT_EQ(model_after_gps(ctx), ctx.authoritative_model());
    return PipelineResult{};
  };
  auto done = drive(stages);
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

TEST_F(InstalledStagesTest, TheStagesAfterGpsGoOnWithTheModelTheGpsStageReturned) {
  // An alignment that answers with a model of its own, kept for matching only (no transform):
  // the saved checkpoint alone would name the authoritative model.
  const stdfs::path aligned = paths.colmap / "gps-v1" / "model";
  CollectionStages stages =
      stages_with([&](const StageRun&, const GpsAlignmentRequest& request,
                      project::PipelineStateFile& s) -> Result<std::optional<stdfs::path>> {
        stdfs::create_directories(aligned);
        stdfs::copy(request.model, aligned, stdfs::copy_options::recursive);
        s.gps->status = "matching";
        return std::optional(aligned);
      });
  std::optional<stdfs::path> continued;
  stages.train_and_publish = [&](CollectionContext& ctx) -> Result<PipelineResult> {
    continued = model_after_gps(ctx);
    return PipelineResult{};
  };
  auto done = drive(stages);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(continued, aligned);
}

}  // namespace
}  // namespace tz::pipeline::collection::testing
