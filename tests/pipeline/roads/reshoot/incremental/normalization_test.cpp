// New-frame normalisation on real JPEG and PNG files (FFmpeg's JPEGs with an EXIF orientation
// added), the opaque masks of a folder, and the panorama frame records of a panorama source.
#include <gtest/gtest.h>

#include "core/threads/cancel.h"
#include "image/codecs/image.h"
#include "image/test_support.h"
#include "media/panorama/frames/frame_times.h"
#include "media/panorama/pano_support.h"
#include "pipeline/roads/reshoot/incremental/normalization.h"
#include "project/test_env.h"
#include "sfm/colmap_test_support.h"

namespace tz::pipeline::reshoot_incremental {
namespace {

using tz::testing::read_bytes;
using tz::testing::TempDir;
using tz::testing::write_bytes;

// Gives each test separate folders for frames, COLMAP copies, masks and source files, so that what
// normalisation wrote to each can be checked on its own.
class Normalization : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& d : {frames, colmap, masks, originals}) stdfs::create_directories(d);
  }
  // The staged name is a request: the returned name can carry another extension, so the tests
  // build output paths from the result. Without a version argument no saved preparation version is
  // passed.
  Result<std::string> prepare(const stdfs::path& source, const std::string& staged,
                              std::optional<uint32_t> version = std::nullopt) {
    return normalize_image_with_preparation(source, frames, colmap, masks, staged,
                                            CancellationToken(), version);
  }
  // A failed decode is recorded and yields an empty image, so the test goes on to fail its size
  // checks instead of reading a missing result.
  image::Image decode(const stdfs::path& p) {
    auto d = image::decode_file(p);
    EXPECT_TRUE(d) << p;
    return d ? d->image : image::Image{};
  }

  // tmp has to stay the first member, because the paths after it are initialised from it and
  // members are initialised in declaration order.
  TempDir tmp;
  stdfs::path frames = tmp.path() / "f", colmap = tmp.path() / "c", masks = tmp.path() / "m",
              originals = tmp.path() / "in";
};

// With nothing to rotate and no alpha, the JPEG is passed on byte for byte to both folders.
// Encoding it again would lose quality, and a mask would carry no information.
TEST_F(Normalization, UprightOpaqueJpegIsCopiedWithoutMask) {
  const auto source = originals / "a.jpg";
  tz::testing::write_jpeg(source, 16, 8, {});
  auto name = prepare(source, "frame_0000000003.jpg");
  ASSERT_TRUE(name) << colmap_test::message_of(name.error());
  EXPECT_EQ(*name, "frame_0000000003.jpg");
  EXPECT_EQ(read_bytes(frames / *name), read_bytes(source));
  EXPECT_EQ(read_bytes(colmap / *name), read_bytes(source));
  EXPECT_TRUE(stdfs::is_empty(masks));
}

// EXIF orientation 6 asks for a quarter turn, so the stored 16×8 pixels become an upright 8×16
// image. The result is written as PNG and the returned name changes from .jpg to .png to match.
TEST_F(Normalization, RotatedJpegBecomesAnUprightPngWithAFullMask) {
  const auto source = originals / "r.jpg";
  tz::testing::write_jpeg(source, 16, 8,
                          {tz::testing::app1(tz::testing::exif_orientation_block(6))});
  auto name = prepare(source, "frame_0000000004.jpg");
  ASSERT_TRUE(name) << colmap_test::message_of(name.error());
  EXPECT_EQ(*name, "frame_0000000004.png");
  const image::Image frame = decode(frames / "frame_0000000004.png");
  EXPECT_EQ(std::pair(frame.width, frame.height), std::pair(8u, 16u));
  EXPECT_EQ(read_bytes(colmap / *name), read_bytes(frames / *name));
  // A mask is named by appending .png to the full image name, which gives the double extension
  // here, and it has the size of the turned image, not of the stored one.
  const image::Image mask = decode(masks / "frame_0000000004.png.png");
  EXPECT_EQ(std::pair(mask.width, mask.height), std::pair(8u, 16u));
  EXPECT_EQ(mask.layout, image::PixelLayout::L8);
  // all_of also passes on empty data, so the size check above is what proves that there is a mask
  // to look at.
  EXPECT_TRUE(std::all_of(mask.data.begin(), mask.data.end(), [](uint8_t v) { return v == 255; }));
}

// Two pixels on either side of the limit: alpha 127 becomes 0 in the mask and alpha 128 becomes
// 255, so the mask holds no values in between.
TEST_F(Normalization, AlphaThresholdAt128) {
  image::Image rgba = image::Image::blank(2, 1, image::PixelLayout::Rgba8, 200);
  rgba.set_sample(0, 0, 3, 127);
  rgba.set_sample(1, 0, 3, 128);
  const auto source = originals / "t.png";
  tz::testing::write_png(source, rgba);
  auto name = prepare(source, "frame_0000000001.png");
  ASSERT_TRUE(name) << colmap_test::message_of(name.error());
  // The alpha goes into the mask only; the frame itself is still the unchanged source file.
  EXPECT_EQ(read_bytes(frames / *name), read_bytes(source));
  const image::Image mask = decode(masks / "frame_0000000001.png.png");
  EXPECT_EQ(mask.data, (std::vector<uint8_t>{0, 255}));
}

TEST_F(Normalization, RefusalsLeaveTheSourceAlone) {
  // An unknown saved version is refused before the (missing) source is read.
  auto version = prepare(originals / "missing.jpg", "frame_0000000001.jpg", 2);
  ASSERT_FALSE(version);
  EXPECT_EQ(colmap_test::message_of(version.error()),
            "Unsupported saved ordinary image preparation version");

  // Staging into the source's own folder under its own name would delete it.
  const auto source = originals / "frame_0000000001.jpg";
  tz::testing::write_jpeg(source, 16, 8, {});
  const std::string bytes = read_bytes(source);
  // The source's folder is passed as the frames folder with the same file name, so source and
  // destination are one file. The error has to name that path, and the bytes must survive.
  auto same = normalize_image_with_preparation(source, originals, colmap, masks,
                                               "frame_0000000001.jpg", CancellationToken(), {});
  ASSERT_FALSE(same);
  ASSERT_NE(same.error().path(), nullptr);
  EXPECT_EQ(*same.error().path(), originals / "frame_0000000001.jpg");
  EXPECT_EQ(read_bytes(source), bytes);

  CancellationToken cancelled;
  // The token is cancelled before the call, and the outcome must be recognisable as a cancellation
  // rather than an ordinary failure.
  cancelled.cancel();
  auto stopped =
      normalize_image_with_preparation(source, frames, colmap, masks, "x.jpg", cancelled, {});
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is_cancelled());
}

// Of three images only a.png has a mask at first. Existing masks are checked for size and kept,
// missing ones are created fully opaque.
TEST_F(Normalization, EnsureMasksChecksExistingAndCreatesMissing) {
  write_bytes(colmap / "a.png", project::testing::png(6, 4, 1));
  write_bytes(colmap / "b.png", project::testing::png(6, 4, 1));
  write_bytes(colmap / "c.png", project::testing::png(6, 4, 1));
  // The value 7 is neither of the two values a generated mask would hold, so replacing this mask
  // would show in its bytes.
  tz::testing::write_png(masks / "a.png.png", image::Image::blank(6, 4, image::PixelLayout::L8, 7));
  const std::string kept = read_bytes(masks / "a.png.png");
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  ASSERT_TRUE(ensure_masks(colmap, masks, CancellationToken(), [&](uint64_t done, uint64_t total) {
    seen.push_back({done, total});
  }));
  EXPECT_EQ(read_bytes(masks / "a.png.png"), kept);
  const image::Image created = decode(masks / "b.png.png");
  EXPECT_EQ(std::pair(created.width, created.height), std::pair(6u, 4u));
  EXPECT_TRUE(
      std::all_of(created.data.begin(), created.data.end(), [](uint8_t v) { return v == 255; }));
  // Progress advances once per image, including the one whose mask already existed, so it reaches
  // the total of 3.
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 3}, {2, 3}, {3, 3}}));

  // This overwrites the mask the first call created. 4×6 has as many pixels as 6×4, so only a
  // comparison of width and height notices the difference.
  tz::testing::write_png(masks / "c.png.png", image::Image::blank(4, 6, image::PixelLayout::L8));
  auto wrong = ensure_masks(colmap, masks, CancellationToken());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(colmap_test::message_of(wrong.error()), "Mask/image dimensions differ");

  stdfs::create_directories(tmp.path() / "none");
  ASSERT_TRUE(ensure_masks(tmp.path() / "none", tmp.path() / "no-masks", CancellationToken()));
  EXPECT_FALSE(stdfs::exists(tmp.path() / "no-masks"));
}

// Each record joins three things: the number in the frame's file name, the saved time with that
// index, and the project's id and source path. A missing link fails the whole call.
TEST(ReshootPanoramaRecords, VideoSourceFramesNeedANumberAndATime) {
  TempDir tmp;
  reshoot_source::SourceAssets source;
  source.project_dir = tmp.path();
  source.frames_dir = tmp.path() / "work" / "frames";
  source.metadata.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  source.metadata.source_path = "/videos/walk.mp4";
  stdfs::create_directories(source.frames_dir);

  // Imported COLMAP sources have no state, so no mapping.
  auto imported = source_panorama_records(source);
  ASSERT_FALSE(imported);
  EXPECT_EQ(colmap_test::message_of(imported.error()), "Missing panorama source mapping");

  source.state = project::PipelineStateFile{};
  source.state->panorama = media::PanoramaCheckpoint{};
  source.state->panorama->source_sha256 = std::string(64, 'a');
  // Twelve entries with indexes 0 to 11, where the pts is the index × 100 and the time is the
  // index / 10. Frame 7 thus has pts 700 at 0.7 seconds, and frame 12 is the first without an
  // entry.
  std::vector<media::FrameTime> times;
  for (uint64_t i = 0; i < 12; ++i)
    times.push_back({i, static_cast<int64_t>(i * 100), static_cast<double>(i) / 10});
  ASSERT_TRUE(media::write_frame_times(tmp.path() / "work", times));

  // The explicit plus sign is accepted as part of the number, while the prepared name keeps it as
  // written.
  write_bytes(source.frames_dir / "frame_+7.jpg", "x");
  auto seven = source_panorama_records(source);
  ASSERT_TRUE(seven) << colmap_test::message_of(seven.error());
  ASSERT_EQ(seven->size(), 1u);
  const auto& r = (*seven)[0];
  EXPECT_EQ(r.prepared_name, "frame_+7.jpg");
  // The batch id is the project id without its hyphens, and the source name below is the last
  // component of the source path.
  EXPECT_EQ(r.batch_id, "0f8fad5bd9cb469fa16570867728950e");
  EXPECT_EQ(r.source_name, "walk.mp4");
  EXPECT_EQ(r.source_index, 7u);
  EXPECT_EQ(r.pts, 700);
  EXPECT_EQ(r.timestamp_seconds, 0.7);
  EXPECT_FALSE(r.orientation);

  struct Case {
    const char* file;
    const char* message;
  };
  // The number 12 parses but lies one past the last saved time, a letter is no number, and twenty
  // nines exceed the largest 64-bit value, about 1.8 × 10^19.
  for (const Case c : {Case{"frame_12.jpg", "Missing panorama timestamp mapping"},
                       Case{"frame_a.jpg", "Invalid panorama frame name"},
                       Case{"frame_99999999999999999999.jpg", "Invalid panorama frame name"}}) {
    SCOPED_TRACE(c.file);
    write_bytes(source.frames_dir / c.file, "x");
    auto failed = source_panorama_records(source);
    ASSERT_FALSE(failed);
    EXPECT_EQ(colmap_test::message_of(failed.error()), c.message);
    // Each bad frame is removed again, so the next case starts from the one valid frame and fails
    // for its own reason.
    stdfs::remove(source.frames_dir / c.file);
  }
}

}  // namespace
}  // namespace tz::pipeline::reshoot_incremental
