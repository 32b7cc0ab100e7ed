// What a run records in its planner-effectiveness tracker, and its resolution plan.
#include "pipeline/runner/metrics/run_metrics.h"

#include <gtest/gtest.h>

#include <limits>

#include "presets/config_scope.h"
#include "presets/quality_preset.h"

namespace tz::pipeline {
namespace {

// The base state has a video and an empty frame record, so no candidate or extraction count is set
// until a test adds one. The duration is a parameter because the effective rates are divided by
// it.
project::PipelineStateFile video_state(double duration) {
  project::PipelineStateFile s;
  s.preset = presets::Quality::Balanced;
  s.planner_enabled = true;
  s.video = media::VideoInfo{};
  s.video->duration = duration;
  s.video->width = 1920;
  s.video->height = 1080;
  s.video->total_frames = 300;
  s.frames = project::FrameState{};
  return s;
}

TEST(RunMetrics, FramePlanOfOneSource) {
  const auto preset = presets::preset(presets::Quality::Balanced);
  EXPECT_FALSE(frame_plan_metrics(project::PipelineStateFile{}, 10, nullptr))
      << "neither a video nor an image sequence";

  auto fresh = frame_plan_metrics(video_state(10), 40, nullptr);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->sourceItemCount, 300u);
  EXPECT_EQ(fresh->configuredTargetFps, preset.initial_fps);
  EXPECT_EQ(fresh->configuredCandidateFps, preset.rescue_max_fps);
  // 40 selected frames over 10 seconds give 4 frames per second.
  EXPECT_EQ(fresh->effectiveTargetFps, 4.0);
  EXPECT_EQ(fresh->candidateCount, 40u) << "no candidates anywhere: the selected count";

  // The two flags say whether each candidate rate is expected to be present at all; its value is
  // not checked here.
  struct Case {
    const char* name;
    std::function<void(project::PipelineStateFile&)> change;
    uint64_t candidates;
    bool configured_candidate, effective_candidate;
  };
  // A bridge source count replaces the selected count as the number of candidates, 30 instead of
  // 40, but a zero falls back to 40. Its mere presence, even as zero, removes the configured
  // candidate rate while the effective one stays. A candidate list counts by its length, 25, and
  // keeps both rates; a re-shoot has neither.
  const std::vector<Case> cases = {
      {"bridge source count", [](auto& s) { s.frames->bridge_source_frames = 30; }, 30, false,
       true},
      {"zero bridge source count", [](auto& s) { s.frames->bridge_source_frames = 0; }, 40, false,
       true},
      {"candidate list", [](auto& s) { s.frames->candidate_frames.resize(25); }, 25, true, true},
      {"re-shoot", [](auto& s) { s.reshoot = project::ReshootState{}; }, 40, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each case keeps one change from leaking into the next.
    auto s = video_state(10);
    c.change(s);
    auto m = frame_plan_metrics(s, 40, nullptr);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->candidateCount, c.candidates);
    EXPECT_EQ(m->configuredCandidateFps.has_value(), c.configured_candidate);
    EXPECT_EQ(m->effectiveCandidateFps.has_value(), c.effective_candidate);
  }

  // A video of no duration counts as one millisecond long; an initial extraction count wins.
  auto s = video_state(0);
  // The saved 8 takes precedence over the 40 passed in, and the one-millisecond floor avoids
  // dividing by zero: 8 / 0.001 is 8000 frames per second.
  s.frames->initial_extracted_frames = 8;
  auto zero = frame_plan_metrics(s, 40, nullptr);
  ASSERT_TRUE(zero);
  EXPECT_DOUBLE_EQ(*zero->effectiveTargetFps, 8 / 0.001);
  EXPECT_EQ(zero->initialSelectedCount, 8u);

  // Image sequences: their facts, no rates.
  project::PipelineStateFile images;
  // No video is set, so the sizes come from the JSON keys, and there is no duration from which to
  // work out a rate.
  images.image_sequence = json::Value::object();
  images.image_sequence->set("imageCount", json::Value(uint64_t{12}));
  images.image_sequence->set("width", json::Value(uint64_t{640}));
  images.image_sequence->set("height", json::Value(uint64_t{480}));
  auto seq = frame_plan_metrics(images, 12, nullptr);
  ASSERT_TRUE(seq);
  EXPECT_EQ(seq->sourceItemCount, 12u);
  EXPECT_EQ(seq->sourceWidth, 640u);
  EXPECT_FALSE(seq->effectiveTargetFps);
}

TEST(RunMetrics, RecordersFillTheTrackerAndDoNothingWithoutOne) {
  project::ProjectOutput output;
  output.splat_count = 5;
  output.file_size = 99;
  output.registered_images = 3;
  PipelineRunner bare(engines::EnginePaths{}, [](PipelineEvent) {});
  // The recorders are called whether or not a tracker is attached, so a runner without one must
  // accept the call.
  record_final_metrics(bare, output);  // no tracker: nothing to fill, nothing fails

  PlannerEffectivenessTracker tracker;
  auto runner =
      PipelineRunner(engines::EnginePaths{}, [](PipelineEvent) {}).with_planner_tracker(tracker);
  record_final_metrics(runner, output);
  engines::ColmapAccelerationStatus acceleration;
  // One detected NVIDIA device is enough for the snapshot to name Nvidia as the GPU vendor.
  acceleration.detectedNvidiaDeviceCount = 1;
  // The middle number, 7, is the registered image count. It differs from the 3 in the project
  // output, so a mix-up between the two recorders would show.
  record_reconstruction_metrics(runner, {10, 7, 300}, acceleration, true, true);
  record_frame_metrics(runner, video_state(10), 40, nullptr);

  const auto snap = tracker.snapshot();
  ASSERT_TRUE(snap.finalResult);
  EXPECT_EQ(snap.finalResult->splatCount, 5u);
  EXPECT_EQ(snap.finalResult->plySizeBytes, 99u);
  EXPECT_EQ(snap.gpuVendor, PlannerGpuVendor::Nvidia);
  ASSERT_TRUE(snap.initialReconstruction);
  EXPECT_EQ(snap.initialReconstruction->registeredImages, 7u);
  EXPECT_TRUE(snap.initialReconstruction->allowTwoViewTracks);
  // Recording the reconstruction also fills a bridge entry. With no bridge run it is
  // NotApplicable, and its final registered count is simply the reconstruction's 7.
  ASSERT_TRUE(snap.bridge);
  EXPECT_EQ(snap.bridge->status, PlannerBridgeStatus::NotApplicable);
  EXPECT_EQ(snap.bridge->finalRegisteredImages, 7u);
  EXPECT_EQ(snap.bridge->triggerRatio,
            presets::pipeline_optimization_config()->shared.bridge_trigger_ratio);
  ASSERT_TRUE(snap.framePlan);
  EXPECT_EQ(snap.framePlan->initialSelectedCount, 40u);
}

// Compares a runner that has a policy with one built through new_with_planner. The expected plans
// come from the preset resolver itself, so the test checks which arguments are used, not the
// plan's own numbers.
TEST(RunMetrics, HighQualityUnderAPolicyResolvesToItsLargestProfile) {
  auto with_policy = PipelineRunner(engines::EnginePaths{}, [](PipelineEvent) {});
  ASSERT_TRUE(with_policy.policy());
  auto without =
      PipelineRunner::new_with_planner(engines::EnginePaths{}, true, [](PipelineEvent) {});
  const uint64_t small = 2048;
  // The maximum uint64_t stands in the place where the other calls pass 2048, which makes the
  // resolver pick its largest profile.
  const auto largest = presets::resolve_planner_resolution_plan(
      presets::Quality::High, std::numeric_limits<uint64_t>::max(), 3840, 2160, true);
  // Under a policy the 2048 has no effect for High; without one, or for Balanced, the plan is
  // resolved from the 2048 as given.
  EXPECT_EQ(resolution_plan(with_policy, presets::Quality::High, small, 3840, 2160, true), largest);
  EXPECT_EQ(
      resolution_plan(without, presets::Quality::High, small, 3840, 2160, true),
      presets::resolve_planner_resolution_plan(presets::Quality::High, small, 3840, 2160, true));
  EXPECT_EQ(resolution_plan(with_policy, presets::Quality::Balanced, small, 3840, 2160, true),
            presets::resolve_planner_resolution_plan(presets::Quality::Balanced, small, 3840, 2160,
                                                     true));
}

}  // namespace
}  // namespace tz::pipeline
