// Scanning a folder of 2,000 JPEG photographs: the scan reads headers only, so it should stay
// within twice the time of ImageMagick's `identify -ping` on the same folder, which the
// benchmark also measures (as the counter identify_ping_s) when ImageMagick is installed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "media/images/image_sequence.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

bool run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// 2,000 copies of one 1920×1080 JPEG made by FFmpeg.
const fs::path& folder() {
  static const fs::path dir = [] {
    fs::path d = tz::bench::temp_dir() / "images";  // removed at exit
    fs::create_directories(d);
    fs::path first = d / "IMG_1.jpg";
    run({"/usr/bin/ffmpeg", "-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i",
         "testsrc=size=1920x1080", "-frames:v", "1", "-pix_fmt", "yuvj420p", first.string()});
    for (int i = 2; i <= 2000; ++i) fs::copy_file(first, d / ("IMG_" + std::to_string(i) + ".jpg"));
    return d;
  }();
  return dir;
}

double identify_ping_seconds() {
  if (!fs::exists("/usr/bin/identify")) return -1;
  std::vector<std::string> argv{"/usr/bin/identify", "-ping"};
  for (int i = 1; i <= 2000; ++i)
    argv.push_back((folder() / ("IMG_" + std::to_string(i) + ".jpg")).string());
  auto start = std::chrono::steady_clock::now();
  if (!run(argv)) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ScanImageSequence2000Jpegs(benchmark::State& state) {
  const fs::path& dir = folder();
  for (auto _ : state) {
    auto scan = tz::media::scan_image_sequence(dir);
    if (!scan || scan->info.image_count != 2000) state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(scan);
  }
  static const double identify = identify_ping_seconds();
  state.counters["identify_ping_s"] = identify;
}
BENCHMARK(BM_ScanImageSequence2000Jpegs)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
