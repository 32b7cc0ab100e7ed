// Reading a 200,000-point, 500-image binary COLMAP model written by our writer, against Debian
// COLMAP's own model_converter reading the same model and writing it back as binary.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/files/fs.h"
#include "sfm/model/colmap_model.h"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using namespace tz::sfm;

// Each point is seen in kTrack images, which gives 200,000 × 4 / 500 = 1,600 tracked observations
// per image.
constexpr size_t kImages = 500;
constexpr size_t kPoints = 200000;
constexpr size_t kTrack = 4;

// Builds the model so that its cross references agree in both directions: an observation names its
// point, and the point's track names the image and the position of that observation.
Model make_model() {
  Model m;
  m.cameras.push_back({1, 2, "SIMPLE_RADIAL", 1920, 1080, {1500.0, 960.0, 540.0, 0.01}});
  m.images.resize(kImages);
  for (size_t i = 0; i < kImages; ++i) {
    ModelImage& im = m.images[i];
    im.id = static_cast<uint32_t>(i + 1);
    // Cosine and sine of the same angle give a quaternion of length one for every image, a turn of
    // 2a about the y axis.
    double a = 0.001 * static_cast<double>(i);
    im.qvec = {std::cos(a), 0, std::sin(a), 0};
    im.tvec = {0.01 * static_cast<double>(i), 0.5, 2.0};
    im.camera_id = 1;
    im.name = "frames/frame_" + std::to_string(i + 1) + ".jpg";
    // Room for 1,600 + 64 entries covers the 1,640 that each image ends up with, so the vectors do
    // not regrow.
    im.observations.reserve(kPoints * kTrack / kImages + 64);
    // These 40 observations belong to no point, so the tracked ones start at index 40.
    for (int u = 0; u < 40; ++u) im.observations.push_back({1.0 * u, 2.0 * u, std::nullopt});
  }
  m.points.resize(kPoints);
  for (size_t p = 0; p < kPoints; ++p) {
    Point& pt = m.points[p];
    pt.id = p + 1;
    pt.xyz = {0.001 * static_cast<double>(p), std::sin(static_cast<double>(p)), 3.0};
    // The casts keep the low eight bits: point 300 gets red 44 and green 1.
    pt.rgb = {static_cast<uint8_t>(p), static_cast<uint8_t>(p >> 8), 200};
    pt.error = 0.75;
    for (size_t k = 0; k < kTrack; ++k) {
      // The offsets 0, 13, 26 and 39 put a point's four observations in four different images;
      // point 1 lands in images 7, 20, 33 and 46. Since 7 shares no factor with 500, the points
      // spread evenly.
      ModelImage& im = m.images[(p * 7 + k * 13) % kImages];
      im.observations.push_back({100.0 + static_cast<double>(k), 50.5, pt.id});
      // The index is taken after the push, so it is the place of the observation just added. Image
      // ids start at 1, so im.id is stored and not the position in m.images.
      pt.track.push_back({im.id, static_cast<uint32_t>(im.observations.size() - 1)});
    }
  }
  return m;
}

// The model and the rewritten copies live in the benchmark's temporary folder, removed at exit.
const stdfs::path& model_dir() {
  // Written once, by whichever benchmark asks first. They all ask before their timed loop, so the
  // writing is not measured.
  static const stdfs::path dir = [] {
    stdfs::path d = tz::bench::temp_dir() / "sparse";
    if (!make_model().write(d)) std::abort();
    return d;
  }();
  return dir;
}

void BM_ReadBinaryModel(benchmark::State& state) {
  const stdfs::path& dir = model_dir();
  for (auto _ : state) {
    auto m = read_model_format(dir, true);
    if (!m) state.SkipWithError("read failed");
    // Keeps the compiler from dropping the result. The model is also destroyed inside the
    // iteration, so freeing it is part of the time.
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ReadBinaryModel)->Unit(benchmark::kMillisecond)->UseRealTime();

// Differs from BM_ReadBinaryModel just in the function called, so the gap between their times is
// the extra cost of read_model.
void BM_ReadAndValidateModel(benchmark::State& state) {
  const stdfs::path& dir = model_dir();
  for (auto _ : state) {
    auto m = read_model(dir);
    if (!m) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ReadAndValidateModel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadAndRewriteModel(benchmark::State& state) {
  const stdfs::path& dir = model_dir();
  stdfs::path out = dir.parent_path() / "ours-out";
  for (auto _ : state) {
    auto m = read_model_format(dir, true);
    // The write is tried only after a successful read, and each iteration reuses the same output
    // folder.
    if (!m || !m->write(out)) state.SkipWithError("read or write failed");
  }
}
BENCHMARK(BM_ReadAndRewriteModel)->Unit(benchmark::kMillisecond)->UseRealTime();

// COLMAP's model_converter reading the model and writing it back as binary.
void BM_ColmapModelConverter(benchmark::State& state) {
  auto colmap = tz::fs::find_program("colmap");
  if (!colmap) {
    state.SkipWithError("colmap is not installed");
    return;
  }
  const stdfs::path& dir = model_dir();
  stdfs::path out = dir.parent_path() / "colmap-out";
  stdfs::create_directories(out);
  std::vector<std::string> args = {
      colmap->string(), "model_converter", "--input_path",  dir.string(),
      "--output_path",  out.string(),      "--output_type", "BIN"};
  // These pointers refer to the strings in `args`, which must stay unchanged while children are
  // being spawned.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Lets Qt start without a display. The child inherits it through `environ`, so it is set before
  // the first spawn.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("spawn failed");
      // Leaves the loop instead of returning, so that the file actions are still destroyed.
      break;
    }
    int st = 0;
    // Waiting inside the loop makes an iteration cover the child's whole life, process start
    // included.
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) state.SkipWithError("model_converter failed");
  }
  posix_spawn_file_actions_destroy(&fa);
}
// The work happens in the child, so wall-clock time is used; this process's own CPU time would
// miss it.
BENCHMARK(BM_ColmapModelConverter)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
