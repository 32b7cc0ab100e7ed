// The trainer runtime tracker over a recorded console: the console of one whole trainer run (GPU
// initialisation, configuration, 300 progress lines with refinements and evaluations, export),
// repeated, one line after another into one tracker, as the run orchestration feeds it. The
// figure to watch is lines per second on one core.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pipeline/progress/runtime/tracker.h"

namespace {

std::vector<std::string> console() {
  std::vector<std::string> out = {
      "INFO brush_process: GPU initialization started",
      "INFO brush_process: GPU initialization completed backend=Vulkan device=NVIDIA GeForce RTX "
      "4090 type=DiscreteGpu driver_info=580.95.05",
      "INFO brush_process: Loading dataset /data/project/work/brush/dataset",
      "INFO brush_process: Training config: name=run directory=/data total_iters=30000 "
      "start_iter=0 refine_every=200 seed=42 max_resolution=1600 sh_degree=3",
      "INFO brush_process: Initial splat initialization started",
      "INFO brush_process: Initial splats initialized in 0.42s: 182311",
      "INFO brush_process: Trainer preparation started",
      "INFO brush_process: Start training loop"};
  for (int it = 100; it <= 30000; it += 100) {
    out.push_back("INFO brush_process: Training progress: iteration=" + std::to_string(it) +
                  " total=30000 lod=0 loss=0.04213 lr=0.00016");
    if (it % 200 == 0)
      out.push_back("INFO brush_process: Refine iter " + std::to_string(it) + ", " +
                    std::to_string(182311 + it * 10) + " splats");
    if (it % 5000 == 0) {
      out.push_back("INFO brush_process: Running evaluation for iteration " + std::to_string(it));
      out.push_back("INFO brush_process: Eval PSNR 26.41, ssim 0.8512");
    }
  }
  out.push_back("INFO brush_process: Export started: /data/export.ply");
  out.push_back("INFO brush_process: Export succeeded: /data/export.ply");
  out.push_back("INFO brush_process: Done training!");
  return out;
}

void BM_TrackerLines(benchmark::State& state) {
  const std::vector<std::string> lines = console();
  auto at = std::chrono::steady_clock::now();
  size_t count = 0;
  for (auto _ : state) {
    tz::pipeline::RuntimeTracker tracker(at);
    for (const auto& l : lines) {
      at += std::chrono::milliseconds(20);
      benchmark::DoNotOptimize(tracker.line(l, at));
    }
    count += lines.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(count));
}
BENCHMARK(BM_TrackerLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
