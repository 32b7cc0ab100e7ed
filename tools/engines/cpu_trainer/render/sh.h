#pragma once
// Real spherical harmonics up to degree 3 in the ordering and signs Gaussian-splat models use,
// with the gradient of every basis function with respect to the (unit) direction.
#include <array>
#include <cstddef>

namespace tz::trainer {

inline constexpr double kShC0 = 0.28209479177387814;

// b[k] for k < (degree + 1)^2, and db[k] = d b[k] / d(x, y, z) (others are left untouched).
template <class T>
void sh_basis(int degree, T x, T y, T z, T* b, std::array<T, 3>* db) {
  constexpr T C1 = T(0.4886025119029199);
  constexpr T C2[5] = {T(1.0925484305920792), T(-1.0925484305920792), T(0.31539156525252005),
                       T(-1.0925484305920792), T(0.5462742152960396)};
  constexpr T C3[7] = {T(-0.5900435899266435), T(2.890611442640554),   T(-0.4570457994644658),
                       T(0.3731763325901154),  T(-0.4570457994644658), T(1.445305721320277),
                       T(-0.5900435899266435)};
  b[0] = T(kShC0);
  if (db) db[0] = {0, 0, 0};
  if (degree < 1) return;
  b[1] = -C1 * y, b[2] = C1 * z, b[3] = -C1 * x;
  if (db) db[1] = {0, -C1, 0}, db[2] = {0, 0, C1}, db[3] = {-C1, 0, 0};
  if (degree < 2) return;
  const T xx = x * x, yy = y * y, zz = z * z;
  b[4] = C2[0] * x * y;
  b[5] = C2[1] * y * z;
  b[6] = C2[2] * (2 * zz - xx - yy);
  b[7] = C2[3] * x * z;
  b[8] = C2[4] * (xx - yy);
  if (db) {
    db[4] = {C2[0] * y, C2[0] * x, 0};
    db[5] = {0, C2[1] * z, C2[1] * y};
    db[6] = {-2 * C2[2] * x, -2 * C2[2] * y, 4 * C2[2] * z};
    db[7] = {C2[3] * z, 0, C2[3] * x};
    db[8] = {2 * C2[4] * x, -2 * C2[4] * y, 0};
  }
  if (degree < 3) return;
  b[9] = C3[0] * y * (3 * xx - yy);
  b[10] = C3[1] * x * y * z;
  b[11] = C3[2] * y * (4 * zz - xx - yy);
  b[12] = C3[3] * z * (2 * zz - 3 * xx - 3 * yy);
  b[13] = C3[4] * x * (4 * zz - xx - yy);
  b[14] = C3[5] * z * (xx - yy);
  b[15] = C3[6] * x * (xx - 3 * yy);
  if (db) {
    db[9] = {C3[0] * 6 * x * y, C3[0] * (3 * xx - 3 * yy), 0};
    db[10] = {C3[1] * y * z, C3[1] * x * z, C3[1] * x * y};
    db[11] = {C3[2] * -2 * x * y, C3[2] * (4 * zz - xx - 3 * yy), C3[2] * 8 * y * z};
    db[12] = {C3[3] * -6 * x * z, C3[3] * -6 * y * z, C3[3] * (6 * zz - 3 * xx - 3 * yy)};
    db[13] = {C3[4] * (4 * zz - 3 * xx - yy), C3[4] * -2 * x * y, C3[4] * 8 * x * z};
    db[14] = {C3[5] * 2 * x * z, C3[5] * -2 * y * z, C3[5] * (xx - yy)};
    db[15] = {C3[6] * (3 * xx - 3 * yy), C3[6] * -6 * x * y, 0};
  }
}

}  // namespace tz::trainer
