/*
 * Checks the reconstruction validator and the quick stamp against small COLMAP folders built in a
 * temporary directory. The validator tests write .bin files that hold little more than a record
 * count, then rewrite images.bin step by step to move the ratio and to provoke failures. The stamp
 * test compares stamps of one input while it changes the disk between calls, so its steps depend
 * on their order: a later comparison uses the stamp taken after the previous change.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "sfm/colmap_test_support.h"
#include "core/result_checks.h"
#include "sfm/model/colmap_model.h"
#include "sfm/model/validator.h"

namespace tz::sfm {
namespace {

using colmap_test::put;
using colmap_test::sample_model;
using colmap_test::TempDir;
using colmap_test::write_file;
using colmap_test::write_text_set;

using colmap_test::message_of;

// Sets access and modification time to the same whole second. The ASSERT leaves only this helper
// on failure, so the calling test would carry on.
void set_mtime(const stdfs::path& p, long sec) {
  struct timeval tv[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(utimes(p.c_str(), tv), 0);
}

// Builds a count followed by zero padding instead of real records. With the default pad the file
// is 16 bytes long, whatever the count says.
std::string header(uint64_t count, size_t pad = 8) {
  std::string b;
  put<uint64_t>(b, count);
  return b + std::string(pad, '\0');
}

TEST(ColmapValidator, CountsInputImagesAndReadsHeaders) {
  TempDir d;
  // Ten files, a.jpg to i.jpg and j.JPG with an upper-case extension. The expected total of 11
  // leaves room for just one of the three entries added below.
  for (char c = 'a'; c <= 'j'; ++c)
    write_file(d / "img" / (std::string(1, c) + (c == 'j' ? ".JPG" : ".jpg")), "x");
  stdfs::create_directories(d / "img/k.png");
  write_file(d / "img/.png", "x");
  write_file(d / "img/notes.txt", "x");
  write_file(d / "sparse/cameras.bin", header(1));
  write_file(d / "sparse/images.bin", header(11));
  write_file(d / "sparse/points3D.bin", header(5));
  auto r = ReconstructionValidator::validate(d / "img", d / "sparse");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->input_images, 11u);
  EXPECT_EQ(r->registered_images, 11u);
  EXPECT_EQ(r->points3d, 5u);
  EXPECT_DOUBLE_EQ(r->registered_ratio, 1.0);

  // The caller supplies the input count here, so no image folder is passed. 40 of 50 gives 0.8,
  // which still counts as good, while 39 of 50 gives 0.78 and sets the flag.
  write_file(d / "sparse/images.bin", header(40));
  auto at = ReconstructionValidator::validate_with_input_images(50, d / "sparse");
  ASSERT_TRUE(at);
  EXPECT_DOUBLE_EQ(at->registered_ratio, 0.8);
  EXPECT_FALSE(at->below_good_ratio);
  write_file(d / "sparse/images.bin", header(39));
  EXPECT_TRUE(
      ReconstructionValidator::validate_with_input_images(50, d / "sparse")->below_good_ratio);

  write_file(d / "sparse/images.bin", header(0));
  EXPECT_EQ(
      message_of(error_of(ReconstructionValidator::validate_with_input_images(50, d / "sparse"))),
      "稀疏重建没有可用的注册图像或三维点");
  // Without padding the file ends right after a count of 3, so it must be reported as incomplete,
  // with its path, rather than as an empty model.
  write_file(d / "sparse/images.bin", header(3, 0));
  EXPECT_EQ(
      message_of(error_of(ReconstructionValidator::validate_with_input_images(50, d / "sparse"))),
      "稀疏重建输出不完整：" + (d / "sparse/images.bin").string());
  // The cut images.bin from the previous step is still in place, yet the missing image folder has
  // to come out as an Io error.
  EXPECT_TRUE(
      error_of(ReconstructionValidator::validate(d / "missing", d / "sparse")).is(Error::Kind::Io));
}

TEST(ColmapValidator, QuickStampFollowsFileSetAndTimes) {
  TempDir d;
  Model m = sample_model();
  write_text_set(m, d / "model");
  for (const auto& im : m.images) write_file(d / "images" / im.name, "pixels");
  ColmapInput in{d / "model", d / "images", d / "missing.db", std::nullopt};
  std::vector<std::string> names;
  for (const auto& im : m.images) names.push_back(im.name);

  auto s1 = quick_stamp(in, names);
  ASSERT_TRUE(s1) << s1.error().display();
  EXPECT_EQ(s1->size(), 64u);
  EXPECT_EQ(value_of(quick_stamp(in, names)), *s1);
  EXPECT_NE(value_of(quick_stamp(in, {})), *s1);

  // A database path that is a folder counts as missing, like one that does not exist.
  stdfs::create_directories(d / "dbdir");
  // Both inputs name the same path; what differs is the disk. The stamp for missing_db is taken
  // while the folder is gone, the one for folder_db after it is back.
  ColmapInput folder_db = in;
  folder_db.database = d / "dbdir";
  ColmapInput missing_db = in;
  missing_db.database = d / "dbdir";
  stdfs::remove(d / "dbdir");
  std::string as_missing = value_of(quick_stamp(missing_db, names));
  stdfs::create_directories(d / "dbdir");
  EXPECT_EQ(value_of(quick_stamp(folder_db, names)), as_missing);

  // Touching an image without changing it changes the stamp.
  set_mtime(d / "images" / names[0], 1000000);
  // The new baseline for the stray file check below, since the changed time has already made s1
  // out of date.
  auto s2 = quick_stamp(in, names);
  EXPECT_NE(*s2, *s1);

  // A stray images.bin joins the file list; a stray cameras.bin makes the binary set required.
  write_file(d / "model/images.bin", "stray");
  EXPECT_NE(value_of(quick_stamp(in, names)), *s2);
  write_file(d / "model/cameras.bin", "stray");
  // Fails because points3D.bin does not exist, although the text set is still complete.
  EXPECT_FALSE(quick_stamp(in, names));
  stdfs::remove(d / "model/cameras.bin");
  stdfs::remove(d / "model/images.bin");
  stdfs::remove(d / "model/points3D.txt");
  // With the stray binaries gone the text set counts again, and now it lacks points3D.txt.
  EXPECT_FALSE(quick_stamp(in, names));
}

}  // namespace
}  // namespace tz::sfm
