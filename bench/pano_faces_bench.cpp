// The six perspective faces (1024 × 1024 each, the "high" face size) of a 4096 × 2048 ERP image,
// rendered by render_faces with one thread and with every core. Counters: output megapixels per
// second ("MPix/s") and per second per thread used ("MPix/s/core"). The ERP is a synthetic
// gradient so that no file or decoder is involved.
#include <benchmark/benchmark.h>

#include <thread>

#include "core/cancel.h"
#include "image/image.h"
#include "media/panorama/faces.h"

namespace {

const tz::image::Image& erp() {
  static const tz::image::Image img = [] {
    auto m = tz::image::Image::blank(4096, 2048, tz::image::PixelLayout::Rgba8);
    for (uint32_t y = 0; y < m.height; ++y)
      for (uint32_t x = 0; x < m.width; ++x) {
        uint8_t* p = m.data.data() + (size_t{y} * m.width + x) * 4;
        p[0] = static_cast<uint8_t>(x);
        p[1] = static_cast<uint8_t>(y);
        p[2] = static_cast<uint8_t>(x ^ y);
        p[3] = 255;
      }
    return m;
  }();
  return img;
}

void BM_SixFaces(benchmark::State& state) {
  const unsigned threads = state.range(0) == 0 ? std::max(1u, std::thread::hardware_concurrency())
                                               : static_cast<unsigned>(state.range(0));
  const uint32_t s = 1024;
  const tz::image::Image& img = erp();
  tz::CancellationToken token;
  for (auto _ : state) {
    auto faces = tz::media::render_faces(img, s, token, threads);
    if (!faces) state.SkipWithError("render failed");
    benchmark::DoNotOptimize(faces);
  }
  const double pixels = 6.0 * s * s * static_cast<double>(state.iterations());
  state.counters["MPix/s"] = benchmark::Counter(pixels / 1e6, benchmark::Counter::kIsRate);
  state.counters["MPix/s/core"] =
      benchmark::Counter(pixels / 1e6 / threads, benchmark::Counter::kIsRate);
  state.counters["threads"] = threads;
}
BENCHMARK(BM_SixFaces)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
