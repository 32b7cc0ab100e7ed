#pragma once
// The photometric loss of training, (1 - lambda) * L1 + lambda * (1 - SSIM), with its gradient,
// and the image scores of evaluation (PSNR and SSIM). Images are height x width x 3 values in
// 0..1; SSIM uses the usual 11-tap Gaussian window (sigma 1.5) with zero padding.
#include <vector>

#include "cpu_trainer/pool.h"

namespace tz::trainer {

template <class T>
struct LossResult {
  T loss = 0;
  T l1 = 0;
  T ssim = 0;
};

// `mask`, when not empty, holds one weight per pixel (0: ignored, 1: counted): the rendered
// value is replaced by the target where the weight is 0, so those pixels give no gradient.
// `grad` receives dL/d(render).
template <class T>
LossResult<T> photometric_loss(const std::vector<T>& render, const std::vector<T>& target,
                               const std::vector<T>& mask, int width, int height, T lambda,
                               std::vector<T>& grad, ThreadPool& pool);

// Mean SSIM over the image and its channels.
double ssim(const std::vector<float>& a, const std::vector<float>& b, int width, int height,
            ThreadPool& pool);
// PSNR in dB of values in 0..1 (a perfect match gives 100).
double psnr(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace tz::trainer
