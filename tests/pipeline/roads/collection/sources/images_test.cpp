// Image preparation of a collection on real PNG and JPEG files: the names, the three copies, the
// masks of transparent and opaque images, the panorama working sizes and the refusals that come
// before any pixel is decoded.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "core/result_checks.h"
#include "image/codecs/image.h"
#include "media/images/image_sequence.h"
#include "pipeline/materials/inputs/analysis.h"
#include "pipeline/roads/collection/fixture.h"
#include "pipeline/roads/collection/sources/images.h"
#include "project/test_env.h"
#include "sfm/colmap_test_support.h"

namespace tz::pipeline::collection {
namespace {

namespace stdfs = std::filesystem;
using image::Image;
using image::PixelLayout;

using testing::all_samples;
using testing::read_image;
using testing::rgba;

// Writes real PNG and JPEG files under a temporary home, runs the image preparation on them and
// reads the results back from the three output folders. A test saves its inputs, calls prepare
// with the shared folders and cancellation token, then checks names, pixels, masks or the error
// text. The progress list grows with each prepare call and is not cleared, so it has to be checked
// before a second call. Output names depend on the position in the list, so a second call in the
// same test writes over the first one's files.
class CollectionImages : public project::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    folders = {dir / "work" / "frames", dir / "work" / "colmap_frames", dir / "work" / "masks"};
    for (const auto& f : {folders.frames, folders.colmap_frames, folders.masks})
      stdfs::create_directories(f);
    stdfs::create_directories(dir / "in");
  }
  // Saving under a name already used replaces the earlier input. The check is an EXPECT because an
  // ASSERT cannot be used in a function that returns a value.
  stdfs::path save(const std::string& name, const Image& img) {
    const stdfs::path p = dir / "in" / name;
    EXPECT_TRUE(image::save_image(p, img));
    return p;
  }
  // The prefix is fixed so that tests can spell out whole names: the first PNG becomes
  // b00ff_s0001_0000000000.png. Without a version the preparation gets nullopt, not a number.
  Result<std::vector<std::string>> prepare(const std::vector<stdfs::path>& files, bool panorama,
                                           presets::Quality q = presets::Quality::Balanced,
                                           std::optional<uint32_t> version = std::nullopt) {
    return prepare_images_with_preparation(
        files, "b00ff_s0001_", folders, panorama, q, cancel,
        [this](uint64_t d, uint64_t t) { progress.emplace_back(d, t); }, version);
  }
  ImageFolders folders;
  CancellationToken cancel;
  std::vector<std::pair<uint64_t, uint64_t>> progress;
};

TEST_F(CollectionImages, OrdinaryImagesGetUniqueNamesCopiesAndMasks) {
  const auto transparent = save("t.png", rgba(40, 30, true));
  const auto opaque_alpha = save("o.png", rgba(40, 30, false));
  const stdfs::path jpeg = dir / "in" / "photo.JPG";
  ASSERT_TRUE(colmap_test::make_png(dir / "in" / "tmp.png", 24, 16));
  // The upper-case extension tells FFmpeg nothing it is asked to rely on: -f mjpeg sets the
  // format, and .JPG is there to show that the extension is carried over unchanged.
  ASSERT_EQ(colmap_test::run({"ffmpeg", "-loglevel", "error", "-y", "-i",
                              (dir / "in" / "tmp.png").string(), "-f", "mjpeg", jpeg.string()})
                .status,
            0);
  auto names = prepare({transparent, opaque_alpha, jpeg}, false);
  ASSERT_TRUE(names) << names.error().display();
  EXPECT_EQ(*names,
            (std::vector<std::string>{"b00ff_s0001_0000000000.png", "b00ff_s0001_0000000001.png",
                                      "b00ff_s0001_0000000002.JPG"}));
  // One call per image, with the total fixed at 3. This runs before the later prepare calls add
  // their own pairs.
  EXPECT_EQ(progress, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 3}, {2, 3}, {3, 3}}));
  for (const auto& n : *names) {
    EXPECT_TRUE(stdfs::is_regular_file(folders.frames / n)) << n;
    EXPECT_TRUE(stdfs::is_regular_file(folders.colmap_frames / n)) << n;
  }
  // The transparent image's mask is its alpha; the others mask nothing.
  Image mask = read_image(folders.masks / ((*names)[0] + ".png"));
  ASSERT_EQ(mask.layout, PixelLayout::L8);
  ASSERT_EQ(mask.width, 40u);
  // The two corners fix the direction of the mask: 0 where the image is transparent, 255 where it
  // is opaque.
  EXPECT_EQ(mask.sample(0, 0, 0), 0);
  EXPECT_EQ(mask.sample(39, 29, 0), 255);
  // Index 1 has an alpha channel that is opaque throughout and index 2, a JPEG, has none; both
  // still get a mask file, filled with 255.
  for (size_t i : {1u, 2u}) {
    Image m = read_image(folders.masks / ((*names)[i] + ".png"));
    EXPECT_EQ(m.layout, PixelLayout::L8);
    EXPECT_TRUE(all_samples(m, 255)) << i;
  }
  // A mask takes the size of its own image: 24 wide for the JPEG, not the 40 of its neighbours.
  EXPECT_EQ(read_image(folders.masks / ((*names)[2] + ".png")).width, 24u);

  // Version 1 gives COLMAP the derivative of the transparent image, not the file itself.
  auto v1 = prepare({transparent}, false, presets::Quality::Balanced, 1u);
  ASSERT_TRUE(v1) << v1.error().display();
  // The alpha is gone from COLMAP's copy, while the mask checked next still holds the transparent
  // corner.
  EXPECT_FALSE(image::has_alpha(read_image(folders.colmap_frames / (*v1)[0]).layout));
  EXPECT_EQ(read_image(folders.masks / ((*v1)[0] + ".png")).sample(0, 0, 0), 0);
  auto v2 = prepare({transparent}, false, presets::Quality::Balanced, 2u);
  ASSERT_FALSE(v2);
  EXPECT_EQ(testing::text_of(v2.error()), kUnsupportedVersionMessage);
}

TEST_F(CollectionImages, StaleMaskOfAnEarlierAttemptIsNotKept) {
  const auto transparent = save("a.png", rgba(20, 10, true));
  // This run leaves a mask with zeros under the name of position 0. As a.png and b.png both become
  // b00ff_s0001_0000000000.png, the next run meets that old mask.
  ASSERT_TRUE(prepare({transparent}, false));
  // The same position now holds an opaque image: its mask must not mask anything.
  const auto opaque = save("b.png", rgba(20, 10, false));
  auto names = prepare({opaque}, false);
  ASSERT_TRUE(names);
  EXPECT_TRUE(all_samples(read_image(folders.masks / ((*names)[0] + ".png")), 255));
}

TEST_F(CollectionImages, PanoramasAreWorkedAtTheQualityWidthInAllThreeFolders) {
  // At a source width of 4000, Fast comes down to 2048 and High stays at 4000; a 2048 source at
  // Balanced keeps its width. The height is half of the result in each case.
  struct Case {
    uint32_t width;
    presets::Quality quality;
    uint32_t expected;
  } cases[] = {{4000, presets::Quality::Fast, 2048},
               {4000, presets::Quality::High, 4000},
               {2048, presets::Quality::Balanced, 2048}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Only the last extension counts, so pano.jpg.png ends up as .png. Each pass replaces the
    // input and the outputs of the pass before.
    const auto file = save("pano.jpg.png", rgba(c.width, c.width / 2, false));
    auto names = prepare({file}, true, c.quality);
    ASSERT_TRUE(names) << names.error().display();
    ASSERT_EQ(names->front(), "b00ff_s0001_0000000000.png");
    const std::string n = names->front();
    for (const auto& p :
         {folders.frames / n, folders.colmap_frames / n, folders.masks / (n + ".png")}) {
      auto h = media::read_image_header(p);
      ASSERT_TRUE(h);
      EXPECT_EQ(h->width, c.expected) << p;
      EXPECT_EQ(h->height, c.expected / 2) << p;
    }
    // The input was saved with an alpha channel, so Rgb8 shows that the panorama copy drops it.
    EXPECT_EQ(read_image(folders.colmap_frames / n).layout, PixelLayout::Rgb8);
  }
  // A panorama without alpha masks nothing; one with alpha keeps it in its mask.
  EXPECT_TRUE(all_samples(read_image(folders.masks / "b00ff_s0001_0000000000.png.png"), 255));
  auto names = prepare({save("alpha.png", rgba(400, 200, true))}, true);
  ASSERT_TRUE(names);
  EXPECT_EQ(read_image(folders.masks / (names->front() + ".png")).sample(0, 0, 0), 0);
}

// A PNG whose header claims a size its few bytes do not hold.
std::string png_claiming(uint32_t w, uint32_t h) {
  std::string bytes = value_of(image::encode_png_to_string(Image::blank(2, 1, PixelLayout::Rgb8)));
  auto put = [&](size_t at, uint32_t v) {
    // PNG stores its integers with the highest byte first: 16384 is 0x4000 and is written as 00 00
    // 40 00.
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  };
  put(16, w);
  put(20, h);
  // The checksum covers the chunk type and the 13 header bytes, 17 bytes from offset 12, and sits
  // at offset 29. Without the new value the file would be a damaged PNG instead of one with a
  // false size.
  put(29, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + 12), 17)));
  return bytes;
}

TEST_F(CollectionImages, PanoramaRefusalsComeBeforeDecoding) {
  // The file holds data for 2 by 1 pixels only, so reaching the limit message means the claimed
  // size was judged from the header.
  write(dir / "in" / "huge.png", png_claiming(16384, 8193));
  auto huge = prepare({dir / "in" / "huge.png"}, true);
  ASSERT_FALSE(huge);
  EXPECT_EQ(testing::text_of(huge.error()), kDecodeLimitMessage);

  auto square = prepare({save("square.png", rgba(64, 64, false))}, true);
  ASSERT_FALSE(square);
  EXPECT_EQ(testing::text_of(square.error()), inputs::kUnsupportedPanoramaMessage);
  // Covers both refusals above, since they share the folder.
  EXPECT_TRUE(stdfs::is_empty(folders.frames));
}

TEST_F(CollectionImages, TransparencyIsJudgedByPixelsNotByTheAlphaChannel) {
  const auto opaque = save("o.png", rgba(8, 8, false));
  const auto clear = save("c.png", rgba(8, 8, true));
  stdfs::copy(opaque, folders.frames / "o.png");
  stdfs::copy(clear, folders.frames / "c.png");
  // One transparent image in the list is enough for true; an opaque alpha channel does not count,
  // and an empty list gives false rather than an error.
  EXPECT_FALSE(value_of(has_transparency(folders.frames, {"o.png"}, cancel)));
  EXPECT_TRUE(value_of(has_transparency(folders.frames, {"o.png", "c.png"}, cancel)));
  EXPECT_FALSE(value_of(has_transparency(folders.frames, {}, cancel)));
}

TEST_F(CollectionImages, CancelledPreparationWritesNothing) {
  const auto file = save("a.png", rgba(8, 8, true));
  cancel.cancel();
  auto r = prepare({file}, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_TRUE(stdfs::is_empty(folders.frames));
  // The file a.png was never copied into frames, so the cancellation has to be reported ahead of a
  // failed read.
  EXPECT_TRUE(error_of(has_transparency(folders.frames, {"a.png"}, cancel)).is_cancelled());
}

}  // namespace
}  // namespace tz::pipeline::collection
