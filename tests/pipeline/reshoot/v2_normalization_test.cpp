/*
 * Tests how the progress flags of a version-2 re-shoot are held against the files on disk, and
 * that flags without proof are cleared. The fixture writes a state with every flag set and the
 * files that back it: base model and database, working reconstruction, and trainer output. Tests
 * remove or alter one of these, call normalize_reshoot_v2 and read the flags back from state_. The
 * result tells whether anything changed. The helpers for the combined layout and for comparing a
 * model with database rows are also called directly.
 */
#include "pipeline/reshoot/v2_normalization.h"

#include "core/result_checks.h"
#include "pipeline/artifacts/project_fixture.h"
#include "sfm/inputs/direct_input.h"
#include "splat/ply_test_support.h"

namespace tz::pipeline {
namespace {

using testing::sh;
namespace stdfs = std::filesystem;
using S = project::PipelineStage;

// A model that agrees with the fixture database: its one camera and two images, each image
// observing the database's two keypoints (1, 2) and (3, 4), the first of them a point seen by
// both.
sfm::Model database_model(double shift = 0) {
  sfm::Model m;
  // The parameters are the two focal lengths, 50 and 50, and the centre of a 64 by 48 image, 32
  // and 24.
  m.cameras.push_back({1, 1, "PINHOLE", 64, 48, {50, 50, 32, 24}});
  for (uint32_t id : {1u, 2u}) {
    sfm::ModelImage im;
    im.id = id;
    im.camera_id = 1;
    im.name = id == 1 ? "a.png" : "b.png";
    im.tvec = {0.1 * id, 0, 1};
    // shift moves the first keypoint of both images along x, away from the database's value of 1.
    // That observation names point 1; the second one has no point.
    im.observations = {{1 + shift, 2, 1}, {3, 4, std::nullopt}};
    m.images.push_back(im);
  }
  sfm::Point p;
  p.id = 1;
  p.xyz = {0, 0, 5};
  // Each entry pairs an image id with an observation index, and must agree with the observations
  // above, where index 0 names point 1.
  p.track = {{1, 0}, {2, 0}};
  m.points.push_back(p);
  return m;
}

// Starts every test from a finished re-shoot whose flags are all backed by files, with a.png as
// the source image and b.png as the new one.
class ReshootV2Test : public testing::ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    // A skip in the base ends only the base's SetUp, so without this return the lines below would
    // go on without a prepared project.
    if (IsSkipped()) return;
    db_ = paths_.colmap / "database.db";
    // Gives the database camera the size used by database_model(), since a model with another
    // width is refused.
    ASSERT_EQ(sh("sqlite3 '" + db_.string() + "' 'UPDATE cameras SET width=64,height=48'"), 0);
    // Drops whatever state the base prepared, so that only the flags set here count.
    state_ = {};
    project::ReshootState r;
    project::ReshootRecipe recipe;
    recipe.source_names = {"a.png"};
    recipe.new_names = {"b.png"};
    recipe.actual.reconstruction = project::ReconstructionMode::Incremental;
    r.recipe = recipe;
    r.source_snapshot_complete = r.supplemental_frames_complete = r.supplemental_features_complete =
        r.incremental_matching_complete = r.incremental_reconstruction_complete = true;
    r.source_image_count = 1;
    r.reshoot_frame_count = 1;
    r.colmap_input_version = 2;
    state_.reshoot = r;
    state_.brush_complete = true;
    state_.frames.emplace();
    // The total is the one source image plus the one new frame.
    state_.frames->extracted_frames = 2;
    // The base layout: the source project's model and database next to the working one.
    ASSERT_TRUE(database_model().write(paths_.colmap / "base-model"));
    stdfs::copy_file(db_, paths_.colmap / "base-database.db");
    ASSERT_TRUE(database_model().write(paths_.colmap / "sparse"));
    // This file is what backs brush_complete; a test that removes the folder loses that flag.
    stdfs::create_directories(paths_.brush / "attempt-0-0");
    splat::testing::write_bytes(paths_.brush / "attempt-0-0" / "final.ply.tmp",
                                splat::testing::gaussian_model(4).bytes());
  }
  // Lists the flags in pipeline order, so an expected vector reads from the snapshot on the left
  // to the trainer on the right, and a lost proof shows as a run of false values at the end.
  std::vector<bool> flags() const {
    const auto& r = *state_.reshoot;
    return {r.source_snapshot_complete,
            r.supplemental_frames_complete,
            r.supplemental_features_complete,
            r.incremental_matching_complete,
            r.incremental_reconstruction_complete,
            state_.brush_complete};
  }
  stdfs::path db_;
};

TEST_F(ReshootV2Test, ProvenFlagsStay) {
  for (bool combined : {false, true}) {
    SCOPED_TRACE(combined);
    if (combined) {
      // The source model of the combined layout holds the source image only.
      stdfs::remove(paths_.colmap / "base-database.db");
      // b.png is dropped together with its track entry, as the point would otherwise refer to an
      // image the model no longer has.
      sfm::Model base = database_model();
      base.images.pop_back();
      base.points[0].track.pop_back();
      ASSERT_TRUE(base.write(paths_.colmap / "base-model"));
    }
    // The stage is set wrong on purpose, to leave the call exactly one thing to correct.
    state_.stage = S::Created;
    auto changed = normalize_reshoot_v2(paths_, state_);
    ASSERT_TRUE(changed) << changed.error().display();
    EXPECT_TRUE(*changed);  // only the stage moved
    EXPECT_EQ(flags(), std::vector<bool>(6, true));
    EXPECT_EQ(state_.stage, S::TrainingSplats);
    // A second call finds nothing left to correct and reports no change.
    EXPECT_FALSE(value_of(normalize_reshoot_v2(paths_, state_)));
  }
}

TEST_F(ReshootV2Test, UnprovenFlagsFallWithWhatDependsOnThem) {
  project::PipelineStateFile plain;
  // A state without re-shoot data reports no change.
  EXPECT_FALSE(value_of(normalize_reshoot_v2(paths_, plain)));

  // The trainer candidate is gone: only the trainer flag falls.
  stdfs::remove_all(paths_.brush / "attempt-0-0");
  // The damage builds up through this test: each step starts from the state and files the previous
  // one left.
  ASSERT_TRUE(normalize_reshoot_v2(paths_, state_));
  EXPECT_EQ(flags(), (std::vector<bool>{true, true, true, true, true, false}));

  // The reconstruction no longer reads: the reconstruction, the trainer and the GPS decision
  // fall; the request for GPS assistance stays.
  state_.gps = project::GpsCheckpoint::pending();
  state_.gps->status = "complete";
  state_.gps->output_identity = "colmap-sha256:abc";
  stdfs::remove_all(paths_.colmap / "sparse");
  ASSERT_TRUE(normalize_reshoot_v2(paths_, state_));
  EXPECT_EQ(flags(), (std::vector<bool>{true, true, true, true, false, false}));
  ASSERT_TRUE(state_.gps);
  EXPECT_EQ(*state_.gps, project::GpsCheckpoint::pending());
  EXPECT_EQ(state_.stage, S::Reconstructing);

  // A source snapshot that is not complete takes every later flag with it.
  state_.reshoot->source_snapshot_complete = false;
  // The files of the base layout are still there, so the cleared snapshot flag alone brings the
  // others down.
  ASSERT_TRUE(value_of(normalize_reshoot_v2(paths_, state_)));
  EXPECT_EQ(flags(), std::vector<bool>(6, false));
  EXPECT_EQ(state_.stage, S::ExtractingFrames);
}

TEST_F(ReshootV2Test, CombinedLayoutRefusesUnsafeOrRepeatedNames) {
  // Without the base database the separate layout cannot hold, which leaves the combined one to be
  // judged by its names.
  stdfs::remove(paths_.colmap / "base-database.db");
  for (const char* name : {"B.PNG", "x:y.png", "dir\\b.png", "../b.png", "a\x01.png"}) {
    SCOPED_TRACE(name);
    project::ReshootState r = *state_.reshoot;
    r.recipe->new_names = {name};
    // Makes the new name differ from a source name only in letter case, which counts as a repeat.
    if (std::string_view(name) == "B.PNG") r.recipe->source_names = {"b.png"};
    const ReshootRecipeView recipe = read_reshoot_recipe(*r.recipe);
    auto combined = legacy_v2_combined_database(paths_, r, recipe, state_);
    ASSERT_TRUE(combined) << combined.error().display();
    // An unfit name is not an error: the call succeeds and its value is false.
    EXPECT_FALSE(*combined);
  }
  // With neither layout holding, the source snapshot is not proven.
  state_.reshoot->recipe->new_names = {"x:y.png"};
  ASSERT_TRUE(normalize_reshoot_v2(paths_, state_));
  EXPECT_EQ(flags(), std::vector<bool>(6, false));
}

TEST_F(ReshootV2Test, ModelAgainstDatabaseRows) {
  auto db = sfm::open_immutable_database(db_);
  ASSERT_TRUE(db);
  auto summary = sfm::read_database_summary(*db, CancellationToken());
  ASSERT_TRUE(summary);
  const std::set<std::string> allowed{"a.png", "b.png"};
  // The first keypoint's x is 1.0005 here and 1.002 in the next check, against 1 in the database,
  // so the tolerance lies between 0.0005 and 0.002.
  EXPECT_TRUE(validate_legacy_v2_model(*db, summary->images, database_model(0.0005), allowed));
  EXPECT_FALSE(validate_legacy_v2_model(*db, summary->images, database_model(0.002), allowed));
  // The model agrees with the database but contains b.png, which the allowed names leave out.
  EXPECT_FALSE(validate_legacy_v2_model(*db, summary->images, database_model(), {"a.png"}));
  sfm::Model other_camera = database_model();
  other_camera.cameras[0].width = 65;
  EXPECT_FALSE(validate_legacy_v2_model(*db, summary->images, other_camera, allowed));

  // The first blob has a fitting size, 2 keypoints of 3 four-byte floats being 24 bytes, so its
  // column count is what is wrong. The second has 17 bytes, which is no whole number of floats.
  for (const char* blob : {"UPDATE keypoints SET cols=3,data=zeroblob(24) WHERE image_id=1",
                           "UPDATE keypoints SET data=zeroblob(17) WHERE image_id=1"}) {
    SCOPED_TRACE(blob);
    const stdfs::path copy = t_ / "copy.db";
    // The change is made on a fresh copy each round, so db_ stays valid and the blobs do not add
    // up. The image rows read from db_ are reused, as only keypoints differ.
    stdfs::copy_file(db_, copy, stdfs::copy_options::overwrite_existing);
    ASSERT_EQ(sh("sqlite3 '" + copy.string() + "' \"" + blob + "\""), 0);
    auto c = sfm::open_immutable_database(copy);
    ASSERT_TRUE(c);
    auto r = validate_legacy_v2_model(*c, summary->images, database_model(), allowed);
    ASSERT_FALSE(r);
    EXPECT_EQ(*r.error().text(), "Generation artifact is missing, changed, or inconsistent");
  }
  // This variant takes a model folder and a database path and opens both itself. The work folder
  // is refused as a model, while the reconstruction SetUp wrote passes.
  EXPECT_FALSE(validate_legacy_v2_models(t_ / "p" / "work", db_, summary->images, allowed));
  EXPECT_TRUE(validate_legacy_v2_models(paths_.colmap / "sparse", db_, summary->images, allowed));
}

}  // namespace
}  // namespace tz::pipeline
