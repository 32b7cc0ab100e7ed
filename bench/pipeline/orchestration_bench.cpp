// Orchestration overhead of a whole generation: a real video through the runner's engine check,
// the project store, the dispatcher and the video road, with the real FFmpeg and the stand-in
// COLMAP and trainer, the trainer slowed to a fixed time per progress line. Every engine is
// started through a wrapper that records its own wall time (the trainer, which must stay the
// binary the manifest names, records its own), so the overhead is the run's wall time minus the
// time during which an engine ran. Prints one line per run and the median overhead in percent.
//
//   orchestration_bench [runs=3] [trainer_ms_per_line=40] [real]
//
// With "real" the stand-in COLMAP hands its runs to Debian's COLMAP 3.8 and the input is the
// rendered sample scene of the build (sample-scene/orbit.mp4); the stand-in's own translation
// around each COLMAP 3.8 run counts as engine time.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/process/process.h"
#include "core/records/crypto.h"
#include "media/video/generation_policy.h"
#include "pipeline/program/roads.h"
#include "pipeline/run/runner.h"

namespace stdfs = std::filesystem;
using namespace tz;

namespace {

stdfs::path standins() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  buf[n > 0 ? n : 0] = 0;
  return stdfs::path(buf).parent_path().parent_path() / "tools" / "engines" / "bin";
}

// A wrapper that runs `real` and appends its start and end (nanoseconds) to `log`.
void write_wrapper(const stdfs::path& wrapper, const stdfs::path& real, const stdfs::path& log) {
  std::ofstream(wrapper)
      << "#!/bin/sh\nstart=$(date +%s%N)\n\"" << real.string()
      << "\" \"$@\"\nrc=$?\nend=$(date +%s%N)\necho $start $end ${0##*/} $1 >> \"" << log.string()
      << "\"\nexit $rc\n";
  stdfs::permissions(wrapper, stdfs::perms::owner_all | stdfs::perms::group_read |
                                  stdfs::perms::group_exec | stdfs::perms::others_read |
                                  stdfs::perms::others_exec);
}

// The time during which at least one engine ran (the engine checks run four at once).
double engine_seconds(const stdfs::path& log) {
  std::ifstream in(log);
  std::vector<std::pair<long long, long long>> spans;
  std::string line;
  while (std::getline(in, line)) {
    long long a = 0, b = 0;
    if (std::sscanf(line.c_str(), "%lld %lld", &a, &b) == 2) spans.emplace_back(a, b);
  }
  std::sort(spans.begin(), spans.end());
  double total = 0;
  long long open = 0, close = -1;
  for (auto [a, b] : spans) {
    if (a > close) {
      if (close > open) total += static_cast<double>(close - open);
      open = a;
      close = b;
    } else {
      close = std::max(close, b);
    }
  }
  if (close > open) total += static_cast<double>(close - open);
  return total / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::string slow = argc > 2 ? argv[2] : "40";
  std::string tmpl = (stdfs::temp_directory_path() / "tz-orchestration-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const stdfs::path root = tmpl;
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  ::setenv("TZ_STANDIN_BRUSH_MODE", ("slow=" + slow).c_str(), 1);
  const bool real = argc > 3 && std::string(argv[3]) == "real";
  if (real)
    ::setenv("TZ_STANDIN_COLMAP_MODE", "real", 1);
  else
    ::unsetenv("TZ_STANDIN_COLMAP_MODE");

  stdfs::path video = root / "clip.mp4";
  process::ProcessManager pm;
  if (real) {
    video = standins().parent_path().parent_path().parent_path() / "sample-scene" / "orbit.mp4";
    if (!stdfs::is_regular_file(video)) {
      std::fprintf(stderr, "the build's sample scene %s is missing\n", video.c_str());
      return 1;
    }
  } else {
    process::ProcessSpec make;
    make.program = "/usr/bin/ffmpeg";
    make.args = {"-hide_banner",
                 "-nostdin",
                 "-y",
                 "-f",
                 "lavfi",
                 "-i",
                 "testsrc=size=160x120:rate=10",
                 "-t",
                 "3",
                 "-pix_fmt",
                 "yuv420p",
                 "-c:v",
                 "libx264",
                 "-g",
                 "5",
                 video.string()};
    auto made = pm.run(make);
    if (!made || !made->success) {
      std::fprintf(stderr, "could not make the test video\n");
      return 1;
    }
  }

  const stdfs::path engines_dir = root / "engines";
  stdfs::create_directories(engines_dir / "real");
  stdfs::copy_file(standins() / "colmap", engines_dir / "real" / "colmap");
  stdfs::copy_file(standins() / "brush_app", engines_dir / "real" / "brush_app");
  // The vocabulary tree that loop detection verifies, where the locked build keeps it.
  process::ProcessSpec vocab;
  vocab.program = engines_dir / "real" / "colmap";
  vocab.args = {"stand_in_vocab_tree",
                (engines_dir / "lib/colmap/vocab_tree_faiss_flickr100K_words256K.bin").string()};
  (void)pm.run(vocab);

  std::vector<double> overheads;
  for (int i = 0; i < runs; ++i) {
    const stdfs::path log = root / ("engine-times-" + std::to_string(i) + ".log");
    engines::EnginePaths paths;
    paths.root = engines_dir;
    paths.ffmpeg = engines_dir / "ffmpeg";
    paths.ffprobe = engines_dir / "ffprobe";
    paths.colmap = engines_dir / "bin" / "colmap";
    paths.brush = engines_dir / "brush_app";
    stdfs::create_directories(paths.colmap.parent_path());
    write_wrapper(paths.ffmpeg, "/usr/bin/ffmpeg", log);
    write_wrapper(paths.ffprobe, "/usr/bin/ffprobe", log);
    write_wrapper(paths.colmap, engines_dir / "real" / "colmap", log);
    // The trainer is not wrapped: the pipeline reads camera models natively only with the
    // trainer whose digest the manifest names. The stand-in notes its own times instead.
    stdfs::copy_file(engines_dir / "real" / "brush_app", paths.brush,
                     stdfs::copy_options::overwrite_existing);
    ::setenv("TZ_STANDIN_TIMES_LOG", log.c_str(), 1);
    stdfs::remove(log);

    uint64_t events = 0;
    // As the task service runs it: the program's roads, planner on and the task's generation
    // policy, which the shared executor that the video road hands its training to requires.
    auto runner = pipeline::PipelineRunner::new_with_planner(
                      paths, true, [&](pipeline::PipelineEvent) { ++events; })
                      .with_work_order_roads(pipeline::default_work_order_roads())
                      .with_generation_policy(media::GenerationPolicy{})
                      .with_workspace_task_id(crypto::uuid_v4());
    auto start = std::chrono::steady_clock::now();
    auto result = runner.generate(video, root / "projects", presets::Quality::Fast);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result) {
      std::fprintf(stderr, "run %d failed: %s\n", i, result.error().display().c_str());
      return 1;
    }
    double engine = engine_seconds(log);
    if (std::getenv("TZ_BENCH_GAPS")) {
      std::ifstream in(log);
      long long prev_end = 0, t0 = 0;
      char name[256], arg[256];
      std::string line;
      while (std::getline(in, line)) {
        long long a = 0, b = 0;
        name[0] = arg[0] = 0;
        if (std::sscanf(line.c_str(), "%lld %lld %255s %255s", &a, &b, name, arg) < 2) continue;
        if (!t0) t0 = a;
        if (prev_end && a - prev_end > 20000000)
          std::printf("  gap %.0f ms before %s %s at %.3f s\n", (a - prev_end) / 1e6, name, arg,
                      (a - t0) / 1e9);
        prev_end = std::max(prev_end, b);
      }
    }
    double overhead = (wall - engine) / engine * 100.0;
    overheads.push_back(overhead);
    std::printf("run %d: wall %.3f s, engines %.3f s, orchestration %.3f s (%.2f%%), %llu events\n",
                i, wall, engine, wall - engine, overhead, static_cast<unsigned long long>(events));
  }
  std::sort(overheads.begin(), overheads.end());
  std::printf("median orchestration overhead: %.2f%% of the engines' time\n",
              overheads[overheads.size() / 2]);
  std::error_code ec;
  stdfs::remove_all(root, ec);
  return 0;
}
