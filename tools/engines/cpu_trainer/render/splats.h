#pragma once
// The trained parameters of a Gaussian-splat model, in the forms the optimiser works on: centres,
// log scales, unnormalised rotation quaternions (w, x, y, z), opacity logits and 16 spherical-
// harmonic coefficients per colour channel (always room for degree 3; the active degree says how
// many are used). The same structure holds gradients and optimiser moments.
#include <array>
#include <cstddef>
#include <vector>

namespace tz::trainer {

inline constexpr size_t kShCoeffs = 16;
inline constexpr size_t kShFloats = kShCoeffs * 3;  // sh[i * 48 + k * 3 + channel]

template <class T>
struct Splats {
  std::vector<T> pos;        // 3 per splat
  std::vector<T> log_scale;  // 3 per splat
  std::vector<T> rot;        // 4 per splat
  std::vector<T> opacity;    // 1 per splat (logit)
  std::vector<T> sh;         // 48 per splat

  size_t size() const { return opacity.size(); }
  void resize(size_t n) {
    pos.resize(3 * n);
    log_scale.resize(3 * n);
    rot.resize(4 * n);
    opacity.resize(n);
    sh.resize(kShFloats * n);
  }
  void zero() {
    for (auto* v : {&pos, &log_scale, &rot, &opacity, &sh}) std::fill(v->begin(), v->end(), T(0));
  }
  // The parameter groups in a fixed order with their widths per splat.
  std::array<std::vector<T>*, 5> groups() { return {&pos, &log_scale, &rot, &opacity, &sh}; }
  std::array<const std::vector<T>*, 5> groups() const {
    return {&pos, &log_scale, &rot, &opacity, &sh};
  }
  static constexpr std::array<size_t, 5> kWidths = {3, 3, 4, 1, kShFloats};
};

// A pinhole camera: world-to-camera rotation (row-major) and translation, focal lengths and
// principal point in pixels of an image of width x height (COLMAP's convention: x right, y
// down, z forward; the image's top-left corner is (0, 0), so pixel i has its centre at i + 0.5).
template <class T>
struct Camera {
  T fx = 1, fy = 1, cx = 0, cy = 0;
  int width = 0, height = 0;
  std::array<T, 9> R{1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::array<T, 3> t{0, 0, 0};

  std::array<T, 3> centre() const {
    return {-(R[0] * t[0] + R[3] * t[1] + R[6] * t[2]), -(R[1] * t[0] + R[4] * t[1] + R[7] * t[2]),
            -(R[2] * t[0] + R[5] * t[1] + R[8] * t[2])};
  }
  template <class U>
  Camera<U> as() const {
    Camera<U> c;
    c.fx = U(fx), c.fy = U(fy), c.cx = U(cx), c.cy = U(cy), c.width = width, c.height = height;
    for (int i = 0; i < 9; ++i) c.R[i] = U(R[i]);
    for (int i = 0; i < 3; ++i) c.t[i] = U(t[i]);
    return c;
  }
};

}  // namespace tz::trainer
