/*
 * Checks how a training request becomes the trainer's command line, how splat counts and the
 * device name are read from its output, and how a launch policy turns a hardware plan into
 * environment variables, a log summary and a memory figure. No trainer is started: the tests call
 * these functions directly and compare exact strings and lists. Argument order is part of the
 * check, because the dataset path has options before it and sometimes after it. One test changes
 * RUST_LOG and RUST_BACKTRACE for the whole process and removes them at its end.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "engines/trainer/launch.h"
#include "engines/trainer/trainer.h"
#include "image/test_support.h"

namespace tz::engines {
namespace {

using tz::testing::TempDir;
using tz::testing::write_bytes;
namespace stdfs = std::filesystem;
using Args = std::vector<std::string>;

presets::BrushTrainingPreset basic() {
  presets::BrushTrainingPreset p;
  p.total_steps = 30000;
  p.max_resolution = 1600;
  p.refine_every = 200;
  return p;
}

TEST(TrainerArgs, BaseCommandLineAndOptionalRows) {
  TempDir dir;
  const auto ds = dir.path() / "ds", out = dir.path() / "out";
  stdfs::create_directories(ds);
  // The export interval equals the 30000 total steps. These are six option pairs plus the dataset,
  // the 13 arguments that the size check below builds on.
  EXPECT_EQ(train_args_for_mode(ds, out, basic(), false),
            (Args{"--total-train-iters", "30000", "--max-resolution", "1600", "--refine-every",
                  "200", "--export-every", "30000", "--export-path", out.string(), "--export-name",
                  "final.ply.tmp", ds.string()}));

  auto p = basic();
  p.max_splats = 2000000;
  p.densification = presets::BrushDensificationPreset{0.00016f, 0.2f, 15000};
  write_bytes(ds / "manifest.json", "{}");
  // The 8 extra arguments are four pairs: the splat cap and the three densification values. A
  // cache size pair would make it 23, so manifest.json alone must not bring it in.
  EXPECT_EQ(train_args_for_mode(ds, out, p, false).size(), 13u + 8u);  // one cache file only
  write_bytes(ds / "signature.json", "{}");
  // With both cache files present the batch cache pair appears, and the last parameter puts the
  // growth start and degree pairs in front: 13 + 8 + 2 + 4 = 27 arguments.
  const Args full = train_args_for_mode(ds, out, p, true);
  EXPECT_EQ(full, (Args{"--growth-start-iter",
                        "0",
                        "--sh-degree",
                        "3",
                        "--total-train-iters",
                        "30000",
                        "--max-resolution",
                        "1600",
                        "--refine-every",
                        "200",
                        "--max-splats",
                        "2000000",
                        "--growth-grad-threshold",
                        "0.00016",
                        "--growth-select-fraction",
                        "0.2",
                        "--growth-stop-iter",
                        "15000",
                        "--max-scene-batch-cache-size",
                        "2GiB",
                        "--export-every",
                        "30000",
                        "--export-path",
                        out.string(),
                        "--export-name",
                        "final.ply.tmp",
                        ds.string()}));
  // A relative dataset named like an option becomes an absolute path.
  const Args rel = train_args_for_mode("-ds", "out", basic(), false);
  // Passed on as "-ds", the dataset would look like an option on the command line; the absolute
  // path starts with a slash.
  EXPECT_EQ(rel.back(), (stdfs::current_path() / "-ds").string());
}

// The degree moves with the kind of request: a panorama has it in the leading block, other
// requests have it after the dataset. The one request object is changed step by step, so each
// check depends on the fields set before it.
TEST(TrainerArgs, InitialisationDegreeAlphaModeAndWarmStart) {
  TrainRequest r;
  r.dataset = "/d";
  r.export_dir = "/o";
  r.preset = basic();
  r.panorama = true;
  r.init_sh_degree = 1;
  r.alpha_mode = "masked";
  auto a = train_arguments(r);
  ASSERT_TRUE(a);
  EXPECT_EQ(Args(a->begin(), a->begin() + 4),
            (Args{"--growth-start-iter", "0", "--sh-degree", "1"}));
  EXPECT_EQ(Args(a->end() - 3, a->end()), (Args{"/d", "--alpha-mode", "masked"}));

  r.panorama = false;
  a = train_arguments(r);
  ASSERT_TRUE(a);
  EXPECT_EQ(Args(a->end() - 5, a->end()),
            (Args{"/d", "--sh-degree", "1", "--alpha-mode", "masked"}));

  // Degree 3 is the highest accepted; 4 is refused with an error instead of being clamped.
  r.init_sh_degree = 3;
  EXPECT_TRUE(train_arguments(r));
  r.init_sh_degree = 4;
  auto bad = train_arguments(r);
  ASSERT_FALSE(bad);
  EXPECT_EQ(*bad.error().text(), "Unsupported initialization SH degree");

  r.panorama = true;
  r.alpha_mode.reset();
  // The warm start brings its own start step and degree, so the leading block reads 500 and 2
  // where a plain panorama would have 0 and the initialisation degree. 1.6e-6 must come out as
  // 0.0000016, without an exponent.
  r.warm_start = TrainerWarmStart{500, 2, 0.00016, 1.6e-6, 0.0025, 0.05, 0.005, 0.001, 0.5f};
  a = train_arguments(r);  // the initialisation degree (4) is ignored with a warm start
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(Args(a->begin(), a->begin() + 20),
            (Args{"--growth-start-iter", "500",     "--sh-degree",         "2",
                  "--lr-mean",           "0.00016", "--lr-mean-end",       "0.0000016",
                  "--lr-coeffs-dc",      "0.0025",  "--lr-opac",           "0.05",
                  "--lr-scale",          "0.005",   "--lr-rotation",       "0.001",
                  "--mean-noise-weight", "0.5",     "--total-train-iters", "30000"}));
  // With no alpha mode and no trailing degree, nothing follows the dataset. The count below guards
  // against the warm start's degree and the initialisation degree both being written.
  EXPECT_EQ(a->back(), "/d");
  EXPECT_EQ(std::count(a->begin(), a->end(), "--sh-degree"), 1);
}

TEST(TrainerArgs, NumbersArePlainShortestDecimals) {
  EXPECT_EQ(trainer_number(2.0), "2");
  EXPECT_EQ(trainer_number(0.00016), "0.00016");
  EXPECT_EQ(trainer_number(1e-7), "0.0000001");
  // A float has to be shortened as a float: widened to double first, 0.1f would print as
  // 0.10000000149011612.
  EXPECT_EQ(trainer_number(0.1f), "0.1");
  EXPECT_EQ(trainer_number(0.0025f), "0.0025");
  EXPECT_EQ(trainer_number(1e20), "100000000000000000000");
}

// A refine line needs a numeric step, a comma and the word splats; a plus sign and a closing full
// stop are tolerated. In an initial line the count comes after the last colon, so "1.2s: a: 77
// more" gives 77, and without a colon there is no count.
TEST(TrainerOutput, SplatCountsFromRefineAndInitialLines) {
  struct Case {
    const char* line;
    std::optional<uint64_t> count;
  } cases[] = {
      {"INFO Refine iter 200, 15000 splats", 15000},
      {"Refine iter 200, +15 splats.", 15},
      {"Refine iter x, 15000 splats", std::nullopt},
      {"Refine iter 200, 15000 points", std::nullopt},
      {"Refine iter 200 15000 splats", std::nullopt},
      {"Initial splats initialized in 1.2s: 4242", 4242},
      {"Initial splats initialized in 1.2s: a: 77 more", 77},
      {"Initial splats initialized in 1.2s", std::nullopt},
      {"Training progress: iteration=1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(brush_splat_count(c.line), c.count) << c.line;
}

TEST(TrainerLaunchPolicy, EnvironmentSummaryAndMemory) {
  ::unsetenv("RUST_LOG");
  ::unsetenv("RUST_BACKTRACE");
  const auto none = BrushGpuLaunchPolicy::from_hardware_plan(std::nullopt);
  EXPECT_EQ(none.environment(), (process::Environment{{"RUST_LOG", std::string(kTrainerLogFilter)},
                                                      {"RUST_BACKTRACE", "1"}}));
  EXPECT_EQ(none.log_summary(),
            "backend=Vulkan selection=non_windows_default expectedDevice=unverified "
            "cubeclDevice=automatic amdSwitchableLayerDisabled=false");
  ::setenv("RUST_LOG", "warn", 1);
  ::setenv("RUST_BACKTRACE", "", 1);
  // A RUST_LOG already set is kept in front of the trainer's filter, joined by a comma.
  // RUST_BACKTRACE counts as set even when empty, so the default of 1 is not added.
  EXPECT_EQ(none.environment(),
            (process::Environment{{"RUST_LOG", "warn," + std::string(kTrainerLogFilter)}}));
  ::unsetenv("RUST_LOG");
  ::unsetenv("RUST_BACKTRACE");

  ResolvedHardwarePlan plan;
  plan.deviceName = "NVIDIA GeForce RTX 4090";
  plan.brushDevice = "DiscreteGpu(1)";
  plan.brushTotalMemoryMb = 24564;
  const auto p = BrushGpuLaunchPolicy::from_hardware_plan(plan);
  EXPECT_EQ(p.environment().front(),
            (std::pair<std::string, std::string>{"CUBECL_WGPU_DEFAULT_DEVICE", "DiscreteGpu(1)"}));
  EXPECT_EQ(p.log_summary(),
            "backend=Vulkan selection=explicit_user_selection expectedDevice=NVIDIA GeForce RTX "
            "4090 cubeclDevice=DiscreteGpu(1) amdSwitchableLayerDisabled=false");
  // The plan's texts are taken as they are, empty ones too.
  ResolvedHardwarePlan blank;
  const auto b = BrushGpuLaunchPolicy::from_hardware_plan(blank);
  EXPECT_EQ(b.expected_device, std::optional<std::string>(""));
  EXPECT_EQ(b.device_selector, std::optional<std::string>(""));
  ColmapAccelerationStatus status;
  // The status has no device yet, so the figure comes from the plan alone. The policy made without
  // a plan has neither source and gives no value.
  EXPECT_EQ(p.known_training_memory_mb(status), 24564u);
  EXPECT_EQ(none.known_training_memory_mb(status), std::nullopt);

  // Without a plan's memory figure the status can supply it, but just when its backend is Gpu and
  // its device name equals the expected one exactly. The lower-case name below is refused here,
  // although same_device_name would accept it.
  BrushGpuLaunchPolicy expected_only;
  expected_only.expected_device = "NVIDIA GeForce RTX 4090";
  status.device = GpuDeviceInfo{0, "NVIDIA GeForce RTX 4090", "580.95.05", "8.9", 24564};
  status.backend = ColmapBackend::Cpu;
  EXPECT_EQ(expected_only.known_training_memory_mb(status), std::nullopt);
  status.backend = ColmapBackend::Gpu;
  EXPECT_EQ(expected_only.known_training_memory_mb(status), 24564u);
  status.device->name = "nvidia geforce rtx 4090";
  EXPECT_EQ(expected_only.known_training_memory_mb(status), std::nullopt);
}

TEST(TrainerLaunchPolicy, ObservedDeviceAndNameComparison) {
  EXPECT_EQ(observed_wgpu_device("INFO Created wgpu compute server on device AdapterInfo { name: "
                                 "\"NVIDIA GeForce RTX 4090\", vendor: 4318 }"),
            "NVIDIA GeForce RTX 4090");
  // A name whose closing quote is missing is dropped, not returned cut short. The next check shows
  // that AdapterInfo alone, without the text about the compute server, is not enough.
  EXPECT_EQ(observed_wgpu_device("Created wgpu compute server on device AdapterInfo { name: \"cut"),
            std::nullopt);
  EXPECT_EQ(observed_wgpu_device("AdapterInfo { name: \"x\" }"), std::nullopt);
  EXPECT_TRUE(same_device_name("NVIDIA GeForce RTX 4090", "nvidia geforce rtx-4090"));
  // Case, spaces and punctuation are ignored, but a longer name is no match for its own beginning.
  // Two names with no letters or digits both reduce to nothing and so compare equal.
  EXPECT_FALSE(same_device_name("RTX 4090", "RTX 4090 D"));
  EXPECT_TRUE(same_device_name("", "-- ~"));
}

}  // namespace
}  // namespace tz::engines
