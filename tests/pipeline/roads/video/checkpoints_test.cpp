// Checkpoint honesty on a real extracted project: the archive of an older input format, the
// normalisation of the stage flags against the files behind them, the directory reset, and the
// cached transparency answer.
#include "pipeline/roads/video/checkpoints.h"

#include "core/result_checks.h"
#include "pipeline/artifacts/reuse/reuse.h"
#include "pipeline/roads/video/fixture.h"

namespace tz::pipeline::video_road::testing {
namespace {

using project::PipelineStage;
using project::PipelineStateFile;

using VideoRoadCheckpoints = FinishedProjectTest;

TEST_F(VideoRoadCheckpoints, NormalisationKeepsWhatHoldsAndClearsFromTheFirstBrokenStageOn) {
  // The trainer's output where the road's own training left it (an earlier build's layout).
  const auto trained = brush_candidate(p.paths.brush / "collection-training-0");
  ASSERT_TRUE(trained);
  stdfs::copy_file(*trained, p.paths.brush / "final.ply.tmp");
  // Everything holds: the flags stand and the stage is the furthest they prove.
  auto kept = state;
  ASSERT_TRUE(normalize_checkpoints(p.paths, kept));
  EXPECT_TRUE(kept.brush_complete);
  EXPECT_EQ(kept.stage, PipelineStage::TrainingSplats);

  // An empty trainer folder: only the trainer flag falls.
  stdfs::remove_all(p.paths.brush);
  auto no_brush = state;
  ASSERT_TRUE(normalize_checkpoints(p.paths, no_brush));
  EXPECT_FALSE(no_brush.brush_complete);
  EXPECT_TRUE(no_brush.reconstruction_complete);
  EXPECT_EQ(no_brush.stage, PipelineStage::Reconstructing);

  // A database of length 0 takes features, matching, mapping and training with it.
  { std::ofstream(p.paths.colmap / "database.db", std::ios::trunc); }
  auto empty_db = state;
  ASSERT_TRUE(normalize_checkpoints(p.paths, empty_db));
  EXPECT_FALSE(empty_db.features_complete);
  EXPECT_FALSE(empty_db.matching_complete);
  EXPECT_FALSE(empty_db.reconstruction_complete);
  EXPECT_FALSE(empty_db.validated_output);
  EXPECT_EQ(empty_db.stage, PipelineStage::ExtractingFrames);
  EXPECT_TRUE(empty_db.frames);
}

// A model cut inside a record is not usable: the reconstruction is redone, the run goes on.
TEST_F(VideoRoadCheckpoints, ATruncatedModelMeansTheReconstructionIsRedone) {
  // One image record, cut inside its name.
  const auto images = p.paths.colmap / "sparse" / "0" / "images.bin";
  std::string cut_file = engines::testing::read_text(images).substr(0, 8 + 80);
  cut_file.replace(0, 8, std::string("\1\0\0\0\0\0\0\0", 8));
  engines::testing::write_text(images, cut_file);
  auto cut = state;
  auto normalised = normalize_checkpoints(p.paths, cut);
  ASSERT_TRUE(normalised) << normalised.error().display();
  EXPECT_TRUE(cut.matching_complete);
  EXPECT_FALSE(cut.reconstruction_complete);
  EXPECT_FALSE(cut.validated_output);
}

TEST_F(VideoRoadCheckpoints, WipingTheColmapFolderResetsTheBridgeRecordWithTheStageFlags) {
  state.bridge_backfill.status = media::BridgeBackfillStatus::Completed;
  state.bridge_backfill.selected_model = "work/colmap/sparse-bridge/0";
  stdfs::remove_all(p.paths.colmap);
  ASSERT_TRUE(normalize_checkpoints(p.paths, state));
  EXPECT_FALSE(state.reconstruction_complete);
  EXPECT_EQ(state.bridge_backfill, media::BridgeBackfillCheckpoint{});
}

TEST_F(VideoRoadCheckpoints, MissingFramesDropTheFrameRecordsAndEveryStage) {
  stdfs::remove(*stdfs::directory_iterator(p.paths.colmap_frames));
  ASSERT_TRUE(normalize_checkpoints(p.paths, state));
  EXPECT_FALSE(state.frames);
  EXPECT_FALSE(state.video);
  EXPECT_FALSE(state.features_complete);
  EXPECT_EQ(state.stage, PipelineStage::Created);
}

TEST_F(VideoRoadCheckpoints, AnOlderInputVersionMovesEveryCacheIntoOneArchiveFolder) {
  // The current version, or no frame record at all, is never archived.
  ASSERT_TRUE(archive_incompatible_colmap_input_cache(p.paths, state));
  auto no_frames = state;
  no_frames.frames.reset();
  ASSERT_TRUE(archive_incompatible_colmap_input_cache(p.paths, no_frames));
  EXPECT_FALSE(stdfs::exists(cache_archive_root(p.paths)));

  stdfs::remove_all(p.paths.masks);  // a missing folder is skipped
  state.frames->colmap_input_version = 1;
  ASSERT_TRUE(archive_incompatible_colmap_input_cache(p.paths, state));
  std::vector<stdfs::path> archives;
  for (const auto& e : stdfs::directory_iterator(cache_archive_root(p.paths)))
    archives.push_back(e.path());
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_TRUE(archives[0].filename().string().starts_with("colmap-input-vunknown-"));
  for (const char* name : {"frames", "colmap_frames", "colmap", "brush"}) {
    EXPECT_TRUE(stdfs::is_directory(archives[0] / name)) << name;
    EXPECT_FALSE(stdfs::exists(p.paths.work / name)) << name;
  }
  EXPECT_FALSE(stdfs::exists(archives[0] / "masks"));

  // The resumed road then finds no frames and prepares everything again.
  ASSERT_TRUE(normalize_checkpoints(p.paths, state));
  EXPECT_FALSE(state.frames);
}

TEST_F(VideoRoadCheckpoints, AFailedArchiveMovePutsBackWhatWasMoved) {
  state.frames->colmap_input_version.reset();
  // The archive root is a file: the archive folder cannot be made and nothing moves.
  engines::testing::write_text(cache_archive_root(p.paths), "not a folder");
  auto r = archive_incompatible_colmap_input_cache(p.paths, state);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().io_error());
  EXPECT_TRUE(stdfs::is_directory(p.paths.frames));
}

TEST(VideoRoadReset, ResetEmptiesOrCreatesTheFolder) {
  TempDir tmp;
  const auto dir = tmp / "a" / "b";
  ASSERT_TRUE(reset_directory(dir));
  EXPECT_TRUE(stdfs::is_directory(dir));
  engines::testing::write_text(dir / "x" / "y.txt", "y");
  ASSERT_TRUE(reset_directory(dir));
  EXPECT_TRUE(stdfs::is_empty(dir));
  // A link to a folder is removed, not followed; a dangling one is refused by the creation.
  const auto elsewhere = tmp / "elsewhere";
  engines::testing::write_text(elsewhere / "keep.txt", "k");
  const auto linked = tmp / "linked";
  stdfs::create_directory_symlink(elsewhere, linked);
  ASSERT_TRUE(reset_directory(linked));
  EXPECT_FALSE(stdfs::is_symlink(linked));
  EXPECT_TRUE(stdfs::is_directory(linked));
  EXPECT_TRUE(stdfs::exists(elsewhere / "keep.txt"));
  const auto dangling = tmp / "dangling";
  stdfs::create_directory_symlink(tmp / "gone", dangling);
  auto refused = reset_directory(dangling);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().io_error());
  EXPECT_TRUE(stdfs::is_symlink(dangling));
}

TEST_F(VideoRoadCheckpoints, TransparencyIsAnsweredOnceAndOpaqueFramesAreNotDecoded) {
  state.actual_transparency = false;
  auto cached = actual_transparency(run, p.paths, state, true);
  ASSERT_TRUE(cached);
  EXPECT_FALSE(*cached);

  state.actual_transparency.reset();
  auto no_masks = actual_transparency(run, p.paths, state, false);
  ASSERT_TRUE(no_masks);
  EXPECT_FALSE(*no_masks);
  EXPECT_EQ(state.actual_transparency, false);

  // JPEG frames carry no alpha channel: opaque without a decode, even with a broken body.
  state.actual_transparency.reset();
  auto first = *stdfs::directory_iterator(p.paths.frames);
  auto bytes = engines::testing::read_text(first.path());
  engines::testing::write_text(first.path(), bytes.substr(0, bytes.size() / 2));
  auto scanned = actual_transparency(run, p.paths, state, true);
  ASSERT_TRUE(scanned) << scanned.error().display();
  EXPECT_FALSE(*scanned);

  // A frame that no decoder takes is the image library's message, and nothing is stored.
  state.actual_transparency.reset();
  engines::testing::write_text(first.path(), "not an image at all");
  auto undecodable = actual_transparency(run, p.paths, state, true);
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().kind(), Error::Kind::Message) << undecodable.error().display();
  EXPECT_FALSE(state.actual_transparency);
}

}  // namespace
}  // namespace tz::pipeline::video_road::testing
