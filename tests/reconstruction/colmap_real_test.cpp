// Round trips through Debian's COLMAP (3.8): its model_converter must read what our writer writes,
// and our readers must read what it writes. Skipped when colmap is not installed.
#include <gtest/gtest.h>

#include <algorithm>

#include "colmap_test_support.h"
#include "reconstruction/colmap_model.h"

namespace tz::reconstruction {
namespace {

using colmap_test::find_program;
using colmap_test::read_file;
using colmap_test::run;
using colmap_test::sample_model;
using colmap_test::TempDir;

const std::vector<std::string> kColmapEnv = {"QT_QPA_PLATFORM=offscreen"};

testing::AssertionResult convert(const stdfs::path& colmap, const stdfs::path& in,
                                 const stdfs::path& out, const char* type) {
  stdfs::create_directories(out);
  auto r = run({colmap.string(), "model_converter", "--input_path", in.string(), "--output_path",
                out.string(), "--output_type", type},
               kColmapEnv, out.parent_path() / (out.filename().string() + ".log"));
  if (r.status != 0) return testing::AssertionFailure() << "model_converter failed:\n" << r.output;
  return testing::AssertionSuccess();
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(ColmapReal, ModelConverterRoundTripsOurBinaryModel) {
  auto colmap = find_program("colmap");
  if (!colmap) GTEST_SKIP() << "colmap is not installed";
  TempDir d;
  Model m = sample_model(6, 40, 3);
  m.cameras.push_back(
      {2, 4, "OPENCV", 1920, 1080, {1000, 1001, 960, 540, 0.01, -0.02, 1e-4, 2e-4}});
  m.images[5].camera_id = 2;
  m.images[2].name = "sub/frame_3.jpg";  // COLMAP 3.8 cuts text names at a space
  ASSERT_TRUE(m.write(d / "ours"));

  ASSERT_TRUE(convert(*colmap, d / "ours", d / "txt", "TXT"));
  auto from_text = read_model(d / "txt");
  ASSERT_TRUE(from_text) << from_text.error().display();
  EXPECT_TRUE(same_model(m, *from_text));

  ASSERT_TRUE(convert(*colmap, d / "txt", d / "bin", "BIN"));
  auto from_bin = read_model(d / "bin");
  ASSERT_TRUE(from_bin) << from_bin.error().display();
  EXPECT_TRUE(same_model(m, *from_bin));
  EXPECT_TRUE(same_model(*from_text, *from_bin));

  // Our rewrite of COLMAP's binary model converts to the very same text (COLMAP writes records in
  // hash-map order, so the lines are compared as sorted lists).
  ASSERT_TRUE(from_bin->write(d / "ours2"));
  ASSERT_TRUE(convert(*colmap, d / "ours2", d / "txt2", "TXT"));
  for (const char* f : {"cameras.txt", "images.txt", "points3D.txt"}) {
    EXPECT_EQ(sorted_lines(read_file(d / "txt" / f)), sorted_lines(read_file(d / "txt2" / f))) << f;
  }
}

}  // namespace
}  // namespace tz::reconstruction
