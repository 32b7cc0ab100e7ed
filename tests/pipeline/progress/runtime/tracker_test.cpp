/*
 * Checks how RuntimeTracker turns console lines of the Brush trainer into a runtime snapshot:
 * phase, configuration, device, iteration, speed, splat count and metrics. Time is passed in with
 * each line and each refresh, so gaps and silences are exact and no test has to wait. The first
 * tests feed single lines; the last ones start the trainer binary, record its console and replay
 * the lines. A snapshot reference taken once keeps showing the tracker's current state, so several
 * tests read it again after later lines.
 */
#include "pipeline/progress/runtime/tracker.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tz::pipeline {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

const MonoTime t0 = MonoTime{} + 1000s;

std::string progress_line(uint64_t it, uint64_t total, uint32_t lod) {
  return "INFO brush_process: Training progress: iteration=" + std::to_string(it) +
         " total=" + std::to_string(total) + " lod=" + std::to_string(lod);
}

TEST(RuntimeTrackerTest, OtherEnginesLinesOnlyCountAsOutput) {
  RuntimeTracker t(t0);
  // The last argument marks the line as not coming from Brush. It still resets the silence clock,
  // so at 5 s the age is 5 - 2 = 3 s, but its progress is not read.
  EXPECT_FALSE(t.line(progress_line(1, 10, 0), t0 + 2s, false));
  RuntimeSnapshot s = t.refresh(t0 + 5s);
  EXPECT_EQ(s.phase, "starting");
  EXPECT_FALSE(s.training);
  EXPECT_EQ(s.lastOutputAgeMs, 3000u);
}

TEST(RuntimeTrackerTest, ConfigurationLines) {
  RuntimeTracker t(t0);
  // The name and directory entries do not enter the config map, while the numeric ones do. The
  // totals are also copied into the training state.
  t.line("Training config: name=run directory=/data total_iters=30000 start_iter=0 seed=7", t0);
  const auto& s = t.snapshot();
  EXPECT_EQ(s.config, (std::map<std::string, std::string>{
                          {"seed", "7"}, {"start_iter", "0"}, {"total_iters", "30000"}}));
  ASSERT_TRUE(s.training);
  EXPECT_EQ(s.training->total, 30000u);
  EXPECT_EQ(s.training->startIter, 0u);
  // Splitting at "=" allows an empty side: "=empty" is stored under the empty key and "key=" with
  // an empty value. The total_iters of an export line does not touch the training total.
  t.line("Export config: export_every=500 =empty key= total_iters=1", t0);
  EXPECT_EQ(s.config.at("export_every"), "500");
  EXPECT_EQ(s.config.at(""), "empty");
  EXPECT_EQ(s.config.at("key"), "");
  EXPECT_EQ(s.training->total, 30000u);
}

TEST(RuntimeTrackerTest, SpeedOnlyBetweenCloseLinesOfOneLevel) {
  struct Case {
    std::chrono::milliseconds gap;
    uint32_t second_lod;
    std::optional<double> speed;
  };
  // From 100 to 300 is 200 steps: over 2 s that is 100 per second, over 10 s it is 20. Ten seconds
  // still counts and eleven does not; a change of level or a gap of zero gives no speed either.
  for (const Case& c : {Case{2000ms, 0, 100.0}, Case{10000ms, 0, 20.0}, Case{11000ms, 0, {}},
                        Case{2000ms, 1, {}}, Case{0ms, 0, {}}}) {
    RuntimeTracker t(t0);
    t.set_phase("training");
    EXPECT_EQ(t.line(progress_line(100, 1000, 0), t0), (std::pair<uint64_t, uint64_t>{100, 1000}));
    EXPECT_FALSE(t.snapshot().training->stepsPerSecond);
    EXPECT_TRUE(t.line(progress_line(300, 1000, c.second_lod), t0 + c.gap));
    const auto& tr = *t.snapshot().training;
    EXPECT_EQ(tr.stepsPerSecond, c.speed) << c.gap.count();
    if (c.speed) {
      // The rest is 1000 - 300 = 700 steps, so at 100 per second 7 s remain.
      EXPECT_DOUBLE_EQ(*tr.remainingSeconds, 700.0 / *c.speed);
    }
    EXPECT_EQ(tr.lod, c.second_lod);
  }
}

TEST(RuntimeTrackerTest, InconsistentProgressIsIgnoredAndIterationNeverGoesBack) {
  RuntimeTracker t(t0);
  t.set_phase("loading");
  // In turn: a zero total, an iteration beyond the total, a missing lod, a number too large for 64
  // bits and a negative one. A refused line must leave the phase alone as well as the counters.
  for (const char* bad :
       {"Training progress: iteration=5 total=0 lod=0",
        "Training progress: iteration=50 total=10 lod=0", "Training progress: iteration=5 total=10",
        "Training progress: iteration=99999999999999999999 total=1 lod=0",
        "Training progress: iteration=-1 total=10 lod=0"}) {
    EXPECT_FALSE(t.line(bad, t0)) << bad;
    EXPECT_EQ(t.snapshot().phase, "loading");
    EXPECT_FALSE(t.snapshot().training);
  }
  t.line(progress_line(500, 1000, 0), t0);
  t.set_phase("evaluation");
  // A lower iteration reports nothing and keeps 500, yet the line still shows that training goes
  // on, so the phase leaves evaluation.
  EXPECT_FALSE(t.line(progress_line(400, 1000, 0), t0 + 1s));
  EXPECT_EQ(t.snapshot().phase, "training");
  EXPECT_EQ(t.snapshot().training->iteration, 500u);
}

TEST(RuntimeTrackerTest, PhasesSplatsAndMetrics) {
  RuntimeTracker t(t0);
  // With both markers in one line the success decides, so the phase ends at training, not
  // exporting.
  t.line("Export started: a.ply Export succeeded", t0);
  EXPECT_EQ(t.snapshot().phase, "training");
  t.line("LOD 2 Computing sensitivity", t0);
  EXPECT_EQ(t.snapshot().phase, "lodPreparation");

  struct Splat {
    const char* line;
    std::optional<uint64_t> snapshot, driver;
  };
  // The tracker and brush_splat_count read the same lines with different strictness. The tracker
  // takes the number after the comma whatever surrounds it, while the function also wants a
  // numeric iteration and the word "splats".
  for (const Splat& c : {
           Splat{"Refine iter 200, 5000 splats", 5000, 5000},
           Splat{"Refine iter 200 5000 splats", {}, {}},
           Splat{"Refine iter x, 5000 splats", 5000, {}},
           Splat{"Refine iter 200, 5000 points", 5000, {}},
           Splat{"Refine iter 200, 99999999999999999999 splats", {}, {}},
           Splat{"Initial splats initialized in 0.1s: 1234", 1234, 1234},
       }) {
    RuntimeTracker r(t0);
    r.line(c.line, t0);
    EXPECT_EQ(r.snapshot().training->splatCount, c.snapshot) << c.line;
    EXPECT_EQ(brush_splat_count(c.line), c.driver) << c.line;
  }

  // A value that is not a number is dropped on its own; the ssim in the same line is still taken.
  t.line("Eval PSNR nan, ssim 0.5", t0);
  EXPECT_FALSE(t.snapshot().training->psnr);
  EXPECT_EQ(t.snapshot().training->ssim, 0.5);
  t.line("Eval PSNR 30.5 without the second marker", t0);
  EXPECT_EQ(t.snapshot().training->ssim, 0.5);
}

TEST(RuntimeTrackerTest, RefreshKeepsSpeedForTenSecondsOfSilenceInTraining) {
  RuntimeTracker t(t0);
  t.set_phase("training");
  t.line(progress_line(100, 1000, 0), t0);
  t.line(progress_line(300, 1000, 0), t0 + 2s);
  // The limit is inclusive: the speed survives exactly 10000 ms of silence and is gone one
  // millisecond later.
  EXPECT_TRUE(t.refresh(t0 + 2s + 10000ms).training->stepsPerSecond);
  EXPECT_FALSE(t.refresh(t0 + 2s + 10001ms).training->stepsPerSecond);
}

TEST(RuntimeTrackerTest, DeviceFactsFollowTheDevice) {
  RuntimeTracker t(t0);
  // The device name contains spaces, so it has to run up to the next known marker and cannot end
  // at the first blank.
  t.line(
      "GPU initialization completed backend=Vulkan device=NVIDIA RTX A4000 type=DiscreteGpu "
      "driver_info=550.1",
      t0);
  const auto& s = t.snapshot();
  EXPECT_EQ(s.device, "NVIDIA RTX A4000");
  EXPECT_EQ(s.backend, "Vulkan");
  EXPECT_EQ(s.phase, "loading");
  EXPECT_EQ(s.config.at("device_driver_version"), "550.1");

  engines::ColmapAccelerationStatus status;
  // The name matches apart from case, but with two devices detected it is unclear which one is
  // meant, so nothing is added.
  status.device = engines::GpuDeviceInfo{0, "nvidia rtx a4000", "999.9", "8.6", 16384};
  status.detectedNvidiaDeviceCount = 2;
  t.enrich_device(status);
  EXPECT_FALSE(s.config.contains("device_total_memory_mb"));
  // With a single device the memory is filled in. The driver version already read from the
  // console, 550.1, is kept over 999.9.
  status.detectedNvidiaDeviceCount = 1;
  t.enrich_device(status);
  EXPECT_EQ(s.config.at("device_total_memory_mb"), "16384");
  EXPECT_EQ(s.config.at("device_driver_version"), "550.1");

  // The same device announced again keeps the facts gathered for it, even though this line has no
  // driver text.
  t.line("GPU initialization completed backend=Vulkan device=NVIDIA RTX A4000 type=DiscreteGpu",
         t0);
  EXPECT_TRUE(s.config.contains("device_total_memory_mb"));
  // Another device drops the old memory and driver, and "none" is not taken as a version.
  t.line("GPU initialization completed backend=Metal device=Other GPU type=X driver_info=none", t0);
  EXPECT_FALSE(s.config.contains("device_total_memory_mb"));
  EXPECT_FALSE(s.config.contains("device_driver_version"));
  t.line("GPU initialization completed", t0);
  EXPECT_FALSE(s.device);
  EXPECT_FALSE(s.backend);
}

// A whole run of the stand-in trainer, recorded from its console.
std::vector<std::string> record_console(const std::string& modes) {
  // The process id in the name keeps test processes running side by side out of each other's
  // directory.
  const stdfs::path dir =
      stdfs::temp_directory_path() / ("tz-console-" + std::to_string(::getpid()));
  stdfs::create_directories(dir);
  // The mode is set for this one command only. popen reads just standard output, so standard error
  // is joined to it to keep both in one stream.
  const std::string cmd = "TZ_STANDIN_BRUSH_MODE=full-console" + modes +
                          " '" TZ_BINARY_DIR
                          "/tools/engines/bin/brush_app' --total-train-iters 1000 '" +
                          dir.string() + "' 2>&1";
  std::vector<std::string> lines;
  FILE* p = ::popen(cmd.c_str(), "r");
  // A failed start gives an empty list, which the callers catch with their fatal checks on the
  // number of lines.
  if (!p) return lines;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) {
    std::string l(buf);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    lines.push_back(l);
  }
  ::pclose(p);
  stdfs::remove_all(dir);
  return lines;
}

TEST(RuntimeTrackerTest, FollowsAWholeStandInRun) {
  const auto lines = record_console("");
  ASSERT_GT(lines.size(), 20u);
  RuntimeTracker t(t0);
  std::vector<std::string> phases;
  std::vector<uint64_t> iterations;
  MonoTime at = t0;
  for (const auto& l : lines) {
    // Lines are placed half a second apart, so the replay has the same timing on every machine.
    at += 500ms;
    if (auto p = t.line(l, at)) iterations.push_back(p->first);
    // Only changes of phase are recorded, so the list shows the path through the run and not the
    // number of lines in each phase.
    if (phases.empty() || phases.back() != t.snapshot().phase) phases.push_back(t.snapshot().phase);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"gpuInitialization", "loading", "splatInitialization",
                                              "trainerPreparation", "training", "evaluation",
                                              "training", "lodPreparation", "training",
                                              "evaluation", "exporting", "training", "finishing"}));
  EXPECT_EQ(iterations.size(), 10u);
  EXPECT_EQ(iterations.back(), 1000u);
  const RuntimeSnapshot& s = t.snapshot();
  EXPECT_EQ(s.device, "Stand-in GPU (no hardware)");
  EXPECT_EQ(s.config.at("seed"), "42");
  EXPECT_EQ(s.config.at("export_name"), "export.ply");
  ASSERT_TRUE(s.training);
  EXPECT_EQ(s.training->total, 1000u);
  EXPECT_EQ(s.training->splatCount, 17500u);
  EXPECT_EQ(s.training->psnr, 27.5);
  EXPECT_EQ(s.training->ssim, 0.875);
  EXPECT_EQ(s.training->lod, 1u);
}

TEST(RuntimeTrackerTest, OutOfMemoryRunStopsAtTheFirstRefinement) {
  for (const char* mode : {",oom", ",device-lost"}) {
    const auto lines = record_console(mode);
    ASSERT_FALSE(lines.empty());
    // The second character tells the modes apart: 'o' in ",oom", 'd' in ",device-lost".
    EXPECT_NE(lines.back().find(mode[1] == 'o' ? "Out of memory" : "device is lost"),
              std::string::npos);
    RuntimeTracker t(t0);
    for (const auto& l : lines) t.line(l, t0);
    EXPECT_EQ(t.snapshot().training->iteration, 200u);
  }
}

// Every line of a recorded run cut at every byte, alone and followed by the rest of the run:
// nothing crashes and the iteration never goes back.
TEST(RuntimeTrackerTest, CutAndInvalidLinesNeverMoveCountersBack) {
  const auto lines = record_console("");
  ASSERT_FALSE(lines.empty());
  RuntimeTracker t(t0);
  uint64_t last = 0;
  // A missing iteration counts as 0, so losing the training state after progress was seen fails
  // too, not just a smaller number.
  auto check = [&] {
    const auto& tr = t.snapshot().training;
    uint64_t it = tr && tr->iteration ? *tr->iteration : 0;
    EXPECT_GE(it, last);
    last = it;
  };
  for (const auto& l : lines) {
    // Runs up to and including the full length, so both the empty and the whole line are tried.
    for (size_t cut = 0; cut <= l.size(); ++cut) {
      t.line(std::string_view(l).substr(0, cut), t0);
      check();
      std::string broken = l;
      // The byte 0xFF never occurs in valid UTF-8. At the last cut there is no byte to replace,
      // and the line goes in unchanged.
      if (cut < broken.size()) broken[cut] = '\xff';
      t.line(broken, t0);
      check();
    }
    t.line(l, t0);
    check();
  }
  // Shows that the run reached its end, so the checks above did not pass merely because nothing
  // was read.
  EXPECT_EQ(last, 1000u);
  // A new tracker has no earlier iteration, so the refusal can only come from the invalid byte and
  // not from going backwards.
  RuntimeTracker fresh(t0);
  EXPECT_FALSE(fresh.line("Training progress: iteration=1 total=2 lod=0 \xff", t0));
}

}  // namespace
}  // namespace tz::pipeline
