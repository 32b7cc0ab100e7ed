#pragma once
// The CPU trainer: initialises Gaussians from a dataset's sparse points and optimises centres,
// scales, rotations, opacities and spherical-harmonic colours (the degree grows to the one asked
// for) with Adam against (1 - 0.2) L1 + 0.2 D-SSIM, densifying by view-space gradient (clone
// small splats, split large ones) under the splat cap, pruning transparent and oversized splats
// and resetting opacities on a schedule. It prints the trainer's console lines (training
// configuration, initial splats, progress, refinements, evaluations, export) through `say`.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "cpu_trainer/model/dataset.h"
#include "cpu_trainer/pool.h"
#include "cpu_trainer/render/splats.h"

namespace tz::trainer {

struct TrainOptions {
  uint64_t total_steps = 30000;
  uint32_t max_resolution = 0;
  uint64_t refine_every = 200;
  std::optional<uint64_t> max_splats;
  uint64_t growth_start = 500;          // at most a tenth of the steps
  std::optional<uint64_t> growth_stop;  // default: three quarters of the steps
  double growth_threshold = 0.0002;     // mean view-space gradient norm that grows a splat
  int sh_degree = 3;
  uint64_t seed = 42;
  uint32_t holdout_every = 0;  // hold every N-th image out of training (0: none)
  uint64_t eval_every = 0;     // evaluate on the held-out images every N steps (and at the end)
  unsigned threads = 1;
  std::filesystem::path export_path;  // the model file to write at the end
};

struct Evaluation {
  double psnr = 0;
  double ssim = 0;
};

struct TrainResult {
  Splats<float> splats;
  int sh_degree = 0;
  std::optional<Evaluation> evaluation;  // at the end, when images were held out
};

using Say = std::function<void(const std::string&)>;

// Errors: a dataset that cannot be read, a model that cannot be written, Error::cancelled()
// when `stop` was set (checked between steps; no model is written then).
Result<TrainResult> train(const std::filesystem::path& dataset, const TrainOptions& options,
                          const Say& say, const std::atomic<bool>* stop = nullptr);

// Initial splats from sparse points (at most `cap`, picked evenly through the list).
Splats<float> initial_splats(const std::vector<sfm::Point>& points, std::optional<uint64_t> cap);

// Mean PSNR and SSIM of `s` rendered at `views` against their images.
Evaluation evaluate(const Splats<float>& s, int sh_degree, const std::vector<View>& views,
                    ThreadPool& pool);

}  // namespace tz::trainer
