// Round trips through Debian's COLMAP (3.8): its model_converter must read what our writer writes,
// and our readers must read what it writes. Skipped when colmap is not installed.
#include <gtest/gtest.h>

#include <algorithm>

#include "media/video/legacy_frames.h"
#include "sfm/colmap_test_support.h"
#include "sfm/inputs/direct_input.h"
#include "sfm/model/colmap_model.h"

namespace tz::sfm {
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

// A real COLMAP 3.8 database from feature_extractor over three frames made by FFmpeg. It has no
// rigs, frames or pose_priors tables: the re-shoot match is false and the legacy check refuses it
// with the incomplete-model message, while the plain tables read back.
TEST(ColmapReal, FeatureExtractorDatabase) {
  auto colmap = find_program("colmap");
  auto ffmpeg = find_program("ffmpeg");
  if (!colmap || !ffmpeg) GTEST_SKIP() << "colmap or ffmpeg is not installed";
  TempDir d;
  stdfs::create_directories(d / "frames");
  auto made =
      run({ffmpeg->string(), "-loglevel", "error", "-f", "lavfi", "-i",
           "testsrc2=size=320x240:rate=1", "-frames:v", "3", (d / "frames/f%02d.jpg").string()});
  ASSERT_EQ(made.status, 0) << made.output;
  auto fe =
      run({colmap->string(), "feature_extractor", "--database_path", (d / "database.db").string(),
           "--image_path", (d / "frames").string(), "--ImageReader.single_camera", "1",
           "--SiftExtraction.use_gpu", "0", "--SiftExtraction.num_threads", "2"},
          kColmapEnv, d / "fe.log");
  ASSERT_EQ(fe.status, 0) << fe.output;

  auto db = open_immutable_database(d / "database.db");
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_TRUE(db->is_read_only());
  auto q = db->prepare("SELECT image_id,name,camera_id FROM images ORDER BY name");
  ASSERT_TRUE(q);
  std::vector<std::string> names;
  std::vector<uint32_t> ids;
  while (*q->step()) {
    ids.push_back(*q->get_u32(0));
    names.push_back(*q->get_text(1));
  }
  ASSERT_EQ(names, (std::vector<std::string>{"f01.jpg", "f02.jpg", "f03.jpg"}));

  // A model over the same frames and camera: one point seen by the first two images.
  Model m;
  m.cameras.push_back({1, 2, "SIMPLE_RADIAL", 320, 240, {384, 160, 120, 0}});
  for (size_t i = 0; i < 3; ++i) {
    ModelImage im;
    im.id = ids[i];
    im.camera_id = 1;
    im.name = names[i];
    im.observations.push_back({10, 10, i < 2 ? std::optional<uint64_t>(1) : std::nullopt});
    m.images.push_back(im);
  }
  m.points.push_back({1, {0, 0, 1}, {1, 2, 3}, 0.5, {{ids[0], 0}, {ids[1], 0}}});
  ASSERT_TRUE(m.validate());
  ASSERT_TRUE(m.write(d / "sparse"));

  auto matches = database_matches(m, *db);
  ASSERT_TRUE(matches);
  EXPECT_FALSE(*matches);
  auto legacy =
      media::validate_legacy_shared_frames(d / "frames", d / "database.db", d / "sparse", 3);
  ASSERT_FALSE(legacy);
  EXPECT_TRUE(is_incomplete_model(legacy.error()));
}

}  // namespace
}  // namespace tz::sfm
