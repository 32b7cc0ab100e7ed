// The trainer run against the stand-in trainer (a real process): its out-of-memory mode reports
// the splats it grew and fails, and the retry's lowered cap reaches its command line.
#include "pipeline/training/trainer_run.h"

#include <gtest/gtest.h>

#include <thread>

#include "pipeline/training/support.h"

namespace tz::pipeline {
namespace {

using namespace testing;
using engines::testing::EnvVar;
using presets::BrushTrainingProfile;

// Each test gets a new fixture, so the call log, saved checkpoints and events start empty. Member
// order matters: members initialise in declaration order, paths, dataset and calls are built from
// tmp, and call_log reads calls.
class TrainerRun : public ::testing::Test {
 protected:
  TempDir tmp;
  project::ProjectPaths paths = project::ProjectPaths::existing("p", tmp.path() / "project");
  stdfs::path dataset = paths.brush / "dataset";
  stdfs::path calls = tmp / "calls.log";
  process::ProcessManager processes;
  project::PipelineStateFile state;
  // One copy of the checkpoint per write_state call, in order, so a test can check what was
  // already saved at each stage and not just the final state.
  std::vector<project::BrushTrainingCheckpoint> writes;
  std::vector<PipelineEvent> events;
  EnvVar call_log{"TZ_STANDIN_CALL_LOG", calls.string()};
  // Optional because the mode is chosen inside a test, after the fixture has been built.
  std::optional<EnvVar> mode;

  // A dataset of one image and ten sparse points.
  void SetUp() override {
    // The 8 × 6 size and the name a.png must agree with the camera and the model image written
    // below.
    write_rgb_png(dataset / "images/a.png", 8, 6);
    sfm::Model m;
    m.cameras = {pinhole(1, 8, 6, 4, 4, 3)};
    m.images = {model_image(1, 1, "a.png")};
    for (uint64_t i = 1; i <= 10; ++i) m.points.push_back(point(i, {}));
    ASSERT_TRUE(m.write(dataset / "sparse/0").has_value());
    stdfs::create_directories(paths.logs);
    // The retry tests rely on the default policy allowing an automatic retry; tests that need the
    // route without a policy reset it.
    state.generation_policy = media::GenerationPolicy{};
  }
  // A second call destroys the earlier EnvVar before it builds the new one.
  void set_mode(const std::string& m) { mode.emplace("TZ_STANDIN_BRUSH_MODE", m); }

  // The callbacks capture this fixture, so the returned context must not outlive it. Saving a
  // checkpoint always succeeds here.
  TrainerRunContext context() {
    TrainerRunContext c;
    c.processes = &processes;
    c.paths = paths;
    c.trainer = stdfs::path(TZ_BINARY_DIR) / "tools/engines/bin/brush_app";
    c.events = [this](PipelineEvent e) { events.push_back(std::move(e)); };
    c.write_state = [this](const project::PipelineStateFile& s) -> Status {
      writes.push_back(s.brush_training);
      return {};
    };
    return c;
  }
  // Leaves max_splats unset, which is why a first attempt shows up as "none" in caps().
  TrainerRunInputs inputs(uint64_t initial = 0,
                          BrushTrainingProfile profile = BrushTrainingProfile::Balanced) {
    TrainerRunInputs in;
    in.dataset = dataset;
    in.initial_points = initial;
    in.preset.profile = profile;
    in.preset.preset.total_steps = 100;
    in.preset.preset.max_resolution = 64;
    in.preset.preset.refine_every = 50;
    return in;
  }
  // The --max-splats value of each trainer call, "none" when absent.
  std::vector<std::string> caps() {
    std::vector<std::string> out;
    for (const auto& line : engines::testing::read_lines(calls)) {
      if (!line.starts_with("brush_app")) continue;
      // The search text is 13 characters long, so the value starts at + 13. With the flag at 20
      // and the next space at 36, substr(33, 3) gives "800". If the flag comes last, find returns
      // npos and substr clamps the huge length to the end of the line.
      const auto at = line.find("--max-splats ");
      out.push_back(at == std::string::npos
                        ? "none"
                        : line.substr(at + 13, line.find(' ', at + 13) - at - 13));
    }
    return out;
  }
  // Counts events by prefix, so a test can leave the variable tail of a message unchecked.
  size_t said(std::string_view prefix) const {
    return std::count_if(events.begin(), events.end(),
                         [&](const auto& e) { return e.message.starts_with(prefix); });
  }
};

TEST_F(TrainerRun, OutOfMemoryRetriesOnceWithFourFifthsOfTheReportedSplats) {
  // The uncapped first attempt grows to 1000 and fails; the retry is capped at 1000 * 4 / 5 = 800,
  // which is not above 800, so it succeeds.
  set_mode("oom-above=800,grow=1000");
  auto r = train_brush_with_oom_retry(context(), state, inputs());
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_TRUE(stdfs::is_regular_file(*r));
  EXPECT_EQ(caps(), (std::vector<std::string>{"none", "800"}));

  // The decision is saved before the retry starts, then its start.
  ASSERT_EQ(writes.size(), 2u);
  // Used without started is the state an interruption between the two saves leaves on disk;
  // ResumedRetryKeepsItsSavedBudget begins from it.
  EXPECT_TRUE(writes[0].oom_retry_used);
  EXPECT_FALSE(writes[0].oom_retry_started);
  EXPECT_EQ(writes[0].oom_retry_source_count, 1000u);
  EXPECT_EQ(writes[0].resolved->preset.max_splats, 800u);
  EXPECT_TRUE(writes[1].oom_retry_started);
  // Nothing in the checkpoint may change after the last save.
  EXPECT_EQ(state.brush_training, writes[1]);

  EXPECT_EQ(
      said("[BrushRetry] reason=OutOfMemory from=balanced to=balanced "
           "lastReportedSplats=Some(1000) maxSplats=Some(800)，复用现有 SfM 和训练数据重试一次"),
      1u);
  EXPECT_EQ(said("[BrushGpu] "), 1u);
  EXPECT_EQ(said("[BrushProfile] profile=balanced"), 1u);
  EXPECT_EQ(said("[BrushRetryProfile] profile=balanced"), 1u);
  // The attempts log to separate files, so the retry does not overwrite the output of the failed
  // first run.
  EXPECT_TRUE(stdfs::exists(paths.logs / "brush.log"));
  EXPECT_TRUE(stdfs::exists(paths.logs / "brush-retry.log"));
}

TEST_F(TrainerRun, SecondOutOfMemoryCarriesTheFirstAndIsNeverRetried) {
  // The retry's cap of 800 is still above 100, so the second attempt runs out too.
  set_mode("oom-above=100,grow=1000");
  auto r = train_brush_with_oom_retry(context(), state, inputs());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_brush_oom());
  const EngineProcessFailure* f = r.error().engine_failure();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->earlier_attempts.size(), 1u);
  EXPECT_EQ(caps(), (std::vector<std::string>{"none", "800"}));
}

TEST_F(TrainerRun, NoRetryWhereTheRunDoesNotAllowOne) {
  // A retry capped at 800 would succeed in this mode, so a failing result also shows that none
  // took place.
  set_mode("oom-above=800,grow=1000");
  struct Case {
    const char* what;
    std::function<void(project::PipelineStateFile&, TrainerRunInputs&)> setup;
  };
  const std::vector<Case> cases = {
      {"policy without automatic retry",
       [](auto& s, auto&) { s.generation_policy->auto_retry_enabled = false; }},
      {"no policy, balanced",
       [](auto& s, auto&) {
         s.generation_policy.reset();
         s.planner_enabled = true;
       }},
      {"no policy, high-emergency ends its chain",
       [](auto& s, auto& in) {
         s.generation_policy.reset();
         s.planner_enabled = true;
         in.quality = presets::Quality::High;
         in.preset.profile = BrushTrainingProfile::HighEmergency;
       }},
  };
  for (const auto& c : cases) {
    // Clears the previous case's calls so caps() counts this case alone; on the first pass there
    // is no file and remove just returns false.
    stdfs::remove(calls);
    writes.clear();
    // Setup edits a copy, so one case's changes do not leak into the next.
    project::PipelineStateFile s = state;
    TrainerRunInputs in = inputs();
    c.setup(s, in);
    auto r = train_brush_with_oom_retry(context(), s, in);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(r.error().is_brush_oom()) << c.what;
    EXPECT_EQ(caps().size(), 1u) << c.what;
    EXPECT_TRUE(writes.empty()) << c.what;
    EXPECT_FALSE(s.brush_training.oom_retry_used) << c.what;
  }
}

TEST_F(TrainerRun, WithoutPolicyHighStepsDownTheProfileChain) {
  set_mode("oom-above=800,grow=1000");
  state.generation_policy.reset();
  state.planner_enabled = true;
  TrainerRunInputs in = inputs(0, BrushTrainingProfile::HighLarge);
  in.quality = presets::Quality::High;
  // Replaces the whole preset from inputs(), including its step count and resolution.
  in.preset = presets::resolve_high_profile(BrushTrainingProfile::HighLarge, 24000, 64, 0);
  (void)train_brush_with_oom_retry(context(), state, in);
  EXPECT_EQ(said("[BrushRetry] reason=OutOfMemory from=high-large to=high-standard"), 1u);
  EXPECT_TRUE(state.brush_training.oom_retry_used);
  EXPECT_EQ(caps().size(), 2u);
}

TEST_F(TrainerRun, ResumedRetryKeepsItsSavedBudget) {
  state.brush_training.oom_retry_used = true;
  // A saved count of 10 gives a budget of 10 * 4 / 5 = 8: nine initial points are refused, eight
  // are accepted.
  state.brush_training.oom_retry_source_count = 10;
  auto refused = train_brush_with_oom_retry(context(), state, inputs(9));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(*refused.error().text(), "Initialization exceeds the saved OOM retry budget");
  EXPECT_TRUE(caps().empty());

  set_mode("oom-above=5,grow=1000");
  auto r = train_brush_with_oom_retry(context(), state, inputs(8));
  ASSERT_FALSE(r.has_value());  // capped at 8 it still runs out, and is not retried again
  EXPECT_EQ(caps(), std::vector<std::string>{"8"});
  EXPECT_EQ(state.brush_training.resolved->preset.max_splats, 8u);
  EXPECT_TRUE(state.brush_training.oom_retry_started);
  EXPECT_TRUE(stdfs::exists(paths.logs / "brush-retry.log"));
  // A resumed retry goes straight to the retry attempt, so the first attempt's log is never
  // created.
  EXPECT_FALSE(stdfs::exists(paths.logs / "brush.log"));
}

TEST_F(TrainerRun, InitialisationIsVerifiedBeforeTheTrainerStarts) {
  write_gaussian_ply(dataset / "init.ply", 3);  // no contract: no initialisation may be visible
  auto r = train_brush_with_oom_retry(context(), state, inputs());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("visible initialization does not match the saved route"),
            std::string::npos);
  // No logged call shows that the check ran before any trainer process was launched.
  EXPECT_TRUE(caps().empty());
}

TEST_F(TrainerRun, CancellationStopsTheTrainerAndLeavesTheCheckpoint) {
  set_mode("slow=200");
  const auto before = state.brush_training;
  // The training call blocks this thread, so the cancel has to come from another. The run must
  // still be going after 500 ms for the test to mean anything.
  std::thread canceller([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    processes.cancel();
  });
  auto r = train_brush_with_oom_retry(context(), state, inputs());
  // Join before the assertions: a failed ASSERT returns early, and destroying a joinable
  // std::thread terminates the program.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  // Cancelling must not use up the single retry or mark it as started.
  EXPECT_EQ(state.brush_training, before);
  EXPECT_TRUE(writes.empty());
}

TEST(BrushProfileLines, PanoramaAndDefaults) {
  presets::ResolvedBrushTrainingPreset p;
  p.profile = BrushTrainingProfile::HighLow;
  p.preset.max_resolution = 1600;
  p.preset.total_steps = 30000;
  p.panorama =
      presets::PanoramaTrainingSnapshot{2, presets::Quality::High, true, std::nullopt, 900, true};
  const auto lines = brush_profile_lines("BrushProfile", p);
  // A panorama snapshot adds its recipe line ahead of the profile line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "[PanoramaBrushRecipe] version=2 quality=high automaticOptimization=true "
            "memoryMaxSplats=None initialPoints=900 initialPointsOverride=true growthStart=0 "
            "shDegree=3");
  // Unset optional values still print, as "unknown" or "default", so the line keeps the same
  // fields.
  EXPECT_EQ(lines[1],
            "[BrushProfile] profile=high-low vramMiB=unknown resolution=1600 steps=30000 "
            "threshold=default fraction=default growthStop=default configuredMaxSplats=default "
            "effectiveMaxSplats=default");
  p.panorama.reset();
  p.detected_total_memory_mb = 8192;
  // The floats must print in short form, 0.0002 and 0.1, without the extra digits that widening to
  // double would expose.
  p.preset.densification = presets::BrushDensificationPreset{0.0002f, 0.1f, 15000};
  // Configured and effective caps differ on purpose, so swapping them in the output would fail the
  // comparison.
  p.configured_max_splats = 3000000;
  p.preset.max_splats = 3500000;
  EXPECT_EQ(brush_profile_lines("X", p),
            std::vector<std::string>{
                "[X] profile=high-low vramMiB=8192 resolution=1600 steps=30000 threshold=0.0002 "
                "fraction=0.1 growthStop=15000 configuredMaxSplats=3000000 "
                "effectiveMaxSplats=3500000"});
}

}  // namespace
}  // namespace tz::pipeline
