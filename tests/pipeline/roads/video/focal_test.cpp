// The temporary-PNG focal preflight of a photo set with a fixed detection: the decision saved,
// kept, or changed with the colmap and brush caches moved into one archive folder, and the
// refusals that leave the project as it was.
#include "pipeline/roads/video/focal.h"

#include <gtest/gtest.h>

#include "engines/fixture.h"
#include "project/records/identity.h"

namespace tz::pipeline::video_road {
namespace {

using engines::testing::TempDir;
using engines::testing::write_text;

// Detections built here differ only in the focal length: equal `f` gives equal checkpoints, so a
// repeated call stands for an unchanged decision and another `f` for a changed one. The other two
// leading camera parameters are half of 640 and half of 480.
focal::FocalOverride detection(double f) {
  focal::FocalOverride d;
  d.checkpoint.image_name = "frame_000000.png";
  d.checkpoint.sha256 = std::string(64, 'b');
  d.checkpoint.width = 640;
  d.checkpoint.height = 480;
  d.checkpoint.camera_params = {f, 320, 240, 0};
  d.raw_focal_length = "28/1";
  d.raw_x_resolution = "72/1";
  d.unit = 2;
  return d;
}

// The focal length, resolution and unit are spelled out in the text, so they must be kept in step
// with the values detection() sets. For 510.5 and true the line ends in
// "cameraParams=510.5,320,240,0 cacheInvalidated=true".
std::string log_line(double f, bool invalidated) {
  return fmt::format(
      "[TemporaryPngFocal] enabled=true image=frame_000000.png focalLength=28/1 xResolution=72/1 "
      "unit=2 cameraParams={},320,240,0 cacheInvalidated={}",
      f, invalidated);
}

class FocalPreflight : public ::testing::Test {
 protected:
  // Both cache folders exist but start empty; a test that needs something to archive writes files
  // into them first.
  void SetUp() override {
    paths = project::ProjectPaths::existing(project::new_uuid(), tmp.path() / "project");
    stdfs::create_directories(paths.colmap);
    stdfs::create_directories(paths.brush);
    run.on_log = [this](project::PipelineStage, std::string_view line) { logs.emplace_back(line); };
    // Detailed lines go into `logs` as well, so a test that compares the whole of `logs` also
    // catches stray plain lines, while `indeterminate` grows only with detailed ones.
    run.on_detailed_log = [this](project::PipelineStage, std::string_view line,
                                 const LogDetail& d) {
      logs.emplace_back(line);
      indeterminate.push_back(d.indeterminate);
    };
  }
  // Runs the preflight with a detector that ignores its arguments and returns `d`. The fixture's
  // `state` is not reset, so a second call in one test behaves like a resume on the state the
  // first one left.
  Result<std::optional<focal::FocalOverride>> preflight(std::optional<focal::FocalOverride> d) {
    logs.clear();
    indeterminate.clear();
    // With the old file gone, the presence of state.json afterwards proves that this very call
    // wrote it.
    stdfs::remove(paths.state_json);
    return temporary_png_focal_preflight(
        run, manager, paths, state,
        [d](const RoadRun&, const project::ProjectPaths&, const project::PipelineStateFile&)
            -> Result<std::optional<focal::FocalOverride>> { return d; });
  }
  // A missing archive folder sets `ec` and gives an empty list instead of throwing, so tests can
  // ask before anything was ever archived.
  std::vector<stdfs::path> archives() const {
    std::vector<stdfs::path> out;
    std::error_code ec;
    for (auto it = stdfs::directory_iterator(paths.work / "cache-archive", ec);
         !ec && it != stdfs::directory_iterator(); ++it)
      out.push_back(it->path());
    return out;
  }

  TempDir tmp;
  project::ProjectPaths paths;
  // Initialised from `tmp`, which therefore has to stay declared above it.
  project::ProjectManager manager{tmp.path()};
  RoadRun run;
  project::PipelineStateFile state;
  std::vector<std::string> logs;
  std::vector<bool> indeterminate;  // of each decision line
};

TEST_F(FocalPreflight, AFirstDecisionIsSavedWithoutArchivingEmptyCaches) {
  auto r = preflight(detection(500));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->camera_params(), "500,320,240,0");
  EXPECT_EQ(state.temporary_png_focal, detection(500).checkpoint);
  EXPECT_TRUE(stdfs::exists(paths.state_json));
  EXPECT_TRUE(archives().empty());
  EXPECT_EQ(logs, std::vector<std::string>{log_line(500, false)});
  EXPECT_EQ(indeterminate, std::vector<bool>{true});

  // The same detection on resume: nothing written.
  const auto saved = state;
  ASSERT_TRUE(preflight(detection(500)));
  EXPECT_FALSE(stdfs::exists(paths.state_json));
  EXPECT_EQ(state, saved);
  EXPECT_EQ(logs, std::vector<std::string>{log_line(500, false)});
}

TEST_F(FocalPreflight, AChangedFocalArchivesTheCachesAndClearsTheStages) {
  // The project starts as finished under a focal length of 500, with each flag and the output set,
  // so the checks below can see each of them being cleared.
  state.temporary_png_focal = detection(500).checkpoint;
  state.features_complete = state.matching_complete = state.reconstruction_complete =
      state.brush_complete = true;
  state.validated_output = project::ProjectOutput{};
  state.stage = project::PipelineStage::TrainingSplats;
  write_text(paths.colmap / "database.db", "db");
  write_text(paths.brush / "final.ply.tmp", "ply");

  auto r = preflight(detection(510.5));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(state.temporary_png_focal, detection(510.5).checkpoint);
  EXPECT_FALSE(state.features_complete || state.matching_complete ||
               state.reconstruction_complete || state.brush_complete);
  EXPECT_FALSE(state.validated_output);
  EXPECT_EQ(state.stage, project::PipelineStage::ExtractingFrames);
  const auto moved = archives();
  // One folder for both caches: colmap and brush lie side by side in it.
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_TRUE(moved[0].filename().string().starts_with("temporary-png-focal-v1-"));
  EXPECT_EQ(engines::testing::read_text(moved[0] / "colmap" / "database.db"), "db");
  EXPECT_EQ(engines::testing::read_text(moved[0] / "brush" / "final.ply.tmp"), "ply");
  EXPECT_FALSE(stdfs::exists(paths.colmap));
  EXPECT_EQ(logs, std::vector<std::string>{log_line(510.5, true)});
  auto written = project::ProjectManager::read_state(paths.state_json);
  ASSERT_TRUE(written);
  // The file on disk must equal the state in memory, which includes the new decision as well as
  // the cleared flags.
  EXPECT_EQ(*written, state);
}

TEST_F(FocalPreflight, RefusalsAndNoDetectionLeaveTheProjectAsItWas) {
  state.temporary_png_focal = detection(500).checkpoint;
  state.features_complete = true;
  const auto before = state;

  auto none = preflight(std::nullopt);
  ASSERT_TRUE(none);
  // No detection is a success holding an empty optional, not an error, and the decision saved
  // earlier for 500 survives it.
  EXPECT_FALSE(*none);
  EXPECT_EQ(state, before);
  EXPECT_FALSE(stdfs::exists(paths.state_json));
  EXPECT_EQ(logs,
            std::vector<std::string>{
                "[TemporaryPngFocal] enabled=false (input/runtime not confirmed applicable)"});
  EXPECT_EQ(indeterminate, std::vector<bool>{true});

  // A colmap folder that is a link is never moved.
  stdfs::remove_all(paths.colmap);
  stdfs::create_directories(tmp.path() / "elsewhere");
  write_text(tmp.path() / "elsewhere" / "database.db", "db");
  stdfs::create_directory_symlink(tmp.path() / "elsewhere", paths.colmap);
  // 600 differs from the saved 500 and the link leads to a filled folder, so the caches would have
  // to be moved; the refusal has to come before state.json is written.
  auto linked = preflight(detection(600));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), Error::Kind::UnsupportedPath);
  EXPECT_EQ(state, before);
  EXPECT_FALSE(stdfs::exists(paths.state_json));
  EXPECT_TRUE(stdfs::is_symlink(paths.colmap));
  EXPECT_TRUE(archives().empty());
}

TEST_F(FocalPreflight, AFailedArchiveMovePutsBackWhatWasMovedAndSaysWhy) {
  write_text(paths.colmap / "database.db", "db");
  write_text(paths.brush / "final.ply.tmp", "ply");
  // The archive root leads into the brush folder: colmap moves, and brush cannot move into
  // itself.
  stdfs::create_directories(paths.work);
  stdfs::create_directory_symlink(paths.brush, paths.work / "cache-archive");
  // No decision is saved yet, but unlike in the first test the caches hold files, so even a first
  // decision has to archive them.
  auto r = preflight(detection(500));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Message);
  // Error 22 is EINVAL, which a rename gives when the destination lies inside the folder being
  // moved.
  EXPECT_EQ(*r.error().text(),
            "Cannot archive temporary PNG focal cache: Invalid argument (os error 22)");
  EXPECT_EQ(engines::testing::read_text(paths.colmap / "database.db"), "db");
  EXPECT_EQ(engines::testing::read_text(paths.brush / "final.ply.tmp"), "ply");
  // The first write stands (flags cleared, no decision), so the next run retries.
  auto written = project::ProjectManager::read_state(paths.state_json);
  ASSERT_TRUE(written);
  EXPECT_FALSE(written->temporary_png_focal);
  EXPECT_EQ(written->stage, project::PipelineStage::ExtractingFrames);
}

TEST_F(FocalPreflight, ADanglingLinkAtACacheIsNoCache) {
  stdfs::remove_all(paths.colmap);
  stdfs::create_directory_symlink(tmp.path() / "gone", paths.colmap);
  auto r = preflight(detection(500));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(archives().empty());
  // is_symlink looks at the link itself, whereas exists would follow it to the missing target and
  // be false even with the link still in place.
  EXPECT_TRUE(stdfs::is_symlink(paths.colmap));
  EXPECT_EQ(logs, std::vector<std::string>{log_line(500, false)});
}

}  // namespace
}  // namespace tz::pipeline::video_road
