// The six perspective faces (1024 × 1024 each, the "high" face size) of a 4096 × 2048 ERP image,
// rendered by render_faces with one thread and with every core, directly and through a face table.
// Counters: output megapixels per second ("MPix/s") and per second per thread used ("MPix/s/core").
// The ERP is a synthetic gradient so that no file or decoder is involved.
#include <benchmark/benchmark.h>

#include <thread>

#include "core/threads/cancel.h"
#include "image/codecs/image.h"
#include "media/panorama/frames/faces.h"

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

constexpr uint32_t kFace = 1024;

// The threads of a run (argument 0: every core).
unsigned threads_of(const benchmark::State& state) {
  return state.range(0) == 0 ? std::max(1u, std::thread::hardware_concurrency())
                             : static_cast<unsigned>(state.range(0));
}

// Times `render` (six faces of the ERP per call) and reports the counters.
template <class Render>
void run(benchmark::State& state, Render&& render) {
  const unsigned threads = threads_of(state);
  for (auto _ : state) {
    auto faces = render(threads);
    if (!faces) state.SkipWithError("render failed");
    benchmark::DoNotOptimize(faces);
  }
  const double pixels = 6.0 * kFace * kFace * static_cast<double>(state.iterations());
  state.counters["MPix/s"] = benchmark::Counter(pixels / 1e6, benchmark::Counter::kIsRate);
  state.counters["MPix/s/core"] =
      benchmark::Counter(pixels / 1e6 / threads, benchmark::Counter::kIsRate);
  state.counters["threads"] = threads;
}

void BM_SixFaces(benchmark::State& state) {
  tz::CancellationToken token;
  run(state,
      [&](unsigned threads) { return tz::media::render_faces(erp(), kFace, token, threads); });
}
BENCHMARK(BM_SixFaces)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same faces through a face table built once before the loop: the cost of every further
// frame of a video.
void BM_SixFacesFromTable(benchmark::State& state) {
  tz::CancellationToken token;
  auto remap = tz::media::FaceRemap::build({erp().width, erp().height, kFace}, token);
  if (!remap) {
    state.SkipWithError("table failed");
    return;
  }
  run(state,
      [&](unsigned threads) { return tz::media::render_faces(erp(), *remap, token, threads); });
}
BENCHMARK(BM_SixFacesFromTable)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
