// Exact frame extraction against plain FFmpeg: 30 planned frames of a 60 s 1080p H.264 clip,
// once through extract_selected_frames (statistics, proof, renaming, COLMAP mirror and output
// checks; on this FFmpeg the statistics come from showinfo lines) and once as a bare
// `ffmpeg -vf select=...` writing the same frames in the same format. The figure that matters is
// the ratio of the two times (at most 1.5).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "bench_support.h"
#include "core/process/process.h"
#include "engines/ffmpeg/args.h"
#include "engines/ffmpeg/extraction/extraction.h"

namespace {

namespace stdfs = std::filesystem;
const stdfs::path kFfmpeg = "/usr/bin/ffmpeg";

// The benchmark's temporary folder (the clip and the frames), removed at exit.
const stdfs::path& work_dir() {
  return tz::bench::temp_dir();
}

// The 60 s, 30 fps, 1920x1080 clip, made once per process.
const stdfs::path& clip() {
  static const stdfs::path path = [] {
    stdfs::path p = work_dir() / "clip.mp4";
    tz::process::ProcessSpec spec;
    spec.program = kFfmpeg;
    spec.args = {"-nostdin", "-y",       "-v",       "error",
                 "-f",       "lavfi",    "-i",       "testsrc2=size=1920x1080:rate=30",
                 "-t",       "60",       "-c:v",     "libx264",
                 "-preset",  "veryfast", "-pix_fmt", "yuv420p",
                 p.string()};
    auto out = tz::process::ProcessManager().run(std::move(spec));
    if (!out || !out->success) {
      fmt::print(stderr, "cannot make the benchmark clip\n");
      std::exit(1);
    }
    return p;
  }();
  return path;
}

std::vector<tz::media::PlannedFrame> plan() {
  std::vector<tz::media::PlannedFrame> p;
  for (uint64_t i = 0; i < 30; ++i)
    p.push_back({i * 60 + 17, static_cast<double>(i * 60 + 17) / 30});
  return p;
}

void BM_ExtractSelectedFrames(benchmark::State& state) {
  const auto& video = clip();
  const auto frames_plan = plan();
  tz::process::ProcessManager pm;
  for (auto _ : state) {
    stdfs::path root = work_dir() / "exact";
    stdfs::remove_all(root);
    auto r =
        tz::engines::extract_selected_frames(kFfmpeg, video, root / "frames", root / "colmap",
                                             root / "masks", frames_plan, pm, std::nullopt, false);
    if (!r || r->frame_count != 30) {
      state.SkipWithError(r ? "wrong frame count" : r.error().display().c_str());
      return;
    }
  }
}

void BM_PlainFfmpegSelect(benchmark::State& state) {
  const auto& video = clip();
  const std::string expression = tz::engines::selection_expression(plan());
  tz::process::ProcessManager pm;
  for (auto _ : state) {
    stdfs::path out = work_dir() / "plain";
    stdfs::remove_all(out);
    stdfs::create_directories(out);
    tz::process::ProcessSpec spec;
    spec.program = kFfmpeg;
    spec.args = {"-hide_banner",
                 "-nostdin",
                 "-nostats",
                 "-y",
                 "-i",
                 video.string(),
                 "-vf",
                 "select='" + expression + "'",
                 "-fps_mode",
                 "passthrough",
                 "-q:v",
                 "2",
                 "-start_number",
                 "1",
                 (out / "frame_%06d.jpg").string()};
    auto r = pm.run(std::move(spec));
    if (!r || !r->success) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
  }
}

BENCHMARK(BM_ExtractSelectedFrames)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PlainFfmpegSelect)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
