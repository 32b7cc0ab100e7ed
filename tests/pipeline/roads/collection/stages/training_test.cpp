/*
 * Tests the training end of a collection: which trainer errors allow a second attempt, how that
 * attempt is run and recorded, and how a finished candidate is validated and published. The
 * fixture prepares a re-shoot state with one training fallback left, and each test passes in a
 * callback that plays the trainer by writing a small PLY or failing. The callbacks note the folder
 * of each call in `folders`, which shows how many attempts were made and where. Results are mostly
 * checked on the state read back from disk, because a later pass starts from that.
 */
#include "pipeline/roads/collection/stages/training.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "core/errors/failure.h"
#include "core/result_checks.h"
#include "fixture.h"
#include "pipeline/roads/collection/stages/sfm/mapping.h"
#include "project/reshoot/reshoot.h"
#include "sfm/model/colmap_model.h"
#include "splat/ply/ply.h"
#include "splat/ply_test_support.h"

namespace tz::pipeline::collection::testing {
namespace {

// Builds the error of an engine process that ended badly. Without an exit code the process counts
// as ended by signal 9, and without a kind the failure is unclassified.
Error trainer_failure(std::optional<std::string> kind, std::optional<int32_t> exit_code = 1,
                      uint8_t engine = kEngineTrainer) {
  EngineProcessFailure failure;
  failure.label = "brush";
  failure.engine = engine;
  failure.kind = std::move(kind);
  failure.termination.exit_code = exit_code;
  if (!exit_code) failure.termination.signal = 9;
  return Error::engine_failed(std::move(failure));
}

// The trainer refusing its command line (exit status 2).
Error refused_command_line() {
  return trainer_failure(std::nullopt, 2);
}

TEST(CollectionTrainingFallback, OnlyARefusedCommandLineOrAnUnreadableCandidateQualifies) {
  // Exit status 2 counts for the trainer but not for COLMAP, and an unclassified exit with status
  // 1 does not count. The latest error decides: a refused command line still qualifies when an
  // out-of-memory failure is attached to it as the earlier attempt.
  struct Case {
    const char* label;
    Error error;
    bool expected;
  } cases[] = {
      {"command line refused", refused_command_line(), true},
      {"command line refused, after an earlier attempt",
       refused_command_line().with_previous_attempt(
           trainer_failure(std::string(failure::kBrushOutOfMemory), 101)),
       true},
      {"dataset refused", trainer_failure(std::string(failure::kBrushDataset)), false},
      {"unclassified trainer exit", trainer_failure(std::nullopt), false},
      {"out of memory", trainer_failure(std::string(failure::kBrushOutOfMemory), 101), false},
      {"device lost", trainer_failure(std::string(failure::kBrushDeviceLost), 101), false},
      {"killed", trainer_failure(std::nullopt, std::nullopt), false},
      {"COLMAP exit 2", trainer_failure(std::nullopt, 2, kEngineColmap), false},
      {"unsupported candidate layout", splat::unsupported("no opacity"), true},
      {"other message", Error::message("something else"), false},
      {"cancelled", Error::cancelled(), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qualifies_for_training_fallback(c.error), c.expected) << c.label;
}

// Base for the tests that need a re-shoot with warm training and fallback allowed. The recipe goes
// into the plan and into the state, and the checkpoint is saved after the plan is set, so that the
// saved one includes it.
class CollectionTrainingTest : public CollectionTest {
 protected:
  void SetUp() override {
    CollectionTest::SetUp();
    // An ASSERT that fails in the base SetUp() returns from that function alone, so it has to be
    // asked about here before the fixture is used.
    if (HasFatalFailure()) return;
    project::ReshootRecipe recipe;
    recipe.options.allow_fallback = true;
    recipe.actual = {project::ReconstructionMode::Full, project::TrainingMode::Warm};
    project::SnapshotModel model;
    model.relativePath = "reshoot-snapshot-v3/colmap/sparse";
    checkpoint.executionPlan = project::ExecutionPlan::reshoot(recipe, model);
    state.reshoot = project::ReshootState{};
    state.reshoot->recipe = recipe;
    save_checkpoint();
    reconstruction.model = paths.colmap / "authoritative";
    reconstruction.report = {10, 8, 0.8, 500, false};
  }
  // Writes a Gaussian PLY of `count` splats as the folder's candidate.
  static stdfs::path candidate_in(const stdfs::path& folder, uint64_t count = 4) {
    stdfs::create_directories(folder);
    // The stage looks for a finished candidate under this name, so a file written here can be
    // found again without training.
    const stdfs::path out = folder / "final.ply.tmp";
    splat::testing::write_bytes(out, splat::testing::gaussian_model(count).bytes());
    return out;
  }
  // Fails the first attempt with `first`, then writes a candidate.
  TrainCollection failing_once(Error first) {
    // The folder is noted before the size is tested, so a size of 1 means the first call. The
    // count lives in the fixture: clearing `folders` makes the callback fail once more.
    return [this, first](const stdfs::path& folder,
                         project::PipelineStateFile&) -> Result<stdfs::path> {
      folders.push_back(folder.filename().string());
      if (folders.size() == 1) return fail(first);
      return candidate_in(folder);
    };
  }

  ValidatedReconstruction reconstruction;
  // Folder names in the order of the trainer calls; the size is the number of attempts.
  std::vector<std::string> folders;
};

TEST_F(CollectionTrainingTest, QualifyingFailureTrainsAgainInFolderOne) {
  auto trained =
      run_collection_training(*run, state, reconstruction, failing_once(refused_command_line()));
  ASSERT_TRUE(trained) << trained.error().display();
  EXPECT_EQ(folders, (std::vector<std::string>{"collection-training-0", "collection-training-1"}));
  const auto saved = read_state();
  EXPECT_TRUE(saved.brush_complete);
  ASSERT_TRUE(saved.validated_output);
  // The 4 splats come from the candidate file, the 8 registered images from the report set in
  // SetUp().
  EXPECT_EQ(saved.validated_output->splat_count, 4u);
  EXPECT_EQ(saved.validated_output->registered_images, 8u);
  EXPECT_EQ(saved.reshoot->recipe->training_fallbacks, 1);
  // The saved state alone must lead to the same file that the run returned, or a later pass could
  // not find the candidate of attempt 1.
  EXPECT_EQ(value_of(collection_candidate(paths, saved)), *trained);
}

TEST_F(CollectionTrainingTest, WithoutFallbackTheFirstFailureEndsTheRun) {
  // Out of memory does not qualify, so the run ends after one folder although the recipe allows a
  // fallback.
  auto failing = trainer_failure(std::string(failure::kBrushOutOfMemory));
  auto trained = run_collection_training(*run, state, reconstruction, failing_once(failing));
  ASSERT_FALSE(trained);
  EXPECT_EQ(folders.size(), 1u);
  EXPECT_NE(trained.error().engine_failure(), nullptr);
  EXPECT_FALSE(read_state().brush_complete);

  // A second qualifying failure carries the first one.
  folders.clear();
  TrainCollection always = [&](const stdfs::path& folder,
                               project::PipelineStateFile&) -> Result<stdfs::path> {
    folders.push_back(folder.filename().string());
    return fail(refused_command_line());
  };
  trained = run_collection_training(*run, state, reconstruction, always);
  ASSERT_FALSE(trained);
  EXPECT_EQ(folders.size(), 2u);
}

TEST_F(CollectionTrainingTest, FinishedCandidateIsPublishedWithoutTraining) {
  state.brush_complete = true;
  // Fails with a message of its own, so the check below can tell a missing candidate from a
  // trainer that was called after all.
  TrainCollection never = [&](const stdfs::path&,
                              project::PipelineStateFile&) -> Result<stdfs::path> {
    return fail_message("trained");
  };
  EXPECT_EQ(message_of(run_collection_training(*run, state, reconstruction, never)),
            std::string(kMissingBrushOutput));
  // Seven splats instead of the usual four show that the count was read from this file.
  candidate_in(paths.brush / "collection-training-0", 7);
  auto reused = run_collection_training(*run, state, reconstruction, never);
  ASSERT_TRUE(reused) << reused.error().display();
  EXPECT_EQ(read_state().validated_output->splat_count, 7u);
}

TEST_F(CollectionTrainingTest, CandidateWithNonFiniteValuesIsRefusedAndTrainedAgain) {
  // The first attempt leaves a PLY whose header reads but whose first position is NaN.
  TrainCollection broken_once = [&](const stdfs::path& folder,
                                    project::PipelineStateFile&) -> Result<stdfs::path> {
    folders.push_back(folder.filename().string());
    const stdfs::path out = candidate_in(folder);
    if (folders.size() > 1) return out;
    std::string bytes = splat::testing::gaussian_model(4).bytes();
    // The binary values start right after the line end of "end_header", so this is the offset of
    // the first vertex and its first float.
    const size_t body = bytes.find("end_header\n") + std::string("end_header\n").size();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Copied byte by byte because the offset after a text header need not be aligned for a float.
    std::memcpy(bytes.data() + body, &nan, sizeof nan);
    splat::testing::write_bytes(out, bytes);
    return out;
  };
  auto trained = run_collection_training(*run, state, reconstruction, broken_once);
  ASSERT_TRUE(trained) << trained.error().display();
  EXPECT_EQ(folders, (std::vector<std::string>{"collection-training-0", "collection-training-1"}));
  EXPECT_TRUE(read_state().brush_complete);
}

TEST_F(CollectionTrainingTest, LaterPassPublishesACompletedCandidateWithoutASavedOutput) {
  // Two input images, of which the model below registers one. No validated output is saved, so
  // publishing has to find its counts itself: 5 splats in the candidate, 2 names in the
  // checkpoint, 1 image in the model.
  add_source("s", {"a.png", "b.png"});
  sfm::ModelImage image;
  image.id = 1;
  image.camera_id = 1;
  image.name = "a.png";
  write_model(paths.colmap / "authoritative", {image});
  // An ordinary collection: the publication refuses re-shoot states it cannot prove.
  state.reshoot.reset();
  state.brush_complete = true;
  const stdfs::path candidate = candidate_in(collection_training_folder(paths, state), 5);
  project::ProjectMetadata metadata;
  metadata.id = paths.identifier;
  metadata.project_path = paths.root;
  auto published = publish_collection_candidate(*run, metadata, state, checkpoint, candidate);
  ASSERT_TRUE(published) << published.error().display();
  EXPECT_TRUE(stdfs::is_regular_file(paths.root / "final.ply"));
  ASSERT_TRUE(state.validated_output);
  EXPECT_EQ(state.validated_output->splat_count, 5u);
  EXPECT_EQ(state.validated_output->input_images, 2u);
  EXPECT_EQ(state.validated_output->registered_images, 1u);
}

TEST_F(CollectionTrainingTest, FailedStateWriteAfterFallbackCarriesTheEarlierError) {
  // A folder with something in it takes the place of the state file, so writing the state must
  // fail.
  stdfs::remove(paths.state_json);
  stdfs::create_directories(paths.state_json / "blocked");
  auto trained =
      run_collection_training(*run, state, reconstruction, failing_once(refused_command_line()));
  ASSERT_FALSE(trained);
  const auto* context = trained.error().context_payload();
  ASSERT_NE(context, nullptr) << trained.error().display();
  EXPECT_TRUE(context->diagnostic.starts_with(std::string(kPreviousAttemptContext) + "\n"))
      << context->diagnostic;
  // The context line and its line end may be followed by at most 3 * 2048 = 6144 bytes of the
  // earlier error.
  EXPECT_LE(context->diagnostic.size(), kPreviousAttemptContext.size() + 1 + 3 * 2048);
  // The state is written before the second attempt, so a failed write leaves it at one trainer
  // call.
  EXPECT_EQ(folders.size(), 1u);
}

TEST_F(CollectionTrainingTest, ValidationCountsRegisteredImagesPerSource) {
  add_source("seen", {"s1.png", "s2.png"});
  add_source("lost", {"l1.png"});
  sfm::ModelImage image;
  image.id = 1;
  image.camera_id = 1;
  image.name = "s2.png";
  // The model holds s2.png alone: "seen" has one of its two images registered and "lost" none,
  // which makes "lost" unused.
  write_model(reconstruction.model, {image});
  project::ProjectMetadata metadata;
  // The count of registered re-shoot images is written to the metadata as well as to the state, so
  // both need their re-shoot part filled beforehand.
  metadata.reshoot = project::ReshootProvenance{};
  auto validated =
      validate_collection_reconstruction(*run, metadata, state, checkpoint, reconstruction.model);
  ASSERT_TRUE(validated) << validated.error().display();
  EXPECT_EQ(validated->report.input_images, 3u);
  EXPECT_EQ(validated->report.registered_images, 1u);
  EXPECT_EQ(checkpoint.unused, std::vector<std::string>{"lost"});
  // One entry per source, in checkpoint order, also for the source without a registered image.
  ASSERT_EQ(checkpoint.sourceAdoption.size(), 2u);
  EXPECT_EQ(checkpoint.sourceAdoption[0].registeredFrames, 1u);
  EXPECT_EQ(state.reshoot->registered_reshoot_count, 1u);
  EXPECT_EQ(metadata.reshoot->registered_reshoot_count, 1u);
  // The stage and the project file are checked on disk: validation saves its results itself and
  // does not leave that to the caller.
  EXPECT_EQ(read_state().stage, project::PipelineStage::ValidatingReconstruction);
  EXPECT_TRUE(stdfs::exists(paths.project_json));
}

}  // namespace
}  // namespace tz::pipeline::collection::testing
