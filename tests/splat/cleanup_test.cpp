/*
 * Exercises floater cleanup, which marks splats for deletion in a bitmap by opacity, scale,
 * finiteness and local density. Points are built by hand so that the value under test sits just
 * inside or just outside a limit, and the other properties stay harmless. The density tests use a
 * seeded random body and also check that the cumulative masks nest from Light to Strong. The last
 * test covers the reader that turns stored PLY values into the points that cleanup works on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "splat/edits/cleanup.h"
#include "splat/ply_test_support.h"

namespace tz::splat {
namespace {

using testing::TempDir;

// Bits run from the lowest upward within a byte: point 10 is bit 2 of byte 1.
bool deleted(const CleanupResult& r, size_t i) {
  return (r.mask[i / 8] >> (i % 8)) & 1;
}

SplatPoint point(float x, float y, float z, float opacity = 0.9f, float scale = 0.1f) {
  return {x, y, z, opacity, scale};
}

TEST(FloaterCleanup, MedianAndQuantile) {
  std::vector<float> v = {4, 1, 3, 2};
  // For an even count the upper of the two middle values is taken: sorted 1, 2, 3, 4 gives 3, not
  // 2.5.
  EXPECT_EQ(median(v), 3.0f);
  std::vector<float> e;
  EXPECT_EQ(median(e), 0.0f);
  std::vector<float> h;
  for (int i = 99; i >= 0; --i) h.push_back(static_cast<float>(i));
  // The values 0 to 99 are their own sorted positions, so the results show rounding to the nearest
  // position in 0 to 99: 0.99 becomes 1 and 98.01 becomes 98.
  EXPECT_EQ(quantile(h, 0.01f), 1.0f);
  EXPECT_EQ(quantile(h, 0.99f), 98.0f);
}

TEST(FloaterCleanup, OpacityScaleAndNonFiniteStages) {
  auto empty = cleanup_mask({}, CleanupStrength::Light);
  EXPECT_TRUE(empty.mask.empty());
  EXPECT_EQ(empty.deleted_count, 0u);

  // The Light opacity limit is exclusive: 0.02 stays and 0.0199 goes. The last two points have
  // good opacity and go only for their coordinates.
  std::vector<SplatPoint> pts = {point(0, 0, 0, 0.02f), point(0, 0, 0, 0.0199f), point(NAN, 0, 0),
                                 point(0, INFINITY, 0)};
  auto light = cleanup_mask(pts, CleanupStrength::Light);
  EXPECT_FALSE(deleted(light, 0));
  EXPECT_TRUE(deleted(light, 1));
  EXPECT_TRUE(deleted(light, 2));
  EXPECT_TRUE(deleted(light, 3));
  // The count covers the whole input, including the three deleted points.
  EXPECT_EQ(light.gaussian_count, 4u);

  std::vector<SplatPoint> scales;
  // The median scale is 0.25, so 5.0 is 20 times the median and stays, while 5.5 is 22 times and
  // goes.
  for (int i = 0; i < 5; ++i) scales.push_back(point(0, 0, 0, 0.9f, 0.25f));
  scales.push_back(point(0, 0, 0, 0.9f, 5.0f));
  scales.push_back(point(0, 0, 0, 0.9f, 5.5f));
  auto normal = cleanup_mask(scales, CleanupStrength::Normal);
  EXPECT_FALSE(deleted(normal, 5));
  EXPECT_TRUE(deleted(normal, 6));
  // The median scale is 0 here. A limit that is a multiple of it would delete the large splat, so
  // a zero median must not lead to any scale deletion.
  std::vector<SplatPoint> zeros(5, point(0, 0, 0, 0.9f, 0.0f));
  zeros.push_back(point(0, 0, 0, 0.9f, 1e6f));
  EXPECT_EQ(cleanup_mask(zeros, CleanupStrength::Strong).deleted_count, 0u);
}

// A dense body with a small far cloud: the cloud goes, a lone point beside the body stays, and
// every stronger mask contains the lighter ones.
TEST(FloaterCleanup, DensityStageDropsSmallFarClouds) {
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> u(0, 1);
  std::vector<SplatPoint> pts;
  for (int i = 0; i < 4000; ++i) pts.push_back(point(u(gen), u(gen), u(gen)));
  const size_t cloud = pts.size();
  for (int i = 0; i < 20; ++i)
    pts.push_back(point(0.9f + 0.01f * u(gen), 0.9f + 0.01f * u(gen), 0.9f + 0.01f * u(gen)));
  // Placeholders that the next loop overwrites. The loop walks a separate temporary vector, so
  // growing pts does not invalidate its iterators.
  for (auto& p : std::vector<SplatPoint>(20, point(0, 0, 0))) pts.push_back(p);
  for (size_t i = cloud + 20; i < pts.size(); ++i)
    pts[i] = point(0.98f + 0.001f * (i % 3), 0.5f, 0.5f);
  const size_t far_start = pts.size();
  // The far group starts 0.6 beyond the unit cube and holds 30 points, dense in itself but small
  // beside the body of 4000.
  for (int i = 0; i < 30; ++i) pts.push_back(point(1.6f + 0.001f * u(gen), 0.5f, 0.5f));
  auto normal = cleanup_mask(pts, CleanupStrength::Normal);
  for (size_t i = far_start; i < pts.size(); ++i) EXPECT_TRUE(deleted(normal, i)) << i;
  for (size_t i = cloud + 20; i < far_start; ++i) EXPECT_FALSE(deleted(normal, i)) << i;
  // There are 4070 points in all, so this bounds the loss to under a tenth and catches a density
  // limit that eats into the body.
  EXPECT_LT(normal.deleted_count, 400u);

  auto l = cleanup_mask_cumulative(pts, CleanupStrength::Light);
  auto n = cleanup_mask_cumulative(pts, CleanupStrength::Normal);
  auto s = cleanup_mask_cumulative(pts, CleanupStrength::Strong);
  for (size_t i = 0; i < l.mask.size(); ++i) {
    // A nonzero result would be a bit set in the lighter mask but clear in the stronger one.
    EXPECT_EQ(l.mask[i] & ~n.mask[i], 0);
    EXPECT_EQ(n.mask[i] & ~s.mask[i], 0);
  }
  EXPECT_LE(l.deleted_count, n.deleted_count);
  EXPECT_LE(n.deleted_count, s.deleted_count);
}

TEST(FloaterCleanup, FewSurvivorsOrZeroExtentSkipDensity) {
  std::vector<SplatPoint> pts(63, point(0, 0, 0));
  pts.push_back(point(100, 100, 100, 0.01f));  // removed by opacity, leaving 63 survivors
  for (int i = 0; i < 62; ++i) pts[i] = point(static_cast<float>(i % 5), 0, 0);
  // The other 62 survivors lie between x = 0 and 4, so this point is a clear outlier that stays
  // only because the density stage does not run on 63 points.
  pts[62] = point(1000, 0, 0);
  EXPECT_FALSE(deleted(cleanup_mask(pts, CleanupStrength::Strong), 62));
  // Identical points span no volume, so there is no extent from which to derive a density.
  std::vector<SplatPoint> same(100, point(1, 1, 1));
  EXPECT_EQ(cleanup_mask(same, CleanupStrength::Strong).deleted_count, 0u);
}

TEST(FloaterCleanup, ReadPointsActivatesOpacityAndScale) {
  TempDir dir;
  auto m = testing::gaussian_model(2);
  // Stored values are raw: opacity passes through a sigmoid, so 0 becomes 0.5, and scales are
  // logarithms. The point's scale is the largest of the three, exp(log 2) = 2, and the NaN in row
  // 0 must not displace it.
  m.value = [](uint64_t r, const std::string& p) {
    if (p == "opacity") return 0.0f;
    if (p == "scale_0") return r == 0 ? NAN : -1.0f;
    if (p == "scale_1") return std::log(2.0f);
    if (p == "scale_2") return -3.0f;
    return testing::PlyModel::default_value(r, p);
  };
  testing::write_bytes(dir / "m.ply", m.bytes() + "trailer is not read");
  auto pts = read_points(dir / "m.ply");
  ASSERT_TRUE(pts) << pts.error().display();
  ASSERT_EQ(pts->size(), 2u);
  EXPECT_FLOAT_EQ((*pts)[0].opacity, 0.5f);
  EXPECT_FLOAT_EQ((*pts)[0].scale, 2.0f);
  EXPECT_EQ((*pts)[1].x, 1.0f);
  // A count that the file cannot hold is refused before the list is sized.
  testing::write_bytes(dir / "huge.ply", testing::ply_header(m.props, 1ull << 50));
  auto huge = read_points(dir / "huge.ply");
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().text()->find("PLY 数据不完整"), std::string::npos);
}

}  // namespace
}  // namespace tz::splat
