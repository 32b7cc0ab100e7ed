// The rasteriser's hand-written backward pass against central finite differences of the whole
// training loss (L1 + D-SSIM), in double precision, for every kind of parameter.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "cpu_trainer/render/loss.h"
#include "cpu_trainer/render/rasterizer.h"

namespace tz::trainer {
namespace {

// Two properties of the rasteriser are checked on one fixed scene: its gradients agree with the
// loss's slope, and they don't depend on the thread count. small_scene draws the splats and the
// target from a seeded generator, so each call returns the same scene. loss_of renders, scores the
// image and, if asked, carries the loss's image derivative back to the splats. The first test
// nudges one number at a time through loss_of; the second skips the loss and feeds the backward
// pass a constant derivative.
struct Scene {
  Splats<double> splats;
  Camera<double> cam;
  std::vector<double> target;
};

// Six splats in front of a 40x28 camera (three by two tiles), large enough to reach every tile,
// with view-dependent colour up to degree 3 and opacities well inside the unclamped range.
Scene small_scene() {
  Scene s;
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1, 1);
  const size_t n = 6;
  s.splats.resize(n);
  for (size_t i = 0; i < n; ++i) {
    s.splats.pos[3 * i] = 0.4 * u(rng);
    s.splats.pos[3 * i + 1] = 0.3 * u(rng);
    s.splats.pos[3 * i + 2] = 0.3 * u(rng);
    for (int k = 0; k < 3; ++k) s.splats.log_scale[3 * i + k] = std::log(0.25 + 0.1 * u(rng));
    // The first component stays between 0.6 and 1.4, so the quaternion cannot vanish, and it is
    // deliberately left without unit length.
    for (int k = 0; k < 4; ++k) s.splats.rot[4 * i + k] = (k == 0 ? 1.0 : 0.0) + 0.4 * u(rng);
    s.splats.opacity[i] = 0.5 * u(rng);
    for (size_t k = 0; k < kShFloats; ++k)
      s.splats.sh[kShFloats * i + k] = (k < 3 ? 1.0 : 0.3) * u(rng);
  }
  s.cam.width = 40, s.cam.height = 28;
  s.cam.fx = 40, s.cam.fy = 42, s.cam.cx = 19.5, s.cam.cy = 14.25;
  // A slightly turned camera 3 units back.
  const double a = 0.2, c = std::cos(a), sn = std::sin(a);
  s.cam.R = {c, 0, -sn, 0, 1, 0, sn, 0, c};
  s.cam.t = {0.1, -0.05, 3.0};
  s.target.resize(40 * 28 * 3);
  for (double& v : s.target) v = 0.5 + 0.4 * u(rng);
  return s;
}

double loss_of(const Scene& s, const Splats<double>& p, ThreadPool& pool, Splats<double>* grad) {
  // backward gets no camera or image, so it must follow forward on this same object.
  Rasterizer<double> r(pool);
  std::vector<double> image, dl;
  r.forward(p, 3, s.cam, {0.1, 0.2, 0.3}, image);
  const auto l =
      photometric_loss<double>(image, s.target, {}, s.cam.width, s.cam.height, 0.2, dl, pool);
  if (grad) r.backward(p, dl, *grad);
  return l.loss;
}

TEST(CpuTrainerGradient, EveryParameterKindMatchesFiniteDifferences) {
  const Scene scene = small_scene();
  ThreadPool pool(3);
  Splats<double> grad;
  loss_of(scene, scene.splats, pool, &grad);
  const char* names[] = {"position", "log scale", "rotation", "opacity", "sh"};
  for (size_t kind = 0; kind < 5; ++kind) {
    SCOPED_TRACE(names[kind]);
    const auto& g = *grad.groups()[kind];
    size_t checked = 0;
    for (size_t e = 0; e < g.size(); ++e) {
      Splats<double> plus = scene.splats, minus = scene.splats;
      // The central difference errs by about h² = 1e-12 and double round-off by about 1e-16 / h =
      // 1e-10, far below the tolerance.
      const double h = 1e-6;
      (*plus.groups()[kind])[e] += h;
      (*minus.groups()[kind])[e] -= h;
      const double numeric =
          (loss_of(scene, plus, pool, nullptr) - loss_of(scene, minus, pool, nullptr)) / (2 * h);
      // Dividing by the larger of the two makes a gradient wrongly left at zero score 1 and fail.
      const double scale = std::max(std::abs(numeric), std::abs(g[e]));
      if (scale < 1e-7) continue;  // a coefficient this scene does not reach
      ++checked;
      EXPECT_LT(std::abs(numeric - g[e]) / scale, 1e-3)
          << "element " << e << ": analytic " << g[e] << ", numeric " << numeric;
    }
    // Skipped elements prove nothing, so over half of each group must really have been compared.
    EXPECT_GT(checked, g.size() / 2);
  }
}

TEST(CpuTrainerGradient, TheThreadCountChangesNeitherTheImageNorTheGradients) {
  const Scene scene = small_scene();
  Splats<float> s;
  s.resize(scene.splats.size());
  for (size_t k = 0; k < 5; ++k)
    for (size_t e = 0; e < scene.splats.groups()[k]->size(); ++e)
      (*s.groups()[k])[e] = static_cast<float>((*scene.splats.groups()[k])[e]);
  auto run = [&](unsigned threads) {
    ThreadPool pool(threads);
    Rasterizer<float> r(pool);
    std::vector<float> image, dl(scene.target.size(), 0.01f);
    r.forward(s, 3, scene.cam.as<float>(), {0, 0, 0}, image);
    Splats<float> g;
    r.backward(s, dl, g);
    return std::pair{image, g.pos};
  };
  // Seven threads outnumber the six tiles. The comparisons are exact, so even a changed order of
  // float additions would show.
  const auto one = run(1), four = run(4), seven = run(7);
  EXPECT_EQ(one.first, four.first);
  EXPECT_EQ(one.second, four.second);
  EXPECT_EQ(one.second, seven.second);
}

}  // namespace
}  // namespace tz::trainer
