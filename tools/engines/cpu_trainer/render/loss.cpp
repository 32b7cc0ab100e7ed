/*
 * Scores a rendered image against a target and, for training, derives the gradient of that score
 * by hand. The masked render feeds both the absolute difference and SSIM; SSIM blurs five moments
 * per value, forms its ratio at each value and carries the partials back through the same blur.
 * Evaluation shares the SSIM routine, in double and without a gradient. The blurs run on the
 * thread pool, while the other loops stay on the caller's thread.
 */
#include "cpu_trainer/render/loss.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

namespace tz::trainer {

namespace {

constexpr int kRadius = 5;
constexpr double kC1 = 0.01 * 0.01, kC2 = 0.03 * 0.03;

std::array<double, 2 * kRadius + 1> window() {
  std::array<double, 2 * kRadius + 1> w{};
  double sum = 0;
  // 4.5 is twice the square of a sigma of 1.5. The division by the sum that follows makes the taps
  // add up to 1.
  for (int i = -kRadius; i <= kRadius; ++i) sum += w[i + kRadius] = std::exp(-i * i / 4.5);
  for (double& v : w) v /= sum;
  return w;
}

// Separable zero-padded Gaussian blur of `planes` interleaved maps of width x height.
template <class T>
void blur(const std::vector<T>& in, std::vector<T>& out, int W, int H, int planes,
          ThreadPool& pool) {
  static const auto w = window();
  std::vector<T> tmp(in.size());
  out.assign(in.size(), T(0));
  // One direction of the blur: along the rows, or down the columns.
  auto pass = [&](const std::vector<T>& src, std::vector<T>& dst, bool vertical) {
    const ptrdiff_t step = vertical ? ptrdiff_t(W) * planes : ptrdiff_t(planes);
    // Both directions are split by output rows, so no two workers write the same value. The
    // vertical pass reads rows from other ranges, but only of the source, which is complete by
    // then.
    pool.ranges(H, [&](unsigned, size_t y0, size_t y1) {
      for (size_t y = y0; y < y1; ++y)
        for (int x = 0; x < W; ++x) {
          const int at = vertical ? static_cast<int>(y) : x, length = vertical ? H : W;
          for (int c = 0; c < planes; ++c) {
            const ptrdiff_t here = static_cast<ptrdiff_t>((y * W + x) * planes + c);
            T v = 0;
            // Taps outside the image are dropped without rescaling the rest, so a constant input
            // fades towards the borders. This keeps the blur a symmetric operator, which the
            // gradient in ssim_with_grad relies on.
            for (int k = -kRadius; k <= kRadius; ++k)
              if (at + k >= 0 && at + k < length)
                v += T(w[k + kRadius]) * src[here + k * step];
            dst[here] = v;
          }
        }
    });
  };
  pass(in, tmp, false);
  pass(tmp, out, true);
}

// Mean SSIM of x against y (3 channels) and, when `grad` is given, d(mean SSIM)/dx.
template <class T>
T ssim_with_grad(const std::vector<T>& x, const std::vector<T>& y, int W, int H,
                 std::vector<T>* grad, ThreadPool& pool) {
  const size_t n = x.size();
  // Five moments per value, interleaved: x, y, xx, yy, xy.
  std::vector<T> m(5 * n), mb;
  for (size_t i = 0; i < n; ++i) {
    m[5 * i] = x[i], m[5 * i + 1] = y[i];
    m[5 * i + 2] = x[i] * x[i], m[5 * i + 3] = y[i] * y[i], m[5 * i + 4] = x[i] * y[i];
  }
  blur(m, mb, W, H, 15, pool);
  std::vector<T> partial(grad ? 3 * n : 0);
  double total = 0;
  for (size_t i = 0; i < n; ++i) {
    const T* b = &mb[5 * i];
    const T mx = b[0], my = b[1];
    const T sxx = b[2] - mx * mx, syy = b[3] - my * my, sxy = b[4] - mx * my;
    const T A1 = 2 * mx * my + T(kC1), A2 = 2 * sxy + T(kC2);
    const T B1 = mx * mx + my * my + T(kC1), B2 = sxx + syy + T(kC2);
    const T S = A1 * A2 / (B1 * B2);
    total += S;
    if (grad) {
      const T d_mx = 2 * my * A2 / (B1 * B2) - S * 2 * mx / B1;
      const T d_sxx = -S / B2;
      const T d_sxy = 2 * A1 / (B1 * B2);
      // The variances were formed from the means, so the partial of the blurred x also collects
      // their terms: sxx contains -mx * mx and sxy contains -mx * my.
      partial[3 * i] = d_mx - 2 * mx * d_sxx - my * d_sxy;
      partial[3 * i + 1] = d_sxx;
      partial[3 * i + 2] = d_sxy;
    }
  }
  const T mean = T(total / static_cast<double>(n));
  if (grad) {
    std::vector<T> pb;
    // The transpose of this symmetric blur is the blur itself, so applying it to the partials
    // gathers, for each input value, its effect on every window that covers it. The nine planes
    // are three partials for each of three channels.
    blur(partial, pb, W, H, 9, pool);
    grad->resize(n);
    const T inv = T(1) / T(n);
    for (size_t i = 0; i < n; ++i)
      (*grad)[i] = inv * (pb[3 * i] + 2 * x[i] * pb[3 * i + 1] + y[i] * pb[3 * i + 2]);
  }
  return mean;
}

}  // namespace

template <class T>
LossResult<T> photometric_loss(const std::vector<T>& render, const std::vector<T>& target,
                               const std::vector<T>& mask, int W, int H, T lambda,
                               std::vector<T>& grad, ThreadPool& pool) {
  const size_t n = render.size();
  std::vector<T> r = render;
  // A weight of 0.25 with render 0.8 and target 0.4 gives 0.25 * 0.8 + 0.75 * 0.4 = 0.5; the
  // gradient is scaled by the same 0.25 at the end.
  if (!mask.empty())
    for (size_t i = 0; i < n; ++i) r[i] = mask[i / 3] * r[i] + (1 - mask[i / 3]) * target[i];
  LossResult<T> out;
  double l1 = 0;
  for (size_t i = 0; i < n; ++i) l1 += std::abs(r[i] - target[i]);
  out.l1 = T(l1 / static_cast<double>(n));
  std::vector<T> gs;
  out.ssim = ssim_with_grad(r, target, W, H, &gs, pool);
  out.loss = (1 - lambda) * out.l1 + lambda * (1 - out.ssim);
  grad.resize(n);
  const T inv = T(1) / T(n);
  for (size_t i = 0; i < n; ++i) {
    const T d = r[i] - target[i];
    const T sign = d > 0 ? T(1) : d < 0 ? T(-1) : T(0);
    grad[i] = (1 - lambda) * sign * inv - lambda * gs[i];
    if (!mask.empty()) grad[i] *= mask[i / 3];
  }
  return out;
}

template LossResult<float> photometric_loss(const std::vector<float>&, const std::vector<float>&,
                                            const std::vector<float>&, int, int, float,
                                            std::vector<float>&, ThreadPool&);
template LossResult<double> photometric_loss(const std::vector<double>&, const std::vector<double>&,
                                             const std::vector<double>&, int, int, double,
                                             std::vector<double>&, ThreadPool&);

double ssim(const std::vector<float>& a, const std::vector<float>& b, int W, int H,
            ThreadPool& pool) {
  std::vector<double> x(a.begin(), a.end()), y(b.begin(), b.end());
  return ssim_with_grad<double>(x, y, W, H, nullptr, pool);
}

double psnr(const std::vector<float>& a, const std::vector<float>& b) {
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = std::clamp(double(a[i]), 0.0, 1.0) - double(b[i]);
    se += d * d;
  }
  const double mse = se / static_cast<double>(a.size());
  // The cut-off meets the formula, as an error of 1e-10 is exactly 100 dB, and it keeps zero out
  // of log10. An error of 0.01 gives 20 dB.
  return mse <= 1e-10 ? 100.0 : -10.0 * std::log10(mse);
}

}  // namespace tz::trainer
