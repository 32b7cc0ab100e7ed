/*
 * Tests the checks that surround an extraction's output folders: refusing a folder that already
 * holds images, mirroring frames into the COLMAP folder, validating the finished result and
 * listing images by extension. The validation tests start from a consistent set of small files on
 * disk and then spoil it, so the error text shows which check caught the damage. Since validation
 * reports a single problem, a case has to keep the checks that run earlier satisfied.
 */
#include "engines/ffmpeg/extraction/extraction_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "engines/ffmpeg/support.h"
#include "image/codecs/image.h"

namespace tz::engines {
namespace {

using namespace testing;
namespace stdfs = std::filesystem;

// An ASSERT in a void helper returns only from the helper; the calling test carries on with the
// failure recorded.
void png(const stdfs::path& p, uint32_t w, uint32_t h, image::PixelLayout l, uint16_t fill) {
  stdfs::create_directories(p.parent_path());
  ASSERT_TRUE(image::save_image(p, image::Image::blank(w, h, l, fill)));
}

// Frames, COLMAP links and masks of an alpha extraction with `n` frames of 8x6.
struct Folders {
  // Must stay the first member: the paths below are initialised from it, in declaration order.
  TempDir dir;
  stdfs::path frames = dir.path() / "frames", colmap = dir.path() / "colmap",
              masks = dir.path() / "masks";
  // Numbering starts at 1 and is padded to ten digits. A mask takes the whole frame name plus
  // another ".png", so frame 1 has the mask frame_0000000001.png.png.
  void fill(int n, bool alpha) {
    for (int i = 1; i <= n; ++i) {
      const std::string name = fmt::format("frame_{:010}.png", i);
      png(frames / name, 8, 6, image::PixelLayout::Rgba8, 200);
      if (alpha) png(masks / (name + ".png"), 8, 6, image::PixelLayout::L8, 255);
    }
    ASSERT_TRUE(mirror_images(frames, colmap));
  }
  // Flattens the outcome into one string for comparison: "ok", an "io:" prefix for I/O errors, or
  // the text of the innermost error, which must then carry text.
  std::string error(bool alpha = true) {
    auto r = validate_extraction(frames, colmap, masks, alpha);
    if (r) return "ok";
    return r.error().is(Error::Kind::Io) ? "io:" + r.error().io_error()->message
                                         : *r.error().innermost().text();
  }
};

TEST(EnsureCleanOutput, RefusesOnlyPipelineImages) {
  TempDir dir;
  auto f = dir.path() / "frames", c = dir.path() / "colmap", m = dir.path() / "masks";
  EXPECT_TRUE(ensure_clean_output(f, c, m));
  // None of these counts as an image: a directory named like one, a text file, and ".png", which
  // std::filesystem treats as a name without an extension. The masks folder does not exist at all,
  // which is accepted too.
  stdfs::create_directories(f / "sub.png");
  stdfs::create_directories(c);
  write_bytes(f / "notes.txt", "x");
  write_bytes(f / ".png", "x");
  EXPECT_TRUE(ensure_clean_output(f, c, m));
  // The extension matches in any case, and the message names the folder that holds the image, here
  // the second of the three.
  write_bytes(c / "X.PNG", "x");
  auto r = ensure_clean_output(f, c, m);
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().text(),
            fmt::format("输出目录 {} 中已有图像；为避免混用残缺结果，任务已停止", c.string()));
  EXPECT_TRUE(stdfs::exists(c / "X.PNG"));
}

TEST(MirrorImages, LinksReplacesAndKeepsUnrelatedFiles) {
  TempDir dir;
  auto src = dir.path() / "src", dst = dir.path() / "a" / "dst";
  stdfs::create_directories(src);
  write_bytes(src / "frame_1.jpg", "one");
  write_bytes(src / "notes.txt", "skip");
  stdfs::create_directories(dst);
  // A file already at the target name must give way to the source's content, while other.jpg,
  // which has no counterpart in the source, stays.
  write_bytes(dst / "frame_1.jpg", "stale");
  write_bytes(dst / "other.jpg", "keep");
  ASSERT_TRUE(mirror_images(src, dst));
  EXPECT_EQ(read_bytes(dst / "frame_1.jpg"), "one");
  // Two names for one inode, in src and in dst, prove a hard link; a copy would count 1.
  EXPECT_EQ(stdfs::hard_link_count(dst / "frame_1.jpg"), 2u);
  EXPECT_TRUE(stdfs::exists(dst / "other.jpg"));
  EXPECT_FALSE(stdfs::exists(dst / "notes.txt"));
  EXPECT_FALSE(mirror_images(dir.path() / "missing", dst));
}

TEST(MirrorImages, CopiesAcrossFileSystems) {
  TempDir dir;
  auto src = dir.path() / "src";
  stdfs::create_directories(src);
  write_bytes(src / "a.png", "pixels");
  // /dev/shm is a separate tmpfs on Linux: links across it fail with EXDEV.
  if (!stdfs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  std::string tmpl = "/dev/shm/tz-mirror-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  // Built only after mkdtemp has replaced the X's in the string in place.
  stdfs::path other(tmpl);
  struct stat a {
  }, b{};
  ::stat(src.c_str(), &a);
  ::stat(other.c_str(), &b);
  // The temporary folder may itself lie on the same device, where a link would succeed and the
  // fallback would not be exercised. GTEST_SKIP returns, so the folder is removed first.
  if (a.st_dev == b.st_dev) {
    stdfs::remove_all(other);
    GTEST_SKIP() << "same file system";
  }
  EXPECT_TRUE(mirror_images(src, other / "colmap"));
  EXPECT_EQ(read_bytes(other / "colmap" / "a.png"), "pixels");
  // A count of 1 shows that the file was copied, not linked.
  EXPECT_EQ(stdfs::hard_link_count(other / "colmap" / "a.png"), 1u);
  stdfs::remove_all(other);
}

TEST(ValidateExtraction, AcceptsCompleteFoldersAndCountsThem) {
  Folders f;
  f.fill(3, true);
  auto r = validate_extraction(f.frames, f.colmap, f.masks, true);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (FrameExtractionResult{3, 3, 8, 6, true}));
  // Without alpha the masks folder is not looked at, even when it is missing (and png frames
  // are not jpg frames).
  stdfs::remove_all(f.masks);
  EXPECT_EQ(f.error(false), "FFmpeg 未输出任何画面");
}

TEST(ValidateExtraction, RefusalsInCheckOrder) {
  {
    Folders f;
    stdfs::create_directories(f.frames);
    EXPECT_EQ(f.error(), "FFmpeg 未输出任何画面");
  }
  {
    Folders f;
    f.fill(2, true);
    // Both folders still hold two files, so a comparison of counts alone would pass; the names
    // differ only in case, and that is enough to refuse.
    stdfs::rename(f.colmap / "frame_0000000002.png", f.colmap / "FRAME_0000000002.png");
    EXPECT_EQ(f.error(), "COLMAP 专用图片不完整：原始帧 2 张，COLMAP 图片 2 张");
  }
  {
    Folders f;
    f.fill(2, true);
    png(f.masks / "extra.png", 8, 6, image::PixelLayout::L8, 0);
    EXPECT_EQ(f.error(), "透明画面与 Alpha Mask 不完整：画面 2 张，Mask 3 张");
  }
  {
    Folders f;
    f.fill(2, true);
    // Removing the name first breaks the hard link, so the empty file replaces the frame only and
    // the COLMAP image keeps its pixels.
    stdfs::remove(f.frames / "frame_0000000001.png");
    write_bytes(f.frames / "frame_0000000001.png", "");
    EXPECT_EQ(f.error(),
              "io:prepared image is empty: " + (f.frames / "frame_0000000001.png").string());
  }
  {
    Folders f;
    f.fill(2, true);
    // Both names are replaced and mirrored again, so counts and contents agree and only the size
    // differs: 8x6 against 9x6.
    stdfs::remove(f.frames / "frame_0000000002.png");
    stdfs::remove(f.colmap / "frame_0000000002.png");
    png(f.frames / "frame_0000000002.png", 9, 6, image::PixelLayout::Rgba8, 1);
    ASSERT_TRUE(mirror_images(f.frames, f.colmap));
    EXPECT_EQ(f.error(), "io:extracted frame dimensions are inconsistent");
  }
  {
    Folders f;
    f.fill(1, true);
    // Unlinked first so that the new image cannot reach the original frame through a shared inode.
    // Name and size still match; only the fill differs, 7 against 200.
    stdfs::remove(f.colmap / "frame_0000000001.png");
    png(f.colmap / "frame_0000000001.png", 8, 6, image::PixelLayout::Rgba8, 7);
    EXPECT_EQ(f.error(),
              "COLMAP 图片内容与原始准备帧不一致：" + (f.colmap / "frame_0000000001.png").string());
  }
  {
    Folders f;
    f.fill(1, true);
    png(f.masks / "frame_0000000001.png.png", 8, 6, image::PixelLayout::L8, 128);
    EXPECT_EQ(f.error(), "COLMAP Mask 包含 0 和 255 以外的像素：" +
                             (f.masks / "frame_0000000001.png.png").string());
    write_bytes(f.masks / "frame_0000000001.png.png", "");
    EXPECT_EQ(f.error(),
              "io:alpha mask is empty: " + (f.masks / "frame_0000000001.png.png").string());
  }
  {
    Folders f;
    f.fill(1, false);
    stdfs::remove(f.frames / "frame_0000000001.png");
    stdfs::remove(f.colmap / "frame_0000000001.png");
    write_bytes(f.frames / "frame_0000000001.png", "not an image at all");
    ASSERT_TRUE(mirror_images(f.frames, f.colmap));
    // An empty folder gives the count of 0 masks expected below.
    stdfs::create_directories(f.masks);
    auto r = validate_extraction(f.frames, f.colmap, f.masks, true);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is(Error::Kind::Message)) << r.error().display();
    // Masks are checked for presence before any image is decoded.
    EXPECT_EQ(*r.error().text(), "透明画面与 Alpha Mask 不完整：画面 1 张，Mask 0 张");
  }
}

TEST(ValidateExtraction, AnUndecodableFrameIsAnIoErrorOfTheOtherKind) {
  Folders f;
  stdfs::create_directories(f.frames);
  // With alpha off there is no mask check to stop at, so the same kind of unreadable content gets
  // as far as the decoder.
  write_bytes(f.frames / "frame_0000000001.jpg", "not an image at all");
  ASSERT_TRUE(mirror_images(f.frames, f.colmap));
  auto r = validate_extraction(f.frames, f.colmap, f.masks, false);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is(Error::Kind::Io)) << r.error().display();
  // No system call failed, so the code is 0 and the message alone describes the problem.
  EXPECT_EQ(r.error().io_error()->code, 0);
  EXPECT_FALSE(r.error().io_error()->message.empty());
}

TEST(ImageNames, ExtensionInAnyCaseAndMissingFolder) {
  TempDir dir;
  write_bytes(dir.path() / "b.JPG", "x");
  write_bytes(dir.path() / "a.jpg", "x");
  write_bytes(dir.path() / "c.png", "x");
  // A directory is left out even though its name has the wanted extension.
  stdfs::create_directories(dir.path() / "d.jpg");
  auto n = image_names(dir.path(), "jpg");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, (std::set<std::string>{"a.jpg", "b.JPG"}));
  // A folder that does not exist is an error, not an empty list.
  auto missing = image_paths(dir.path() / "nope", "jpg");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(Error::Kind::Io));
}

}  // namespace
}  // namespace tz::engines
