// The full console of the stand-in trainer: one deterministic run that prints, in the trainer's
// order, every line form the runtime tracker reads: GPU initialisation with its adapter,
// the training and export configuration, dataset and initial-splat loading, trainer preparation,
// progress lines with iteration, total and level of detail, refinements with splat counts,
// evaluations with PSNR and SSIM, a level-of-detail preparation, export started and succeeded,
// and the end of training. With "oom" or "device-lost" as well it stops at the first refinement
// with the trainer's out-of-memory or device-lost panic (exit 101). No model is written.
#include "brush_app_console.h"

#include <cstdint>
#include <cstdlib>
#include <iostream>

namespace standin {

namespace {

void say(const std::string& line) {
  std::cout << "INFO brush_process: " << line << "\n";
  std::cout.flush();
}

}  // namespace

int console_main(const std::vector<std::string>& args, const Modes& m) {
  uint64_t total = 1000;
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--total-train-iters") total = std::strtoull(args[i + 1].c_str(), nullptr, 10);
  if (total < 10) total = 10;
  const std::string device = m.value("device").value_or(std::string(kStandInGpu));
  say("GPU initialization started");
  say("GPU initialization completed backend=Vulkan device=" + device +
      " type=DiscreteGpu driver_info=580.95.05");
  say("Loading dataset ./dataset");
  say("Training config: name=run directory=/data total_iters=" + std::to_string(total) +
      " start_iter=0 refine_every=" + std::to_string(total / 5) + " seed=42 max_resolution=1600");
  say("Export config: export_every=" + std::to_string(total) + " export_name=export.ply");
  say("Loading initial splats from the sparse points");
  say("Initial splat initialization started");
  say("Initial splats initialized in 0.02s: 5000");
  say("Trainer preparation started");
  say("Start training loop");
  say("First training step started");
  const uint64_t step = total / 10;
  uint64_t splats = 5000;
  for (uint64_t it = step; it <= total; it += step) {
    const uint32_t lod = it > total * 8 / 10 ? 1 : 0;
    say("Training progress: iteration=" + std::to_string(it) + " total=" + std::to_string(total) +
        " lod=" + std::to_string(lod) + " loss=0.0421");
    if (it % (total / 5) == 0) {
      if (m.has("oom")) {
        std::cerr << "thread 'main' panicked at 'wgpu error: Out of memory: "
                     "VK_ERROR_OUT_OF_DEVICE_MEMORY while allocating splat buffers'\n";
        return 101;
      }
      if (m.has("device-lost")) {
        std::cerr << "thread 'main' panicked at 'wgpu error: Parent device is lost "
                     "(VK_ERROR_DEVICE_LOST)'\n";
        return 101;
      }
      splats += 2500;
      say("Refine iter " + std::to_string(it) + ", " + std::to_string(splats) + " splats");
    }
    if (it == total / 2) {
      say("Running evaluation for iteration " + std::to_string(it));
      say("Eval PSNR 24.75, ssim 0.8125");
    }
    if (it == total * 8 / 10) say("LOD 1: Decimating splats to 6000");
  }
  say("Running evaluation for iteration " + std::to_string(total));
  say("Eval PSNR 27.5, ssim 0.875");
  say("Export started: ./export.ply");
  say("Export succeeded: ./export.ply");
  say("Training loop completed");
  say("Done training!");
  return 0;
}

}  // namespace standin
