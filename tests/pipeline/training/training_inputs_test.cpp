/*
 * Tests the helpers that prepare a model and its images for training: splitting a model by camera
 * kind, projecting normalised coordinates through a camera, restoring source alpha into
 * undistorted copies, and hashing the pixels of registered images. The projection tests pin down
 * the formula and its refusals, and the alpha tests then depend on both, because alpha is read
 * from the source at the projected position. Those alpha tests share a fixture holding one source
 * and one copy, and compare the copy's bytes or samples before and after the call. Failures are
 * checked by exact text, by the presence of an I/O error or by the cancelled state, so changing a
 * message or the kind of an error breaks tests here.
 */
#include "pipeline/training/training_inputs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/records/crypto.h"
#include "pipeline/training/support.h"

namespace tz::pipeline {
namespace {

using namespace testing;

// Camera 1 perspective, camera 2 equirectangular; image 3 names a camera the model lacks.
sfm::Model mixed_model() {
  // The tracks cover three cases: point 1 is seen by a perspective and a panorama image, point 2
  // by the panorama alone, and point 3 by the image without a camera.
  sfm::Model m;
  m.cameras = {pinhole(1, 8, 6, 4, 4, 3), camera(2, 17, 16, 8, {})};
  m.images = {model_image(1, 1, "a.png"), model_image(2, 2, "pano.jpg"),
              model_image(3, 9, "orphan.png")};
  m.points = {point(1, {{1, 0}, {2, 0}}), point(2, {{2, 1}}), point(3, {{3, 0}})};
  return m;
}

// The flag picks the camera kind: false keeps camera 1, true keeps camera 2 with model id 17.
// Image 3 belongs to neither half, since its camera 9 cannot be classified.
TEST(TrainingModelSubset, SplitsCamerasImagesAndTracksByKind) {
  const sfm::Model m = mixed_model();
  const sfm::Model before = m;

  const sfm::Model persp = training_model_subset(m, false);
  ASSERT_EQ(persp.cameras.size(), 1u);
  EXPECT_EQ(persp.cameras[0].id, 1u);
  ASSERT_EQ(persp.images.size(), 1u);
  EXPECT_EQ(persp.images[0].name, "a.png");
  ASSERT_EQ(persp.points.size(), 3u);  // points are never dropped
  // A track element is an image id and an index within that image. Point 1 loses {2, 0} here
  // because image 2 went to the other half.
  EXPECT_EQ(persp.points[0].track, (std::vector<sfm::TrackElement>{{1, 0}}));
  EXPECT_TRUE(persp.points[1].track.empty());
  EXPECT_TRUE(persp.points[2].track.empty());

  const sfm::Model erp = training_model_subset(m, true);
  ASSERT_EQ(erp.cameras.size(), 1u);
  EXPECT_EQ(erp.cameras[0].id, 2u);
  ASSERT_EQ(erp.images.size(), 1u);
  EXPECT_EQ(erp.images[0].name, "pano.jpg");
  EXPECT_EQ(erp.points[0].track, (std::vector<sfm::TrackElement>{{2, 0}}));
  EXPECT_EQ(erp.points[1].track, (std::vector<sfm::TrackElement>{{2, 1}}));
  EXPECT_TRUE(erp.points[2].track.empty());

  // The split works on a copy, so the caller can take both halves from the same model.
  EXPECT_EQ(m, before);
}

TEST(TrainingModelSubset, AllPerspectiveModel) {
  sfm::Model m = mixed_model();
  // Dropping the last camera leaves camera 1 alone. The perspective half must then equal the input
  // in full, while the panorama half still carries the point with an empty track.
  m.cameras.pop_back();
  m.images = {model_image(1, 1, "a.png")};
  m.points = {point(1, {{1, 0}})};
  EXPECT_EQ(training_model_subset(m, false), m);
  const sfm::Model erp = training_model_subset(m, true);
  EXPECT_TRUE(erp.cameras.empty());
  EXPECT_TRUE(erp.images.empty());
  ASSERT_EQ(erp.points.size(), 1u);
  EXPECT_TRUE(erp.points[0].track.empty());
}

TEST(Project, OriginMapsToPrincipalPointForEverySupportedModel) {
  // Models 0, 2 and 3 take one focal length before the principal point, models 1, 4 and 6 take
  // two. Reading the wrong layout would move the result away from (3, 4). At the origin each
  // distortion term is zero, so the coefficients cannot affect the result.
  const std::vector<sfm::ColmapCamera> cams = {
      camera(1, 0, 10, 10, {5, 3, 4}),
      camera(1, 1, 10, 10, {5, 6, 3, 4}),
      camera(1, 2, 10, 10, {5, 3, 4, 0.1}),
      camera(1, 3, 10, 10, {5, 3, 4, 0.1, 0.2}),
      camera(1, 4, 10, 10, {5, 6, 3, 4, 0.1, 0.2, 0.01, 0.02}),
      camera(1, 6, 10, 10, {5, 6, 3, 4, 0.1, 0.2, 0.01, 0.02, 0.3, 0.1, 0.1, 0.1}),
  };
  for (const auto& c : cams) {
    auto r = project(c, 0, 0);
    ASSERT_TRUE(r.has_value()) << c.model;
    EXPECT_DOUBLE_EQ(r->first, 3) << c.model;
    EXPECT_DOUBLE_EQ(r->second, 4) << c.model;
  }
}

TEST(Project, AppliesRadialAndTangentialTerms) {
  // OPENCV at (0.5, 0.25): r2 = 0.3125, R = 1 + 0.1·r2 + 0.2·r2².
  const auto c = camera(1, 4, 10, 10, {100, 200, 10, 20, 0.1, 0.2, 0.01, 0.02});
  // Here r2 = 0.25 + 0.0625 and R = 1 + 0.03125 + 0.01953125 = 1.05078125.
  const double u = 0.5, v = 0.25, r2 = 0.3125, R = 1 + 0.1 * r2 + 0.2 * r2 * r2;
  auto r = project(c, u, v);
  ASSERT_TRUE(r.has_value());
  // The tangential coefficients swap roles between the axes: 0.02 multiplies the squared term in
  // x, 0.01 the one in y. The expected pixel is about (64.414, 74.414).
  EXPECT_DOUBLE_EQ(r->first, 100 * (u * R + 2 * 0.01 * u * v + 0.02 * (r2 + 2 * u * u)) + 10);
  EXPECT_DOUBLE_EQ(r->second, 200 * (v * R + 0.01 * (r2 + 2 * v * v) + 2 * 0.02 * u * v) + 20);
}

TEST(Project, Refusals) {
  // The fisheye camera has its full eight parameters, so the refusal comes from the model id and
  // not from a short parameter list.
  const auto fisheye = camera(1, 5, 10, 10, {5, 5, 3, 4, 0, 0, 0, 0});
  const auto erp = camera(1, 17, 10, 10, {});
  for (const auto& c : {fisheye, erp}) {
    auto r = project(c, 0, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(*r.error().text(), "Unsupported distortion model");
  }
  // FULL_OPENCV with k4 = -1: the radial denominator vanishes at r2 = 1.
  const auto pole = camera(1, 6, 10, 10, {5, 5, 3, 4, 0, 0, 0, 0, 0, -1, 0, 0});
  // With u = 1 and v = 0, r2 is 1 and the denominator is 1 + (-1)·1 = 0. The result must be an
  // error and not an infinite coordinate.
  auto r = project(pole, 1, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(*r.error().text(), "Invalid distortion mapping");
}

// Gives each test a fresh source and copy in its own temporary folder. The call under test reads
// the source and replaces the copy, so a test that needs the old copy must read it before the
// call.
class AlphaRestoration : public ::testing::Test {
 protected:
  TempDir tmp;
  stdfs::path source = tmp / "frames/a.png";
  stdfs::path copy = tmp / "dataset/images/a.png";
  CancellationToken token;

  // An 8 × 6 source whose left half is transparent and right half opaque, and an opaque RGB
  // copy of the same size as the undistorter would write it.
  void SetUp() override {
    write_png(source, rgba_image(8, 6, [](uint32_t x, uint32_t) { return x < 4 ? 0 : 255; }));
    write_rgb_png(copy, 8, 6);
  }
};

TEST_F(AlphaRestoration, IdentityGeometryCarriesSourceAlphaPixelByPixel) {
  const auto cam = pinhole(1, 8, 6, 4, 4, 3);
  // Decoded before the call, since the copy is replaced by it. The colours must come from the copy
  // and only the alpha from the source.
  const image::Image colours = decode_rgba(copy);
  ASSERT_TRUE(restore_undistorted_alpha(source, copy, cam, cam, token).has_value());
  const image::Image out = decode_rgba(copy);
  const image::Image src = decode_rgba(source);
  ASSERT_EQ(out.width, 8u);
  for (uint32_t y = 0; y < 6; ++y)
    for (uint32_t x = 0; x < 8; ++x) {
      EXPECT_EQ(out.sample(x, y, 3), src.sample(x, y, 3)) << x << "," << y;
      for (unsigned c = 0; c < 3; ++c) EXPECT_EQ(out.sample(x, y, c), colours.sample(x, y, c));
    }
}

TEST_F(AlphaRestoration, BorderBecomesTransparentAndHalfPixelsRoundAwayFromZero) {
  const auto src_cam = pinhole(1, 8, 6, 4, 4, 3);
  // Principal point 2.5 further right: undistorted column x reads source column x − 2.5.
  const auto und_cam = pinhole(1, 8, 6, 4, 6.5, 3);
  ASSERT_TRUE(restore_undistorted_alpha(source, copy, src_cam, und_cam, token).has_value());
  const image::Image out = decode_rgba(copy);
  // Columns 0 to 2 fall left of the source (border); column 6 reads between source columns 3
  // (alpha 0) and 4 (alpha 255): 127.5 rounds to 128.
  const std::vector<uint16_t> expected = {0, 0, 0, 0, 0, 0, 128, 255};
  // Both cameras share the vertical principal point, so each row shows the same pattern. Column 5
  // reads position 2.5, between two transparent columns, and column 7 reads 4.5, between two
  // opaque ones.
  for (uint32_t y = 0; y < 6; ++y)
    for (uint32_t x = 0; x < 8; ++x) EXPECT_EQ(out.sample(x, y, 3), expected[x]) << x << "," << y;
}

TEST_F(AlphaRestoration, SourceWithoutAlphaLeavesCopyByteForByte) {
  const stdfs::path jpeg = tmp / "frames/b.jpg";
  write_jpeg(jpeg, 8, 6);
  const std::string before = bytes_of(copy);
  // A fisheye camera is refused once pixels have to be projected, so success here shows that a
  // source without alpha returns before the cameras matter.
  const auto fisheye = camera(1, 5, 8, 6, {4, 4, 4, 3, 0, 0, 0, 0});
  ASSERT_TRUE(restore_undistorted_alpha(jpeg, copy, fisheye, fisheye, token).has_value());
  EXPECT_EQ(bytes_of(copy), before);
}

TEST_F(AlphaRestoration, RefusalsLeaveTheCopyUnchanged) {
  const std::string before = bytes_of(copy);
  const auto cam = pinhole(1, 8, 6, 4, 4, 3);
  struct Case {
    const char* what;
    sfm::ColmapCamera source_camera, undistorted_camera;
    std::string message;
  };
  // The first two cases fail on the undistorted camera, which must be a pinhole of the copy's
  // size: 9 columns against 8, then model 0 at the right size. The third has a valid undistorted
  // camera and fails on the source camera.
  const std::vector<Case> cases = {
      {"size differs", cam, pinhole(1, 9, 6, 4, 4, 3), "Undistorted alpha camera mismatch"},
      {"not pinhole", cam, camera(1, 0, 8, 6, {4, 4, 3}), "Undistorted alpha camera mismatch"},
      {"fisheye source", camera(1, 5, 8, 6, {4, 4, 4, 3, 0, 0, 0, 0}), cam,
       "Unsupported distortion model"},
  };
  for (const auto& c : cases) {
    auto r = restore_undistorted_alpha(source, copy, c.source_camera, c.undistorted_camera, token);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(*r.error().text(), c.message) << c.what;
    EXPECT_EQ(bytes_of(copy), before) << c.what;
  }
  // A cancelled run is reported as cancelled before any pixel is projected, whatever the source
  // camera.
  CancellationToken cancelled;
  cancelled.cancel();
  for (const auto& source_camera : {cam, camera(1, 5, 8, 6, {4, 4, 4, 3, 0, 0, 0, 0})}) {
    auto r = restore_undistorted_alpha(source, copy, source_camera, cam, cancelled);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled()) << r.error().display();
    EXPECT_EQ(bytes_of(copy), before);
  }

  auto missing = restore_undistorted_alpha(tmp / "frames/none.png", copy, cam, cam, token);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().io_error(), nullptr);
}

TEST_F(AlphaRestoration, NeverWritesThroughAHardLinkToTheUserPhoto) {
  // The copy shares its inode with a user's photo; restoring alpha must replace the copy's
  // directory entry and leave the photo as it was.
  const stdfs::path photo = tmp / "user/photo.png";
  write_rgb_png(photo, 8, 6);
  const std::string photo_bytes = bytes_of(photo);
  // create_hard_link fails when the target name exists, so the copy made by SetUp has to go first.
  stdfs::remove(copy);
  stdfs::create_hard_link(photo, copy);
  const auto cam = pinhole(1, 8, 6, 4, 4, 3);
  ASSERT_TRUE(restore_undistorted_alpha(source, copy, cam, cam, token).has_value());
  EXPECT_EQ(bytes_of(photo), photo_bytes);
  // The count was 2 after linking. Falling to 1 shows that the copy now has an inode of its own.
  EXPECT_EQ(stdfs::hard_link_count(photo), 1u);
  // The source is transparent at (0, 0), so this proves that alpha was really restored and the
  // photo was not spared by a call that did nothing.
  EXPECT_EQ(decode_rgba(copy).sample(0, 0, 3), 0);
}

TEST(PixelIdentity, DependsOnNamesAndBytesNotOrder) {
  TempDir tmp;
  write_bytes(tmp / "a.png", "alpha");
  write_bytes(tmp / "b.png", "beta");
  CancellationToken token;
  auto id = [&](std::vector<PixelIdentityItem> items) {
    auto r = registered_pixel_identity_observed(std::move(items), token);
    EXPECT_TRUE(r.has_value());
    return r.value_or("");
  };
  const std::string base = id({{"a.png", tmp / "a.png"}, {"b.png", tmp / "b.png"}});
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(id({{"b.png", tmp / "b.png"}, {"a.png", tmp / "a.png"}}), base);
  // The bytes are the same and only the second name differs, so the name must take part in the
  // digest.
  EXPECT_NE(id({{"a.png", tmp / "a.png"}, {"c.png", tmp / "b.png"}}), base);

  // The digest is the documented byte stream, so other programs can recompute it.
  crypto::Sha256 h;
  // Per item, in name order, the stream holds the name's length as a 64-bit little-endian number
  // (5 for a.png), the name, and the hex text of the content's SHA-256. The length marks where a
  // name ends, so neighbouring fields cannot be confused.
  h.update_u64_le(5);
  h.update("a.png");
  h.update(crypto::sha256_hex("alpha"));
  h.update_u64_le(5);
  h.update("b.png");
  h.update(crypto::sha256_hex("beta"));
  EXPECT_EQ(base, h.finish_hex());

  write_bytes(tmp / "b.png", "betA");
  EXPECT_NE(id({{"a.png", tmp / "a.png"}, {"b.png", tmp / "b.png"}}), base);
  EXPECT_EQ(id({}), crypto::sha256_hex(""));
}

TEST(PixelIdentity, ReportsProgressAndStopsAtTheFirstFailure) {
  TempDir tmp;
  write_bytes(tmp / "a.png", "alpha");
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  CancellationToken token;
  // The missing file is listed first, yet a.png is hashed first because items are sorted by name.
  // Progress therefore reports 1 of 2 once, and the failing item reports nothing.
  auto r = registered_pixel_identity_observed(
      {{"b.png", tmp / "missing.png"}, {"a.png", tmp / "a.png"}}, token,
      [&](uint64_t done, uint64_t total) { seen.emplace_back(done, total); });
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().io_error(), nullptr);
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 2}}));

  // The file exists and hashed well above, so the cancelled token is the only reason for this
  // failure.
  token.cancel();
  auto c = registered_pixel_identity_observed({{"a.png", tmp / "a.png"}}, token);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().is_cancelled());
}

}  // namespace
}  // namespace tz::pipeline
