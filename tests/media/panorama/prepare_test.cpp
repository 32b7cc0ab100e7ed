/*
 * Runs prepare() on a folder of two 64×32 ERP images and checks the installed frames, COLMAP
 * frames and masks, the progress reports, and what remains after a refusal, a cancel or a failed
 * install. The fixture writes the sources first and takes a checkpoint of them; prepare() then
 * gets both. A test makes its case by altering a source, the checkpoint, the token or a
 * destination between those two steps, or from inside the progress callback.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/result_checks.h"
#include "image/metadata/inspect.h"
#include "media/panorama/checkpoint.h"
#include "media/panorama/pano_support.h"
#include "media/panorama/prepare.h"

namespace tz::media {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

class PanoramaPrepare : public ::testing::Test {
 protected:
  void SetUp() override {
    source = dir.path() / "source";
    work = dir.path() / "work";
    stdfs::create_directories(source);
    stdfs::create_directories(work);
    image::Image erp = testing::cube_colour_erp(64, 32);
    testing::write_png(source / "p1.png", erp);
    // p1.png is already written at this point, so only p2.png gets the pixel with alpha 100.
    if (transparent) erp.set_sample(3, 3, 3, 100);
    testing::write_png(source / "p2.png", erp);
    // The checkpoint has to come after both PNGs are on disk, because prepare() compares the
    // sources with it and refuses when they differ.
    auto c = checkpoint_for_policy(source, presets::Quality::Fast, token, false);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an
    // unfilled checkpoint.
    ASSERT_TRUE(c) << c.error().display();
    checkpoint = *c;
  }
  // Reports are appended and never cleared, so a test that calls run() twice sees those of both
  // runs in one vector.
  Result<PanoramaPreparation> run() {
    return prepare(source, checkpoint, work / "frames", work / "colmap_frames", work / "masks",
                   token, [this](const PanoramaPreparationProgress& p) { reports.push_back(p); });
  }
  // Looks only at direct children of the work folder, which is where the staging folder of a run
  // sits; a count above 0 after a run means that it was left behind.
  size_t staging_folders() const {
    size_t n = 0;
    for (const auto& e : stdfs::directory_iterator(work))
      if (e.path().filename().string().starts_with(".panorama-images-")) ++n;
    return n;
  }

  bool transparent = false;
  TempDir dir;
  stdfs::path source, work;
  CancellationToken token;
  PanoramaCheckpoint checkpoint;
  std::vector<PanoramaPreparationProgress> reports;
};

TEST_F(PanoramaPrepare, BuildsAndInstallsTheSet) {
  auto r = run();
  ASSERT_TRUE(r) << r.error().display();
  // The second value stays 0 for opaque sources even though a mask file is installed for each
  // frame, as the loop below checks.
  EXPECT_EQ(*r, (PanoramaPreparation{2, 0, false}));
  for (auto* name : {"frame_0000000000.png", "frame_0000000001.png"}) {
    auto frame = image::decode_file(work / "frames" / name);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->image.width, 64u);
    EXPECT_EQ(frame->image.layout, image::PixelLayout::Rgba8);
    // equivalent() is true only when both paths lead to the same file, so a separate copy with
    // equal bytes would fail here.
    EXPECT_TRUE(stdfs::equivalent(work / "frames" / name, work / "colmap_frames" / name));
    // COLMAP looks for a mask under the full image name plus ".png", hence
    // frame_0000000000.png.png.
    auto mask = image::decode_file(work / "masks" / (std::string(name) + ".png"));
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->image.layout, image::PixelLayout::L8);
  }
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].current, 2u);
  EXPECT_FLOAT_EQ(reports[0].fraction, 0.5f);
  EXPECT_EQ(staging_folders(), 0u);
  EXPECT_EQ(panorama_images_message(1, 2), "正在准备全景图片 1/2");
}

TEST_F(PanoramaPrepare, RelativeDestinationsAreTakenFromTheWorkingFolder) {
  // A one-word "frames" has no parent as written; its folder is the working folder.
  const stdfs::path before = stdfs::current_path();
  stdfs::current_path(work);
  auto r = prepare(source, checkpoint, "frames", "colmap_frames", "masks/", token);
  // The working folder belongs to the whole process, so it is restored before the first ASSERT can
  // leave the test.
  stdfs::current_path(before);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(stdfs::exists(work / "frames" / "frame_0000000001.png"));
  EXPECT_TRUE(stdfs::exists(work / "masks" / "frame_0000000001.png.png"));
  EXPECT_EQ(staging_folders(), 0u);
}

TEST_F(PanoramaPrepare, CheckpointChecksBeforeWriting) {
  // The first two rows give a 64×32 panorama the face sizes 17 and 0; the third keeps 16 but has a
  // height of 31, which is not half of 64.
  for (auto [w, h, f] :
       {std::tuple{64u, 32u, 17u}, std::tuple{64u, 32u, 0u}, std::tuple{64u, 31u, 16u}}) {
    auto c = checkpoint;
    c.sfm_width = w;
    c.sfm_height = h;
    c.face_size = f;
    auto r = prepare(source, c, work / "frames", work / "colmap_frames", work / "masks", token);
    ASSERT_FALSE(r);
    EXPECT_TRUE(image::is_unsupported_panorama(r.error()));
  }
  auto renamed = checkpoint;
  (*renamed.image_sources)[1].prepared_name = "frame_1.png";
  EXPECT_TRUE(image::is_unsupported_panorama(
      error_of(prepare(source, renamed, work / "f2", work / "c2", work / "m2", token))));
}

TEST_F(PanoramaPrepare, ChangedSourcesAreCaught) {
  image::Image other = testing::cube_colour_erp(64, 32);
  // Size and layout stay the same and one red sample goes from 255 to 7, so comparing dimensions
  // would not notice the change.
  other.set_sample(0, 0, 0, 7);
  stdfs::remove(source / "p2.png");
  testing::write_png(source / "p2.png", other);
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().text(), "素材文件已发生变化，请重新分析后再生成");
  EXPECT_FALSE(stdfs::exists(work / "frames"));
  EXPECT_EQ(staging_folders(), 0u);
}

// A source already prepared that changes before the run ends (here: its time, as an editor
// saving it would) fails the whole run after the last image: nothing is installed.
TEST_F(PanoramaPrepare, SourceChangedDuringTheRunIsCaughtAtTheEnd) {
  auto r = prepare(source, checkpoint, work / "frames", work / "colmap_frames", work / "masks",
                   token, [&](const PanoramaPreparationProgress& p) {
                     // Report 2 is the last one, so p1.png has already been prepared when its time
                     // changes.
                     if (p.current != 2) return;
                     // UTIME_OMIT leaves the access time as it is; only the modification time
                     // moves, and the contents are untouched.
                     struct timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 0}};
                     ASSERT_EQ(::utimensat(AT_FDCWD, (source / "p1.png").c_str(), times, 0), 0);
                   });
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().text(), nullptr) << r.error().display();
  EXPECT_EQ(*r.error().text(), "素材文件已发生变化，请重新分析后再生成");
  for (const char* folder : {"frames", "colmap_frames", "masks"})
    EXPECT_FALSE(stdfs::exists(work / folder)) << folder;
  EXPECT_EQ(staging_folders(), 0u);
}

TEST_F(PanoramaPrepare, FailedInstallRollsBackAndNextRunSucceeds) {
  stdfs::create_directories(work / "masks");
  // The folder must hold something: POSIX rename() can replace an empty directory but not a filled
  // one.
  testing::write_bytes(work / "masks" / "stale.png", "x");
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Error::Kind::Io));
  // Frames and COLMAP frames had been moved into place before the masks failed: both are gone
  // again, so nothing half-installed remains.
  EXPECT_FALSE(stdfs::exists(work / "frames"));
  EXPECT_FALSE(stdfs::exists(work / "colmap_frames"));
  EXPECT_EQ(staging_folders(), 0u);
  stdfs::remove_all(work / "masks");
  EXPECT_TRUE(run());
}

TEST_F(PanoramaPrepare, CancelledLeavesDestinationsAlone) {
  token.cancel();
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_FALSE(stdfs::exists(work / "frames"));
  EXPECT_EQ(staging_folders(), 0u);
}

class TransparentPrepare : public PanoramaPrepare {
 protected:
  void SetUp() override {
    // Must be set before the base SetUp, which reads it while writing the sources.
    transparent = true;
    PanoramaPrepare::SetUp();
  }
};

TEST_F(TransparentPrepare, MasksFollowAlpha) {
  auto r = run();
  ASSERT_TRUE(r) << r.error().display();
  // Only p2.png has a transparent pixel, yet the second value is 2: one such image makes the masks
  // of the whole set count.
  EXPECT_EQ(*r, (PanoramaPreparation{2, 2, true}));
}

}  // namespace
}  // namespace tz::media
