#include <gtest/gtest.h>

#include <cmath>

#include "sfm/inputs/reference_view.h"
#include "splat/ply_test_support.h"

namespace tz::sfm {
namespace {

namespace stdfs = std::filesystem;
using splat::testing::TempDir;

struct Dataset {
  stdfs::path root;
  explicit Dataset(stdfs::path r) : root(std::move(r)) {
    stdfs::create_directories(root / "sparse" / "0");
    stdfs::create_directories(root / "images");
  }
  void cameras(const std::string& text) {
    splat::testing::write_bytes(root / "sparse/0/cameras.txt", text);
  }
  void images(const std::string& text) {
    splat::testing::write_bytes(root / "sparse/0/images.txt", text);
  }
  void image_file(const std::string& name) {
    splat::testing::write_bytes(root / "images" / name, "jpg");
  }
};

const std::string kCameras =
    "# cameras\n1 PINHOLE 1000 500 500 500 500 250\n2 OPENCV_FISHEYE 100 100 50 50 50 50 0 0 0 0\n"
    "3 SIMPLE_RADIAL 1000 500 500 500 250 -10\n";

std::string image_line(int id, int camera, const std::string& name, double tz = 0) {
  return std::to_string(id) + " 1 0 0 0 0 0 " + std::to_string(tz) + " " + std::to_string(camera) +
         " " + name + "\n1.0 2.0 -1\n";
}

TEST(ReferenceView, ChoosesTheSmallestUsableNameWithItsIntrinsics) {
  TempDir dir;
  Dataset d(dir / "work/brush/dataset");
  d.cameras(kCameras);
  d.images(image_line(1, 1, "b.jpg", 2) + image_line(2, 1, "a.jpg", 4) +
           image_line(3, 1, "../escape.jpg") + image_line(4, 1, "link.jpg") +
           image_line(5, 3, "0-distorted.jpg") + image_line(6, 1, "/abs.jpg"));
  d.image_file("a.jpg");
  d.image_file("b.jpg");
  d.image_file("0-distorted.jpg");
  splat::testing::write_bytes(dir / "escape.jpg", "x");
  stdfs::create_symlink(dir / "escape.jpg", d.root / "images" / "link.jpg");
  auto r = training_reference_view(dir.path(), false);
  ASSERT_TRUE(std::holds_alternative<TrainingReferenceView>(r)) << std::get<std::string>(r);
  const auto& v = std::get<TrainingReferenceView>(r);
  EXPECT_EQ(v.image_name, "a.jpg");
  EXPECT_NEAR(v.fov, 2 * std::atan(0.5) * 180 / M_PI, 1e-9);
  EXPECT_DOUBLE_EQ(v.projection_offset[0], 0);
  EXPECT_DOUBLE_EQ(v.projection_offset[1], 0);
  EXPECT_NEAR(v.projection_scale_x, 1, 1e-12);
  EXPECT_DOUBLE_EQ(v.position[2], -4);
  EXPECT_DOUBLE_EQ(v.forward[2], 1);
  EXPECT_DOUBLE_EQ(v.up[1], -1);
  EXPECT_EQ(v.to_json().dump().substr(0, 33), "{\"imageName\":\"a.jpg\",\"position\":[");
}

TEST(ReferenceView, RequestedImageHasNoFallbackAndImportedSkipsReading) {
  TempDir dir;
  Dataset d(dir / "work/brush/dataset");
  d.cameras(kCameras);
  d.images(image_line(1, 2, "fish.jpg") + image_line(2, 1, "ok.jpg"));
  d.image_file("fish.jpg");
  d.image_file("ok.jpg");
  splat::testing::write_bytes(dir / "state.json", R"({"inputs":{"referenceImage":"fish.jpg"}})");
  EXPECT_EQ(std::get<std::string>(training_reference_view(dir.path(), false)), "unavailable");
  splat::testing::write_bytes(dir / "state.json", R"({"inputs":{"referenceImage":"ok.jpg"}})");
  EXPECT_TRUE(
      std::holds_alternative<TrainingReferenceView>(training_reference_view(dir.path(), false)));
  EXPECT_EQ(std::get<std::string>(training_reference_view(dir.path(), true)), "imported");
  splat::testing::write_bytes(dir / "state.json", "{broken");
  EXPECT_EQ(std::get<std::string>(training_reference_view(dir.path(), false)), "unavailable");
}

TEST(ReferenceView, LensInversionAndModelLimits) {
  EXPECT_FALSE(reference_fov(1000, {-10, 0, 0, 0, 0, 0}, 500));
  auto plain = reference_fov(1000, {}, 500);
  ASSERT_TRUE(plain);
  EXPECT_NEAR(*plain, 2 * std::atan(1.0), 1e-12);
  auto barrel = reference_fov(1000, {-0.1f, 0, 0, 0, 0, 0}, 500);
  ASSERT_TRUE(barrel);
  EXPECT_GT(*barrel, *plain);

  TempDir dir;
  Dataset d(dir.path());
  std::string bin(8, '\0');
  const uint64_t too_many = 100'001;
  std::memcpy(bin.data(), &too_many, 8);
  splat::testing::write_bytes(d.root / "sparse/0/cameras.bin", bin);
  d.images(image_line(1, 1, "a.jpg"));
  d.image_file("a.jpg");
  EXPECT_FALSE(read_view(d.root, std::nullopt));
  stdfs::remove(d.root / "sparse/0/cameras.bin");
  d.cameras(kCameras);
  EXPECT_TRUE(read_view(d.root, std::nullopt));
  d.images(std::string(65'537, '#') + "\n");
  EXPECT_FALSE(read_view(d.root, std::nullopt));
}

TEST(ReferenceView, PanoramaUsesTheEarliestFrontFace) {
  TempDir dir;
  Dataset d(dir / "work/panorama-training");
  d.cameras(kCameras);
  d.images(image_line(1, 1, "f2.jpg") + image_line(2, 1, "f1.jpg") + image_line(3, 1, "b0.jpg"));
  for (const char* n : {"f1.jpg", "f2.jpg", "b0.jpg"}) d.image_file(n);
  splat::testing::write_bytes(dir / "state.json", R"({"videoProjection":"equirectangular"})");
  splat::testing::write_bytes(d.root / "manifest.json", R"({"config":{"imageSources":null},"faces":[
    {"timestamp_seconds":2.0,"source_frame_index":1,"face":"front","image_name":"f2.jpg"},
    {"timestamp_seconds":0.0,"source_frame_index":0,"face":"back","image_name":"b0.jpg"},
    {"timestamp_seconds":1.0,"source_frame_index":5,"face":"front","image_name":"f1.jpg"}]})");
  auto r = training_reference_view(dir.path(), false);
  ASSERT_TRUE(std::holds_alternative<TrainingReferenceView>(r));
  EXPECT_EQ(std::get<TrainingReferenceView>(r).image_name, "f1.jpg");
  splat::testing::write_bytes(d.root / "manifest.json", R"({"config":{"imageSources":[]},"faces":[
    {"source_frame_index":1,"source_image_index":3,"face":"front","image_name":"f1.jpg"},
    {"source_frame_index":0,"source_image_index":2,"face":"front","image_name":"f2.jpg"}]})");
  r = training_reference_view(dir.path(), false);
  ASSERT_TRUE(std::holds_alternative<TrainingReferenceView>(r));
  EXPECT_EQ(std::get<TrainingReferenceView>(r).image_name, "f2.jpg");
}

}  // namespace
}  // namespace tz::sfm
