#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <thread>

#include "engines/colmap/runner.h"
#include "engines/trainer/trainer.h"
#include "sfm/colmap_test_support.h"
#include "splat/ply/ply.h"
#include "splat/ply/ply_transform.h"
#include "splat/ply/ply_validate.h"

namespace tz::engines {
namespace {

namespace stdfs = std::filesystem;

const stdfs::path kTrainer = stdfs::path(TZ_BINARY_DIR) / "tools/engines/bin/brush_app";

// A dataset with a 3-image, 40-point sparse model and its images, and an export folder.
struct Training {
  // Must stay declared before dataset and out, whose initialisers use it: members are initialised
  // in declaration order.
  tz::colmap_test::TempDir dir;
  stdfs::path dataset = dir.path() / "dataset", out = dir.path() / "export";
  Training() {
    // The 40 points matter to later tests: they are the splat count expected in failures, and the
    // number that a cap of 25 has to cut.
    auto model = tz::colmap_test::sample_model(3, 40, 2);
    EXPECT_TRUE(model.write(dataset / "sparse" / "0"));
    stdfs::create_directories(dataset / "images");
    for (const auto& im : model.images)
      tz::colmap_test::write_file(dataset / "images" / im.name, "x");
  }
  // The export folder is named but not created, which leaves that to train() and lets a test see
  // whether any preparation took place.
  TrainRequest request(uint64_t steps = 30) const {
    TrainRequest r;
    r.trainer = kTrainer;
    r.dataset = dataset;
    r.export_dir = out;
    r.preset.total_steps = steps;
    r.preset.max_resolution = 640;
    r.preset.refine_every = 10;
    return r;
  }
};

// Sets the mode for the whole process, for the child to pick up, and clears it at scope end, also
// when an ASSERT leaves the test early. Modes do not nest: the destructor unsets the variable and
// does not restore an earlier value.
struct Mode {
  explicit Mode(const char* m) { ::setenv("TZ_STANDIN_BRUSH_MODE", m, 1); }
  ~Mode() { ::unsetenv("TZ_STANDIN_BRUSH_MODE"); }
};

// Fills in the selector as well as the expected name, because the device check runs just when a
// selector is present.
BrushGpuLaunchPolicy selected(const std::string& name) {
  BrushGpuLaunchPolicy p;
  p.source = "explicit_user_selection";
  p.expected_device = name;
  p.device_selector = "DiscreteGpu(0)";
  return p;
}

TEST(TrainerRun, TrainsAValidModelCappedAtMaxSplats) {
  Training t;
  stdfs::create_directories(t.out);
  // A leftover candidate from an earlier run must not pass for this run's result; the text "stale"
  // would fail the PLY checks below.
  tz::colmap_test::write_file(t.out / "final.ply.tmp", "stale");
  auto r = t.request();
  r.preset.max_splats = 25;
  r.init_sh_degree = 1;
  r.policy = selected("stand-in gpu no-hardware");  // matched as the same name
  r.log_path = t.dir.path() / "brush.log";
  std::vector<std::string> lines;
  std::mutex mu;
  r.progress = [&](const process::ProcessUpdate& u) {
    if (auto* o = std::get_if<process::ProcessUpdate::Output>(&u.event)) {
      // The lock keeps the vector whole should updates arrive on more than one thread. It is read
      // without the lock after train() has returned.
      std::lock_guard lk(mu);
      lines.push_back(o->line);
    }
  };
  process::ProcessManager pm;
  auto path = train(r, pm);
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(*path, t.out / "final.ply.tmp");
  auto ply = splat::inspect_gaussian_ply(*path);
  ASSERT_TRUE(ply) << ply.error().display();
  EXPECT_EQ(ply->splat_count, 25u);
  auto checked = splat::validate_training_ply(*path, CancellationToken());
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->sh_degree, 1u);
  bool progress = false, config = false;
  for (const auto& l : lines) {
    progress =
        progress || l.find("Training progress: iteration=30 total=30 lod=0") != std::string::npos;
    config = config || l.find("Training config: total_iters=30 ") != std::string::npos;
  }
  EXPECT_TRUE(progress && config);
  // The log lists the arguments one to a line with a two-space indent, so the option and its value
  // are matched as neighbouring lines.
  EXPECT_NE(tz::colmap_test::read_file(t.dir.path() / "brush.log").find("  --sh-degree\n  1\n"),
            std::string::npos);
}

// The splats' extents follow the cloud: each is the mean distance to the three nearest other points
// (checked against a brute-force search), capped at three times the median of those distances and
// drawn nearly opaque. The cloud is a jittered lattice of spacing 0.2 with a few points far out.
TEST(TrainerRun, SplatSizesFollowNeighbourSpacingAndOutliersAreCapped) {
  Training t;
  // A fixed seed gives the same cloud on each run. It has 8 x 8 x 4 = 256 lattice points, then 3
  // far ones at 256 to 258, then 3 copies of point 5 at 259 to 261; the last two checks rely on
  // that order.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> jitter(-0.04, 0.04);
  std::vector<std::array<double, 3>> cloud;
  for (int x = 0; x < 8; ++x)
    for (int y = 0; y < 8; ++y)
      for (int z = 0; z < 4; ++z)
        cloud.push_back({0.2 * x + jitter(rng), 0.2 * y + jitter(rng), 0.2 * z + jitter(rng)});
  for (double far : {40.0, -55.0, 90.0}) cloud.push_back({far, far * 0.5, 3.0});
  // With the original this makes four points in one place, so each has its three nearest
  // neighbours at distance 0 and a mean of 0, whose logarithm could not be stored as a scale.
  for (int copy = 0; copy < 3; ++copy) cloud.push_back(cloud[5]);  // points on top of each other
  auto model = tz::colmap_test::sample_model(3, cloud.size(), 2);
  for (size_t i = 0; i < cloud.size(); ++i) model.points[i].xyz = cloud[i];
  // Overwrites the 40-point model that the Training constructor wrote; the images stay as they
  // were.
  ASSERT_TRUE(model.write(t.dataset / "sparse" / "0"));
  process::ProcessManager pm;
  auto path = train(t.request(), pm);
  ASSERT_TRUE(path) << path.error().display();

  std::vector<double> expected(cloud.size());
  for (size_t i = 0; i < cloud.size(); ++i) {
    std::vector<double> d;
    for (size_t j = 0; j < cloud.size(); ++j)
      if (j != i)
        d.push_back(std::hypot(cloud[i][0] - cloud[j][0], cloud[i][1] - cloud[j][1],
                               cloud[i][2] - cloud[j][2]));
    std::sort(d.begin(), d.end());
    expected[i] = (d[0] + d[1] + d[2]) / 3;
  }
  std::vector<double> sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  // The median is taken before clamping, so the limits come from the raw spacings. For 262 points
  // it is the element at index 131, the upper of the two middle ones.
  const double median = sorted[sorted.size() / 2];
  for (auto& e : expected) e = std::clamp(e, median * 0.1, median * 3);

  const std::string bytes = tz::colmap_test::read_file(*path);
  splat::PlyReader reader(bytes);
  auto layout = splat::parse_layout_with_empty(reader, false);
  ASSERT_TRUE(layout) << layout.error().display();
  ASSERT_EQ(layout->vertex_count, cloud.size());
  for (size_t i = 0; i < cloud.size(); ++i) {
    // Rows have a fixed stride after the header, and row i is compared with point i, so the
    // trainer has to keep the order of the model's points.
    const char* row = bytes.data() + layout->header.size() + i * layout->stride;
    // Scales are stored as logarithms, hence the exp. The tolerance is relative because the values
    // are 32-bit floats and range from the floor to 30 times as much.
    for (const char* axis : {"scale_0", "scale_1", "scale_2"})
      EXPECT_NEAR(std::exp(splat::load_f32(row + layout->offset(axis))), expected[i],
                  expected[i] * 1e-5)
          << "point " << i;
    // Opacity is stored before the sigmoid, so 0.9 stands for a stored value of about 2.2.
    const double opacity = 1 / (1 + std::exp(-splat::load_f32(row + layout->offset("opacity"))));
    EXPECT_GE(opacity, 0.9) << "point " << i;
  }
  // These two lines test the cloud itself: they prove that both limits were really reached. Index
  // 262 - 4 = 258 is the last far point.
  EXPECT_NEAR(expected.back(), median * 0.1, 1e-12);           // the stacked points at the floor
  EXPECT_NEAR(expected[cloud.size() - 4], median * 3, 1e-12);  // the far ones at the cap
}

TEST(TrainerRun, AlternateExportNameIsAccepted) {
  Training t;
  Mode m("alternate-name");
  process::ProcessManager pm;
  auto path = train(t.request(), pm);
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(*path, t.out / "final.ply.tmp.ply");
}

// A failure without a known kind, as with export-fail, still arrives as an engine failure with its
// label and splat count; its reason is then found in the detail text.
TEST(TrainerRun, ClassifiedFailuresCarryTheLastSplatCount) {
  struct Case {
    const char* mode;
    std::optional<std::string> kind;
  } cases[] = {{"oom", std::string(failure::kBrushOutOfMemory)},
               {"device-lost", std::string(failure::kBrushDeviceLost)},
               {"export-fail", std::nullopt}};
  for (const auto& c : cases) {
    Training t;
    Mode m(c.mode);
    process::ProcessManager pm;
    auto path = train(t.request(), pm);
    ASSERT_FALSE(path) << c.mode;
    const EngineProcessFailure* f = path.error().engine_failure();
    ASSERT_NE(f, nullptr) << c.mode << ": " << path.error().display();
    EXPECT_EQ(f->kind, c.kind) << c.mode;
    EXPECT_EQ(f->label, "train");
    EXPECT_EQ(f->engine, kEngineTrainer);
    EXPECT_EQ(f->last_reported_splats, 40u) << c.mode;
  }
  Training t;
  Mode m("export-fail");
  process::ProcessManager pm;
  auto path = train(t.request(), pm);
  ASSERT_FALSE(path);
  EXPECT_NE(path.error().engine_failure()->detail.find("failure_reason=brush_final_export_failed"),
            std::string::npos);
}

TEST(TrainerRun, DeviceMismatchCancelsTheManager) {
  Training t;
  process::ProcessManager pm;
  auto r = t.request();
  r.policy = selected("Stand-in GPU (no hardware)");
  {
    // The trainer would run for 10 s and ignores SIGTERM; the mismatch stops it at once.
    Mode m("device=AMD Radeon RX 7900 XTX,slow=1000,ignore-sigterm");
    const auto start = std::chrono::steady_clock::now();
    auto path = train(r, pm);
    ASSERT_FALSE(path);
    EXPECT_EQ(*path.error().text(),
              "Brush started on a different graphics device (expected Stand-in GPU (no "
              "hardware), actual AMD Radeon RX 7900 XTX)");
    // The limit lies below the 10 s of a full run, so waiting for the trainer to finish by itself
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  }
  // The caller's manager is cancelled with the trainer: nothing more runs through it.
  EXPECT_TRUE(pm.root_token().cancelled());
  // The mode has ended by now, so the trainer would behave normally; the cancelled manager alone
  // makes this run fail.
  auto after = train(r, pm);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is_cancelled());
}

TEST(TrainerRun, DeviceChecksOnlyWithASelector) {
  Training t;
  process::ProcessManager pm;
  {
    Mode m("no-device-line");
    auto r = t.request();
    r.policy = selected("NVIDIA GeForce RTX 4090");
    auto path = train(r, pm);
    ASSERT_FALSE(path);
    EXPECT_EQ(*path.error().text(),
              "Brush did not report the selected graphics device; generation was stopped");
  }
  // The same manager is used again and this run succeeds: a missing device line fails the run
  // without cancelling the manager, unlike a mismatch.
  Mode m("device=Other GPU");
  auto r = t.request();
  r.policy.expected_device = "NVIDIA GeForce RTX 4090";  // no selector: no check
  EXPECT_TRUE(train(r, pm));
}

TEST(TrainerRun, CancellationMissingOutputsAndBlockedExports) {
  Training t;
  {
    process::ProcessManager pm;
    pm.cancel();
    auto path = train(t.request(), pm);
    ASSERT_FALSE(path);
    EXPECT_TRUE(path.error().is_cancelled());
    EXPECT_FALSE(stdfs::exists(t.out));  // nothing was prepared
  }
  {
    Mode m("slow=1000,ignore-sigterm");
    process::ProcessManager pm;
    // Cancels from a second thread because train() blocks this one. The join comes before the
    // ASSERT, since returning with a joinable thread would terminate the program.
    std::thread canceller([&pm] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      pm.cancel();
    });
    auto path = train(t.request(), pm);
    canceller.join();
    ASSERT_FALSE(path);
    EXPECT_TRUE(path.error().is_cancelled()) << path.error().display();
  }
  process::ProcessManager pm;
  // Exits with 0 and writes nothing, which shows that a good exit code is not enough: the output
  // file has to exist. The error names the usual path, not the alternate one.
  auto silent = t.dir.path() / "silent-trainer";
  tz::colmap_test::write_file(silent, "#!/bin/sh\nexit 0\n");
  ::chmod(silent.c_str(), 0755);
  auto r = t.request();
  r.trainer = silent;
  auto none = train(r, pm);
  ASSERT_FALSE(none);
  EXPECT_EQ(*none.error().text(), "Brush 未生成预期文件：" + (t.out / "final.ply.tmp").string());

  // A directory stands where the alternate candidate would be written. Even though it is empty it
  // is not cleared away: preparation stops, and the diagnostic names the step that failed.
  stdfs::create_directories(t.out / "final.ply.tmp.ply");
  auto blocked = train(t.request(), pm);
  ASSERT_FALSE(blocked);
  const auto* ctx = blocked.error().context_payload();
  ASSERT_NE(ctx, nullptr) << blocked.error().display();
  EXPECT_EQ(ctx->diagnostic,
            "training_preparation_operation=prepare_brush_output\npath_role=brush_candidate\n"
            "io_substep=remove_incomplete_candidate");

  EXPECT_TRUE(require_verified_cli(kTrainer));
  auto missing = require_verified_cli(t.dir.path() / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(Error::Kind::EngineNotFound));
  // An existing path is not enough either: a directory is refused.
  EXPECT_FALSE(require_verified_cli(t.dir.path()));
}

}  // namespace
}  // namespace tz::engines
