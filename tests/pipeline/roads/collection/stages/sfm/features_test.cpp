#include "pipeline/roads/collection/stages/sfm/features.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "core/files/atomic_write.h"
#include "core/files/fs.h"
#include "core/result_checks.h"
#include "core/threads/job.h"
#include "pipeline/roads/collection/focal_preflight/focal_preflight.h"
#include "pipeline/roads/collection/stages/fixture.h"
#include "pipeline/training/support.h"
#include "sfm/colmap_test_support.h"
#include "sfm/database/sqlite.h"

namespace tz::pipeline::collection::testing {
namespace {

using pipeline::testing::write_rgb_png;

// Holds four equal 64x48 images and no masks. The mask folder itself isn't created by SetUp, so a
// test without masks also covers a folder that doesn't exist.
class FeatureMaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a.png", "b.png", "c.png", "sub/d.png"})
      write_rgb_png(images / name, 64, 48);
  }
  // There are three outcomes to tell apart: true means masks are used, false means the group has
  // none, and an error means the group can't be extracted as it stands.
  Result<bool> check(const std::vector<std::string>& names, bool required = false) {
    return feature_input::use_masks(images, masks, names, required, CancellationToken());
  }
  // Prefers the plain message and falls back to display() for errors that have no text. Success
  // becomes "ok" whatever the bool, so tests that care about the value use value_of as well.
  static std::string text_of(const Result<bool>& r) {
    return r ? "ok" : (r.error().text() ? *r.error().text() : r.error().display());
  }

  // Must stay above images and masks, whose initialisers use it.
  TempDir tmp;
  stdfs::path images = tmp / "colmap_frames";
  stdfs::path masks = tmp / "masks";
};

// The escaping names have no file behind them, so getting the name error instead of a missing-file
// error shows that names are judged first.
TEST_F(FeatureMaskTest, NamesAreCheckedBeforeAnyFile) {
  struct Case {
    std::vector<std::string> names;
    std::string expected;
  } cases[] = {
      {{}, "COLMAP feature mask preflight: empty feature image group; image="},
      {{"../b.png"}, "COLMAP feature mask preflight: unsafe feature image name; image=../b.png"},
      {{"/b.png"}, "COLMAP feature mask preflight: unsafe feature image name; image=/b.png"},
      {{"c:d.png"}, "COLMAP feature mask preflight: unsafe feature image name; image=c:d.png"},
      {{"a\\b.png"}, "COLMAP feature mask preflight: unsafe feature image name; image=a\\b.png"},
      {{"a.png", "a.png"},
       "COLMAP feature mask preflight: duplicate feature image name; image=a.png"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(check(c.names)), c.expected);
  // Subfolders and any order are accepted; only the form of a name and its repetition matter.
  EXPECT_EQ(text_of(check({"sub/d.png", "a.png"})), "ok");
  EXPECT_EQ(value_of(check({"sub/d.png", "a.png"})), false);
}

// Masks are all or nothing for a group. The steps build the folder up one file at a time, and each
// expected error names the first image that still breaks the rule.
TEST_F(FeatureMaskTest, AnyMaskOrTransparencyRequiresEveryMaskOfTheSameSize) {
  EXPECT_EQ(value_of(check({"a.png", "b.png", "c.png"})), false);
  // With the required flag set, having no masks at all is an error instead of false.
  EXPECT_EQ(text_of(check({"a.png", "b.png"}, true)),
            "COLMAP feature mask preflight: required mask is missing; image=a.png");
  // A mask is named after the whole image name plus .png, so b.png has b.png.png. This single mask
  // makes the others mandatory, and a.png is the first one found without.
  write_rgb_png(masks / "b.png.png", 64, 48);
  EXPECT_EQ(text_of(check({"a.png", "b.png", "c.png"})),
            "COLMAP feature mask preflight: required mask is missing; image=a.png");
  write_rgb_png(masks / "a.png.png", 64, 48);
  // One pixel narrower than its 64x48 image, which is enough to be refused.
  write_rgb_png(masks / "c.png.png", 63, 48);
  EXPECT_EQ(text_of(check({"a.png", "b.png", "c.png"})),
            "COLMAP feature mask preflight: mask dimensions differ from the prepared image; "
            "image=c.png");
  write_rgb_png(masks / "c.png.png", 64, 48);
  EXPECT_EQ(value_of(check({"a.png", "b.png", "c.png"})), true);
}

TEST_F(FeatureMaskTest, UnusableFilesCarryTheirRoleAndCancellationWins) {
  auto missing = check({"gone.png"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("role=image; image=gone.png"), std::string::npos)
      << missing.error().display();
  // A mask that is a link leaving the mask folder is refused, not followed.
  stdfs::create_directories(masks);
  // The target is a readable PNG of the right size, so following the link would find nothing wrong
  // with the contents. The refusal can only come from the link itself.
  stdfs::create_symlink(images / "a.png", masks / "a.png.png");
  auto linked = check({"a.png"});
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().display().find("role=mask; image=a.png"), std::string::npos)
      << linked.error().display();
  ASSERT_TRUE(fs::write_file_atomic(masks / "b.png.png", "not a png"));
  // The link is removed before a real mask takes its name, since a write could otherwise go
  // through it into images/a.png. With a.png in order again, the check gets as far as the bad
  // header of b.png.
  stdfs::remove(masks / "a.png.png");
  write_rgb_png(masks / "a.png.png", 64, 48);
  auto header = check({"a.png", "b.png"});
  ASSERT_FALSE(header);
  EXPECT_NE(header.error().display().find("role=mask header; image=b.png"), std::string::npos)
      << header.error().display();

  // By now a.png has a valid mask, so the cancelled token is the only reason left for this call to
  // fail.
  CancellationToken cancel;
  cancel.cancel();
  auto cancelled = feature_input::use_masks(images, masks, {"a.png"}, false, cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_cancelled());
}

// Also covers how errors are wrapped: a text error gets the role and image in front, while an I/O
// error keeps its code.
TEST(FeatureMaskErrors, LongNamesAreCutTo180Characters) {
  const std::string name(300, 'x');
  EXPECT_EQ(*feature_input::invalid("r", name).text(),
            "COLMAP feature mask preflight: r; image=" + std::string(180, 'x'));
  const Error wrapped = feature_input::contextual(Error::message("inner"), "image", "n.png");
  EXPECT_EQ(*wrapped.text(), "COLMAP feature mask preflight; role=image; image=n.png: inner");
  // The errno has to survive the wrapping, so that callers can still tell a missing file from
  // other failures.
  const Error io = feature_input::contextual(Error::io_errno(ENOENT), "mask", "n.png");
  ASSERT_NE(io.io_error(), nullptr);
  EXPECT_EQ(io.io_error()->code, ENOENT);
}

class CollectionFeaturesTest : public CollectionTest {
 protected:
  // Keeps the order of the log, so runs[0] is the first group extracted. Other subcommands are
  // filtered out, which lets tests count extractions exactly.
  std::vector<std::vector<std::string>> extractions() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& argv : colmap_runs())
      if (argv[0] == "feature_extractor") out.push_back(argv);
    return out;
  }
};

// The camera parameters of a group come from the focal records this run's preflight applied,
// never from records an earlier run stored: with none applied the extractor is given none.
TEST_F(CollectionFeaturesTest, OnlyTheAppliedFocalRecordsGiveCameraParameters) {
  add_source("plain", {"p1.png", "p2.png"});
  FocalRecord record;
  record.sourceId = "plain";
  record.groupIndex = 0;
  record.checkpoint.image_name = "p1.png";
  record.checkpoint.sha256 = std::string(64, 'a');
  record.checkpoint.width = 64;
  record.checkpoint.height = 48;
  record.checkpoint.camera_params = {70, 32, 24, 0};
  record.rawFocalLength = "28/1";
  record.rawXResolution = "4000000/244";
  record.unit = 2;
  // This plays the record left by an earlier run: it sits in the saved checkpoint but isn't passed
  // to the first call below.
  checkpoint.temporaryPngFocalRecords = std::vector<json::Value>{record.to_json()};
  save_checkpoint();

  ASSERT_TRUE(run_collection_features(*run, state, {}));
  auto runs = extractions();
  ASSERT_EQ(runs.size(), 1u);
  // option() returns an empty string for an absent option, so this holds when the extractor gets
  // no camera parameters.
  EXPECT_EQ(option(runs[0], "--ImageReader.camera_params"), "");

  clear_runs();
  // A completed stage starts no extraction, so without this reset the second call would log
  // nothing and the count below would be 0.
  state.features_complete = false;
  ASSERT_TRUE(run_collection_features(*run, state, {record.to_json()}));
  runs = extractions();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(option(runs[0], "--ImageReader.camera_params"), record.camera_params());
}

TEST_F(CollectionFeaturesTest, GroupsAreExtractedWithTheirListsMasksAndCameras) {
  // A source without images and without a request item. It gets no extraction, yet it still
  // occupies index 0, which shifts the list files of the two real sources to source-1 and
  // source-2.
  add_source(std::string(kReshootSourceId), {}, project::ImageMatchingStrategy::Exhaustive, false);
  add_source("plain", {"p1.png", "p2.png"});
  SourceCheckpoint& masked = add_source("masked", {"m1.png", "m2.png"});
  masked.frames = project::FrameState{};
  // Marks the source as having transparency, and the loop below supplies a mask for both of its
  // images.
  masked.frames->has_alpha = true;
  for (const char* name : {"m1.png", "m2.png"})
    write_rgb_png(paths.masks / (std::string(name) + ".png"), 64, 48);
  save_checkpoint();

  ASSERT_TRUE(run_collection_features(*run, state, {})) << "features";
  const auto runs = extractions();
  // Two runs for three sources: one for each source that has images.
  ASSERT_EQ(runs.size(), 2u);
  // The frozen source takes position 0 of the list names without a list of its own.
  EXPECT_EQ(stdfs::path(option(runs[0], "--image_list_path")),
            paths.colmap / "source-1-group-0.txt");
  EXPECT_EQ(option(runs[0], "--ImageReader.mask_path"), "");
  EXPECT_EQ(stdfs::path(option(runs[1], "--image_list_path")),
            paths.colmap / "source-2-group-0.txt");
  EXPECT_EQ(stdfs::path(option(runs[1], "--ImageReader.mask_path")), paths.masks);
  EXPECT_FALSE(stdfs::exists(paths.colmap / "source-0-group-0.txt"));
  // The list holds bare image names, one per line, with a newline after the last.
  EXPECT_EQ(value_of(fs::read_file(paths.colmap / "source-2-group-0.txt")), "m1.png\nm2.png\n");

  const auto saved = read_state();
  EXPECT_TRUE(saved.features_complete);
  auto stored = input_checkpoint_of(saved);
  ASSERT_TRUE(stored && *stored);
  const auto& sources = (*stored)->sources;
  ASSERT_EQ(sources.size(), 3u);
  // Both images of a source share one camera, and the two sources must not share theirs.
  EXPECT_EQ(sources[1].cameraIds.size(), 1u);
  EXPECT_EQ(sources[2].cameraIds.size(), 1u);
  EXPECT_NE(sources[1].cameraIds, sources[2].cameraIds);
  ASSERT_TRUE(sources[1].cameraAssignment);

  // A finished stage touches nothing.
  clear_runs();
  // Comparing the whole file catches any write to the database, even one that starts no COLMAP
  // run.
  const std::string before = value_of(fs::read_file(run->database()));
  // Continues from the state read back from disk, as a later run would, so the finished mark has
  // to have been saved.
  state = saved;
  ASSERT_TRUE(run_collection_features(*run, state, {}));
  EXPECT_TRUE(colmap_runs().empty());
  EXPECT_EQ(value_of(fs::read_file(run->database())), before);
}

// The mask check is a job of its own: a lost one ends the stage with the failure's own text,
// before any extraction.
TEST_F(CollectionFeaturesTest, ALostMaskCheckIsTheStagesFailure) {
  add_source("plain", {"p1.png"});
  save_checkpoint();
  // Only the named job throws; other pool jobs run normally, so the failure can't come from an
  // earlier read.
  pool::set_job_fault([](std::string_view name) {
    if (name == kMaskCheckJob) throw std::runtime_error("mask worker lost");
  });
  auto r = run_collection_features(*run, state, {});
  // The fault hook outlives the test, so it is cleared before the first ASSERT, which could return
  // early and leave it active for later tests.
  pool::set_job_fault({});
  ASSERT_FALSE(r);
  // A null text would mean the failure had been turned into another kind of error. The check also
  // protects the dereference that follows.
  ASSERT_NE(r.error().text(), nullptr) << r.error().display();
  EXPECT_EQ(*r.error().text(), "mask worker lost");
  EXPECT_TRUE(extractions().empty());
  EXPECT_FALSE(read_state().features_complete);
}

TEST_F(CollectionFeaturesTest, PartialDatabaseIsArchivedBeforeExtractingAgain) {
  add_source("plain", {"p1.png"});
  save_checkpoint();
  // A database file while features_complete is still false is what marks the extraction as
  // partial. The content isn't valid SQLite, so it can't serve as a starting point.
  ASSERT_TRUE(fs::write_file_atomic(run->database(), "partial"));
  std::vector<std::string> reasons;
  run->services.begin_database_rebuild = [&](project::PipelineStateFile& s,
                                             const std::string& reason) -> Status {
    reasons.push_back(reason);
    // The rebuild service must be handed the state with its input checkpoint still in place.
    EXPECT_TRUE(s.inputs.has_value());
    // A failed rename isn't reported here, but shows up below when archived.db can't be read.
    std::error_code ec;
    stdfs::rename(run->database(), paths.colmap / "archived.db", ec);
    return {};
  };
  ASSERT_TRUE(run_collection_features(*run, state, {}));
  EXPECT_EQ(reasons, std::vector<std::string>{"incomplete_feature_database"});
  EXPECT_EQ(value_of(fs::read_file(paths.colmap / "archived.db")), "partial");

  // Without the run's rebuild the partial database is moved aside, never deleted.
  run->services.begin_database_rebuild = nullptr;
  // The database of the run above is still there, so clearing the mark turns it into the partial
  // one for this second pass.
  state.features_complete = false;
  ASSERT_TRUE(run_collection_features(*run, state, {}));
  size_t kept = 0;
  for (const auto& entry : stdfs::directory_iterator(paths.colmap))
    kept += entry.path().filename().string().starts_with("database.db.previous-");
  // Exactly one file is set aside. The archived.db from the first pass doesn't have this prefix
  // and isn't counted.
  EXPECT_EQ(kept, 1u);
}

TEST_F(CollectionFeaturesTest, BalancedPanoramaCapsTheImageSize) {
  state.preset = presets::Quality::Balanced;
  SourceCheckpoint& pano = add_source("pano", {"e1.png"});
  pano.projection = media::VideoProjection::Equirectangular;
  // Replaces the 64x48 image from add_source with one wider than the expected cap of 3072; the
  // copy under frames stays small.
  write_rgb_png(paths.colmap_frames / "e1.png", 4096, 2048);
  save_checkpoint();
  ASSERT_TRUE(run_collection_features(*run, state, {}));
  const auto runs = extractions();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(option(runs[0], "--ImageReader.camera_model"), "EQUIRECTANGULAR");
  // The cap may arrive under either option group, depending on which one the extractor is given,
  // so the test takes whichever is present.
  const std::string size = option(runs[0], "--FeatureExtraction.max_image_size").empty()
                               ? option(runs[0], "--SiftExtraction.max_image_size")
                               : option(runs[0], "--FeatureExtraction.max_image_size");
  EXPECT_EQ(size, "3072");
}

// A cross-source re-shoot starts from the source's database with the refined cameras of its
// model written in. The rows change together or not at all: a refused second camera leaves the
// first as the copy had it, and no extraction runs on a half-synced database.
TEST_F(CollectionFeaturesTest, CrossSourceCameraSyncChangesEveryRowOrNone) {
  add_source("plain", {"p1.png"});
  checkpoint.executionPlan = project::ExecutionPlan::ordinary();
  // This matching plan is what makes the stage start from base-database.db and sync cameras from
  // base-model instead of starting with an empty database.
  checkpoint.executionPlan->matching = project::MatchPlan::ReshootCrossSource;
  save_checkpoint();
  sfm::Model model = colmap_test::sample_model(1);
  // The second camera differs from the first only in its id, so the model has a row to write for
  // both cameras in the database.
  model.cameras.push_back(model.cameras[0]);
  model.cameras[1].id = 2;
  stdfs::create_directories(paths.colmap / "base-model");
  colmap_test::write_text_set(model, paths.colmap / "base-model");
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open((paths.colmap / "base-database.db").c_str(), &h), SQLITE_OK);
  // Both rows start with a one-byte params blob, far shorter than any real parameter list, so a
  // changed row is easy to spot by length. The trigger aborts the update of camera 2 alone, which
  // leaves camera 1 free to be updated before the failure.
  ASSERT_EQ(sqlite3_exec(h,
                         "CREATE TABLE cameras (camera_id INTEGER PRIMARY KEY NOT NULL, model "
                         "INTEGER NOT NULL, width INTEGER NOT NULL, height INTEGER NOT NULL, "
                         "params BLOB, prior_focal_length INTEGER NOT NULL);"
                         "INSERT INTO cameras VALUES (1, 1, 64, 48, x'00', 0);"
                         "INSERT INTO cameras VALUES (2, 1, 64, 48, x'00', 0);"
                         "CREATE TRIGGER refuse BEFORE UPDATE ON cameras WHEN NEW.camera_id = 2 "
                         "BEGIN SELECT RAISE(ABORT, 'camera 2 is locked'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Closed before the stage runs, so that no open handle is left on the file it copies.
  sqlite3_close(h);

  auto refused = run_collection_features(*run, state, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("camera 2 is locked"), std::string::npos)
      << refused.error().display();
  // The sync comes before extraction, so its failure must leave the log without a single extractor
  // call.
  EXPECT_TRUE(extractions().empty());
  // Opened read-only and without the create flag, so a missing database fails here instead of
  // being created empty.
  ASSERT_EQ(sqlite3_open_v2(run->database().c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT length(params) FROM cameras WHERE camera_id = 1", -1, &st,
                               nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // A length of 1 shows that the update of camera 1 was rolled back together with the refused one.
  EXPECT_EQ(sqlite3_column_int64(st, 0), 1);  // still the copy's one-byte blob
  sqlite3_finalize(st);
  sqlite3_close(h);
}

// save_checkpoint is left out on purpose here: the fixture's checkpoint exists only as a member
// and never reaches the state passed to the stage.
TEST_F(CollectionFeaturesTest, MissingCheckpointIsRefused) {
  EXPECT_EQ(message_of(run_collection_features(*run, state, {})),
            "Missing input checkpoint after focal preflight");
}

}  // namespace
}  // namespace tz::pipeline::collection::testing
