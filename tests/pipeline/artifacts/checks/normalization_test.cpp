/*
 * Checks how a saved project state is brought back in line with the files on disk. A test records
 * manifests for a good project, changes a file or a state field, and normalizes; the result tells
 * whether the state was changed, and the state itself shows how far it fell back. The manifests
 * must be saved before the change, since they are what the files are compared with. A changed
 * model, database or dataset sends the project back to a different stage, while a verified
 * candidate leaves the state as it was.
 */
#include "pipeline/artifacts/checks/normalization.h"

#include "core/result_checks.h"
#include "pipeline/artifacts/capture.h"
#include "pipeline/artifacts/project_fixture.h"
#include "pipeline/artifacts/recorder.h"
#include "splat/ply_test_support.h"

namespace tz::pipeline {
namespace {

using testing::sh;
namespace stdfs = std::filesystem;

// Recording and normalizing share this attempt, so a differing attempt is not what makes a
// manifest stale in these tests.
const std::optional<std::string> kAttempt = "0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";

class NormalizationTest : public testing::ProjectTest {
 protected:
  // The state a finished run saved: fresh manifests of every completed stage.
  void save_manifests() {
    // Records what is on disk at this moment. An ASSERT here ends only this helper, so the calling
    // test goes on after a failure.
    auto set = ArtifactRecorder().record(paths_, state_, kAttempt, CancellationToken());
    ASSERT_TRUE(set) << set.error().display();
    state_.artifact_manifests = *set;
  }
  // True means the state was edited, false that it was left as it was; errors come back
  // separately. Tests that expect false also compare the whole state where that matters.
  Result<bool> normalize() {
    return normalize_collection_inner(paths_, state_, kAttempt, CancellationToken());
  }
  // A trained and published collection: dataset, candidate and the validated output.
  void trained() {
    make_dataset();
    state_.brush_complete = true;
    // Has to be set before the manifests are saved, because the candidate's recipe identity is
    // computed from the state.
    state_.brush_training.dataset_identity = "dataset";
    const stdfs::path folder = candidate_folder(paths_, state_);
    stdfs::create_directories(folder);
    splat::testing::write_bytes(folder / "final.ply.tmp",
                                splat::testing::gaussian_model(5).bytes());
    project::ProjectOutput out;
    // Splat count and file size must both equal those of the candidate just written, or the
    // published output does not verify it.
    out.splat_count = 5;
    out.file_size = stdfs::file_size(folder / "final.ply.tmp");
    state_.validated_output = out;
  }
};

TEST_F(NormalizationTest, AnUntouchedProjectKeepsEverything) {
  save_manifests();
  state_.stage = project::PipelineStage::TrainingSplats;
  // A full copy, so that an edit to any compared field is noticed and not just a change of stage.
  const project::PipelineStateFile saved = state_;
  auto changed = normalize();
  ASSERT_TRUE(changed) << changed.error().display();
  EXPECT_FALSE(*changed);
  EXPECT_EQ(state_, saved);

  // A default state has no inputs at all; this is accepted and nothing is filled in.
  project::PipelineStateFile no_inputs;
  EXPECT_FALSE(
      value_of(normalize_collection_inner(paths_, no_inputs, kAttempt, CancellationToken())));
  EXPECT_EQ(no_inputs, project::PipelineStateFile());
}

TEST_F(NormalizationTest, ChangedReconstructionIsRedone) {
  save_manifests();
  sfm::Model m = testing::two_image_model();
  // Moves one point by one unit and leaves the model readable, so the fallback comes from changed
  // content and not from a broken file.
  m.points[1].xyz[2] += 1;
  ASSERT_TRUE(m.write(paths_.colmap / "authoritative"));
  ASSERT_TRUE(value_of(normalize()));
  // The fallback stops at reconstruction: matching stays complete and the other three manifests
  // are kept.
  EXPECT_TRUE(state_.matching_complete);
  EXPECT_FALSE(state_.reconstruction_complete);
  EXPECT_EQ(state_.stage, project::PipelineStage::Reconstructing);
  EXPECT_FALSE(state_.artifact_manifests.entries.contains("reconstruction"));
  EXPECT_EQ(state_.artifact_manifests.entries.size(), 3u);
}

TEST_F(NormalizationTest, FirstVersionSetsAreCapturedAfresh) {
  save_manifests();
  // The entries still describe the files correctly; the old version number alone makes the project
  // start over.
  state_.artifact_manifests.version = 1;
  ASSERT_TRUE(value_of(normalize()));
  EXPECT_EQ(state_.stage, project::PipelineStage::Created);
  EXPECT_EQ(state_.artifact_manifests.version, 2u);
  EXPECT_TRUE(state_.artifact_manifests.entries.empty());
  EXPECT_FALSE(state_.features_complete || state_.matching_complete ||
               state_.reconstruction_complete);
  EXPECT_FALSE(state_.inputs->find("prepared")->as_bool());
  EXPECT_TRUE(state_.inputs->find("sources")->items().empty());
  // The source is moved rather than lost: sources becomes empty and recoverySources holds one
  // item.
  EXPECT_EQ(state_.inputs->find("recoverySources")->items().size(), 1u);
}

TEST_F(NormalizationTest, ChangedFeaturesScheduleADatabaseRebuild) {
  save_manifests();
  const auto entries = state_.artifact_manifests.entries;
  // There is no WHERE clause, so the data of each keypoint row is overwritten. Going through
  // SQLite keeps the file a valid database whose rows no longer match the manifest.
  ASSERT_EQ(sh("sqlite3 '" + (paths_.colmap / "database.db").string() +
               "' \"UPDATE keypoints SET data=X'00000000000000000000000000000000'\""),
            0);
  ASSERT_TRUE(value_of(normalize()));
  // The reason is stored in the state, and the stage goes back to feature extraction because
  // matching and reconstruction rest on the features.
  EXPECT_EQ(state_.database_recovery_pending, "database_cache_untrusted");
  EXPECT_EQ(state_.stage, project::PipelineStage::ExtractingFeatures);
  ASSERT_EQ(state_.artifact_manifests.entries.size(), 1u);
  // The surviving manifest is the one recorded earlier, not a new capture.
  EXPECT_EQ(state_.artifact_manifests.entries.at("prepared"), entries.at("prepared"));
}

TEST_F(NormalizationTest, ImportedReconstructionNeedsNoDatabase) {
  // The flags are cleared before saving, so no features or matching stage is claimed that a
  // database would have to back up.
  state_.features_complete = state_.matching_complete = false;
  state_.inputs->set("importedReconstruction", true);
  save_manifests();
  // For an ordinary project a missing database would matter; here the import flag makes the
  // reconstruction stand by itself.
  stdfs::remove(paths_.colmap / "database.db");
  state_.stage = project::PipelineStage::TrainingSplats;
  ASSERT_FALSE(value_of(normalize()));
  EXPECT_TRUE(state_.reconstruction_complete);
  EXPECT_FALSE(state_.database_recovery_pending);
}

TEST_F(NormalizationTest, PolicyRefusalsLeaveTheStateAlone) {
  save_manifests();
  struct Case {
    uint32_t state_version, checkpoint_version;
    const char* error;
  };
  // In the first case state and checkpoint agree on 3, but that version is not supported. In the
  // second they disagree, 1 against 2, and the message names the mismatch.
  for (Case c : {Case{3, 3, "Unsupported saved camera grouping policy version"},
                 Case{1, 2, "Saved camera grouping policy does not match the input checkpoint"}}) {
    // Each case edits its own copy, so the versions set for one do not reach the other.
    project::PipelineStateFile state = state_;
    state.camera_grouping_policy_version = c.state_version;
    state.inputs->set("cameraGroupingPolicyVersion", c.checkpoint_version);
    // Calls the outer entry point, unlike normalize(), which goes straight to the inner one.
    auto r = normalize_collection_cancellable(paths_, state, kAttempt, CancellationToken());
    ASSERT_FALSE(r);
    EXPECT_EQ(*r.error().text(), c.error);
  }
}

TEST_F(NormalizationTest, VerifiedCandidateShortCircuits) {
  trained();
  save_manifests();
  auto found = verified_collection_candidate(paths_, state_, CancellationToken());
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_TRUE(*found);
  EXPECT_EQ(found->value().filename(), "final.ply.tmp");
  const project::PipelineStateFile saved = state_;
  EXPECT_FALSE(value_of(normalize()));
  EXPECT_EQ(state_, saved);

  // A published output of another size no longer verifies the candidate.
  state_.validated_output->file_size += 1;
  // The call succeeds with an empty optional: a candidate that does not verify is an answer, not
  // an error.
  EXPECT_FALSE(value_of(verified_collection_candidate(paths_, state_, CancellationToken())));
}

TEST_F(NormalizationTest, ChangedDatasetRedoesTraining) {
  trained();
  save_manifests();
  state_.stage = project::PipelineStage::TrainingSplats;
  state_.validated_output.reset();  // the candidate is not verified by a published output
  // Replaces the record the manifest was taken from with a valid one of another size, so the
  // dataset no longer matches.
  colmap_test::write_file(paths_.brush / "dataset" / "inputs-dataset.json", dataset_record("1200"));
  // A candidate that still matches its recipe outlives the changed dataset.
  const project::PipelineStateFile saved = state_;
  ASSERT_FALSE(value_of(normalize()));
  EXPECT_EQ(state_, saved);
  // Once the candidate changed too, training is redone.
  splat::testing::write_bytes(candidate_folder(paths_, state_) / "final.ply.tmp",
                              splat::testing::gaussian_model(6).bytes());
  ASSERT_TRUE(value_of(normalize()));
  // With dataset and candidate both changed, training alone is undone; the reconstruction is still
  // good, and "brush" is the one cache left to retry.
  EXPECT_FALSE(state_.brush_complete);
  EXPECT_TRUE(state_.reconstruction_complete);
  EXPECT_FALSE(state_.artifact_manifests.entries.contains("trainingDataset"));
  EXPECT_FALSE(state_.artifact_manifests.entries.contains("brushCandidate"));
  EXPECT_EQ(state_.retry_cache_pending, std::vector<std::string>{"brush"});
}

TEST(NormalizationChecks, RestoredBaseAndCandidateVerification) {
  // Files built here are alike in size and hash and differ in path and modification time, so each
  // check below turns on the one thing it varies.
  auto file = [](std::string path, uint64_t nanos) {
    ArtifactFile f;
    f.relative_path = std::move(path);
    f.file_size = 10;
    f.modified_nanos = nanos;
    f.sha256 = std::string(64, 'c');
    return f;
  };
  const stdfs::path colmap = "work/colmap";
  for (const char* base : {"work/colmap/base-model/cameras.bin", "work/colmap/base-database.db"})
    EXPECT_TRUE(restored_base_files_match({file(base, 1)}, {file(base, 2)}, colmap)) << base;
  // A new modification time is forgiven for the base copies but not for the working database, even
  // with equal size and hash.
  EXPECT_FALSE(restored_base_files_match({file("work/colmap/database.db", 1)},
                                         {file("work/colmap/database.db", 2)}, colmap));
  // Guards against a plain prefix test: base-modelx starts with base-model but is a different
  // folder.
  EXPECT_FALSE(restored_base_files_match({file("work/colmap/base-modelx/a", 1)},
                                         {file("work/colmap/base-modelx/a", 2)}, colmap));
  // Equal size is not enough for a restored base file; the hash must agree too.
  ArtifactFile changed = file("work/colmap/base-database.db", 1);
  changed.sha256 = std::string(64, 'd');
  EXPECT_FALSE(
      restored_base_files_match({file("work/colmap/base-database.db", 1)}, {changed}, colmap));

  auto candidate = make_manifest("a", "up", 5, "recipe", {file("c.ply", 1)});
  ASSERT_TRUE(candidate);
  // The last two arguments are the published splat count and file size, here the manifest's 5 and
  // its file's 10 bytes. The next two checks put each of them off by one.
  EXPECT_TRUE(verified_candidate(*candidate, *candidate, 5, 10));
  EXPECT_FALSE(verified_candidate(*candidate, *candidate, 5, 11));
  EXPECT_FALSE(verified_candidate(*candidate, *candidate, 6, 10));
  // A candidate is a single file, so a manifest listing two is refused although it equals itself.
  auto two = make_manifest("a", "up", 5, "recipe", {file("c.ply", 1), file("d.ply", 1)});
  EXPECT_FALSE(verified_candidate(*two, *two, 5, 10));
  EXPECT_FALSE(verified_candidate(std::nullopt, *candidate, 5, 10));

  project::PipelineStateFile state;
  json::Value inputs = json::Value::object();
  inputs.set("prepared", true);
  // The state and its inputs are joined into one compact JSON array, which makes two snapshots
  // comparable as strings.
  EXPECT_EQ(normalization_state(state, inputs), "[" + state.compact() + R"(,{"prepared":true}])");
}

TEST_F(NormalizationTest, LegacyCandidateOutsideTheProjectIsRefused) {
  trained();
  // Set before recording because recovery compares it with the state; changing it to "other" below
  // makes the same record unusable.
  state_.brush_training.legacy_dataset_identity = "legacy";
  const stdfs::path candidate = candidate_folder(paths_, state_) / "final.ply.tmp";
  auto recorded =
      record_saved_legacy_candidate(paths_, state_, kAttempt, candidate, CancellationToken());
  ASSERT_TRUE(recorded) << recorded.error().display();
  auto found = recover_saved_legacy_candidate(paths_.root, *recorded, state_, CancellationToken());
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(*found, candidate);

  ArtifactManifest hostile = *recorded;
  // The path climbs out of the project root and is refused as a path, not reported as a missing
  // file.
  hostile.files[0].relative_path = "../../outside.ply";
  auto refused = recover_saved_legacy_candidate(paths_.root, hostile, state_, CancellationToken());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::UnsupportedPath);

  state_.brush_training.legacy_dataset_identity = "other";
  EXPECT_FALSE(recover_saved_legacy_candidate(paths_.root, *recorded, state_, CancellationToken()));
}

}  // namespace
}  // namespace tz::pipeline
