#pragma once
// The tile-based differentiable rasteriser of Gaussian splats. The forward pass projects every
// splat (EWA splatting with a 0.3-pixel low-pass), bins the visible ones into 16x16 tiles in
// front-to-back order and alpha-composites each pixel; the backward pass walks the same lists
// back to front and gives the gradient of every parameter. Both passes are threaded over tiles
// (and over splats for the per-splat steps) through the pool; the backward pass keeps one
// accumulator per (tile, splat) entry and sums them per splat in tile order, so results are the
// same whatever the number of threads. Built in
// float for training and in double for the gradient check.
#include <cstdint>
#include <vector>

#include "cpu_trainer/pool.h"
#include "cpu_trainer/render/splats.h"

namespace tz::trainer {

inline constexpr int kTile = 16;

template <class T>
class Rasterizer {
 public:
  explicit Rasterizer(ThreadPool& pool) : pool_(pool) {}

  // Renders `s` (SH degree `degree`) from `cam` over background `bg` into `image` (height x
  // width x 3, row-major, linear 0..1 values).
  void forward(const Splats<T>& s, int degree, const Camera<T>& cam, const std::array<T, 3>& bg,
               std::vector<T>& image);
  // Given dL/d(image) of the last forward pass, writes dL/d(parameter) into `grad` (resized and
  // overwritten). `view_grad`, when given, receives per splat the norm of the gradient of its
  // projected centre in normalised device coordinates (0 for splats not drawn).
  void backward(const Splats<T>& s, const std::vector<T>& dl_dimage, Splats<T>& grad,
                std::vector<T>* view_grad = nullptr);

  // Projected radius in pixels of each splat of the last forward pass (0: not drawn).
  const std::vector<int>& radii() const { return radius_; }

 private:
  // What the pixel loops read of one splat, gathered per tile in list order.
  struct Packed {
    T x, y, k0, k1, k2, alpha;
    T rgb[3];
  };
  bool project(const Splats<T>& s, size_t i);
  void pack(size_t tile, std::vector<Packed>& out) const;

  ThreadPool& pool_;
  int degree_ = 0;
  Camera<T> cam_;
  std::array<T, 3> bg_{};
  int tiles_x_ = 0, tiles_y_ = 0;
  // Per splat, from the forward pass.
  std::vector<T> mean2d_, conic_, color_, alpha_, depth_;
  std::vector<int> radius_;
  std::vector<uint8_t> clamped_;  // per colour channel: the raw SH colour was below zero
  std::vector<int> rect_;         // tile rectangle x0, y0, x1, y1 (exclusive)
  // Tiles: splat indices front to back, tile t owns tile_list_[tile_start_[t], tile_start_[t+1]).
  std::vector<uint32_t> tile_start_, tile_list_;
  // Per pixel: transmittance after the last splat, and how many list entries were walked.
  std::vector<T> final_t_;
  std::vector<uint32_t> last_;
  // Per (tile, splat) entry of tile_list_: dL/d(mean2d x, y, conic a, b, c, colour r, g, b,
  // alpha), summed per splat in a fixed order, so the result does not depend on the threads.
  std::vector<T> acc_;
  std::vector<uint32_t> slot_start_, splat_slots_;
};

extern template class Rasterizer<float>;
extern template class Rasterizer<double>;

}  // namespace tz::trainer
