/*
 * Checks what happens between a model folder on disk and the model in memory: which of the binary
 * and text file sets is read or refused, how bad observations are treated, and how closely two
 * models must agree. Tests that need files build them in a temporary folder, usually by writing a
 * sample model and then damaging or adding one thing. The strict reader, the training reader and
 * the light readers meet similar input, which shows where their rules differ. Refusals are told
 * apart by error kind or exact message, so a changed message breaks these tests.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "sfm/colmap_test_support.h"
#include "core/result_checks.h"
#include "sfm/model/colmap_model.h"

namespace tz::sfm {
namespace {

using colmap_test::read_file;
using colmap_test::sample_model;
using colmap_test::TempDir;
using colmap_test::write_file;
using colmap_test::write_text_set;

using colmap_test::message_of;

TEST(ColmapModelLoad, FileSetChoice) {
  Model m = sample_model();
  {
    TempDir d;  // binary + only cameras.txt: refused
    ASSERT_TRUE(m.write(d.path()));
    write_file(d / "cameras.txt", "1 PINHOLE 640 480 500 510 320 240\n");
    EXPECT_TRUE(is_incomplete_model(error_of(read_model(d.path()))));
  }
  {
    TempDir d;  // both sets, same content: loads
    ASSERT_TRUE(m.write(d.path()));
    write_text_set(m, d.path());
    auto r = read_model(d.path());
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, m);
  }
  {
    TempDir d;  // both sets, one camera parameter off by more than the tolerance: refused
    ASSERT_TRUE(m.write(d.path()));
    Model off = m;
    // The sample parameter moves by 0.0001, so both sets are complete and only the comparison of
    // their contents can refuse the folder.
    off.cameras[0].params[0] += 1e-4;
    write_text_set(off, d.path());
    EXPECT_TRUE(is_incomplete_model(error_of(read_model(d.path()))));
  }
  {
    TempDir d;  // cameras.bin as a link: refused by the load, accepted by read_cameras
    ASSERT_TRUE(m.write(d / "real"));
    stdfs::create_directories(d / "m");
    // Two files are real copies and only cameras.bin is a link, so the refusal can come from
    // nothing but the link.
    stdfs::copy_file(d / "real/images.bin", d / "m/images.bin");
    stdfs::copy_file(d / "real/points3D.bin", d / "m/points3D.bin");
    stdfs::create_symlink(d / "real/cameras.bin", d / "m/cameras.bin");
    EXPECT_TRUE(is_incomplete_model(error_of(read_model(d / "m"))));
    auto cams = read_cameras(d / "m");
    ASSERT_TRUE(cams);
    EXPECT_EQ(cams->size(), 1u);
  }
  {
    TempDir d;  // nothing at all: the incomplete-model message, not an I/O error
    EXPECT_TRUE(is_incomplete_model(error_of(read_model(d.path()))));
    TempDir t;  // text set only
    write_text_set(m, t.path());
    EXPECT_TRUE(read_model(t.path()));
  }
}

// A non-finite observation is judged by whether a 3-D point uses it. Unlinked, it fails the strict
// reader but the training reader resets it and counts it. Linked, it fails the training reader
// too.
TEST(ColmapModelLoad, ObservationPolicy) {
  TempDir d;
  Model m = sample_model();
  // Only x is NaN here, yet the training reader clears both coordinates: (NaN, 5) becomes (0, 0),
  // and the returned count is 1. The write itself accepts the NaN.
  m.images[0].observations[0] = {NAN, 5, std::nullopt};  // unlinked
  ASSERT_TRUE(m.write(d / "unlinked"));
  auto strict = read_model(d / "unlinked");
  ASSERT_FALSE(strict);
  EXPECT_TRUE(is_incomplete_model(strict.error()));
  auto norm = read_undistorted_training_model(d / "unlinked");
  ASSERT_TRUE(norm) << norm.error().display();
  EXPECT_EQ(norm->second, 1u);
  EXPECT_EQ(norm->first.images[0].observations[0].x, 0.0);
  EXPECT_EQ(norm->first.images[0].observations[0].y, 0.0);

  Model linked = sample_model();
  auto& obs = linked.images[1].observations;
  // The last observation is used because it is linked to a point; the assertion below guards that,
  // since an unlinked one would be repaired and the read would succeed.
  size_t idx = obs.size() - 1;
  ASSERT_TRUE(obs[idx].point3d_id);
  obs[idx].y = INFINITY;
  ASSERT_TRUE(linked.write(d / "linked"));
  auto r = read_undistorted_training_model(d / "linked");
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is(Error::Kind::Context));
  EXPECT_TRUE(is_incomplete_model(r.error()));
  // The diagnostic names the image by its id, 2, not by its position in the list, 1, while the
  // observation is named by position.
  EXPECT_EQ(r.error().context_payload()->diagnostic,
            "training_preparation_operation=validate_undistorted_training_model\nimage_id=2\n"
            "observation_index=" +
                std::to_string(idx) + "\nlinked_to_point=true\nreason=non_finite_observation");
}

// The order of images and of track elements does not count, coordinates may differ slightly, and
// colours must match exactly.
TEST(ColmapModelLoad, SameModelToleranceAndOrder) {
  Model a = sample_model(3, 4, 2);
  Model b = a;
  std::reverse(b.images.begin(), b.images.end());
  std::reverse(b.points[0].track.begin(), b.points[0].track.end());
  EXPECT_TRUE(same_model(a, b));
  // Both models start from x = 1000 again. A difference of 0.00001 is then refused and one of
  // 0.0000005 accepted, so the tolerance at this size lies between them.
  a.images[0].observations[0].x = 1000;
  b = a;
  b.images[0].observations[0].x = 1000.00001;
  EXPECT_FALSE(same_model(a, b));
  b.images[0].observations[0].x = 1000.0000005;
  EXPECT_TRUE(same_model(a, b));
  b = a;
  b.points[0].rgb[0] ^= 1;
  EXPECT_FALSE(same_model(a, b));
}

// The light readers need only the one file they read: the text cases below write images.txt with
// no cameras or points beside it.
TEST(ColmapModelLoad, LightReaders) {
  TempDir d;
  Model m = sample_model();
  m.cameras.push_back({2, 0, "SIMPLE_PINHOLE", 10, 10, {5, 5, 5}});
  ASSERT_TRUE(m.write(d / "two"));
  auto single = read_single_camera(d / "two");
  ASSERT_FALSE(single);
  EXPECT_EQ(message_of(single.error()),
            "高清补拍要求原项目只使用一台共享相机，当前模型包含 2 台相机");

  auto reg = read_registered_images(d / "two");
  ASSERT_TRUE(reg) << reg.error().display();
  ASSERT_EQ(reg->size(), 3u);
  EXPECT_EQ((*reg)[2], (RegisteredImage{3, 1, "frame_3.jpg"}));

  // Text: a comment between an image line and its 2-D points, and an image line ending the file.
  write_file(d / "t/images.txt",
             "# header\n1 1 0 0 0 0 0 0 4 a b.jpg\n# between\n1 2 -1\n\n2 1 0 0 0 0 0 0 5 c.jpg");
  // This reader skips the comment and still takes "1 2 -1" as the points of image 1, and it
  // accepts a last image without a points line. parse_model_text refuses both layouts.
  auto text = read_registered_images(d / "t");
  ASSERT_TRUE(text) << text.error().display();
  ASSERT_EQ(text->size(), 2u);
  EXPECT_EQ((*text)[0], (RegisteredImage{1, 4, "a b.jpg"}));
  EXPECT_EQ((*text)[1].name, "c.jpg");
  write_file(d / "t2/images.txt", "x 1 0 0 0 0 0 0 4 a.jpg\n");
  EXPECT_EQ(message_of(error_of(read_registered_images(d / "t2"))), "COLMAP 图像 ID 无效");
  write_file(d / "t3/images.txt", "1 1 0 0 0 0 0 0\n");
  EXPECT_EQ(message_of(error_of(read_registered_images(d / "t3"))), "COLMAP images.txt 内容不完整");

  // Binary: a 2-D point block running past the end.
  std::string bytes = read_file(d / "two/images.bin");
  write_file(d / "cut/images.bin", bytes.substr(0, bytes.size() - 5));
  EXPECT_EQ(message_of(error_of(read_registered_images(d / "cut"))),
            "COLMAP 模型文件提前结束，内容可能已损坏");
}

// The steps share one folder and build on each other, so their order matters. The three required
// files may stand alone, but rigs.bin and frames.bin count only as a pair.
TEST(ColmapModelLoad, ReusableModelFiles) {
  TempDir d;
  ASSERT_TRUE(sample_model().write(d / "m"));
  auto three = reusable_model_files(d / "m");
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, required_model_files(d / "m"));
  write_file(d / "m/frames.bin", "f");
  EXPECT_EQ(message_of(error_of(reusable_model_files(d / "m"))),
            "可复用 COLMAP 4.x 模型的 rigs.bin 与 frames.bin 不完整");
  write_file(d / "m/rigs.bin", "r");
  // One-byte contents are enough for acceptance, so this call does not parse the pair. The result
  // lists rigs.bin before frames.bin, after the required three.
  auto five = reusable_model_files(d / "m");
  ASSERT_TRUE(five);
  ASSERT_EQ(five->size(), 5u);
  EXPECT_EQ((*five)[3], d / "m/rigs.bin");
  EXPECT_EQ((*five)[4], d / "m/frames.bin");
  stdfs::remove(d / "m/rigs.bin");
  stdfs::create_symlink(d / "m/frames.bin", d / "m/rigs.bin");
  EXPECT_EQ(message_of(error_of(reusable_model_files(d / "m"))),
            "可复用 COLMAP 4.x 模型包含不安全的 rigs.bin 或 frames.bin");
  // The link at rigs.bin is still there, so this also fixes the order of the checks: a missing
  // required file is reported first.
  stdfs::remove(d / "m/points3D.bin");
  EXPECT_EQ(message_of(error_of(reusable_model_files(d / "m"))),
            "可复用 COLMAP 模型缺少文件：" + (d / "m/points3D.bin").string());
}

TEST(ColmapModelLoad, ImagePathStaysInsideTheFolder) {
  TempDir d;
  write_file(d / "images/a.jpg", "x");
  write_file(d / "images/sub/b.jpg", "x");
  write_file(d / "outside.jpg", "x");
  stdfs::create_symlink(d / "outside.jpg", d / "images/escape.jpg");
  stdfs::create_symlink(d / "images/sub/b.jpg", d / "images/inside.jpg");
  // Results are compared with the resolved folder, because image_path returns resolved paths:
  // inside.jpg comes back as its target, sub/b.jpg.
  stdfs::path root = stdfs::canonical(d / "images");
  EXPECT_EQ(value_of(image_path(d / "images", "a.jpg")), root / "a.jpg");
  EXPECT_EQ(value_of(image_path(d / "images", "inside.jpg")), root / "sub/b.jpg");
  // A path that leaves the folder, by ".." or by a link, and a path naming a folder are model
  // faults, whereas an absent file stays an I/O error.
  EXPECT_TRUE(is_incomplete_model(error_of(image_path(d / "images", "../outside.jpg"))));
  EXPECT_TRUE(is_incomplete_model(error_of(image_path(d / "images", "escape.jpg"))));
  EXPECT_TRUE(is_incomplete_model(error_of(image_path(d / "images", "sub"))));
  EXPECT_TRUE(error_of(image_path(d / "images", "missing.jpg")).is(Error::Kind::Io));
}

}  // namespace
}  // namespace tz::sfm
