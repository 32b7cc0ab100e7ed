// The cut-out's time per photo with the stand-in model (a 1 × 1 convolution and a sigmoid, made
// with the onnx package): one 512 × 512 inference (normalisation, the network run through
// OpenCV's DNN module, the mask conversion), and a whole 4032 × 3024 photo (squeeze, inference,
// scale-back, grow, alpha). The real segmentation network costs far more per inference; this
// measures what the cut-out itself adds around it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>

#include "bench_support.h"
#include "engines/cutout/masks/mask_ops.h"
#include "engines/cutout/process.h"
#include "engines/cutout/remover.h"

namespace {

using namespace tz::engines::cutout;
using tz::image::Image;
using tz::image::PixelLayout;

Remover& remover() {
  static Remover r = [] {
    const auto model = tz::bench::temp_dir() / "model.onnx";
    const std::string cmd = "/usr/bin/python3 '" + std::string(TZ_SOURCE_DIR) +
                            "/tests/engines/cutout/make_model.py' '" + model.string() + "' mean";
    if (std::system(cmd.c_str()) != 0) std::abort();
    ModelLock lock;
    lock.file_name = "model.onnx";
    lock.sha256 = *file_sha256(model);
    lock.input_name = "input_image";
    lock.output_name = "mask";
    lock.input_size = 512;
    auto loaded = Remover::load(model, lock);
    if (!loaded) std::abort();
    return std::move(*loaded);
  }();
  return r;
}

Image noise(uint32_t w, uint32_t h) {
  Image img = Image::blank(w, h, PixelLayout::Rgb8);
  std::mt19937 rng(3);
  for (auto& b : img.data) b = static_cast<uint8_t>(rng());
  return img;
}

void BM_Predict512(benchmark::State& state) {
  Image photo = noise(512, 512);
  for (auto _ : state) benchmark::DoNotOptimize(remover().predict(photo));
}
BENCHMARK(BM_Predict512)->Unit(benchmark::kMillisecond);

void BM_CutOutPhoto4032x3024(benchmark::State& state) {
  Image photo = noise(4032, 3024);
  for (auto _ : state) {
    auto mask = remover().predict(photo);
    Image full = resize_triangle(*mask, photo.width, photo.height);
    benchmark::DoNotOptimize(cut_out(photo, grow(full, kMaskGrowRadius)));
  }
}
BENCHMARK(BM_CutOutPhoto4032x3024)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
