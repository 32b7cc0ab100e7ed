/*
 * Restores a video source's saved frames from a real clip and checks the plan, image size and
 * destination rules that this depends on. The fixture builds a project folder, a clip and a
 * checkpoint that agree with each other; the tests then disturb one of these, or make a job fail,
 * and call the restore or one of its steps directly. Inconsistent saved data gives the shared
 * invalid-plan error, a replaced clip gives INPUT_CHANGED, and a lost job gives its own text.
 */
#include "pipeline/recovery/prepared_recovery/restore.h"

#include <gtest/gtest.h>

#include "core/result_checks.h"
#include "core/threads/job.h"
#include "engines/ffmpeg/support.h"
#include "media/video/bridge_backfill.h"
#include "sfm/colmap_test_support.h"

namespace tz::pipeline::prepared_recovery {
namespace {

namespace stdfs = std::filesystem;

// Takes the error's plain text when it has one and its display form otherwise, so both kinds of
// error can be compared as strings.
std::string message(const Error& e) {
  return e.text() ? *e.text() : e.display();
}

// A multi-source project that prepared frames 0, 10 and 20 of a real clip under names with a
// source prefix, its reconstruction at 96x64.
class FrozenVideo : public ::testing::Test {
 protected:
  void SetUp() override {
    paths = project::ProjectPaths::existing(project::Uuid{}, dir.path() / "project");
    stdfs::create_directories(paths.logs);
    video = engines::testing::make_clip(dir.path());
    // Without a clip the set-up stops here, because the identity below is read from the file
    // itself.
    ASSERT_FALSE(video.empty());
    material.id = "cam";
    material.source = InputSource::video(video);
    auto identity = material.source.identity();
    ASSERT_TRUE(identity);
    // Material and checkpoint share one identity, so the restore accepts the clip until a test
    // puts another file in its place.
    material.identity = *identity;
    checkpoint.id = "cam";
    checkpoint.identity = *identity;
    checkpoint.projection = media::VideoProjection::Perspective;
    checkpoint.video = media::VideoInfo{};
    checkpoint.workingDimensions = std::pair<uint32_t, uint32_t>{96, 64};
    // Neither value is empty or zero, so a restore that merely copied the checkpoint would fail
    // the checks for no cameras and nothing adopted.
    checkpoint.cameraIds = {3};
    checkpoint.adopted = 2;
    // The order is deliberately not ascending: position 0 holds frame 20, position 1 frame 0 and
    // position 2 frame 10. A name and its record share a position.
    for (uint64_t i : {20, 0, 10}) {
      const std::string name = "cam_" + media::frame_image_name(i, false);
      checkpoint.names.push_back(name);
      media::PanoramaFrameRecord r;
      r.prepared_name = name;
      r.batch_id = "cam";
      r.source_name = "clip.mp4";
      r.source_index = i;
      // At 25 frames a second, frame 10 lies at 0.4 s and frame 20 at 0.8 s.
      r.timestamp_seconds = static_cast<double>(i) / 25.0;
      checkpoint.panoramaRecords.push_back(r);
    }
  }

  engines::testing::TempDir dir;
  project::ProjectPaths paths;
  stdfs::path video;
  MaterialInput material;
  SourceCheckpoint checkpoint;
  CancellationToken token;
};

TEST_F(FrozenVideo, RebuildsExactlyTheSavedFrames) {
  RestoreServices services;
  services.ffmpeg = "/usr/bin/ffmpeg";
  int announced = 0;
  services.announce = [&] { ++announced; };
  // A stale frame under a saved name is replaced by the proven one.
  stdfs::create_directories(paths.frames);
  // Position 1 is frame 0. The five bytes written here would fail the check for more than 100
  // bytes below, so a skipped replacement shows.
  tz::testing::write_bytes(paths.frames / checkpoint.names[1], "stale");
  auto r = restore_frozen_video_source(paths, material, checkpoint, services, token);
  ASSERT_TRUE(r) << r.error().display();
  // One announcement covers the whole restore, not one for each of the three frames.
  EXPECT_EQ(announced, 1);
  for (const std::string& name : checkpoint.names) {
    EXPECT_GT(stdfs::file_size(paths.frames / name), 100u) << name;
    EXPECT_TRUE(stdfs::is_regular_file(paths.colmap_frames / name)) << name;
  }
  EXPECT_TRUE(r->cameraIds.empty());
  EXPECT_EQ(r->adopted, 0u);
  EXPECT_EQ(r->workingDimensions, (std::pair<uint32_t, uint32_t>{96, 64}));
  // The attempt folder is gone; no temporary copy is left.
  EXPECT_TRUE(stdfs::is_empty(paths.work / "prepared-recovery"));
  for (const auto& e : stdfs::directory_iterator(paths.frames))
    EXPECT_FALSE(e.path().filename().string().starts_with(".frame-restore-"));

  // A video that changed since the checkpoint is refused before anything is extracted.
  engines::testing::make_clip(dir.path(), "other.mp4");
  // The new file takes the old path, so the refusal has to come from the file's identity and not
  // from its location.
  stdfs::rename(dir.path() / "other.mp4", video);
  auto changed = restore_frozen_video_source(paths, material, checkpoint, services, token);
  ASSERT_FALSE(changed);
  EXPECT_EQ(message(changed.error()), "INPUT_CHANGED");
}

// The size lookup and each install's digests are jobs of their own: a lost one ends the restore
// with the failure's own text, and no saved frame is replaced.
TEST_F(FrozenVideo, ALostJobEndsTheRestoreAndReplacesNothing) {
  RestoreServices services;
  services.ffmpeg = "/usr/bin/ffmpeg";
  stdfs::create_directories(paths.frames);
  // This content has to survive both rounds of the loop, so the second round starts from the same
  // folder as the first.
  tz::testing::write_bytes(paths.frames / checkpoint.names[0], "stale");
  for (std::string_view job : {kSizeLookupJob, kDigestJob}) {
    // Only the job of this round throws; jobs with other names run as usual.
    pool::set_job_fault([job](std::string_view name) {
      if (name == job) throw std::runtime_error("worker lost");
    });
    auto r = restore_frozen_video_source(paths, material, checkpoint, services, token);
    // Cleared before the assertions, since a failing ASSERT leaves the test and the fault would
    // stay set.
    pool::set_job_fault({});
    ASSERT_FALSE(r) << job;
    EXPECT_EQ(message(r.error()), "worker lost") << job;
    EXPECT_EQ(tz::testing::read_bytes(paths.frames / checkpoint.names[0]), "stale") << job;
    for (const auto& e : stdfs::directory_iterator(paths.frames))
      EXPECT_FALSE(e.path().filename().string().starts_with(".frame-restore-")) << job;
  }
}

TEST_F(FrozenVideo, SavedPlansThatCannotBeRestored) {
  const std::string invalid = message(invalid_plan());
  struct Case {
    const char* what;
    std::function<void(SourceCheckpoint&)> change;
  };
  // Each change breaks one rule. In the last case record 0 claims index 21 while its name is still
  // the one made for frame 20.
  for (const Case& c : std::vector<Case>{
           {"same index under two prefixes",
            [](auto& s) {
              // Record 0 is already frame 20 under another prefix. Name and record are changed
              // together here, so the repeated index is what remains wrong.
              s.panoramaRecords[1].source_index = 20;
              s.panoramaRecords[1].prepared_name = "other_" + media::frame_image_name(20, false);
              s.names[1] = s.panoramaRecords[1].prepared_name;
            }},
           {"a slash in the name",
            [](auto& s) {
              s.names[0] = "dir/" + media::frame_image_name(20, false);
              s.panoramaRecords[0].prepared_name = s.names[0];
            }},
           {"orientation 6", [](auto& s) { s.panoramaRecords[0].orientation = 6; }},
           {"equirectangular without pts",
            [](auto& s) { s.projection = media::VideoProjection::Equirectangular; }},
           {"no timestamp", [](auto& s) { s.panoramaRecords[2].timestamp_seconds.reset(); }},
           {"another batch", [](auto& s) { s.panoramaRecords[2].batch_id = "x"; }},
           {"fewer records than names", [](auto& s) { s.panoramaRecords.pop_back(); }},
           {"name not ending in its frame",
            [](auto& s) { s.panoramaRecords[0].source_index = 21; }},
       }) {
    // A fresh copy for each case keeps the changes from adding up and leaves the fixture's
    // checkpoint valid for the plan after the loop.
    SourceCheckpoint s = checkpoint;
    c.change(s);
    auto r = frozen_plan(material, s);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(message(r.error()), invalid) << c.what;
  }
  auto plan = frozen_plan(material, checkpoint);
  ASSERT_TRUE(plan) << plan.error().display();
  // The plan is ordered by source index: saved as 20, 0, 10, it begins with 0. Its names are
  // looked up by that index, not by position.
  EXPECT_EQ(plan->frames.front().source_frame_index, 0u);
  EXPECT_EQ(plan->names.at(10), "cam_" + media::frame_image_name(10, false));

  // [0, 720] is refused before any extraction.
  SourceCheckpoint zero = checkpoint;
  zero.workingDimensions = std::pair<uint32_t, uint32_t>{0, 720};
  EXPECT_EQ(message(error_of(dimensions_from_models(paths, zero))), invalid);
}

TEST_F(FrozenVideo, ImageSizeFromTheDatabaseAndTheModels) {
  // With no saved size and no camera ids, only models and the database could supply one. Neither
  // exists yet, which is a success without a value, not an error.
  checkpoint.workingDimensions.reset();
  checkpoint.cameraIds.clear();
  EXPECT_EQ(value_of(dimensions_from_models(paths, checkpoint)), std::nullopt);
  // A model registering the images at one size, then the database at another.
  sfm::Model m = colmap_test::sample_model(3, 3, 2);
  // The model's images are tied to the checkpoint by name, so they take the three saved names.
  for (size_t i = 0; i < 3; ++i) m.images[i].name = checkpoint.names[i];
  m.cameras[0].width = 96;
  m.cameras[0].height = 64;
  stdfs::create_directories(paths.colmap / "authoritative");
  ASSERT_TRUE(m.write(paths.colmap / "authoritative"));
  auto size = dimensions_from_models(paths, checkpoint);
  ASSERT_TRUE(size) << size.error().display();
  EXPECT_EQ(*size, (std::pair<uint32_t, uint32_t>{96, 64}));
  // Only the model in memory changes; the one on disk stays at 96x64. The database then says
  // 640x480, and the lookup refuses the disagreement instead of choosing a side.
  m.cameras[0].width = 640;
  m.cameras[0].height = 480;
  colmap_test::make_colmap4_database(paths.colmap / "database.db", m);
  EXPECT_EQ(message(error_of(dimensions_from_models(paths, checkpoint))), message(invalid_plan()));
}

TEST_F(FrozenVideo, DestinationsMustBeRealFoldersOfTheProject) {
  stdfs::create_directories(paths.work);
  stdfs::create_directories(paths.root / "elsewhere");
  // The link's target lies inside the project, so this shows that the link itself is refused,
  // wherever it leads.
  stdfs::create_directory_symlink(paths.root / "elsewhere", paths.frames);
  EXPECT_EQ(message(error_of(validate_owned_destinations(paths))), message(invalid_plan()));
}

}  // namespace
}  // namespace tz::pipeline::prepared_recovery
