/*
 * Tests the path that turns a folder of photographs into numbered frames for a reconstruction. A
 * scan lists the images in natural order and checks their sizes; preparation fills three
 * destinations, the frames, the COLMAP images and the masks; validation checks such a set again
 * before it is reused. The policy argument selects the road: without one, images are linked or
 * copied and alpha is cut to 0 or 255, while 1 writes derivatives with premultiplied colour. One
 * rule runs through the tests: the user's photographs and whatever already lies in a destination
 * stay as they were, and a failed run leaves nothing behind.
 */
#include "media/images/image_sequence.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "core/result_checks.h"
#include "core/unprivileged.h"
#include "image/exif_builder.h"
#include "image/test_support.h"
#include "media/images/sfm_derivatives.h"

namespace tz::media {
namespace {

using namespace tz::testing;
using image::Image;
using image::PixelLayout;

// Fills the colour channels with a repeating gradient below 256 and gives the alpha channel one
// value throughout. The default 255 is opaque in 8-bit layouts, but in a 16-bit one full opacity
// is 65535.
Image pattern(uint32_t w, uint32_t h, PixelLayout l, uint16_t alpha = 255) {
  Image img = Image::blank(w, h, l);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (unsigned c = 0; c < image::channels(l); ++c)
        img.set_sample(x, y, c,
                       image::has_alpha(l) && c == image::channels(l) - 1
                           ? alpha
                           : static_cast<uint16_t>((x * 40 + y * 7 + c * 60) % 256));
  return img;
}

std::string png_bytes(const Image& img) {
  return *image::encode_png_to_string(img);
}

// Prefers the bare text of an error, which the tests compare word for word, and falls back to the
// displayed form when there is none.
std::string message(const Error& e) {
  return e.text() ? *e.text() : e.display();
}

// dir is declared first because the paths are initialised from it. Of the four folders only src is
// created: the destinations share the parent work, so a test can tell from its absence that a run
// left nothing.
struct Folders {
  TempDir dir;
  stdfs::path src = dir.path() / "photos", frames = dir.path() / "work/frames",
              colmap = dir.path() / "work/colmap_frames", masks = dir.path() / "work/masks";
  Folders() { stdfs::create_directories(src); }
};

TEST(NaturalOrder, Comparisons) {
  using std::strong_ordering;
  EXPECT_EQ(natural_cmp("img_9.jpg", "img_10.jpg"), strong_ordering::less);
  // Equal values are not yet a tie: 7 and 007 are both seven, but the first name sorts lower. The
  // results fit a tie broken by length, 10 characters against 12 here and 3 against 3 in the next
  // pair, so equal does not mean identical.
  EXPECT_EQ(natural_cmp("frame7.jpg", "frame007.jpg"), strong_ordering::less);
  EXPECT_EQ(natural_cmp("a1b", "a01"), strong_ordering::equal);
  EXPECT_EQ(natural_cmp("", "a"), strong_ordering::less);
  std::string huge1 = "x" + std::string(45, '9'), huge2 = "x" + std::string(50, '9');
  // Both sides are x and 45 nines, a value beyond even 128 bits, so the comparison must cope with
  // digit runs that fit no integer type.
  EXPECT_EQ(natural_cmp(huge1, huge2.substr(0, 46)), strong_ordering::equal);
}

TEST(Scan, ListsImagesInNaturalOrderAndRefusesBadFolders) {
  Folders f;
  std::string a = png_bytes(pattern(8, 6, PixelLayout::Rgb8));
  for (auto n : {"IMG_100.png", "img_10.PNG", "IMG_2.png"}) write_bytes(f.src / n, a);
  // None of these is listed: two other formats, a text file, and .png, which is a hidden file's
  // name without an extension.
  for (auto n : {"c.webp", "d.heic", ".png", "notes.txt"}) write_bytes(f.src / n, "x");
  auto list = list_images(f.src);
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (auto& p : *list) names.push_back(p.filename().string());
  // Byte order would put IMG_100 before IMG_2 and both before img_10; the order here ignores case
  // and compares the numbers.
  EXPECT_EQ(names, (std::vector<std::string>{"IMG_2.png", "img_10.PNG", "IMG_100.png"}));
  auto scan = scan_image_sequence(f.src);
  ASSERT_TRUE(scan) << scan.error().display();
  EXPECT_EQ(scan->info, (ImageSequenceInfo{3, 8, 6, false, false}));
  EXPECT_TRUE(error_of(list_images(f.src / "IMG_2.png")).is(Error::Kind::UnsupportedPath));

  Folders one;
  write_bytes(one.src / "only.jpg", a);
  // The text files do not count towards the two images required, so the folder is refused for its
  // single image.
  for (int i = 0; i < 10; ++i) write_bytes(one.src / fmt::format("t{}.txt", i), "x");
  EXPECT_EQ(message(error_of(scan_image_sequence(one.src))),
            "图片序列文件夹中至少需要 2 张 JPG、JPEG 或 PNG 图片");

  // Mixed sizes name the second image; an unreadable header names its file.
  Folders mixed;
  write_bytes(mixed.src / "a.png", png_bytes(pattern(40, 30, PixelLayout::Rgb8)));
  write_bytes(mixed.src / "b.png", png_bytes(pattern(30, 40, PixelLayout::Rgb8)));
  EXPECT_EQ(
      message(error_of(scan_image_sequence(mixed.src))),
      fmt::format("图片序列分辨率不一致：{} 为 30×40，预期 40×30", (mixed.src / "b.png").string()));
  write_bytes(mixed.src / "b.png", "not a png");
  auto bad = scan_image_sequence(mixed.src);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(
      message(bad.error()).starts_with("无法读取图片头 " + (mixed.src / "b.png").string() + "："))
      << message(bad.error());
  // Twenty bytes hold the signature, the IHDR length and type and the width, but not the height,
  // so the header cannot be read.
  write_bytes(mixed.src / "b.png", png_bytes(pattern(40, 30, PixelLayout::Rgb8)).substr(0, 20));
  EXPECT_TRUE(message(error_of(scan_image_sequence(mixed.src))).starts_with("无法读取图片头 "));

  // The same folder was scanned successfully above, so the token alone stops this scan.
  CancellationToken t;
  t.cancel();
  EXPECT_TRUE(error_of(scan_image_sequence(f.src, &t)).is_cancelled());
}

TEST(Scan, OrientationKeepsStoredSizeAndAlphaIsNoticed) {
  Folders f;
  ASSERT_TRUE(make_lavfi_image(f.src / "base.jpg", "testsrc=size=40x30", "yuvj420p"));
  std::string jpg = read_bytes(f.src / "base.jpg");
  // Orientation 6 would show this image as 30×40. It passes beside two images of 40×30 because the
  // scan compares stored sizes.
  write_bytes(f.src / "rot.jpg", with_exif_app1(jpg, tiff_block({orientation_entry(6)})));
  write_bytes(f.src / "z.png", png_bytes(pattern(40, 30, PixelLayout::Rgba8)));
  auto scan = scan_image_sequence(f.src);
  ASSERT_TRUE(scan) << scan.error().display();
  EXPECT_EQ(scan->info.width, 40u);
  // The scan reports an alpha channel although every pixel of z.png is opaque.
  // has_native_transparency looks at the values instead: opaque pixels give false, and 65534, one
  // below full, gives true.
  EXPECT_TRUE(scan->info.has_alpha);
  EXPECT_FALSE(has_native_transparency(pattern(4, 4, PixelLayout::Rgba8)));
  EXPECT_TRUE(has_native_transparency(pattern(4, 4, PixelLayout::La16, 65534)));
}

// The index counts from 0 and the name from 1. Six digits are a minimum width, so index 1,234,566
// gives seven. The folder is dropped and the extension put in lower case, but .jpeg does not
// become .jpg.
TEST(Names, PreparedNames) {
  EXPECT_EQ(value_of(normalized_image_name(0, "IMG_0001.JPG")), "frame_000001.jpg");
  EXPECT_EQ(value_of(normalized_sequence_name(0, "a.JPEG", "reshoot_")), "reshoot_000001.jpeg");
  EXPECT_EQ(value_of(normalized_sequence_name(1233, "x/IMG.PNG", "reshoot_")),
            "reshoot_001234.png");
  EXPECT_EQ(value_of(normalized_image_name(1234566, "a.png")), "frame_1234567.png");
  EXPECT_TRUE(error_of(normalized_image_name(0, "a.tif")).is(Error::Kind::UnsupportedPath));
}

// The fields are items done, total, fraction and phase. 0.501 and 0.504 share a percent and cause
// one call, while a new phase is passed on even at an unchanged fraction. In all, five reports
// make three calls.
TEST(Progress, ThrottlesByPercentAndPhase) {
  std::vector<ImagePreparationProgress> seen;
  auto cb = std::make_shared<const std::function<void(const ImagePreparationProgress&)>>(
      [&](const ImagePreparationProgress& p) { seen.push_back(p); });
  ProgressReporter r(cb);
  r.report({1, 10, 0.501f, 0});
  r.report({2, 10, 0.504f, 0});
  r.report({3, 10, 0.509f, 0});
  r.report({10, 10, 0.509f, 0});
  r.report({1, 5, 0.509f, 1});
  EXPECT_EQ(seen.size(), 3u);
}

// Every preparation road leaves the user's originals byte-identical, even though the frames are
// hard links to them.
void expect_originals_unchanged(const Folders& f,
                                const std::map<std::string, std::string>& before) {
  for (const auto& [name, bytes] : before) EXPECT_EQ(read_bytes(f.src / name), bytes) << name;
}

TEST(Preparation, LegacyOpaqueSequence) {
  Folders f;
  std::map<std::string, std::string> originals;
  for (int i = 0; i < 3; ++i) {
    std::string b = png_bytes(pattern(12, 8, PixelLayout::Rgb8));
    originals[fmt::format("p{}.png", i)] = b;
    write_bytes(f.src / fmt::format("p{}.png", i), b);
    // The user's own photos, closed to others: only such a file is linked, not copied.
    ::chmod((f.src / fmt::format("p{}.png", i)).c_str(), 0600);
  }
  auto scan = scan_image_sequence(f.src);
  ASSERT_TRUE(scan);
  std::vector<ImagePreparationProgress> seen;
  auto cb = std::make_shared<const std::function<void(const ImagePreparationProgress&)>>(
      [&](const ImagePreparationProgress& p) { seen.push_back(p); });
  // The false selects the frame_ prefix, and the absent policy the legacy road.
  auto r = prepare_scanned_image_sequence_with_preparation(*scan, f.frames, f.colmap, f.masks,
                                                           false, cb, nullptr, std::nullopt);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (PreparedImageSequence{3, 0, false}));
  // No image has an alpha channel, so not even the masks folder is made.
  EXPECT_FALSE(stdfs::exists(f.masks));
  EXPECT_EQ(read_bytes(f.frames / "frame_000002.png"), originals["p1.png"]);
  // The three links are the original, the frame and the COLMAP image. They share one inode, so
  // writing through any of them would change the user's photo.
  EXPECT_EQ(stdfs::hard_link_count(f.src / "p0.png"), 3u);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_FLOAT_EQ(seen[seen.size() - 3].fraction, 0.9f);
  EXPECT_EQ(seen.back(), (ImagePreparationProgress{3, 3, 1.0f, 3}));
  expect_originals_unchanged(f, originals);
  // Reuse check, and its failures.
  EXPECT_TRUE(validate_image_sequence_with_preparation(f.frames, f.colmap, f.masks, 3, false, false,
                                                       nullptr, std::nullopt));
  EXPECT_EQ(message(validate_image_sequence_with_preparation(f.frames, f.colmap, f.masks, 4, false,
                                                             false, nullptr, std::nullopt)
                        .error()),
            "图片序列检查点不完整：预期 4 张，实际 3 张");
  // The destinations already hold frames at this point, yet the unknown policy is the error
  // reported, not the occupied folders.
  EXPECT_TRUE(prepare_scanned_image_sequence_with_preparation(*scan, f.frames, f.colmap, f.masks,
                                                              false, nullptr, nullptr, 2u)
                  .error()
                  .text()
                  ->starts_with("Unsupported source image preparation policy"));
}

TEST(Preparation, LegacyMasksForTransparentImages) {
  Folders f;
  std::map<std::string, std::string> originals;
  Image transparent = pattern(6, 4, PixelLayout::Rgba8);
  // The two pixels lie on either side of the threshold: 127 becomes 0 in the mask and 128 becomes
  // 255.
  transparent.set_sample(0, 0, 3, 127);
  transparent.set_sample(1, 0, 3, 128);
  originals["a.png"] = png_bytes(transparent);
  originals["b.png"] = png_bytes(pattern(6, 4, PixelLayout::Rgb8));
  for (auto& [n, b] : originals) write_bytes(f.src / n, b);
  auto scan = scan_image_sequence(f.src);
  ASSERT_TRUE(scan);
  auto r = prepare_scanned_image_sequence_with_preparation(*scan, f.frames, f.colmap, f.masks,
                                                           false, nullptr, nullptr, std::nullopt);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (PreparedImageSequence{2, 2, true}));
  // COLMAP looks a mask up by the image's full name with .png added, hence the double extension.
  auto mask = image::decode_file(f.masks / "frame_000001.png.png");
  ASSERT_TRUE(mask);
  EXPECT_EQ(mask->image.sample(0, 0, 0), 0);
  EXPECT_EQ(mask->image.sample(1, 0, 0), 255);
  auto opaque_mask = image::decode_file(f.masks / "frame_000002.png.png");
  ASSERT_TRUE(opaque_mask);
  // The opaque image gets a mask as well, 6 × 4 = 24 pixels of 255, because another image in the
  // set needs one.
  EXPECT_EQ(opaque_mask->image.data, std::vector<uint8_t>(24, 255));
  expect_originals_unchanged(f, originals);
  // A mask pixel outside 0/255 fails the check.
  Image bad = Image::blank(6, 4, PixelLayout::L8, 255);
  bad.set_sample(2, 2, 0, 1);
  ASSERT_TRUE(save_mask(bad, f.masks / "frame_000002.png.png"));
  EXPECT_TRUE(message(validate_image_sequence_with_preparation(f.frames, f.colmap, f.masks, 2, true,
                                                               false, nullptr, std::nullopt)
                          .error())
                  .starts_with("COLMAP Mask 包含 0 和 255 以外的像素："));
  stdfs::remove(f.masks / "frame_000002.png.png");
  EXPECT_TRUE(message(validate_image_sequence_with_preparation(f.frames, f.colmap, f.masks, 2, true,
                                                               false, nullptr, std::nullopt)
                          .error())
                  .starts_with("COLMAP Mask 缺失："));
}

TEST(Preparation, OpaqueAlphaImagesLoseTheirMasks) {
  Folders f;
  for (auto n : {"a.png", "b.png"})
    write_bytes(f.src / n, png_bytes(pattern(5, 5, PixelLayout::Rgba8)));
  // The alpha channels hide nothing: they are noticed, so the masks folder is made, but the
  // finished set has no masks in it. The true passed below selects the reshoot_ prefix.
  auto scan = scan_image_sequence(f.src);
  ASSERT_TRUE(scan);
  auto r = prepare_scanned_image_sequence_with_preparation(*scan, f.frames, f.colmap, f.masks, true,
                                                           nullptr, nullptr, std::nullopt);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (PreparedImageSequence{2, 0, false}));
  EXPECT_TRUE(stdfs::is_directory(f.masks));
  EXPECT_TRUE(stdfs::is_empty(f.masks));
  EXPECT_TRUE(stdfs::exists(f.frames / "reshoot_000002.png"));
}

TEST(Preparation, DerivativePolicyKeepsCameraMetadata) {
  Folders f;
  std::map<std::string, std::string> originals;
  Image rgba = pattern(6, 4, PixelLayout::Rgba8, 128);
  rgba.set_sample(0, 0, 0, 200);
  rgba.set_sample(0, 0, 1, 100);
  rgba.set_sample(0, 0, 2, 50);
  std::string exif = png_chunk("eXIf", tiff_block({orientation_entry(1)}));
  std::string xmp = xmp_itxt("<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
  // The explicit length keeps the embedded zero bytes: 11 letters, 5 zeros and 5 letters make 21.
  // Taken as a plain C string, the text would end after Description.
  std::string desc = png_chunk("iTXt", std::string("Description\0\0\0\0\0hello", 21));
  // The Description chunk goes ahead of the other two, so a derivative that simply copied what
  // follows IHDR would be caught.
  originals["a.png"] = png_with_chunks_after_ihdr(png_bytes(rgba), desc + exif + xmp);
  originals["b.jpg"] = "";
  ASSERT_TRUE(make_lavfi_image(f.src / "b.jpg", "testsrc=size=6x4", "yuvj420p"));
  originals["b.jpg"] = read_bytes(f.src / "b.jpg");
  write_bytes(f.src / "a.png", originals["a.png"]);
  auto scan = scan_image_sequence(f.src);
  ASSERT_TRUE(scan);
  auto r = prepare_scanned_image_sequence_with_preparation(*scan, f.frames, f.colmap, f.masks,
                                                           false, nullptr, nullptr, 1u);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (PreparedImageSequence{2, 2, true}));
  expect_originals_unchanged(f, originals);
  // The derivative: RGB premultiplied, with EXIF then XMP right after IHDR, not the Description.
  std::string d = read_bytes(f.colmap / "frame_000001.png");
  // 33 is where the first chunk after IHDR starts: 8 bytes of signature and 4 + 4 + 13 + 4 of
  // IHDR.
  EXPECT_EQ(d.substr(33, exif.size()), exif);
  EXPECT_EQ(d.substr(33 + exif.size(), xmp.size()), xmp);
  EXPECT_EQ(d.find("Description"), std::string::npos);
  auto dec = image::decode_memory(d);
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->image.layout, PixelLayout::Rgb8);
  // Colour is multiplied by alpha 128 / 255: 200 gives 100.4, 100 gives 50.2 and 50 gives 25.1,
  // stored as 100, 50 and 25.
  EXPECT_EQ(dec->image.sample(0, 0, 0), 100);
  EXPECT_EQ(dec->image.sample(0, 0, 1), 50);
  EXPECT_EQ(dec->image.sample(0, 0, 2), 25);
  auto mask = image::decode_file(f.masks / "frame_000001.png.png");
  ASSERT_TRUE(mask);
  // This road keeps the alpha value itself; the legacy one would have turned 128 into 255.
  EXPECT_EQ(mask->image.sample(0, 0, 0), 128);
  // Reuse passes; a changed derivative pixel fails with the content message.
  EXPECT_TRUE(validate_image_sequence_with_preparation(f.frames, f.colmap, f.masks, 2, true, false,
                                                       nullptr, 1u));
  Image changed = dec->image;
  // Flipping the lowest bit is the smallest change a sample can have, and validation must still
  // find it. The file is a derivative and not a hard link, so saving over it does not touch the
  // photo.
  changed.set_sample(3, 3, 1, static_cast<uint16_t>(changed.sample(3, 3, 1) ^ 1));
  ASSERT_TRUE(image::save_image(f.colmap / "frame_000001.png", changed));
  EXPECT_EQ(message(validate_image_sequence_with_preparation(f.frames, f.colmap, f.masks, 2, true,
                                                             false, nullptr, 1u)
                        .error()),
            fmt::format("COLMAP 图片内容与原始准备帧不一致：{}",
                        (f.colmap / "frame_000001.png").string()));
  expect_originals_unchanged(f, originals);
}

TEST(Derivatives, PixelRulesAndMetadataFaults) {
  CancellationToken t;
  Image la16 = Image::blank(1, 1, PixelLayout::Rgba16);
  la16.set_sample(0, 0, 0, 65535);
  la16.set_sample(0, 0, 3, 32768);
  auto px = ordinary_sfm_pixels(la16, t);
  ASSERT_TRUE(px);
  EXPECT_EQ(px->derivative.layout, PixelLayout::Rgb16);
  // The 16-bit colour is 65535 × 32768 / 65535 = 32768. The mask is scaled to 8 bits: 32768 / 257
  // is a little over 127.5 and rounds to 128.
  EXPECT_EQ(px->derivative.sample(0, 0, 0), 32768);
  EXPECT_EQ(px->mask.sample(0, 0, 0), 128);
  Image gray = Image::blank(1, 1, PixelLayout::La8);
  gray.set_sample(0, 0, 0, 90);
  gray.set_sample(0, 0, 1, 255);
  auto g = ordinary_sfm_pixels(gray, t);
  ASSERT_TRUE(g);
  // Gray with alpha is spread over three channels, so the third one holds 90 too.
  EXPECT_EQ(g->derivative.layout, PixelLayout::Rgb8);
  EXPECT_EQ(g->derivative.sample(0, 0, 2), 90);

  TempDir dir;
  Image rgba = pattern(4, 4, PixelLayout::Rgba8, 10);
  std::string exif = png_chunk("eXIf", tiff_block({orientation_entry(1)}));
  // The same EXIF chunk is put in twice, and both copies are kept in the metadata.
  std::string good = png_with_chunks_after_ihdr(png_bytes(rgba), exif + exif);
  auto src = dir.path() / "src.png";
  write_bytes(src, good);
  auto m = read_png_camera_metadata(src, 4, 4, t);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->chunks().size(), 2u);
  // A size that differs from the image's, a JPEG, and a file too short for a PNG signature give an
  // empty value without an error; the damaged PNG further down is an error instead.
  EXPECT_FALSE(value_of(read_png_camera_metadata(src, 5, 4, t)));
  write_bytes(dir.path() / "j.jpg", "\xFF\xD8\xFF\xE0 not really");
  EXPECT_FALSE(value_of(read_png_camera_metadata(dir.path() / "j.jpg", 4, 4, t)));
  write_bytes(dir.path() / "short.png", "abc");
  EXPECT_FALSE(value_of(read_png_camera_metadata(dir.path() / "short.png", 4, 4, t)));
  // A flipped bit in a copied chunk, bytes after IEND: invalid metadata.
  std::string flipped = good;
  // The first EXIF chunk starts at 33 with 4 bytes of length and 4 of type, so offset 10 falls
  // inside its data and the stored CRC no longer matches.
  flipped[33 + 10] ^= 1;
  write_bytes(src, flipped);
  auto e1 = read_png_camera_metadata(src, 4, 4, t);
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error().io_error()->message, "Invalid PNG camera metadata");
  write_bytes(src, good + "x");
  EXPECT_FALSE(read_png_camera_metadata(src, 4, 4, t));
  // A flipped bit inside IDAT (not copied) is not checked here.
  std::string idat = good;
  // Six bytes past the start of the type lies the third byte of the compressed data.
  idat[good.find("IDAT") + 6] ^= 1;
  write_bytes(src, idat);
  EXPECT_TRUE(read_png_camera_metadata(src, 4, 4, t));
  // The source changes between the scan and the encoding.
  write_bytes(src, good);
  auto held = read_png_camera_metadata(src, 4, 4, t);
  ASSERT_TRUE(held && *held);
  // Only the modification time moves, by 5 s; the bytes stay the same. The metadata is tied to the
  // state of the file it was read from, and the new time is enough to refuse the write.
  stdfs::last_write_time(src, stdfs::last_write_time(src) + std::chrono::seconds(5));
  auto w = write_ordinary_sfm_derivatives_with_metadata(
      rgba, dir.path() / "d.png", dir.path() / "d.png.png", t, std::move(*held));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().io_error()->message, "PNG changed while preserving camera metadata");
  // Cancellation during the write is the cancelled case.
  CancellationToken c;
  c.cancel();
  auto cw = write_ordinary_sfm_derivatives_from_source(std::nullopt, rgba, dir.path() / "e.png",
                                                       dir.path() / "e.png.png", c);
  ASSERT_FALSE(cw);
  EXPECT_TRUE(cw.error().is_cancelled());
}

TEST(SavedNames, SafetyAndMatching) {
  Folders f;
  const std::string original = png_bytes(pattern(4, 4, PixelLayout::Rgb8));
  for (auto n : {"a.png", "b.png"}) write_bytes(f.src / n, original);
  auto scan = scan_image_sequence(f.src);
  ASSERT_TRUE(prepare_scanned_image_sequence_with_preparation(
      *scan, f.frames, f.colmap, f.masks, false, nullptr, nullptr, std::nullopt));
  auto ok = validate_prepared_image_names(f.frames, f.colmap, f.masks,
                                          {"frame_000001.png", "frame_000002.png"}, false);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->image_count, 2u);
  EXPECT_EQ(
      message(error_of(validate_prepared_image_names(f.frames, f.colmap, f.masks, {}, false))),
      "Prepared image names must not be empty");
  // One entry for each rule: two names that differ only in case, a path out of the folder, an
  // unsupported extension, a control character, and a colon. None of these files exists in the
  // folders, yet the error is about the names.
  for (std::vector<std::string> bad : {std::vector<std::string>{"a.png", "A.PNG"},
                                       {"../a.png"},
                                       {"a.tif"},
                                       {"a\x01.png"},
                                       {"c:d.png"}})
    EXPECT_EQ(
        message(error_of(validate_prepared_image_names(f.frames, f.colmap, f.masks, bad, false))),
        "Prepared image names are unsafe or duplicated");
  // A subset is not enough: the folder holds two frames, and the one left unnamed makes the sets
  // differ.
  EXPECT_EQ(message(validate_prepared_image_names(f.frames, f.colmap, f.masks, {"frame_000001.png"},
                                                  false)
                        .error()),
            "Prepared image set does not match the saved image names");
  // A COLMAP copy one byte longer fails before any byte is compared. (The copy is a hard link to
  // the user's photo: replace it, never write through it.)
  stdfs::remove(f.colmap / "frame_000002.png");
  write_bytes(f.colmap / "frame_000002.png", original + "x");
  EXPECT_TRUE(message(validate_prepared_image_names(f.frames, f.colmap, f.masks,
                                                    {"frame_000001.png", "frame_000002.png"}, false)
                          .error())
                  .starts_with("COLMAP 图片内容与原始准备帧不一致："));
  expect_originals_unchanged(f, {{"a.png", original}, {"b.png", original}});
}

TEST(Checks, MaskLayoutAndEmptySet) {
  TempDir dir;
  // With nothing selected the check passes; the counts are 0 and the flag passed in comes back.
  auto r = validate_selected_sequence({}, {}, dir.path(), 0, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (PreparedImageSequence{0, 0, true}));
  // Every sample is 255, so the second channel is the ground for refusal: a mask must be plain
  // 8-bit gray.
  ASSERT_TRUE(image::save_image(dir.path() / "m.png", Image::blank(3, 3, PixelLayout::La8, 255)));
  EXPECT_TRUE(message(error_of(validate_binary_mask(dir.path() / "m.png", 3, 3)))
                  .starts_with("COLMAP Mask 必须是 8 位灰度图："));
  ASSERT_TRUE(save_mask(Image::blank(3, 3, PixelLayout::L8, 255), dir.path() / "m.png"));
  EXPECT_TRUE(validate_binary_mask(dir.path() / "m.png", 3, 3));
  EXPECT_TRUE(message(error_of(validate_binary_mask(dir.path() / "m.png", 4, 3)))
                  .starts_with("COLMAP Mask 尺寸与原始准备帧不一致："));
  EXPECT_TRUE(message(error_of(validate_binary_mask(dir.path() / "none.png", 4, 3)))
                  .starts_with("无法读取 COLMAP Mask "));
  write_bytes(dir.path() / "text.png", "hello");
  EXPECT_TRUE(message(error_of(validate_binary_mask(dir.path() / "text.png", 4, 3)))
                  .starts_with("无法解码 COLMAP Mask "));
  // Opened, but its bytes cannot be read: a folder in the mask's place.
  stdfs::create_directory(dir.path() / "folder.png");
  // Linux lets a folder be opened for reading and then fails the read with EISDIR, which gives
  // this case a message different from that of a missing file.
  EXPECT_EQ(message(error_of(validate_binary_mask(dir.path() / "folder.png", 4, 3))),
            fmt::format("无法识别 COLMAP Mask {}：{}", (dir.path() / "folder.png").string(),
                        Error::io_errno(EISDIR).io_error()->display()));
}

// Every entry of a folder with its content ("name -> target" for links); empty when missing.
std::map<std::string, std::string> snapshot(const stdfs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A missing folder ends the loop through ec instead of an exception. Links are tested first,
  // since is_directory follows them and a dangling one has no bytes to read. Subfolders are marked
  // with a slash and not entered.
  for (const auto& e : stdfs::directory_iterator(folder, ec))
    out[e.path().filename()] = e.is_symlink()     ? "-> " + stdfs::read_symlink(e.path()).string()
                               : e.is_directory() ? std::string("/")
                                                  : read_bytes(e.path());
  return out;
}

TEST(Preparation, NeverReplacesOrMixesInFilesItDidNotCreate) {
  const std::string a = png_bytes(pattern(8, 6, PixelLayout::Rgb8));
  Image other = pattern(8, 6, PixelLayout::Rgb8);
  other.set_sample(0, 0, 0, 1);
  const std::string b = png_bytes(other);
  const std::string mine = png_bytes(pattern(8, 6, PixelLayout::Rgb8)) + "mine";
  struct Case {
    const char* what;
    // Relative to the temporary folder: the image folder and the three destinations.
    const char *src, *frames, *colmap, *masks;
    const char* user_file;  // a file of the user's that is in the way, if any
    bool overlap;
  };
  const Case cases[] = {
      {"output is the input", "photos", "photos", "colmap_frames", "masks", nullptr, true},
      {"input is the sibling colmap_frames", "run/colmap_frames", "run/out", "run/colmap_frames",
       "run/masks", nullptr, true},
      {"output inside the input", "photos", "photos/out", "photos/colmap_frames", "photos/masks",
       nullptr, true},
      {"input inside the output", "run/photos", "run", "colmap_frames", "masks", nullptr, true},
      {"a user frame in the output", "photos", "run/out", "run/colmap_frames", "run/masks",
       "run/out/frame_000001.png", false},
      {"a user frame in the sibling", "photos", "run/out", "run/colmap_frames", "run/masks",
       "run/colmap_frames/frame_000002.png", false},
      {"a dangling link at a frame name", "photos", "run/out", "run/colmap_frames", "run/masks",
       "run/out/frame_000002.png", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const stdfs::path src = dir.path() / c.src;
    stdfs::create_directories(src);
    write_bytes(src / "a.png", a);
    // In natural order this is the second input, after a.png, yet it bears the name the first
    // output takes. A run that wrote in place would overwrite it, and its different bytes would
    // show the loss.
    write_bytes(src / "frame_000001.png", b);
    if (c.user_file) {
      const stdfs::path u = dir.path() / c.user_file;
      stdfs::create_directories(u.parent_path());
      // The title decides: one with "link" in it plants a dangling link, so rewording a title can
      // change its case. stdfs::exists follows links and would report such a name as free.
      if (std::string(c.what).find("link") != std::string::npos)
        stdfs::create_symlink("../victim/x", u);
      else
        write_bytes(u, mine);
    }
    std::map<stdfs::path, std::map<std::string, std::string>> before;
    // The map keeps one entry for a folder named twice. The temporary folder itself is included,
    // so a new entry at its top level shows up as well.
    for (const char* d : {c.src, c.frames, c.colmap, c.masks, "."})
      before[d] = snapshot(dir.path() / d);
    auto scan = scan_image_sequence(src);
    ASSERT_TRUE(scan) << scan.error().display();
    auto r = prepare_scanned_image_sequence_with_preparation(
        *scan, dir.path() / c.frames, dir.path() / c.colmap, dir.path() / c.masks, false, nullptr,
        nullptr, std::nullopt);
    ASSERT_FALSE(r);
    // Overlapping folders are refused as unsupported paths, whereas occupied ones get the message
    // about images already there.
    if (c.overlap) {
      EXPECT_TRUE(r.error().is(Error::Kind::UnsupportedPath)) << r.error().display();
    } else {
      EXPECT_TRUE(message(r.error()).starts_with("输出目录 ")) << message(r.error());
      EXPECT_TRUE(message(r.error()).ends_with("中已有图像；为避免混用残缺结果，任务已停止"));
    }
    for (const auto& [d, entries] : before) EXPECT_EQ(snapshot(dir.path() / d), entries) << d;
    EXPECT_FALSE(stdfs::exists(dir.path() / "victim"));
  }
}

TEST(Preparation, AnEarlierLargerSetIsRefusedAndKept) {
  Folders f;
  for (int i = 0; i < 5; ++i)
    write_bytes(f.src / fmt::format("p{}.png", i), png_bytes(pattern(8, 6, PixelLayout::Rgb8)));
  auto five = scan_image_sequence(f.src);
  ASSERT_TRUE(five);
  ASSERT_TRUE(prepare_scanned_image_sequence_with_preparation(
      *five, f.frames, f.colmap, f.masks, false, nullptr, nullptr, std::nullopt));
  const auto frames = snapshot(f.frames), colmap = snapshot(f.colmap);
  Folders g;
  for (int i = 0; i < 2; ++i)
    write_bytes(g.src / fmt::format("q{}.png", i), png_bytes(pattern(4, 4, PixelLayout::Rgb8)));
  auto two = scan_image_sequence(g.src);
  ASSERT_TRUE(two);
  // Two new frames over five old ones would leave numbers 3 to 5 of another scene in the set, so
  // the run must stop before it replaces anything.
  auto r = prepare_scanned_image_sequence_with_preparation(*two, f.frames, f.colmap, f.masks, false,
                                                           nullptr, nullptr, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      message(r.error()),
      fmt::format("输出目录 {} 中已有图像；为避免混用残缺结果，任务已停止", f.frames.string()));
  EXPECT_EQ(snapshot(f.frames), frames);
  EXPECT_EQ(snapshot(f.colmap), colmap);
}

TEST(Preparation, AFailedOrCancelledRunLeavesNothingAndTheNextRunSucceeds) {
  Folders f;
  // Alpha is 0 throughout, so the run has masks to make as well, and they must vanish with the
  // rest.
  Image transparent = pattern(6, 4, PixelLayout::Rgba8, 0);
  const std::string good = png_bytes(transparent);
  write_bytes(f.src / "a.png", good);
  write_bytes(f.src / "b.png", good);
  write_bytes(f.src / "c.png", good);
  auto expect_nothing_left = [&] {
    // The common parent of the destinations did not exist before the run, so a failed run has to
    // remove it too.
    EXPECT_FALSE(stdfs::exists(f.frames.parent_path()));
    EXPECT_EQ(snapshot(f.dir.path()).size(), 1u);  // the photographs alone
  };
  auto scan = scan_image_sequence(f.src);
  ASSERT_TRUE(scan) << scan.error().display();
  // The last photograph goes away after the scan: the run fails after two images were staged.
  stdfs::remove(f.src / "c.png");
  auto broken = prepare_scanned_image_sequence_with_preparation(
      *scan, f.frames, f.colmap, f.masks, false, nullptr, nullptr, std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().display().find("c.png"), std::string::npos) << broken.error().display();
  expect_nothing_left();

  write_bytes(f.src / "c.png", good);
  scan = scan_image_sequence(f.src);
  ASSERT_TRUE(scan);
  CancellationToken token;
  auto cancel_after_first =
      std::make_shared<const std::function<void(const ImagePreparationProgress&)>>(
          [&](const ImagePreparationProgress& p) {
            // Cancels from inside the run, at a report of phase 1. The same scan is used once more
            // afterwards, which shows that a cancelled run does not spoil it.
            if (p.phase == 1) token.cancel();
          });
  auto cancelled = prepare_scanned_image_sequence_with_preparation(
      *scan, f.frames, f.colmap, f.masks, false, cancel_after_first, &token, std::nullopt);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_cancelled());
  expect_nothing_left();

  auto again = prepare_scanned_image_sequence_with_preparation(
      *scan, f.frames, f.colmap, f.masks, false, nullptr, nullptr, std::nullopt);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, (PreparedImageSequence{3, 3, true}));
  EXPECT_EQ(snapshot(f.dir.path() / "work").size(), 3u);  // no staging folder stays
}

TEST(LinkOrCopy, SameFileIsLeftAlone) {
  TempDir dir;
  write_bytes(dir.path() / "a.png", "precious");
  // Source and destination are one path: removing the destination first, or opening it for
  // writing, would destroy the only copy.
  ASSERT_TRUE(link_or_copy(dir.path() / "a.png", dir.path() / "a.png"));
  EXPECT_EQ(read_bytes(dir.path() / "a.png"), "precious");
  ASSERT_TRUE(link_or_copy(dir.path() / "a.png", dir.path() / "b.png"));
  EXPECT_EQ(read_bytes(dir.path() / "b.png"), "precious");
}

// A user's file becomes the run's own by a hard link only when nobody but the running user may
// open it; anyone else's file, or one others may read or write, is copied from the open
// descriptor, so the project holds no inode that someone else can read or rewrite.
TEST(TakeOpenedInput, LinksOnlyAFileNobodyElseMayOpen) {
  TempDir dir;
  const stdfs::path home = stdfs::canonical(dir.path());
  struct Case {
    const char* what;
    mode_t mode;
    bool another_owner;
    bool linked;
  };
  const Case cases[] = {
      {"ours, private", 0600, false, true},
      {"ours, readable by others", 0644, false, false},
      {"ours, group-writable", 0664, false, false},
      {"ours, world-writable", 0666, false, false},
      {"another user's", 0644, true, false},
  };
  const unprivileged::User other = unprivileged::user();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.another_owner && ::geteuid() != 0) continue;  // only root can give a file away
    const stdfs::path file = home / fmt::format("photo{}.jpg", n);
    const stdfs::path copy = home / fmt::format("taken{}.jpg", n++);
    write_bytes(file, "the photo");
    // The mode of a new file depends on the process's umask, so it is set explicitly. Mode and
    // owner are both changed before the open, because a file changed after it was opened can be
    // refused.
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    if (c.another_owner) {
      ASSERT_EQ(::chown(file.c_str(), other.uid, other.gid), 0);
    }
    auto opened = fs::open_exact(file);
    ASSERT_TRUE(opened) << opened.error().display();
    auto taken = take_opened_input(*opened, copy);
    ASSERT_TRUE(taken) << taken.error().display();
    struct stat src {
    }, dst{};
    ASSERT_EQ(::stat(file.c_str(), &src), 0);
    // lstat shows a symbolic link in the copy's place as itself, where stat would show the photo
    // behind it.
    ASSERT_EQ(::lstat(copy.c_str(), &dst), 0);
    EXPECT_EQ(src.st_ino == dst.st_ino, c.linked);
    EXPECT_EQ(dst.st_uid, ::geteuid());
    // No group or other bits may remain, even on the copy of a file that had mode 0666.
    EXPECT_EQ(dst.st_mode & 077, 0u);
    EXPECT_EQ(read_bytes(copy), "the photo");
    // The user's file is changed in place after the take: the run's own copy does not change.
    if (!c.linked) {
      // Only a copy can pass this: a linked file shares its inode with the photo and would change
      // along with it.
      write_bytes(file, "rewritten");
      EXPECT_EQ(read_bytes(copy), "the photo");
    }
  }
  // A file rewritten after it was opened is not the file opened: nothing of it is taken.
  const stdfs::path file = home / "later.jpg";
  write_bytes(file, "first");
  // Others may write to a file of mode 0666, so this one takes the copying road.
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  auto opened = fs::open_exact(file);
  ASSERT_TRUE(opened);
  // Both texts are five bytes long, so the size gives nothing away; the pause lets the file's
  // timestamps move on before the rewrite.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write_bytes(file, "other");
  auto refused = take_opened_input(*opened, home / "later-taken.jpg");
  EXPECT_NE(error_of(refused).display().find("INPUT_CHANGED"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(home / "later-taken.jpg"));
}

}  // namespace
}  // namespace tz::media
