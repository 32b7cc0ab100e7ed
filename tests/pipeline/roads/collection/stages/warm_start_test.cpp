// The warm start of a collection re-shoot: the frozen source's Gaussian model, checked against
// the execution plan's seed and the recipe, staged (copied, or moved into the GPS frame) and
// installed as the training dataset's init.ply.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/records/crypto.h"
#include "core/result_checks.h"
#include "engines/fixture.h"
#include "pipeline/roads/collection/driver.h"
#include "pipeline/roads/collection/fixture.h"
#include "pipeline/roads/collection/stages/trainer.h"
#include "pipeline/training/input_dataset.h"
#include "splat/ply_test_support.h"

namespace tz::pipeline::collection::testing {
namespace {

constexpr const char* kSeedPath = "reshoot-snapshot-v3/gaussian/source.ply";
constexpr const char* kFrame = "frame-of-the-source";

std::string digest_of(const stdfs::path& file) {
  auto d = crypto::sha256_file(file);
  EXPECT_TRUE(d) << file;
  return d ? crypto::hex(*d) : std::string();
}

class CollectionWarmStart : public CollectionProject {
 protected:
  void SetUp() override {
    CollectionProject::SetUp();
    source = paths.work / kSeedPath;
    stdfs::create_directories(source.parent_path());
    splat::testing::write_bytes(source, splat::testing::gaussian_model(6).bytes());
    sha256 = digest_of(source);

    project::ReshootRecipe recipe;
    recipe.init_sha256 = sha256;
    recipe.init_georeference = kFrame;
    state.reshoot = project::ReshootState{};
    state.reshoot->recipe = recipe;
    project::ExecutionPlan plan = project::ExecutionPlan::ordinary();
    plan.trainingSeed.kind = project::TrainingSeed::Kind::GaussianSnapshot;
    plan.trainingSeed.relative_path = kSeedPath;
    plan.trainingSeed.sha256 = sha256;
    plan.trainingSeed.coordinate_frame_id = kFrame;
    inputs.executionPlan = plan;

    dataset.path = paths.brush / "dataset";
    for (const char* sub : {"images", "sparse/0"}) stdfs::create_directories(dataset.path / sub);
  }

  Result<InitializationContract> warm_start() {
    CollectionContext ctx = context();
    return prepare_collection_warm_start(ctx, dataset);
  }
  stdfs::path init() const { return dataset.path / "init.ply"; }
  bool staging_left() const {
    const stdfs::path staging = paths.work / "initialization-staging";
    return stdfs::exists(staging) && !stdfs::is_empty(staging);
  }

  stdfs::path source;
  std::string sha256;
  Dataset dataset;
};

TEST_F(CollectionWarmStart, InstallsTheSourceModelAndKeepsAnEqualOneOnTheNextPass) {
  auto contract = warm_start();
  ASSERT_TRUE(contract) << contract.error().display();
  EXPECT_EQ(contract->identity.sha256, sha256);
  EXPECT_EQ(contract->identity.splatCount, 6u);
  EXPECT_EQ(contract->route, kFrame);
  EXPECT_EQ(digest_of(init()), sha256);
  EXPECT_FALSE(staging_left());

  // A resumed pass finds the same init.ply and installs nothing.
  const auto inode = stdfs::last_write_time(init());
  auto again = warm_start();
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, *contract);
  EXPECT_EQ(stdfs::last_write_time(init()), inode);
  EXPECT_FALSE(staging_left());
}

// The training is bound to the dataset's identity, which names every frame: with thousands of
// frames the receipt of the installed initialisation passes 65,536 bytes, and a resumed pass
// still reads it back and keeps the installed model.
TEST_F(CollectionWarmStart, AResumedPassOfAReshootWithThousandsOfFramesReadsItsReceipt) {
  std::vector<std::string> names;
  for (int i = 0; i < 5000; ++i) names.push_back(fmt::format("frame_{:06}.png", i));
  state.brush_training.dataset_identity = dataset_identity(
      std::string(64, 'a'), std::string(64, 'b'), names, presets::Quality::Balanced, true);
  auto contract = warm_start();
  ASSERT_TRUE(contract) << contract.error().display();
  ASSERT_GT(stdfs::file_size(dataset.path / ".tremozin-initialization.json"), 65536u);
  auto again = warm_start();
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, *contract);
  EXPECT_EQ(digest_of(init()), sha256);
}

TEST_F(CollectionWarmStart, AlignedRunTrainsFromTheModelMovedIntoTheGpsFrame) {
  sfm::gps::Checkpoint gps;
  gps.status = "complete";
  gps.transform = sfm::gps::Similarity{};
  gps.transform->scale = 2;
  gps.transform->translation = {10, 0, 0};
  state.gps = gps;
  auto contract = warm_start();
  ASSERT_TRUE(contract) << contract.error().display();
  // Another content, the same splats and SH degree.
  EXPECT_NE(contract->identity.sha256, sha256);
  EXPECT_EQ(contract->identity.splatCount, 6u);
  EXPECT_EQ(digest_of(init()), contract->identity.sha256);
}

TEST_F(CollectionWarmStart, RefusesASourceThatNoLongerMatchesItsRecord) {
  struct Case {
    const char* label;
    std::function<void()> change;
    std::string_view message;
  } cases[] = {
      {"no re-shoot recipe", [this] { state.reshoot->recipe.reset(); }, kMissingRecipe},
      {"model replaced",
       [this] { splat::testing::write_bytes(source, splat::testing::gaussian_model(7).bytes()); },
       kWarmStartMismatch},
      {"recipe of another model",
       [this] { state.reshoot->recipe->init_sha256 = std::string(64, 'a'); }, kWarmStartMismatch},
      {"recipe in another frame",
       [this] { state.reshoot->recipe->init_georeference = "elsewhere"; }, kWarmStartMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto saved_state = state;
    splat::testing::write_bytes(source, splat::testing::gaussian_model(6).bytes());
    c.change();
    auto contract = warm_start();
    ASSERT_FALSE(contract);
    EXPECT_EQ(text_of(contract.error()), c.message);
    EXPECT_FALSE(stdfs::exists(init()));
    EXPECT_FALSE(staging_left());
    state = saved_state;
  }
}

// After a training fallback the state holds the rebuilt plan (a cold start); the next attempt
// follows it instead of writing the failed attempt's warm plan back.
TEST_F(CollectionWarmStart, AttemptAfterATrainingFallbackFollowsTheRebuiltPlan) {
  InputCheckpoint rebuilt = inputs;
  rebuilt.executionPlan->trainingSeed = project::TrainingSeed{};
  set_input_checkpoint(state, rebuilt);
  engines::testing::write_text(dataset.path / "inputs-dataset.json", R"(["identity",{}])");
  CollectionContext ctx = context();
  ValidatedReconstruction reconstruction;
  reconstruction.report.points3d = 10;
  // The empty dataset ends the attempt before any trainer starts; the plan is what matters.
  (void)train_collection_attempt(ctx, dataset, reconstruction, paths.brush / "attempt", state);
  EXPECT_FALSE(stdfs::exists(init()));
  EXPECT_EQ(ctx.inputs.executionPlan->trainingSeed.kind, project::TrainingSeed::Kind::SparsePoints);
  auto saved = input_checkpoint_of(on_disk());
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->executionPlan->trainingSeed.kind, project::TrainingSeed::Kind::SparsePoints);
}

TEST_F(CollectionWarmStart, ASeedPathLeavingTheProjectIsRefused) {
  inputs.executionPlan->trainingSeed.relative_path = "../../outside.ply";
  auto contract = warm_start();
  ASSERT_FALSE(contract);
  EXPECT_EQ(message_of(contract), "Training initialization provenance is missing or incompatible");
  EXPECT_FALSE(stdfs::exists(init()));
}

}  // namespace
}  // namespace tz::pipeline::collection::testing
