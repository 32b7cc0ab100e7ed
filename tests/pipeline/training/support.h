#pragma once
// Test support for the training dataset: real image files (PNG through the image layer, JPEG
// through Debian's FFmpeg), file bytes, and small COLMAP cameras.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/records/crypto.h"
#include "engines/fixture.h"
#include "image/codecs/image.h"
#include "pipeline/training/brush_initialization/contract.h"
#include "sfm/model/colmap_model.h"
#include "splat/ply_test_support.h"

namespace tz::pipeline::testing {

namespace stdfs = std::filesystem;
using engines::testing::TempDir;

inline std::string bytes_of(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_bytes(const stdfs::path& p, const std::string& data) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// An 8-bit RGBA picture whose colour encodes the position and whose alpha is alpha(x, y).
template <class F>
image::Image rgba_image(uint32_t w, uint32_t h, F alpha) {
  image::Image img = image::Image::blank(w, h, image::PixelLayout::Rgba8);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      img.set_sample(x, y, 0, uint16_t(x * 20));
      img.set_sample(x, y, 1, uint16_t(y * 20));
      img.set_sample(x, y, 2, 77);
      img.set_sample(x, y, 3, alpha(x, y));
    }
  return img;
}

inline void write_png(const stdfs::path& p, const image::Image& img) {
  stdfs::create_directories(p.parent_path());
  ASSERT_TRUE(image::save_image(p, img).has_value()) << p;
}

// An opaque RGB PNG of size w × h.
inline void write_rgb_png(const stdfs::path& p, uint32_t w, uint32_t h) {
  write_png(p, image::convert(rgba_image(w, h, [](auto, auto) { return 255; }),
                              image::PixelLayout::Rgb8));
}

// A baseline JPEG of size w × h, encoded by FFmpeg from a PNG.
inline void write_jpeg(const stdfs::path& p, uint32_t w, uint32_t h) {
  stdfs::create_directories(p.parent_path());
  const stdfs::path png = p.string() + ".src.png";
  write_rgb_png(png, w, h);
  const std::string cmd = "/usr/bin/ffmpeg -v error -y -i '" + png.string() + "' -f image2 '" +
                          p.string() + "' </dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  stdfs::remove(png);
}

inline image::Image decode_rgba(const stdfs::path& p) {
  auto d = image::decode_file(p);
  EXPECT_TRUE(d.has_value()) << p;
  return d ? image::convert(d->image, image::PixelLayout::Rgba8) : image::Image{};
}

inline sfm::ColmapCamera camera(uint32_t id, int32_t model_id, uint64_t w, uint64_t h,
                                std::vector<double> params) {
  sfm::ColmapCamera c;
  c.id = id;
  c.model_id = model_id;
  c.model = std::string(sfm::camera_model_by_id(model_id)->name);
  c.width = w;
  c.height = h;
  c.params = std::move(params);
  return c;
}

inline sfm::ColmapCamera pinhole(uint32_t id, uint64_t w, uint64_t h, double f, double cx,
                                 double cy) {
  return camera(id, 1, w, h, {f, f, cx, cy});
}

// An image with one observation of each of `points`.
inline sfm::ModelImage model_image(uint32_t id, uint32_t camera_id, std::string name,
                                   std::vector<uint64_t> points = {}) {
  sfm::ModelImage i;
  i.id = id;
  i.camera_id = camera_id;
  i.name = std::move(name);
  for (uint64_t p : points) i.observations.push_back({1.0, 1.0, p});
  return i;
}

inline sfm::Point point(uint64_t id, std::vector<sfm::TrackElement> track) {
  sfm::Point p;
  p.id = id;
  p.xyz = {double(id), 0, 1};
  p.track = std::move(track);
  return p;
}

// A valid Gaussian PLY of `count` splats (SH degree 0) and its identity.
inline GaussianIdentity write_gaussian_ply(const stdfs::path& p, uint64_t count) {
  const std::string bytes = splat::testing::gaussian_model(count).bytes();
  write_bytes(p, bytes);
  return {crypto::sha256_hex(bytes), count, 0};
}

}  // namespace tz::pipeline::testing
