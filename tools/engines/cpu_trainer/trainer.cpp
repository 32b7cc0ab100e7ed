/*
 * Trains a splat model by repeating one cycle: render a view, compare it with its image, turn the
 * loss gradient into parameter gradients, and take an Adam step. The splats start from the sparse
 * points plus a shell around the cameras, and at intervals the loop rebuilds the whole set by
 * cloning, splitting and pruning. Adam's moments and the gradient sums are indexed by splat, so
 * they have to be rebuilt together with it. One seeded generator serves both the view order and
 * the split positions, so an extra draw anywhere changes everything after it.
 */
#include "cpu_trainer/trainer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <random>

#include <fmt/format.h>

#include "cpu_trainer/model/model_file.h"
#include "cpu_trainer/model/neighbours.h"
#include "cpu_trainer/render/loss.h"
#include "cpu_trainer/render/rasterizer.h"
#include "cpu_trainer/render/sh.h"

namespace tz::trainer {

namespace {

constexpr float kLambda = 0.2f;
constexpr float kInitialOpacity = 0.1f;
constexpr float kPruneOpacity = 0.005f;
constexpr uint64_t kOpacityResetEvery = 3000;

float logit(float p) {
  return std::log(p / (1 - p));
}

// Adam over the five parameter groups, with a learning rate per group.
class Adam {
 public:
  void resize(size_t n) {
    m_.resize(n);
    v_.resize(n);
  }
  void step(Splats<float>& p, const Splats<float>& g, const std::array<float, 5>& lr,
            float sh_rest_lr, ThreadPool& pool) {
    ++t_;
    const float b1 = 0.9f, b2 = 0.999f, eps = 1e-15f;
    // Corrects for moments that start at zero. At t = 1 the divisors are 0.1 and 0.001, so the
    // first update is the full rate in the gradient's direction, whatever its size. The counter is
    // shared, so splats added later get no such correction of their own.
    const float c1 = 1 - std::pow(b1, float(t_)), c2 = 1 - std::pow(b2, float(t_));
    for (size_t k = 0; k < 5; ++k) {
      auto& P = *p.groups()[k];
      const auto& G = *g.groups()[k];
      auto& M = *m_.groups()[k];
      auto& V = *v_.groups()[k];
      pool.ranges(P.size(), [&](unsigned, size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
          // With both values zero the parameter would not move anyway; skipping also leaves V
          // undecayed.
          if (G[i] == 0 && M[i] == 0) continue;
          M[i] = b1 * M[i] + (1 - b1) * G[i];
          V[i] = b2 * V[i] + (1 - b2) * G[i] * G[i];
          // Group 4 is the harmonics, where the first 3 of each 48 floats are the constant colour
          // term. Index 50 (50 % 48 = 2) takes lr[4], index 51 takes the lower rate.
          const float rate = k == 4 && i % kShFloats >= 3 ? sh_rest_lr : lr[k];
          P[i] -= rate * (M[i] / c1) / (std::sqrt(V[i] / c2) + eps);
        }
      });
    }
  }
  Splats<float>& m() { return m_; }
  Splats<float>& v() { return v_; }
  // Forgets momentum built up before the opacities were changed from outside; the step counter
  // keeps running.
  void reset_opacity() {
    std::fill(m_.opacity.begin(), m_.opacity.end(), 0.0f);
    std::fill(v_.opacity.begin(), v_.opacity.end(), 0.0f);
  }

 private:
  Splats<float> m_, v_;
  uint64_t t_ = 0;
};

// Copies splat `from` of `src` to the end of `dst`.
void append(Splats<float>& dst, const Splats<float>& src, size_t from) {
  const auto sg = src.groups();
  auto dg = dst.groups();
  for (size_t k = 0; k < 5; ++k) {
    const size_t w = Splats<float>::kWidths[k];
    // `src` must be a different object from `dst`, as a vector cannot insert a range of itself.
    dg[k]->insert(dg[k]->end(), sg[k]->begin() + from * w, sg[k]->begin() + (from + 1) * w);
  }
}

// Growing a vector fills the new elements with zeros, which gives a new splat empty moments.
void append_zero(Splats<float>& dst) {
  dst.resize(dst.size() + 1);
}

// The largest distance of a camera from the mean camera centre, plus a tenth: two cameras 4 units
// apart give 2.2. It sets the scale for the centre learning rate, the shell radius and the split
// and prune sizes. The floor keeps these above zero when all cameras share one place.
double scene_extent(const std::vector<View>& views) {
  std::array<double, 3> mean{0, 0, 0};
  for (const auto& v : views) {
    const auto c = v.cam.centre();
    for (int k = 0; k < 3; ++k) mean[k] += c[k] / views.size();
  }
  double r = 0;
  for (const auto& v : views) {
    const auto c = v.cam.centre();
    r = std::max(r, std::hypot(c[0] - mean[0], c[1] - mean[1], c[2] - mean[2]));
  }
  return std::max(1.1 * r, 1e-3);
}

// Sparse points cover surfaces that features were found on, never a featureless sky or far
// background: a shell of splats around the cameras, three extents out, gives those a place to
// be learnt (a tenth of the cap, at most 2000, when a cap leaves room).
void add_background_shell(Splats<float>& s, const std::vector<View>& views, double extent,
                          std::optional<uint64_t> cap) {
  size_t count = 2000;
  if (cap) count = std::min<size_t>(count, *cap / 10);
  // The points come first and the shell takes what is left. With a cap of 1000 and 950 points, the
  // tenth is 100 but only 50 fit.
  if (cap && s.size() + count > *cap) count = *cap > s.size() ? *cap - s.size() : 0;
  if (count == 0) return;
  std::array<double, 3> centre{0, 0, 0};
  for (const auto& v : views) {
    const auto c = v.cam.centre();
    for (int k = 0; k < 3; ++k) centre[k] += c[k] / views.size();
  }
  const double radius = 3 * extent;
  // Each splat's share of the sphere is 4 pi radius^2 / count; half the side of a square of that
  // area becomes its scale, stored as a log.
  const float scale = static_cast<float>(std::log(radius * std::sqrt(4 * M_PI / count) * 0.5));
  const size_t first = s.size();
  s.resize(first + count);
  for (size_t j = 0; j < count; ++j) {
    const size_t i = first + j;
    // Equal steps in height cut a sphere into bands of equal area, so the points spread evenly; 4
    // points get y = 0.75, 0.25, -0.25, -0.75. The half offset keeps them off the poles.
    const double y = 1 - 2 * (j + 0.5) / count, r = std::sqrt(1 - y * y), a = 2.399963229728653 * j;
    const double d[3] = {r * std::cos(a), y, r * std::sin(a)};
    for (int k = 0; k < 3; ++k) {
      s.pos[3 * i + k] = static_cast<float>(centre[k] + radius * d[k]);
      s.log_scale[3 * i + k] = scale;
    }
    // w = 1 is the identity rotation; an all-zero quaternion could not be normalised.
    s.rot[4 * i] = 1;
    s.opacity[i] = logit(kInitialOpacity);
  }
}

}  // namespace

Splats<float> initial_splats(const std::vector<sfm::Point>& points, std::optional<uint64_t> cap) {
  std::vector<size_t> pick(points.size());
  std::iota(pick.begin(), pick.end(), 0);
  if (cap && points.size() > *cap) {
    pick.resize(*cap);
    // Ten points with a cap of 4 give indices 0, 2, 5, 7. The list is longer than the cap here, so
    // no index repeats.
    for (size_t i = 0; i < pick.size(); ++i) pick[i] = i * points.size() / *cap;
  }
  std::vector<std::array<double, 3>> xyz;
  for (size_t i : pick) xyz.push_back(points[i].xyz);
  const std::vector<float> scales = neighbour_scales(xyz);
  Splats<float> s;
  s.resize(pick.size());
  s.zero();
  for (size_t j = 0; j < pick.size(); ++j) {
    const auto& p = points[pick[j]];
    for (int k = 0; k < 3; ++k) {
      s.pos[3 * j + k] = static_cast<float>(p.xyz[k]);
      // The value is stored as it comes, so `neighbour_scales` has to return logs. All three axes
      // share it, which makes the splat a sphere.
      s.log_scale[3 * j + k] = scales[j];
      // Centres the colour on mid-grey and divides by the constant basis function: 255 becomes
      // about 1.77, 0 about -1.77.
      s.sh[kShFloats * j + k] = static_cast<float>((p.rgb[k] / 255.0 - 0.5) / kShC0);
    }
    s.rot[4 * j] = 1;
    s.opacity[j] = logit(kInitialOpacity);
  }
  return s;
}

Evaluation evaluate(const Splats<float>& s, int sh_degree, const std::vector<View>& views,
                    ThreadPool& pool) {
  Evaluation e;
  if (views.empty()) return e;
  Rasterizer<float> r(pool);
  std::vector<float> image;
  for (const auto& v : views) {
    r.forward(s, sh_degree, v.cam, {0, 0, 0}, image);
    std::vector<float> target = v.rgb;
    // Masked-out pixels take the target's colour, so they add no error but still count in the
    // averages.
    if (!v.mask.empty())
      for (size_t i = 0; i < image.size(); ++i)
        if (v.mask[i / 3] == 0) image[i] = target[i];
    e.psnr += psnr(image, target) / views.size();
    e.ssim += ssim(image, target, v.cam.width, v.cam.height, pool) / views.size();
  }
  return e;
}

Result<TrainResult> train(const std::filesystem::path& dataset_path, const TrainOptions& o,
                          const Say& say, const std::atomic<bool>* stop) {
  using Clock = std::chrono::steady_clock;
  say(fmt::format("Loading dataset {}", dataset_path.string()));
  auto data = load_dataset(dataset_path, {o.max_resolution, o.holdout_every}, stop);
  if (!data) return std::unexpected(data.error());
  const uint64_t total = std::max<uint64_t>(1, o.total_steps);
  const uint64_t refine = std::max<uint64_t>(1, o.refine_every);
  const uint64_t growth_stop = o.growth_stop.value_or(total * 3 / 4);
  const uint64_t growth_start = std::min<uint64_t>(o.growth_start, total / 10);
  const int max_degree = std::clamp(o.sh_degree, 0, 3);
  // Steps between rises of the degree: 2000 steps give 400, so degree 1 starts at step 401 and
  // degree 3 at step 1201.
  const uint64_t sh_every = std::clamp<uint64_t>(total / 5, 1, 1000);
  say(fmt::format(
      "Training config: total_iters={} start_iter=0 refine_every={} sh_degree={} max_splats={} "
      "images={} held_out={} threads={} seed={} max_resolution={}",
      total, refine, max_degree, o.max_splats ? std::to_string(*o.max_splats) : "none",
      data->train.size(), data->held_out.size(), o.threads, o.seed, o.max_resolution));
  say("Initial splat initialization started");
  const auto t0 = Clock::now();
  Splats<float> s = initial_splats(data->points, o.max_splats);
  const double extent = scene_extent(data->train);
  add_background_shell(s, data->train, extent, o.max_splats);
  say(fmt::format("Initial splats initialized in {:.2f}s: {}",
                  std::chrono::duration<double>(Clock::now() - t0).count(), s.size()));
  say("Trainer preparation started");
  ThreadPool pool(o.threads);
  Rasterizer<float> raster(pool);
  Adam adam;
  adam.resize(s.size());
  std::mt19937_64 rng(o.seed);
  std::vector<size_t> order;
  size_t cursor = 0;
  std::vector<float> image, dl, view_grad, grad_sum(s.size(), 0.0f);
  std::vector<uint32_t> grad_count(s.size(), 0);
  Splats<float> grad;
  const uint64_t report_every = std::max<uint64_t>(1, total / 100);
  say("Start training loop");
  double loss_avg = 0;
  auto last_report = Clock::now();
  for (uint64_t step = 1; step <= total; ++step) {
    if (stop && stop->load()) return std::unexpected(Error::cancelled());
    // Both are 0 at first, so step 1 shuffles too. Every view is used once before any repeats.
    if (cursor == order.size()) {
      order.resize(data->train.size());
      std::iota(order.begin(), order.end(), 0);
      std::shuffle(order.begin(), order.end(), rng);
      cursor = 0;
    }
    const View& view = data->train[order[cursor++]];
    const int degree = std::min<int>(max_degree, static_cast<int>((step - 1) / sh_every));
    raster.forward(s, degree, view.cam, {0, 0, 0}, image);
    const auto loss = photometric_loss<float>(image, view.rgb, view.mask, view.cam.width,
                                              view.cam.height, kLambda, dl, pool);
    loss_avg = step == 1 ? loss.loss : 0.95 * loss_avg + 0.05 * loss.loss;
    // Needs the splats exactly as `forward` saw them, so it must run before the Adam step.
    raster.backward(s, dl, grad, &view_grad);
    for (size_t i = 0; i < s.size(); ++i)
      if (raster.radii()[i] > 0) grad_sum[i] += view_grad[i], ++grad_count[i];
    // Centres move at a rate that decays exponentially over the run, in scene units.
    const double f = double(step - 1) / double(std::max<uint64_t>(1, total - 1));
    // Falls from 1.6e-4 to 1.6e-6 times the extent between the first and last step.
    const float lr_pos = static_cast<float>(1.6e-4 * extent * std::pow(0.01, f));
    adam.step(s, grad, {lr_pos, 5e-3f, 1e-3f, 5e-2f, 2.5e-3f}, 2.5e-3f / 20, pool);

    // Pruning happens only in this window too. With the default options it runs from step 600 to
    // step 22400.
    if (step % refine == 0 && step < growth_stop && step >= growth_start) {
      // Densify: the splats whose mean view-space gradient passed the threshold grow, the
      // largest gradients first while the cap leaves room; small ones are cloned, large ones
      // split in two smaller ones drawn from the splat itself.
      std::vector<size_t> grow;
      for (size_t i = 0; i < s.size(); ++i)
        if (grad_count[i] && grad_sum[i] / grad_count[i] >= o.growth_threshold) grow.push_back(i);
      // A stable sort keeps ties in index order, so the cut at the cap is repeatable.
      std::stable_sort(grow.begin(), grow.end(), [&](size_t a, size_t b) {
        return grad_sum[a] / grad_count[a] > grad_sum[b] / grad_count[b];
      });
      const uint64_t cap = o.max_splats.value_or(UINT64_MAX);
      // A clone or a split adds exactly one splat net, so `room` is also the number that may grow.
      // Places freed by pruning in this round count only in the next.
      const uint64_t room = cap > s.size() ? cap - s.size() : 0;
      if (grow.size() > room) grow.resize(room);
      Splats<float> next, m, v;
      std::vector<uint8_t> pruned(s.size(), 0), grows(s.size(), 0);
      for (size_t i : grow) grows[i] = 1;
      const bool big_prune = step > kOpacityResetEvery;
      for (size_t i = 0; i < s.size(); ++i) {
        const float smax = std::exp(
            std::max({s.log_scale[3 * i], s.log_scale[3 * i + 1], s.log_scale[3 * i + 2]}));
        const float alpha = 1 / (1 + std::exp(-s.opacity[i]));
        // A splat chosen to grow is kept even if it is faint or oversized.
        if (alpha < kPruneOpacity || (big_prune && smax > 0.5 * extent)) pruned[i] = !grows[i];
      }
      std::normal_distribution<float> normal(0, 1);
      for (size_t i = 0; i < s.size(); ++i) {
        if (pruned[i]) continue;
        const float smax = std::exp(
            std::max({s.log_scale[3 * i], s.log_scale[3 * i + 1], s.log_scale[3 * i + 2]}));
        const bool split = grows[i] && smax > 0.01 * extent;
        const int copies = grows[i] ? 2 : 1;
        for (int c = 0; c < copies; ++c) {
          append(next, s, i);
          // Moments are appended in step with `next` so that indices match. Both copies of a grown
          // splat start from zero moments.
          if (c == 0 && !grows[i]) {
            append(m, adam.m(), i);
            append(v, adam.v(), i);
          } else {
            append_zero(m);
            append_zero(v);
          }
          if (!split) continue;
          const size_t j = next.size() - 1;
          const float* q = &s.rot[4 * i];
          const float qn = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
          const float w = q[0] / qn, x = q[1] / qn, y = q[2] / qn, z = q[3] / qn;
          const float R[9] = {
              1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
              2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
              2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};
          float e[3];
          // Draws an offset along the splat's own axes, with its scales as standard deviations; R
          // then turns it into world space.
          for (int k = 0; k < 3; ++k) e[k] = normal(rng) * std::exp(s.log_scale[3 * i + k]);
          for (int r = 0; r < 3; ++r)
            next.pos[3 * j + r] += R[r * 3] * e[0] + R[r * 3 + 1] * e[1] + R[r * 3 + 2] * e[2];
          // Subtracting a log divides the scale: 0.8 becomes 0.5.
          for (int k = 0; k < 3; ++k) next.log_scale[3 * j + k] -= std::log(1.6f);
        }
      }
      s = std::move(next);
      adam.m() = std::move(m);
      adam.v() = std::move(v);
      grad_sum.assign(s.size(), 0.0f);
      grad_count.assign(s.size(), 0);
      say(fmt::format("Refine iter {}, {} splats", step, s.size()));
    }
    // Lowers opacities to at most 0.01, which is still above the pruning limit, and leaves over
    // 1000 steps to recover. It comes after refinement, so at step 3000 pruning still sees the old
    // values.
    if (step % kOpacityResetEvery == 0 && step < growth_stop && step + 1000 < total) {
      const float cap = logit(0.01f);
      for (float& op : s.opacity) op = std::min(op, cap);
      adam.reset_opacity();
    }
    // A line every hundredth of the run, and at least one a second.
    if (step % report_every == 0 || step == total ||
        Clock::now() - last_report > std::chrono::seconds(1)) {
      last_report = Clock::now();
      say(fmt::format("Training progress: iteration={} total={} lod=0 loss={:.4f} splats={}", step,
                      total, loss_avg, s.size()));
    }
    // The last step is left to the evaluation after the loop, which uses the full degree.
    if (o.eval_every && !data->held_out.empty() && step % o.eval_every == 0 && step != total) {
      say(fmt::format("Running evaluation for iteration {}", step));
      const Evaluation e = evaluate(s, degree, data->held_out, pool);
      say(fmt::format("Eval PSNR {:.2f}, ssim {:.4f}", e.psnr, e.ssim));
    }
  }
  TrainResult out;
  out.sh_degree = max_degree;
  if (!data->held_out.empty()) {
    say(fmt::format("Running evaluation for iteration {}", total));
    out.evaluation = evaluate(s, max_degree, data->held_out, pool);
    say(fmt::format("Eval PSNR {:.2f}, ssim {:.4f}", out.evaluation->psnr, out.evaluation->ssim));
  }
  if (!o.export_path.empty()) {
    say("Export started: " + o.export_path.string());
    const auto te = Clock::now();
    if (auto w = write_model(o.export_path, s, max_degree, "CPU trainer"); !w) {
      say(fmt::format("Export failed after {:.2f}s",
                      std::chrono::duration<double>(Clock::now() - te).count()));
      return std::unexpected(w.error());
    }
    say("Export succeeded: " + o.export_path.string());
  }
  out.splats = std::move(s);
  return out;
}

}  // namespace tz::trainer
