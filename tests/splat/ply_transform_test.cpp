/*
 * Checks how an edit made in the editor's frame is carried into the packed rows of a Gaussian PLY
 * file. The row tests parse a model's header into column offsets, build a PLY-frame transform,
 * usually with `engine_transform_to_ply`, and let `RowTransform` rewrite one row at a time.
 * `apply` overwrites its input, so tests that compare values copy the row beforehand. The
 * spherical-harmonic matrices from `sh_band_rotation` are first checked alone against closed
 * forms, then through whole rows. The last test combines the transform with crops and a deletion
 * bitmap.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "splat/ply/ply_transform.h"
#include "splat/ply_test_support.h"

namespace tz::splat {
namespace {

using splat::GaussianCrop;
using splat::GaussianTransform;

// Only the header is parsed, since the layout depends on the property list and not on row data.
// The result is dereferenced unchecked, so the model must have a header that parses.
PlyLayout layout_of(const testing::PlyModel& m) {
  const std::string bytes = m.header();
  PlyReader reader(bytes);
  return *parse_layout_with_empty(reader, true);
}

GaussianTransform make(Vec3d pos, Vec3d rot, double scale) {
  GaussianTransform t;
  t.position = pos;
  t.rotation = rot;
  t.scale = scale;
  return t;
}

// Going from editor to PLY frame negates x and y and keeps z, which is a half turn about z.
// Quaternions follow the same rule: +90° about x gives x = -sin 45°, while +90° about z keeps its
// sign.
TEST(PlyTransform, EditorAnglesBecomePlyFrameQuaternions) {
  auto q = engine_transform_to_ply(make({0, 0, 0}, {90, 0, 0}, 1)).quaternion;
  EXPECT_NEAR(q.x, -0.7071067811865475, 1e-15);
  EXPECT_NEAR(q.y, 0, 1e-15);
  EXPECT_NEAR(q.z, 0, 1e-15);
  EXPECT_NEAR(q.w, 0.7071067811865476, 1e-15);
  q = engine_transform_to_ply(make({0, 0, 0}, {0, 0, 90}, 1)).quaternion;
  EXPECT_NEAR(q.z, 0.7071067811865475, 1e-15);
  EXPECT_NEAR(q.w, 0.7071067811865476, 1e-15);
  // Three different angles pin down the order in which they are applied: x first, then y, then z.
  // Before the sign change, x is sin5·cos10·cos15 - cos5·sin10·sin15 = 0.0381. The reverse order
  // would have a plus there and give about 0.128.
  q = engine_transform_to_ply(make({0, 0, 0}, {10, 20, 30}, 1)).quaternion;
  EXPECT_NEAR(q.x, -0.0381346, 1e-7);
  EXPECT_NEAR(q.y, -0.1893079, 1e-7);
  EXPECT_NEAR(q.z, 0.2392983, 1e-7);
  EXPECT_NEAR(q.w, 0.9515485, 1e-7);
  // Position takes the same sign changes as the rotation axis: (1, 2, 3) becomes (-1, -2, 3).
  auto t = engine_transform_to_ply(make({1, 2, 3}, {0, 0, 0}, 1)).translation;
  EXPECT_NEAR(t[0], -1, 1e-15);
  EXPECT_DOUBLE_EQ(t[1], -2);
  EXPECT_DOUBLE_EQ(t[2], 3);
}

TEST(PlyTransform, BandOneMatrixMatchesClosedForm) {
  auto q = engine_transform_to_ply(make({0, 0, 0}, {10, 20, 30}, 1)).quaternion;
  auto r = q.matrix();
  auto d1 = sh_band_rotation(1, r);
  // Band 1 is the rotation matrix itself, reordered to the basis (-y, z, -x). Entry (0, 1) pairs
  // -y with z, so it is the y-z element of `r` with one minus sign: -r[5]. Entry (0, 2) pairs -y
  // with -x, where the two signs cancel and leave r[3].
  const double want[9] = {r[4], -r[5], r[3], -r[7], r[8], -r[6], r[1], -r[2], r[0]};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(d1[i], want[i], 1e-13) << i;
}

// Rotated coefficients describe f(R⁻¹·d): evaluating them at d equals evaluating the original at
// R⁻¹·d, for every band.
TEST(PlyTransform, BandMatricesRotateTheFunction) {
  auto q = engine_transform_to_ply(make({0, 0, 0}, {33, -71, 128}, 1)).quaternion;
  auto r = q.matrix();
  // Band functions sampled through a one-coefficient layout of each band: the matrices must be
  // orthogonal and compose with the inverse rotation to the identity.
  for (int l = 1; l <= 3; ++l) {
    const int n = 2 * l + 1;
    auto d = sh_band_rotation(l, r);
    // The inverse of a rotation is its transpose, so the row-major elements are listed column by
    // column.
    std::array<double, 9> rt{r[0], r[3], r[6], r[1], r[4], r[7], r[2], r[5], r[8]};
    auto inv = sh_band_rotation(l, rt);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        double dd = 0, prod = 0;
        for (int k = 0; k < n; ++k) {
          // `dd` is an entry of DᵀD and `prod` an entry of D(R⁻¹)·D(R). Both products must be the
          // identity, so off-diagonal entries are expected to be 0. Matrices are row-major with n
          // columns, so the size changes with the band.
          dd += d[k * n + i] * d[k * n + j];
          prod += inv[i * n + k] * d[k * n + j];
        }
        EXPECT_NEAR(dd, i == j ? 1 : 0, 1e-12) << l;
        EXPECT_NEAR(prod, i == j ? 1 : 0, 1e-12) << l;
      }
  }
  // The degree-2 function xy rotated 90° about z becomes -xy: checks band 2 beyond orthogonality.
  auto qz = engine_transform_to_ply(make({0, 0, 0}, {0, 0, 90}, 1)).quaternion;
  auto d2 = sh_band_rotation(2, qz.matrix());
  EXPECT_NEAR(d2[0 * 5 + 0], -1, 1e-12);
  EXPECT_NEAR(d2[4 * 5 + 4], -1, 1e-12);  // x² − y² flips sign too
  EXPECT_NEAR(d2[2 * 5 + 2], 1, 1e-12);   // 2z² − x² − y² is unchanged
}

// Quarter turns about each PLY axis, worked out by hand: D·c describes d ↦ f(R⁻¹·d), so column
// i holds the coefficients of Y_i(R⁻¹·d) in the band's basis (−y, z, −x; xy, −yz, 2z² − x² − y²,
// −xz, x² − y²; −y(3x² − y²), xyz, −y(4z² − x² − y²), z(2z² − 3x² − 3y²), −x(4z² − x² − y²),
// z(x² − y²), −x(x² − 3y²)). A wrong sign, basis order or a transposed matrix fails here.
TEST(PlyTransform, QuarterTurnsAboutEachAxisMatchTheirClosedForms) {
  // Only non-zero entries are listed. Everything else is expected to be zero and is checked as
  // such, because the comparison runs over the full matrix.
  struct Entry {
    int row, col;
    double value;
  };
  // The roots come from basis functions scaled to equal norm. Under the x turn, 2z² − x² − y²
  // becomes 2y² − x² − z², which is -0.5 times itself minus 1.5 times (x² − y²). After scaling,
  // that -1.5 turns into -√3/2, the `-h3` at row 4, column 2.
  const double h3 = std::sqrt(3.0) / 2, s6 = std::sqrt(6.0) / 4, s10 = std::sqrt(10.0) / 4,
               s15 = std::sqrt(15.0) / 4;
  struct Case {
    const char* axis;
    std::array<double, 9> r;  // row-major rotation by +90° about the axis
    std::vector<Entry> d1, d2, d3;
  } cases[] = {
      {"x",
       {1, 0, 0, 0, 0, -1, 0, 1, 0},
       {{1, 0, -1}, {0, 1, 1}, {2, 2, 1}},
       {{3, 0, -1}, {1, 1, -1}, {2, 2, -0.5}, {4, 2, -h3}, {0, 3, 1}, {2, 4, -h3}, {4, 4, 0.5}},
       {{3, 0, s10},
        {5, 0, -s6},
        {1, 1, -1},
        {3, 2, s6},
        {5, 2, s10},
        {0, 3, -s10},
        {2, 3, -s6},
        {4, 4, -0.25},
        {6, 4, -s15},
        {0, 5, s6},
        {2, 5, -s10},
        {4, 6, -s15},
        {6, 6, 0.25}}},
      {"y",
       {0, 0, 1, 0, 1, 0, -1, 0, 0},
       {{0, 0, 1}, {2, 1, -1}, {1, 2, 1}},
       {{1, 0, 1}, {0, 1, -1}, {2, 2, -0.5}, {4, 2, h3}, {3, 3, -1}, {2, 4, h3}, {4, 4, 0.5}},
       {{0, 0, 0.25},
        {2, 0, s15},
        {1, 1, -1},
        {0, 2, s15},
        {2, 2, -0.25},
        {4, 3, s6},
        {6, 3, -s10},
        {3, 4, -s6},
        {5, 4, s10},
        {4, 5, -s10},
        {6, 5, -s6},
        {3, 6, s10},
        {5, 6, s6}}},
      {"z",
       {0, -1, 0, 1, 0, 0, 0, 0, 1},
       {{2, 0, -1}, {1, 1, 1}, {0, 2, 1}},
       {{0, 0, -1}, {3, 1, -1}, {2, 2, 1}, {1, 3, 1}, {4, 4, -1}},
       {{6, 0, 1}, {1, 1, -1}, {4, 2, -1}, {3, 3, 1}, {2, 4, 1}, {5, 5, -1}, {0, 6, -1}}},
  };
  for (const auto& c : cases) {
    const std::vector<Entry>* bands[3] = {&c.d1, &c.d2, &c.d3};
    for (int l = 1; l <= 3; ++l) {
      const int n = 2 * l + 1;
      std::vector<double> want(static_cast<size_t>(n * n), 0.0);
      // Expands the sparse list into a dense row-major matrix. In band 1 of the z case, {2, 0, -1}
      // lands at index 2·3 + 0 = 6: -y turns into x, which is -1 times the basis function -x.
      for (const auto& e : *bands[l - 1]) want[static_cast<size_t>(e.row * n + e.col)] = e.value;
      const auto got = sh_band_rotation(l, c.r);
      for (int i = 0; i < n * n; ++i)
        EXPECT_NEAR(got[static_cast<size_t>(i)], want[static_cast<size_t>(i)], 1e-12)
            << "axis " << c.axis << " band " << l << " row " << i / n << " column " << i % n;
    }
  }
}

TEST(PlyTransform, IdentityLeavesRowsByteForByte) {
  auto m = testing::gaussian_model(3, 9);
  m.props.insert(m.props.begin() + 3, "normal_x");
  m.value = [](uint64_t r, const std::string& p) {
    // Four components of 0.3 have length 0.6, so an `apply` that normalised orientations even for
    // the identity transform would change these bytes and fail the comparison.
    if (p.starts_with("rot_")) return 0.3f;  // unnormalised orientation stays
    return testing::PlyModel::default_value(r, p);
  };
  const PlyLayout layout = layout_of(m);
  RowTransform rt(layout, engine_transform_to_ply(GaussianTransform{}));
  EXPECT_TRUE(rt.identity());
  std::string rows = m.rows(), before = rows;
  for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(rt.apply(rows.data() + i * layout.stride));
  EXPECT_EQ(rows, before);
}

TEST(PlyTransform, ScaleWithoutRotation) {
  auto m = testing::gaussian_model(1, 24);
  const PlyLayout layout = layout_of(m);
  RowTransform rt(layout, engine_transform_to_ply(make({0, 0, 0}, {0, 0, 0}, 2)));
  EXPECT_FALSE(rt.rotates());
  std::string row = m.rows(), before = row;
  ASSERT_TRUE(rt.apply(row.data()));
  auto f = [&](const std::string& r, const char* name) {
    return load_f32(r.data() + layout.offset(name));
  };
  EXPECT_FLOAT_EQ(f(row, "x"), 2 * f(before, "x"));
  EXPECT_FLOAT_EQ(f(row, "z"), 2 * f(before, "z"));
  // Scales are stored as logarithms, so a factor of 2 adds ln 2 ≈ 0.693 to the field and does not
  // multiply it. Orientation, opacity and colour coefficients must stay exactly equal.
  EXPECT_FLOAT_EQ(f(row, "scale_1"), static_cast<float>(f(before, "scale_1") + std::log(2.0)));
  for (const char* name : {"rot_0", "rot_1", "f_rest_0", "f_rest_23", "opacity", "f_dc_2"})
    EXPECT_EQ(f(row, name), f(before, name)) << name;
}

TEST(PlyTransform, RotationTouchesTheBandsTheLayoutHas) {
  // The counts are three colour channels times 0, 3, 8 or 15 coefficients, which is no band, band
  // 1, bands 1-2 or bands 1-3.
  for (size_t rest : {0u, 9u, 24u, 45u}) {
    auto m = testing::gaussian_model(1, rest);
    const PlyLayout layout = layout_of(m);
    RowTransform rt(layout, engine_transform_to_ply(make({0, 0, 0}, {37, 0, 0}, 1)));
    EXPECT_EQ(rt.rotates_sh(), rest > 0);
    std::string row = m.rows(), before = row;
    ASSERT_TRUE(rt.apply(row.data()));
    const size_t k = rest / 3;
    for (size_t c = 0; c < 3; ++c)
      for (size_t band_start : {0u, 3u, 8u}) {
        if (band_start >= k) continue;
        bool changed = false;
        for (size_t i = band_start; i < band_start + (band_start == 0   ? 3
                                                      : band_start == 3 ? 5
                                                                        : 7);
             ++i) {
          // Channels are stored one after another, not interleaved. With rest = 24, k is 8, so
          // band 2 of channel 1 covers f_rest_11 to f_rest_15.
          const std::string name = "f_rest_" + std::to_string(c * k + i);
          // One changed coefficient is enough for a band, because a turn about x leaves some
          // alone: the -x function of band 1 maps to itself.
          changed |= load_f32(row.data() + layout.offset(name)) !=
                     load_f32(before.data() + layout.offset(name));
        }
        EXPECT_TRUE(changed) << rest << " band at " << band_start;
      }
    // The f_dc_* terms are constant over direction, so no rotation may alter them.
    EXPECT_EQ(load_f32(row.data() + layout.offset("f_dc_0")),
              load_f32(before.data() + layout.offset("f_dc_0")));
  }
}

TEST(PlyTransform, QuarterTurnAboutZMapsBandOneAndRoundTrips) {
  auto m = testing::gaussian_model(1, 45);
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> u(-1, 1);
  // Each call draws new random numbers, so `rows()` would give other values the second time.
  // `before` must therefore be a copy of `row`.
  m.value = [&](uint64_t r, const std::string& p) {
    if (p.starts_with("f_rest_")) return u(gen);
    return testing::PlyModel::default_value(r, p);
  };
  const PlyLayout layout = layout_of(m);
  PlyFrameTransform turn;
  // The quaternion is set in the PLY frame directly, in x, y, z, w order, so the editor conversion
  // plays no part here.
  turn.quaternion = {0, 0, 0.7071067811865475, 0.7071067811865476};
  RowTransform rt(layout, turn);
  std::string row = m.rows(), before = row;
  ASSERT_TRUE(rt.apply(row.data()));
  auto f = [&](const std::string& r, int i) {
    return load_f32(r.data() + layout.offset("f_rest_" + std::to_string(i)));
  };
  for (int c = 0; c < 3; ++c) {
    // With basis (-y, z, -x), the turn puts the old third coefficient first and the negated old
    // first one third, while the z coefficient stays. Channels begin 15 coefficients apart.
    EXPECT_NEAR(f(row, c * 15 + 0), f(before, c * 15 + 2), 1e-6);
    EXPECT_NEAR(f(row, c * 15 + 1), f(before, c * 15 + 1), 1e-6);
    EXPECT_NEAR(f(row, c * 15 + 2), -f(before, c * 15 + 0), 1e-6);
  }
  PlyFrameTransform back;
  // The conjugate of a unit quaternion is the opposite rotation. The looser 1e-5 bound leaves room
  // for rounding to float in both passes.
  back.quaternion = turn.quaternion.conjugate();
  RowTransform inverse(layout, back);
  ASSERT_TRUE(inverse.apply(row.data()));
  for (int i = 0; i < 45; ++i) EXPECT_NEAR(f(row, i), f(before, i), 1e-5) << i;
  for (const char* name : {"x", "y", "z", "rot_0", "rot_3"})
    EXPECT_NEAR(load_f32(row.data() + layout.offset(name)),
                load_f32(before.data() + layout.offset(name)), 1e-5)
        << name;
}

TEST(PlyTransform, DegenerateOrientationAndOverflow) {
  auto m = testing::gaussian_model(1);
  m.value = [](uint64_t, const std::string& p) {
    return p.starts_with("rot_") ? 0.0f : p == "x" ? 1.0f : 0.0f;
  };
  const PlyLayout layout = layout_of(m);
  RowTransform rt(layout, engine_transform_to_ply(make({0, 0, 0}, {0, 0, 45}, 1)));
  std::string row = m.rows();
  ASSERT_TRUE(rt.apply(row.data()));
  // An all-zero orientation has no direction to rotate, so the identity is written and the 45°
  // turn is not applied to it. Otherwise rot_3 would be sin 22.5° ≈ 0.38.
  EXPECT_EQ(load_f32(row.data() + layout.offset("rot_0")), 1.0f);
  EXPECT_EQ(load_f32(row.data() + layout.offset("rot_3")), 0.0f);

  const std::string overflow =
      "第一阶段仅支持 Quintavor/Brush binary_little_endian Gaussian PLY：Transform 导致 position "
      "溢出";
  RowTransform scale10(layout, engine_transform_to_ply(make({0, 0, 0}, {0, 0, 0}, 10)));
  // 3e38 is still a finite float, but ten times that is above the float maximum of about 3.4e38.
  // Input that is already infinite or NaN gives the same error.
  for (float bad : {INFINITY, NAN, 3e38f}) {
    std::string r = m.rows();
    store_f32(r.data() + layout.offset("y"), bad);
    // Each pass starts from a fresh row, so no result depends on an earlier `apply`.
    auto s = scale10.apply(r.data());
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(*s.error().text(), overflow);
  }
}

TEST(PlyTransform, KeepRowAppliesBitmapThenInclusiveCrop) {
  auto m = testing::gaussian_model(1);
  m.value = [](uint64_t, const std::string& p) {
    if (p == "x") return -1.0f;  // editor frame x = +1
    if (p == "y" || p == "z") return 0.0f;
    return testing::PlyModel::default_value(0, p);
  };
  const PlyLayout layout = layout_of(m);
  RowTransform rt(layout, engine_transform_to_ply(GaussianTransform{}));
  const std::string row = m.rows();
  EditFilter box{GaussianCrop::box({0, 0, 0}, {2, 2, 2}), std::nullopt};
  // The centre lies at distance 1, exactly on the sphere. It counts as inside, so the inverted
  // crop further down must drop it.
  EditFilter sphere{GaussianCrop::sphere({0, 0, 0}, 1), std::nullopt};
  EXPECT_TRUE(keep_row(row.data(), 0, rt, box));
  EXPECT_TRUE(keep_row(row.data(), 0, rt, sphere));
  box.crop->inverted = sphere.crop->inverted = true;
  EXPECT_FALSE(keep_row(row.data(), 0, rt, box));
  EXPECT_FALSE(keep_row(row.data(), 0, rt, sphere));
  // The crop sees the transformed centre: moved by +2 along editor x it leaves the box.
  RowTransform moved(layout, engine_transform_to_ply(make({2, 0, 0}, {0, 0, 0}, 1)));
  EditFilter box2{GaussianCrop::box({0, 0, 0}, {2, 2, 2}), std::nullopt};
  EXPECT_FALSE(keep_row(row.data(), 0, moved, box2));
  // Byte 0x02 has only bit 1 set, and bits count from the lowest, so row 1 alone is deleted. Row 8
  // would need a second byte. The same row data serves all three checks, because the index
  // argument selects the bit.
  EditFilter bits{GaussianCrop::box({0, 0, 0}, {2, 2, 2}), std::string("\x02", 1)};
  EXPECT_FALSE(keep_row(row.data(), 1, rt, bits));  // deleted although inside
  EXPECT_TRUE(keep_row(row.data(), 0, rt, bits));
  EXPECT_TRUE(keep_row(row.data(), 8, rt, bits));  // beyond the bitmap: not deleted
}

}  // namespace
}  // namespace tz::splat
