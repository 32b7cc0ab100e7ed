/*
 * Renders Gaussian splats tile by tile and turns an image gradient back into gradients of the
 * splat parameters. The forward pass projects each splat to a 2D ellipse, sorts the visible ones
 * by depth, lists them per tile and blends each pixel front to back. It leaves the camera,
 * projected values, tile lists and per-pixel end state in the object, so a backward pass must
 * follow it with the same, unchanged splats. Backward replays each pixel from back to front, sums
 * the screen-space gradients per splat and applies the chain rule down to the stored parameters.
 */
#include "cpu_trainer/render/rasterizer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "cpu_trainer/render/sh.h"

namespace tz::trainer {

namespace {

// Layout of one slot: 0-1 the projected centre, 2-4 the three conic terms, 5-7 the colour, 8 the
// opacity after the sigmoid.
constexpr int kAcc = 9;  // accumulated values per splat in the backward pass
constexpr double kNear = 0.01;
constexpr double kMinAlpha = 1.0 / 255.0;
constexpr double kMaxAlpha = 0.99;
constexpr double kMinTransmittance = 1e-4;
constexpr double kLowPass = 0.3;
// Below this exponent no splat (opacity at most 1) reaches kMinAlpha: skipped before exp().
constexpr double kMinPower = -5.55;

template <class T>
struct M3 {
  T m[9];
  T operator()(int r, int c) const { return m[r * 3 + c]; }
  T& operator()(int r, int c) { return m[r * 3 + c]; }
};

template <class T>
M3<T> quat_to_rot(T w, T x, T y, T z) {
  return {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y), 2 * (x * y + w * z),
           1 - 2 * (x * x + z * z), 2 * (y * z - w * x), 2 * (x * z - w * y), 2 * (y * z + w * x),
           1 - 2 * (x * x + y * y)}};
}

template <class T>
T sigmoid(T v) {
  return T(1) / (T(1) + std::exp(-v));
}

// 32-bit keys sorted with a stable least-significant-digit radix sort: equal depths keep index
// order.
void radix_sort(std::vector<uint32_t>& keys, std::vector<uint32_t>& values) {
  std::vector<uint32_t> k2(keys.size()), v2(values.size());
  for (int shift = 0; shift < 32; shift += 8) {
    // Counts are stored one place up, so after the running sum count[d] is the first output
    // position for digit d. With two 0s and three 1s, digit 1 starts at 2.
    size_t count[257] = {};
    for (uint32_t k : keys) ++count[((k >> shift) & 255) + 1];
    for (int i = 0; i < 256; ++i) count[i + 1] += count[i];
    for (size_t i = 0; i < keys.size(); ++i) {
      const size_t at = count[(keys[i] >> shift) & 255]++;
      k2[at] = keys[i];
      v2[at] = values[i];
    }
    keys.swap(k2);
    values.swap(v2);
  }
}

// Valid only for positive depths, which project() ensures by rejecting anything not beyond kNear.
uint32_t depth_key(float d) {
  uint32_t u;
  std::memcpy(&u, &d, 4);
  return u;  // positive floats order as their bit patterns
}

// The screen-space quantities one splat needs, recomputed by the backward pass.
template <class T>
struct Geometry {
  T p[3];    // camera-space centre
  T tx, ty;  // x/z and y/z as used in the Jacobian (clamped to the view's guard band)
  bool cx_clamped, cy_clamped;
  M3<T> rot;  // from the normalised quaternion
  T q[4], qnorm;
  T s[3];      // scales
  T sigma[9];  // 3D covariance
  T J[6];      // 2x3 Jacobian of the projection
  T Tm[6];     // J * W
  T cov[3];    // 2D covariance (a, b, c) with the low-pass
};

// Used by both passes, so that the backward pass differentiates the same numbers the forward pass
// drew with.
template <class T>
void geometry(const Splats<T>& s, size_t i, const Camera<T>& cam, Geometry<T>& g) {
  const T* P = &s.pos[3 * i];
  const auto& R = cam.R;
  for (int r = 0; r < 3; ++r)
    g.p[r] = R[r * 3] * P[0] + R[r * 3 + 1] * P[1] + R[r * 3 + 2] * P[2] + cam.t[r];
  const T* q = &s.rot[4 * i];
  g.qnorm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  for (int k = 0; k < 4; ++k) g.q[k] = q[k] / g.qnorm;
  g.rot = quat_to_rot(g.q[0], g.q[1], g.q[2], g.q[3]);
  for (int k = 0; k < 3; ++k) g.s[k] = std::exp(s.log_scale[3 * i + k]);
  // sigma = (rot S)(rot S)^T
  T M[9];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) M[r * 3 + c] = g.rot(r, c) * g.s[c];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      g.sigma[r * 3 + c] =
          M[r * 3] * M[c * 3] + M[r * 3 + 1] * M[c * 3 + 1] + M[r * 3 + 2] * M[c * 3 + 2];
  const T z = g.p[2];
  // The guard band reaches 15% of the image size past each edge: for a width of 1000 the ratio x/z
  // is held to what projects between pixels -150 and 1150. Only the Jacobian uses the clamped
  // ratio; the projected centre does not.
  const T lx = T(1.15) * cam.width, ly = T(1.15) * cam.height;
  const T xlo = (-T(0.15) * cam.width - cam.cx) / cam.fx, xhi = (lx - cam.cx) / cam.fx;
  const T ylo = (-T(0.15) * cam.height - cam.cy) / cam.fy, yhi = (ly - cam.cy) / cam.fy;
  const T rx = g.p[0] / z, ry = g.p[1] / z;
  g.tx = std::clamp(rx, xlo, xhi);
  g.ty = std::clamp(ry, ylo, yhi);
  g.cx_clamped = g.tx != rx;
  g.cy_clamped = g.ty != ry;
  // Rows of J are the derivatives of the pixel position by the camera-space x, y and z.
  g.J[0] = cam.fx / z, g.J[1] = 0, g.J[2] = -cam.fx * g.tx / z;
  g.J[3] = 0, g.J[4] = cam.fy / z, g.J[5] = -cam.fy * g.ty / z;
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c)
      g.Tm[r * 3 + c] = g.J[r * 3] * R[c] + g.J[r * 3 + 1] * R[3 + c] + g.J[r * 3 + 2] * R[6 + c];
  // cov = Tm sigma Tm^T
  T TS[6];
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c)
      TS[r * 3 + c] = g.Tm[r * 3] * g.sigma[c] + g.Tm[r * 3 + 1] * g.sigma[3 + c] +
                      g.Tm[r * 3 + 2] * g.sigma[6 + c];
  auto dot3 = [](const T* a, const T* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
  // The low-pass widens the ellipse on the diagonal only, so a tiny or edge-on splat still covers
  // a usable area and the determinant stays away from zero.
  g.cov[0] = dot3(TS, g.Tm) + T(kLowPass);
  g.cov[1] = dot3(TS, g.Tm + 3);
  g.cov[2] = dot3(TS + 3, g.Tm + 3) + T(kLowPass);
}

template <class T>
T raw_colour(const Splats<T>& s, size_t i, int degree, int c, const T* b) {
  const int n = (degree + 1) * (degree + 1);
  T v = T(0.5);
  const T* sh = &s.sh[kShFloats * i];
  for (int k = 0; k < n; ++k) v += b[k] * sh[k * 3 + c];
  return v;
}

}  // namespace

template <class T>
bool Rasterizer<T>::project(const Splats<T>& s, size_t i) {
  // A radius of 0 marks a splat as not drawn. It is set first so that each early return leaves the
  // mark, which forward() and backward() test before using the splat's other arrays.
  radius_[i] = 0;
  Geometry<T> g;
  const T* P = &s.pos[3 * i];
  const auto& R = cam_.R;
  const T z = R[6] * P[0] + R[7] * P[1] + R[8] * P[2] + cam_.t[2];
  // Written as a negated comparison so that a NaN depth is rejected as well; it also comes before
  // geometry(), which divides by z.
  if (!(z > T(kNear))) return false;
  geometry(s, i, cam_, g);
  const T det = g.cov[0] * g.cov[2] - g.cov[1] * g.cov[1];
  if (!(det > 0) || !std::isfinite(det)) return false;
  const T mid = (g.cov[0] + g.cov[2]) / 2;
  // The larger eigenvalue of the 2D covariance, with the term under the root floored at 0.1. For a
  // round covariance of 4 and 4, lambda is 4 + 0.316, and three standard deviations of 2.08 round
  // up to a radius of 7.
  const T lambda = mid + std::sqrt(std::max(T(0.1), mid * mid - det));
  const int radius = static_cast<int>(std::ceil(3 * std::sqrt(lambda)));
  const T u = cam_.fx * g.p[0] / z + cam_.cx, v = cam_.fy * g.p[1] / z + cam_.cy;
  if (!std::isfinite(u) || !std::isfinite(v)) return false;
  // The tile rectangle is half-open, hence the + 1 on the upper bounds. A splat wholly off the
  // image is clamped to an empty rectangle and dropped below.
  const int x0 = std::clamp(static_cast<int>(std::floor((u - radius) / kTile)), 0, tiles_x_);
  const int x1 = std::clamp(static_cast<int>(std::floor((u + radius) / kTile)) + 1, 0, tiles_x_);
  const int y0 = std::clamp(static_cast<int>(std::floor((v - radius) / kTile)), 0, tiles_y_);
  const int y1 = std::clamp(static_cast<int>(std::floor((v + radius) / kTile)) + 1, 0, tiles_y_);
  if (x0 >= x1 || y0 >= y1) return false;
  radius_[i] = radius;
  int* rect = &rect_[4 * i];
  rect[0] = x0, rect[1] = y0, rect[2] = x1, rect[3] = y1;
  mean2d_[2 * i] = u, mean2d_[2 * i + 1] = v;
  // The conic is the inverse of the symmetric 2x2 covariance, stored as its three distinct
  // entries.
  conic_[3 * i] = g.cov[2] / det;
  conic_[3 * i + 1] = -g.cov[1] / det;
  conic_[3 * i + 2] = g.cov[0] / det;
  depth_[i] = z;
  alpha_[i] = sigmoid(s.opacity[i]);
  const auto C = cam_.centre();
  T dir[3] = {P[0] - C[0], P[1] - C[1], P[2] - C[2]};
  const T len = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
  for (T& d : dir) d /= len;
  T b[kShCoeffs];
  sh_basis<T>(degree_, dir[0], dir[1], dir[2], b, nullptr);
  for (int c = 0; c < 3; ++c) {
    const T raw = raw_colour(s, i, degree_, c, b);
    // Remembered because a channel cut off at zero must pass no gradient back to its SH
    // coefficients.
    clamped_[3 * i + c] = raw < 0;
    color_[3 * i + c] = std::max(raw, T(0));
  }
  return true;
}

// Copies the tile's splats side by side in depth order. Both passes build the same array, so index
// j names the same splat in each, and tile_start_[tile] + j is its accumulator slot.
template <class T>
void Rasterizer<T>::pack(size_t tile, std::vector<Packed>& out) const {
  const uint32_t* list = tile_list_.data() + tile_start_[tile];
  const uint32_t count = tile_start_[tile + 1] - tile_start_[tile];
  out.resize(count);
  for (uint32_t j = 0; j < count; ++j) {
    const uint32_t g = list[j];
    out[j] = {mean2d_[2 * g],
              mean2d_[2 * g + 1],
              conic_[3 * g],
              conic_[3 * g + 1],
              conic_[3 * g + 2],
              alpha_[g],
              {color_[3 * g], color_[3 * g + 1], color_[3 * g + 2]}};
  }
}

template <class T>
void Rasterizer<T>::forward(const Splats<T>& s, int degree, const Camera<T>& cam,
                            const std::array<T, 3>& bg, std::vector<T>& image) {
  const size_t n = s.size();
  degree_ = degree;
  cam_ = cam;
  bg_ = bg;
  tiles_x_ = (cam.width + kTile - 1) / kTile;
  tiles_y_ = (cam.height + kTile - 1) / kTile;
  const size_t tiles = static_cast<size_t>(tiles_x_) * tiles_y_;
  mean2d_.resize(2 * n);
  conic_.resize(3 * n);
  color_.resize(3 * n);
  alpha_.resize(n);
  depth_.resize(n);
  radius_.assign(n, 0);
  clamped_.resize(3 * n);
  rect_.resize(4 * n);
  // Each index writes only its own entries, so the ranges need no locking.
  pool_.ranges(n, [&](unsigned, size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) project(s, i);
  });

  // Front-to-back order of the drawn splats, then a counting sort into tiles that keeps it.
  std::vector<uint32_t> keys, order;
  keys.reserve(n);
  order.reserve(n);
  for (size_t i = 0; i < n; ++i)
    if (radius_[i] > 0) {
      // Depths are compared as floats even when T is double, so two that round to the same float
      // keep index order.
      keys.push_back(depth_key(static_cast<float>(depth_[i])));
      order.push_back(static_cast<uint32_t>(i));
    }
  radix_sort(keys, order);
  // First pass of the counting sort: entries are counted one place up, and the running sum turns
  // them into the start of each tile's list, with the total at the end.
  tile_start_.assign(tiles + 1, 0);
  for (uint32_t i : order) {
    const int* r = &rect_[4 * i];
    for (int ty = r[1]; ty < r[3]; ++ty)
      for (int tx = r[0]; tx < r[2]; ++tx) ++tile_start_[ty * tiles_x_ + tx + 1];
  }
  for (size_t t = 0; t < tiles; ++t) tile_start_[t + 1] += tile_start_[t];
  tile_list_.resize(tile_start_[tiles]);
  // Each (tile, splat) entry has its own slot of backward accumulators; a splat finds its slots
  // through splat_slots_, in the order of its rectangle's tiles.
  slot_start_.assign(n + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    const int* r = &rect_[4 * i];
    slot_start_[i + 1] =
        slot_start_[i] + (radius_[i] > 0 ? uint32_t((r[2] - r[0]) * (r[3] - r[1])) : 0u);
  }
  splat_slots_.resize(slot_start_[n]);
  {
    // A copy of the starts serves as write cursors. Splats are visited in depth order, so every
    // tile's list comes out front to back without a sort of its own.
    std::vector<uint32_t> fill(tile_start_.begin(), tile_start_.end() - 1);
    for (uint32_t i : order) {
      const int* r = &rect_[4 * i];
      uint32_t k = slot_start_[i];
      for (int ty = r[1]; ty < r[3]; ++ty)
        for (int tx = r[0]; tx < r[2]; ++tx) {
          const uint32_t at = fill[ty * tiles_x_ + tx]++;
          tile_list_[at] = i;
          splat_slots_[k++] = at;
        }
    }
  }

  const int W = cam.width, H = cam.height;
  image.assign(static_cast<size_t>(W) * H * 3, T(0));
  final_t_.assign(static_cast<size_t>(W) * H, T(1));
  last_.assign(static_cast<size_t>(W) * H, 0);
  // Tiles cover separate pixels, so which worker draws a tile cannot change the result. Their cost
  // varies with the number of splats, which suits dynamic hand-out.
  pool_.run_dynamic(tiles, [&](size_t t) {
    const int tx = static_cast<int>(t % tiles_x_), ty = static_cast<int>(t / tiles_x_);
    const uint32_t count = tile_start_[t + 1] - tile_start_[t];
    thread_local std::vector<Packed> packed;
    pack(t, packed);
    for (int py = ty * kTile; py < std::min(H, (ty + 1) * kTile); ++py)
      for (int px = tx * kTile; px < std::min(W, (tx + 1) * kTile); ++px) {
        const T fx = T(px) + T(0.5), fy = T(py) + T(0.5);
        T tr = 1, c[3] = {0, 0, 0};
        uint32_t last = 0;
        for (uint32_t j = 0; j < count; ++j) {
          const Packed& g = packed[j];
          const T dx = g.x - fx, dy = g.y - fy;
          const T power = -T(0.5) * (g.k0 * dx * dx + g.k2 * dy * dy) - g.k1 * dx * dy;
          // The form should not be positive, so a positive power, from rounding say, is skipped.
          // The lower bound saves the exp(): exp(-5.55) is about 0.00389, just under 1/255.
          if (power > 0 || power < T(kMinPower)) continue;
          const T a = std::min(T(kMaxAlpha), g.alpha * std::exp(power));
          if (a < T(kMinAlpha)) continue;
          const T next = tr * (1 - a);
          // The splat that would take the transmittance below the limit is itself left out: at
          // 0.005 an alpha of 0.99 would leave 0.00005, so blending stops with 0.005 going to the
          // background.
          if (next < T(kMinTransmittance)) break;
          for (int ch = 0; ch < 3; ++ch) c[ch] += g.rgb[ch] * a * tr;
          tr = next;
          // One past the last blended splat, so the backward pass starts exactly where this loop's
          // contributions ended; 0 means only background.
          last = j + 1;
        }
        const size_t p = static_cast<size_t>(py) * W + px;
        for (int ch = 0; ch < 3; ++ch) image[3 * p + ch] = c[ch] + tr * bg[ch];
        final_t_[p] = tr;
        last_[p] = last;
      }
  });
}

template <class T>
void Rasterizer<T>::backward(const Splats<T>& s, const std::vector<T>& dl, Splats<T>& grad,
                             std::vector<T>* view_grad) {
  const size_t n = s.size();
  const int W = cam_.width, H = cam_.height;
  const size_t tiles = static_cast<size_t>(tiles_x_) * tiles_y_;
  acc_.resize(kAcc * tile_list_.size());
  // resize() keeps old values, so the accumulators are cleared for each backward pass.
  pool_.ranges(acc_.size(), [&](unsigned, size_t b, size_t e) {
    std::fill(acc_.begin() + b, acc_.begin() + e, T(0));
  });

  pool_.run_dynamic(tiles, [&](size_t t) {
    // A tile's slots are contiguous and belong to it alone, so workers add to them without locks.
    T* acc = acc_.data() + kAcc * size_t{tile_start_[t]};
    const int tx = static_cast<int>(t % tiles_x_), ty = static_cast<int>(t / tiles_x_);
    thread_local std::vector<Packed> packed;
    pack(t, packed);
    for (int py = ty * kTile; py < std::min(H, (ty + 1) * kTile); ++py)
      for (int px = tx * kTile; px < std::min(W, (tx + 1) * kTile); ++px) {
        const size_t p = static_cast<size_t>(py) * W + px;
        const T fx = T(px) + T(0.5), fy = T(py) + T(0.5);
        const T* gp = &dl[3 * p];
        const T t_final = final_t_[p];
        T tr = t_final;
        T rec[3] = {0, 0, 0}, last_a = 0, last_c[3] = {0, 0, 0};
        const T bg_dot = bg_[0] * gp[0] + bg_[1] * gp[1] + bg_[2] * gp[2];
        // Walks the blended splats in reverse. The skip tests below must match those in forward(),
        // or the transmittance recovered by division would drift from the one used for drawing.
        for (uint32_t j = last_[p]; j-- > 0;) {
          const Packed& pk = packed[j];
          const T dx = pk.x - fx, dy = pk.y - fy;
          const T k[3] = {pk.k0, pk.k1, pk.k2};
          const T power = -T(0.5) * (k[0] * dx * dx + k[2] * dy * dy) - k[1] * dx * dy;
          if (power > 0 || power < T(kMinPower)) continue;
          const T G = std::exp(power);
          const T raw_a = pk.alpha * G;
          const T a = std::min(T(kMaxAlpha), raw_a);
          if (a < T(kMinAlpha)) continue;
          // Undoes one blending step: 1 drawn through an alpha of 0.25 left 0.75, and 0.75 / 0.75
          // gives 1 back. The cap of 0.99 keeps the divisor at 0.01 or more.
          tr = tr / (1 - a);
          const T* col = pk.rgb;
          T* out = acc + kAcc * size_t{j};
          T dl_da = 0;
          for (int ch = 0; ch < 3; ++ch) {
            // rec becomes the colour composited from the splats behind this one, without
            // background and as if the light reaching them were 1. Raising this alpha trades rec
            // for the splat's own colour, hence the difference in dl_da.
            rec[ch] = last_a * last_c[ch] + (1 - last_a) * rec[ch];
            last_c[ch] = col[ch];
            dl_da += (col[ch] - rec[ch]) * gp[ch];
            out[5 + ch] += a * tr * gp[ch];
          }
          last_a = a;
          dl_da *= tr;
          // The background is weighted by the final transmittance, whose derivative by this alpha
          // is -t_final / (1 - a).
          dl_da += -t_final / (1 - a) * bg_dot;
          // Placed after rec and the colour terms are updated: a capped splat still gets a colour
          // gradient and still hides what lies behind it.
          if (raw_a > T(kMaxAlpha)) continue;  // the clamp passes no gradient
          const T dl_dg = pk.alpha * dl_da;
          const T dl_dpower = G * dl_dg;
          out[0] += dl_dpower * (-k[0] * dx - k[1] * dy);
          out[1] += dl_dpower * (-k[2] * dy - k[1] * dx);
          out[2] += dl_dpower * (-T(0.5) * dx * dx);
          out[3] += dl_dpower * (-dx * dy);
          out[4] += dl_dpower * (-T(0.5) * dy * dy);
          out[8] += G * dl_da;
        }
      }
  });

  grad.resize(n);
  if (view_grad) view_grad->assign(n, T(0));
  const auto C = cam_.centre();
  const auto& R = cam_.R;
  pool_.ranges(n, [&](unsigned, size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      T* gpos = &grad.pos[3 * i];
      T* gsc = &grad.log_scale[3 * i];
      T* grot = &grad.rot[4 * i];
      T* gsh = &grad.sh[kShFloats * i];
      // The gradient is cleared per splat because grad may hold values from an earlier call, and
      // undrawn splats must end with zeros.
      std::fill(gpos, gpos + 3, T(0));
      std::fill(gsc, gsc + 3, T(0));
      std::fill(grot, grot + 4, T(0));
      std::fill(gsh, gsh + kShFloats, T(0));
      grad.opacity[i] = 0;
      if (radius_[i] == 0) continue;
      T a[kAcc] = {};
      // Slots are summed in the fixed order of the splat's tiles, so the result does not depend on
      // which worker handled which tile.
      for (uint32_t k = slot_start_[i]; k < slot_start_[i + 1]; ++k)
        for (int c = 0; c < kAcc; ++c) a[c] += acc_[kAcc * size_t{splat_slots_[k]} + c];
      // Length of the centre gradient measured in half image sizes instead of pixels: 0.002 per
      // pixel across a width of 1000 becomes 1.
      if (view_grad) (*view_grad)[i] = std::sqrt(a[0] * a[0] * W * W / 4 + a[1] * a[1] * H * H / 4);

      const T sig = alpha_[i];
      // sig * (1 - sig) is the derivative of the sigmoid, taking the gradient to the stored
      // opacity.
      grad.opacity[i] = a[8] * sig * (1 - sig);

      Geometry<T> g;
      geometry(s, i, cam_, g);
      const T* P = &s.pos[3 * i];
      T dpc[3] = {0, 0, 0};  // dL/d(camera-space centre)
      const T z = g.p[2], x = g.p[0], y = g.p[1];
      // Projected centre.
      dpc[0] += a[0] * cam_.fx / z;
      dpc[1] += a[1] * cam_.fy / z;
      dpc[2] += -a[0] * cam_.fx * x / (z * z) - a[1] * cam_.fy * y / (z * z);
      // Conic -> 2D covariance: G_cov = -K G_K K with K symmetric.
      const T* K = &conic_[3 * i];
      // k1 stands for both off-diagonal entries of the symmetric conic, so each gets half of its
      // gradient.
      const T GK[4] = {a[2], a[3] / 2, a[3] / 2, a[4]};
      const T Km[4] = {K[0], K[1], K[1], K[2]};
      T KG[4], Gc[4];
      for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) KG[r * 2 + c] = Km[r * 2] * GK[c] + Km[r * 2 + 1] * GK[2 + c];
      for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c)
          Gc[r * 2 + c] = -(KG[r * 2] * Km[c] + KG[r * 2 + 1] * Km[2 + c]);
      // cov = Tm sigma Tm^T: G_Tm = 2 Gc Tm sigma, G_sigma = Tm^T Gc Tm.
      T TS[6];
      for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c)
          TS[r * 3 + c] = g.Tm[r * 3] * g.sigma[c] + g.Tm[r * 3 + 1] * g.sigma[3 + c] +
                          g.Tm[r * 3 + 2] * g.sigma[6 + c];
      T GT[6];
      // The factor 2 arises because Tm occurs on both sides of sigma and Gc is symmetric.
      for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c)
          GT[r * 3 + c] = 2 * (Gc[r * 2] * TS[c] + Gc[r * 2 + 1] * TS[3 + c]);
      T GS[9];
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
          T v = 0;
          for (int u = 0; u < 2; ++u)
            for (int q = 0; q < 2; ++q) v += g.Tm[u * 3 + r] * Gc[u * 2 + q] * g.Tm[q * 3 + c];
          GS[r * 3 + c] = v;
        }
      // Tm = J W: G_J = G_T W^T.
      T GJ[6];
      for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c)
          GJ[r * 3 + c] =
              GT[r * 3] * R[c * 3] + GT[r * 3 + 1] * R[c * 3 + 1] + GT[r * 3 + 2] * R[c * 3 + 2];
      const T z2 = z * z, z3 = z2 * z;
      dpc[2] += -cam_.fx / z2 * GJ[0] - cam_.fy / z2 * GJ[4];
      // With the ratio clamped, J[2] is -fx * tx / z with tx constant, so it depends on z alone.
      // Otherwise it is -fx * x / z^2, which depends on x and z.
      if (g.cx_clamped) {
        dpc[2] += cam_.fx * g.tx / z2 * GJ[2];
      } else {
        dpc[0] += -cam_.fx / z2 * GJ[2];
        dpc[2] += 2 * cam_.fx * x / z3 * GJ[2];
      }
      if (g.cy_clamped) {
        dpc[2] += cam_.fy * g.ty / z2 * GJ[5];
      } else {
        dpc[1] += -cam_.fy / z2 * GJ[5];
        dpc[2] += 2 * cam_.fy * y / z3 * GJ[5];
      }
      // Multiplies by the transpose of R to take the camera-space gradient to world axes.
      for (int c = 0; c < 3; ++c) gpos[c] += R[c] * dpc[0] + R[3 + c] * dpc[1] + R[6 + c] * dpc[2];
      // sigma = M M^T with M = rot S: G_M = 2 G_sigma M.
      T M[9];
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) M[r * 3 + c] = g.rot(r, c) * g.s[c];
      T GM[9];
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
          GM[r * 3 + c] =
              2 * (GS[r * 3] * M[c] + GS[r * 3 + 1] * M[3 + c] + GS[r * 3 + 2] * M[6 + c]);
      M3<T> GR;
      for (int c = 0; c < 3; ++c) {
        T ds = 0;
        for (int r = 0; r < 3; ++r) {
          ds += GM[r * 3 + c] * g.rot(r, c);
          GR(r, c) = GM[r * 3 + c] * g.s[c];
        }
        // Scales are stored as logarithms, so the derivative by the stored value gains a factor of
        // the scale itself.
        gsc[c] = ds * g.s[c];
      }
      const T w = g.q[0], qx = g.q[1], qy = g.q[2], qz = g.q[3];
      T gq[4];
      // Each line contracts GR with the derivative of quat_to_rot by one of w, x, y, z; changes to
      // that matrix's formulas must be mirrored here.
      gq[0] = 2 * (-qz * GR(0, 1) + qy * GR(0, 2) + qz * GR(1, 0) - qx * GR(1, 2) - qy * GR(2, 0) +
                   qx * GR(2, 1));
      gq[1] = 2 * (qy * GR(0, 1) + qz * GR(0, 2) + qy * GR(1, 0) - 2 * qx * GR(1, 1) -
                   w * GR(1, 2) + qz * GR(2, 0) + w * GR(2, 1) - 2 * qx * GR(2, 2));
      gq[2] = 2 * (-2 * qy * GR(0, 0) + qx * GR(0, 1) + w * GR(0, 2) + qx * GR(1, 0) +
                   qz * GR(1, 2) - w * GR(2, 0) + qz * GR(2, 1) - 2 * qy * GR(2, 2));
      gq[3] = 2 * (-2 * qz * GR(0, 0) - w * GR(0, 1) + qx * GR(0, 2) + w * GR(1, 0) -
                   2 * qz * GR(1, 1) + qy * GR(1, 2) + qx * GR(2, 0) + qy * GR(2, 1));
      const T qdot = gq[0] * g.q[0] + gq[1] * g.q[1] + gq[2] * g.q[2] + gq[3] * g.q[3];
      // Only the normalised quaternion affects the image, so the part of the gradient along it is
      // removed and the rest divided by the stored length.
      for (int k = 0; k < 4; ++k) grot[k] = (gq[k] - g.q[k] * qdot) / g.qnorm;
      // Colour: SH coefficients and the view direction.
      T dir[3] = {P[0] - C[0], P[1] - C[1], P[2] - C[2]};
      const T len = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
      for (T& d : dir) d /= len;
      T b[kShCoeffs];
      std::array<T, 3> db[kShCoeffs];
      sh_basis<T>(degree_, dir[0], dir[1], dir[2], b, db);
      const int nb = (degree_ + 1) * (degree_ + 1);
      const T* sh = &s.sh[kShFloats * i];
      T gdir[3] = {0, 0, 0};
      for (int ch = 0; ch < 3; ++ch) {
        const T gc = clamped_[3 * i + ch] ? T(0) : a[5 + ch];
        if (gc == 0) continue;
        for (int k = 0; k < nb; ++k) {
          gsh[k * 3 + ch] = b[k] * gc;
          // Moving a splat also turns its view direction and so its colour, which is why the SH
          // basis derivatives feed the position gradient.
          for (int d = 0; d < 3; ++d) gdir[d] += sh[k * 3 + ch] * gc * db[k][d];
        }
      }
      const T ddot = gdir[0] * dir[0] + gdir[1] * dir[1] + gdir[2] * dir[2];
      // Normalising the direction removes the part along it and divides by the distance. This is
      // added to the projection terms already in gpos.
      for (int d = 0; d < 3; ++d) gpos[d] += (gdir[d] - dir[d] * ddot) / len;
    }
  });
}

// The member templates are defined in this source file, so other sources can link only against the
// types instantiated here.
template class Rasterizer<float>;
template class Rasterizer<double>;

}  // namespace tz::trainer
