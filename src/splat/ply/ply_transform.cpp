/*
 * Carries a model transform over to the PLY's axes and applies it to vertex rows in place. The
 * RowTransform constructor works out field offsets, the logarithm of the scale and the spherical
 * harmonic matrices once; apply then only reads them, so several threads can share one object on
 * different rows. Crop tests work on the source row and add the transform themselves, so keep_row
 * must run before apply changes that row. Large row counts are split over the pool, with the
 * calling thread doing a share.
 */
#include "splat/ply/ply_transform.h"

#include <algorithm>
#include <future>
#include <thread>

#include "core/threads/pool.h"

#include <cmath>
#include <cstring>
#include <numbers>

namespace tz::splat {

namespace {

// Spacing of doubles at 1.0; normalized() treats a length at or below it as zero.
constexpr double kEpsilon = 2.220446049250313e-16;

}  // namespace

// Hamilton product: a * b is the rotation b followed by a, so the order of factors matters
// throughout.
Quaternion Quaternion::operator*(const Quaternion& o) const {
  return {w * o.x + x * o.w + y * o.z - z * o.y, w * o.y - x * o.z + y * o.w + z * o.x,
          w * o.z + x * o.y - y * o.x + z * o.w, w * o.w - x * o.x - y * o.y - z * o.z};
}

// A zero or non-finite length gives the identity instead of a division by zero, so an all-zero
// rotation in a row becomes no rotation.
Quaternion Quaternion::normalized() const {
  double len = std::sqrt(x * x + y * y + z * z + w * w);
  if (!std::isfinite(len) || len <= kEpsilon) return identity();
  return {x / len, y / len, z / len, w / len};
}

// Row-major, and a rotation only for a unit quaternion.
std::array<double, 9> Quaternion::matrix() const {
  return {1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
          2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
          2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};
}

// Uses the conjugate as the inverse, which holds for unit quaternions only; a length of 2 would
// scale the point by 4.
Vec3d Quaternion::transform_point(const Vec3d& p) const {
  Quaternion v{p[0], p[1], p[2], 0};
  Quaternion r = (*this * v) * conjugate();
  return {r.x, r.y, r.z};
}

PlyFrameTransform engine_transform_to_ply(const splat::GaussianTransform& t) {
  constexpr double kHalfDegree = 0.008726646259971648;  // π / 360
  const double hx = t.rotation[0] * kHalfDegree, hy = t.rotation[1] * kHalfDegree,
               hz = t.rotation[2] * kHalfDegree;
  const double sx = std::sin(hx), cx = std::cos(hx), sy = std::sin(hy), cy = std::cos(hy),
               sz = std::sin(hz), cz = std::cos(hz);
  // The angles act about X first, then Y, then Z, each in degrees and halved for the quaternion.
  Quaternion q{sx * cy * cz - cx * sy * sz, cx * sy * cz + sx * cy * sz,
               cx * cy * sz - sx * sy * cz, cx * cy * cz + sx * sy * sz};
  q = q.normalized();
  // A half turn about Z links the two frames. Conjugating with it negates x and y and keeps z, so
  // position (1, 2, 3) becomes (-1, -2, 3) up to rounding.
  const Quaternion f{0, 0, 1, std::cos(std::numbers::pi / 2)};
  const Quaternion q2 = (f * q * f.conjugate()).normalized();
  const Quaternion p =
      f * Quaternion{t.position[0], t.position[1], t.position[2], 0} * f.conjugate();
  PlyFrameTransform out;
  out.translation = {p.x, p.y, p.z};
  out.angles = t.rotation;
  out.scale = t.scale;
  out.quaternion = q2;
  return out;
}

// ---- spherical harmonics --------------------------------------------------------------------

namespace {

// Orthonormal real spherical harmonics of bands 1 to 3, in the coefficient order of the file.
double sh_basis(int l, int i, double x, double y, double z) {
  if (l == 1) {
    constexpr double c = 0.4886025119029199;
    const double v[3] = {-c * y, c * z, -c * x};
    return v[i];
  }
  const double xx = x * x, yy = y * y, zz = z * z;
  if (l == 2) {
    const double v[5] = {1.0925484305920792 * x * y, -1.0925484305920792 * y * z,
                         0.31539156525252005 * (2 * zz - xx - yy), -1.0925484305920792 * x * z,
                         0.5462742152960396 * (xx - yy)};
    return v[i];
  }
  // Reached for every l other than 1 and 2, so callers must keep l within 1 to 3.
  const double v[7] = {-0.5900435899266435 * y * (3 * xx - yy),
                       2.890611442640554 * x * y * z,
                       -0.4570457994644658 * y * (4 * zz - xx - yy),
                       0.3731763325901154 * z * (2 * zz - 3 * xx - 3 * yy),
                       -0.4570457994644658 * x * (4 * zz - xx - yy),
                       1.445305721320277 * z * (xx - yy),
                       -0.5900435899266435 * x * (xx - 3 * yy)};
  return v[i];
}

}  // namespace

// Gives the row-major matrix M of size (2l + 1) × (2l + 1) that turns a band's old coefficients
// into the new ones as M · c. `r` must be a row-major rotation, since its transpose serves as its
// inverse.
std::vector<double> sh_band_rotation(int l, const std::array<double, 9>& r) {
  // The rotated band is spanned by the same basis exactly, so a least-squares fit over a fixed
  // set of directions recovers the matrix up to rounding: B = A·M with A_ki = Y_i(d_k) and
  // B_kj = Y_j(R⁻¹·d_k).
  const int n = 2 * l + 1;
  constexpr int kPoints = 32;
  std::vector<double> ata(n * n, 0.0), atb(n * n, 0.0);
  std::vector<double> a(n), b(n);
  for (int k = 0; k < kPoints; ++k) {
    // Heights are the midpoints of 32 equal steps, from 0.96875 down to -0.96875, which spreads
    // the directions evenly and avoids the poles.
    const double z = 1.0 - (2.0 * k + 1.0) / kPoints;
    const double rad = std::sqrt(1.0 - z * z);
    const double phi = k * 2.399963229728653;  // golden angle
    const double x = rad * std::cos(phi), y = rad * std::sin(phi);
    // R⁻¹·d = Rᵀ·d.
    const double ix = r[0] * x + r[3] * y + r[6] * z;
    const double iy = r[1] * x + r[4] * y + r[7] * z;
    const double iz = r[2] * x + r[5] * y + r[8] * z;
    for (int i = 0; i < n; ++i) {
      a[i] = sh_basis(l, i, x, y, z);
      b[i] = sh_basis(l, i, ix, iy, iz);
    }
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        // Sums the normal equations AᵀA and AᵀB as it goes, so A and B are never stored whole.
        ata[i * n + j] += a[i] * a[j];
        atb[i * n + j] += a[i] * b[j];
      }
  }
  // Solve ata·M = atb by Gaussian elimination with partial pivoting.
  for (int c = 0; c < n; ++c) {
    int piv = c;
    for (int i = c + 1; i < n; ++i)
      if (std::abs(ata[i * n + c]) > std::abs(ata[piv * n + c])) piv = i;
    if (piv != c)
      for (int j = 0; j < n; ++j) {
        std::swap(ata[c * n + j], ata[piv * n + j]);
        std::swap(atb[c * n + j], atb[piv * n + j]);
      }
    // Clears column c above the pivot as well as below it. That leaves ata diagonal, and the final
    // step is one division per row with no back substitution.
    for (int i = 0; i < n; ++i) {
      if (i == c) continue;
      const double f = ata[i * n + c] / ata[c * n + c];
      if (f == 0) continue;
      for (int j = 0; j < n; ++j) {
        ata[i * n + j] -= f * ata[c * n + j];
        atb[i * n + j] -= f * atb[c * n + j];
      }
    }
  }
  std::vector<double> m(n * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) m[i * n + j] = atb[i * n + j] / ata[i * n + i];
  return m;
}

namespace {

// One band of all three channels: out[c] = m · in[c]. Each channel's sums run in the same order
// as a band-by-band product, so the result does not depend on channels sharing the pass.
template <size_t N>
inline void rotate_band(const double* m, const double (*in)[15], double (*out)[15], size_t first) {
  // `in` and `out` must be separate arrays, because each output needs all N inputs of the band.
  for (size_t i = 0; i < N; ++i) {
    double a0 = 0, a1 = 0, a2 = 0;
    for (size_t j = 0; j < N; ++j) {
      const double e = m[i * N + j];
      a0 += e * in[0][first + j];
      a1 += e * in[1][first + j];
      a2 += e * in[2][first + j];
    }
    out[0][first + i] = a0;
    out[1][first + i] = a1;
    out[2][first + i] = a2;
  }
}

}  // namespace

// ---- row transform --------------------------------------------------------------------------

RowTransform::RowTransform(const PlyLayout& layout, const PlyFrameTransform& transform)
    : t_(transform) {
  const Quaternion& q = t_.quaternion;
  // The tolerance absorbs rounding: a 360° turn about X leaves x near 1e-16 and w = -1, which
  // counts as no rotation.
  rotates_ = std::abs(q.x) > 1e-12 || std::abs(q.y) > 1e-12 || std::abs(q.z) > 1e-12;
  identity_ = !rotates_ && t_.scale == 1.0 && t_.translation[0] == 0 && t_.translation[1] == 0 &&
              t_.translation[2] == 0;
  pos_ = {layout.offset("x"), layout.offset("y"), layout.offset("z")};
  rot_ = {layout.offset("rot_0"), layout.offset("rot_1"), layout.offset("rot_2"),
          layout.offset("rot_3")};
  scale_ = {layout.offset("scale_0"), layout.offset("scale_1"), layout.offset("scale_2")};
  rest_.reserve(layout.rest_count);
  for (size_t i = 0; i < layout.rest_count; ++i)
    rest_.push_back(layout.offset("f_rest_" + std::to_string(i)));
  // sh_ holds the three matrices one after another, 9 + 25 + 49 = 83 values, whichever bands the
  // file has.
  if (rotates_ && layout.rest_count > 0) {
    rotates_sh_ = true;
    const auto r = q.matrix();
    size_t at = 0;
    for (int l = 1; l <= 3; ++l)
      for (double v : sh_band_rotation(l, r)) sh_[at++] = v;
  }
  rest_contiguous_ = true;
  // Consecutive 4-byte fields allow apply to copy a channel's coefficients as one block.
  for (size_t i = 1; i < rest_.size(); ++i)
    if (rest_[i] != rest_[0] + 4 * i) rest_contiguous_ = false;
  // Rows store scales as logarithms, so scaling by 2 adds about 0.693. The scale must be positive.
  log_scale_ = std::log(t_.scale);
}

// Scales, rotates and moves the row's position, then negates x and y to return to the frame the
// crop is given in. With scale 2, no rotation and translation x = -1, a stored x of 3 gives -(6 -
// 1) = -5. `always_rotate` applies the quaternion even when it is within the tolerance of no
// rotation.
Vec3d RowTransform::crop_point(const char* row, bool always_rotate) const {
  Vec3d p{static_cast<double>(load_f32(row + pos_[0])) * t_.scale,
          static_cast<double>(load_f32(row + pos_[1])) * t_.scale,
          static_cast<double>(load_f32(row + pos_[2])) * t_.scale};
  if (always_rotate || rotates_) p = t_.quaternion.transform_point(p);
  return {-(p[0] + t_.translation[0]), -(p[1] + t_.translation[1]), p[2] + t_.translation[2]};
}

// Changes the row in place. On failure the coordinates before the overflowing one are already
// stored, so the row must not be used.
Status RowTransform::apply(char* row) const {
  if (identity_) return {};
  Vec3d p{static_cast<double>(load_f32(row + pos_[0])) * t_.scale,
          static_cast<double>(load_f32(row + pos_[1])) * t_.scale,
          static_cast<double>(load_f32(row + pos_[2])) * t_.scale};
  if (rotates_) p = t_.quaternion.transform_point(p);
  for (int i = 0; i < 3; ++i) {
    // Checked after narrowing, since a finite double can still lie beyond the float range.
    const float f = static_cast<float>(p[i] + t_.translation[i]);
    if (!std::isfinite(f)) return fail(unsupported("Transform 导致 position 溢出"));
    store_f32(row + pos_[i], f);
  }
  if (rotates_) {
    // The file keeps w first, in rot_0, while Quaternion takes it last.
    const Quaternion r{load_f32(row + rot_[1]), load_f32(row + rot_[2]), load_f32(row + rot_[3]),
                       load_f32(row + rot_[0])};
    // The model's rotation goes on the left so that it acts after the splat's own.
    const Quaternion o = (t_.quaternion * r).normalized();
    store_f32(row + rot_[0], static_cast<float>(o.w));
    store_f32(row + rot_[1], static_cast<float>(o.x));
    store_f32(row + rot_[2], static_cast<float>(o.y));
    store_f32(row + rot_[3], static_cast<float>(o.z));
  }
  if (t_.scale != 1.0)
    for (size_t off : scale_)
      store_f32(row + off,
                static_cast<float>(static_cast<double>(load_f32(row + off)) + log_scale_));
  if (rotates_sh_) {
    // Coefficients are stored channel by channel: 45 of them give k = 15, 24 give 8 and 9 give 3.
    // The buffers and the first band need k between 3 and 15.
    const size_t k = rest_.size() / 3;
    double in[3][15], out[3][15];
    for (size_t c = 0; c < 3; ++c) {
      const size_t* offs = rest_.data() + c * k;
      if (rest_contiguous_) {
        float f[15];
        std::memcpy(f, row + offs[0], 4 * k);
        for (size_t i = 0; i < k; ++i) in[c][i] = f[i];
      } else {
        for (size_t i = 0; i < k; ++i) in[c][i] = load_f32(row + offs[i]);
      }
    }
    // Bands 1, 2, 3 start at coefficients 0, 3, 8 and their matrices at 0, 9, 34.
    rotate_band<3>(sh_.data(), in, out, 0);
    if (k >= 8) rotate_band<5>(sh_.data() + 9, in, out, 3);
    if (k >= 15) rotate_band<7>(sh_.data() + 34, in, out, 8);
    // Only coefficients of complete bands are written back, since the others have no value in
    // `out`.
    const size_t done = k >= 15 ? 15 : k >= 8 ? 8 : 3;
    for (size_t c = 0; c < 3; ++c) {
      const size_t* offs = rest_.data() + c * k;
      if (rest_contiguous_) {
        float f[15];
        for (size_t i = 0; i < done; ++i) f[i] = static_cast<float>(out[c][i]);
        std::memcpy(row + offs[0], f, 4 * done);
      } else {
        for (size_t i = 0; i < done; ++i) store_f32(row + offs[i], static_cast<float>(out[c][i]));
      }
    }
  }
  return {};
}

// Splits the rows into slices and gives each to `part`, which must allow concurrent calls on
// separate ranges. With 8 hardware threads, 2,000 rows make 4 slices of 500, while 512 rows or
// fewer stay on the calling thread.
Status for_row_slices(uint64_t rows, const std::function<Status(uint64_t, uint64_t)>& part) {
  constexpr uint64_t kRowsPerSlice = 512;
  // hardware_concurrency() may return 0 when the count is unknown.
  const uint64_t hw = std::max(1u, std::thread::hardware_concurrency());
  const uint64_t slices = std::min<uint64_t>(hw, (rows + kRowsPerSlice - 1) / kRowsPerSlice);
  if (slices <= 1) return part(0, rows);
  const uint64_t per = (rows + slices - 1) / slices;
  std::vector<std::future<Status>> others;
  for (uint64_t k = 1; k < slices; ++k) {
    const uint64_t b = k * per, e = std::min(rows, b + per);
    others.push_back(pool::spawn([&part, b, e] { return part(b, e); }));
  }
  Status first = part(0, std::min(rows, per));
  // Every future is collected even after a slice has failed, because the tasks still refer to
  // `part` and the caller's rows. The error returned is that of the lowest failing slice, not the
  // earliest in time.
  for (auto& f : others) {
    Status st = f.get();
    if (first && !st) first = std::move(st);
  }
  return first;
}

// A failure does not stop the other slices, so the buffer may then hold a mix of changed and
// unchanged rows.
Status apply_rows(const RowTransform& rt, char* data, uint64_t rows, size_t stride) {
  if (rt.identity()) return {};
  return for_row_slices(rows, [&](uint64_t begin, uint64_t end) -> Status {
    for (uint64_t r = begin; r < end; ++r) TZ_CHECK(rt.apply(data + r * stride));
    return {};
  });
}

// `index` is the row's place in the source, as the bitmap counts it. Deletion is tested first,
// which spares deleted rows the crop arithmetic.
bool keep_row(const char* row, uint64_t index, const RowTransform& rt, const EditFilter& filter) {
  if (filter.deleted(index)) return false;
  if (!filter.crop) return true;
  const Vec3d p = rt.crop_point(row, true);
  return filter.crop->contains(p[0], p[1], p[2]);
}

}  // namespace tz::splat
