// One training step of the CPU trainer (render, L1 + D-SSIM, backward pass, Adam) at 320x240
// with 100,000 splats, on 1, 4, 8 and 15 worker threads; and the same step with 300,000 splats,
// reporting the process's peak resident memory.
//
//   cpu_trainer_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <random>

#include "cpu_trainer/render/loss.h"
#include "cpu_trainer/render/rasterizer.h"

namespace {

using namespace tz::trainer;

// Splats spread over a few textured sheets in front of the camera, of a few pixels each, as a
// trained model of a scene is.
Splats<float> scene(size_t n) {
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<float> u(-1, 1);
  Splats<float> s;
  s.resize(n);
  s.zero();
  for (size_t i = 0; i < n; ++i) {
    const float sheet = float(i % 4);
    s.pos[3 * i] = 1.6f * u(rng);
    s.pos[3 * i + 1] = 1.2f * u(rng);
    s.pos[3 * i + 2] = 0.5f * sheet + 0.05f * u(rng);
    for (int k = 0; k < 3; ++k) s.log_scale[3 * i + k] = std::log(0.008f + 0.006f * u(rng));
    for (int k = 0; k < 4; ++k) s.rot[4 * i + k] = u(rng);
    s.opacity[i] = 2 * u(rng);
    for (size_t k = 0; k < kShFloats; ++k) s.sh[kShFloats * i + k] = (k < 3 ? 1.0f : 0.1f) * u(rng);
  }
  return s;
}

Camera<float> camera() {
  Camera<float> c;
  c.width = 320, c.height = 240;
  c.fx = c.fy = 280, c.cx = 160, c.cy = 120;
  c.t = {0, 0, 3};
  return c;
}

void step(benchmark::State& state, size_t n) {
  ThreadPool pool(static_cast<unsigned>(state.range(0)));
  Rasterizer<float> r(pool);
  Splats<float> s = scene(n), grad;
  const Camera<float> cam = camera();
  std::vector<float> target(320 * 240 * 3), image, dl;
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<float> u(0, 1);
  for (float& v : target) v = u(rng);
  for (auto _ : state) {
    r.forward(s, 3, cam, {0, 0, 0}, image);
    photometric_loss<float>(image, target, {}, 320, 240, 0.2f, dl, pool);
    r.backward(s, dl, grad);
    // A plain gradient step stands in for Adam's few operations per parameter.
    for (size_t k = 0; k < 5; ++k) {
      auto& p = *s.groups()[k];
      const auto& g = *grad.groups()[k];
      pool.ranges(p.size(), [&](unsigned, size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) p[i] -= 1e-6f * g[i];
      });
    }
    benchmark::DoNotOptimize(image.data());
  }
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_mb"] = double(ru.ru_maxrss) / 1024.0;
}

void Step100k(benchmark::State& state) {
  step(state, 100000);
}
void Step300k(benchmark::State& state) {
  step(state, 300000);
}

BENCHMARK(Step100k)->Arg(1)->Arg(4)->Arg(8)->Arg(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Step300k)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
