// What a run records in its planner-effectiveness tracker, what a resumed run puts back from its
// saved state, the frame-plan observation of a single-material run, and the resolution plan.
#include "pipeline/run/metrics/run_metrics.h"

#include <gtest/gtest.h>

#include <limits>

#include "pipeline/run/feature_progress/collection_frame.h"
#include "presets/config_scope.h"
#include "presets/quality/quality_preset.h"

namespace tz::pipeline {
namespace {

// The common starting point: 300 source frames, the planner on, and a frame state with no counts
// or candidates in it. Tests change single fields from here; with a duration of 10 and 40 selected
// frames the effective rate is 40 / 10 = 4.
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
  EXPECT_EQ(fresh->effectiveTargetFps, 4.0);
  EXPECT_EQ(fresh->candidateCount, 40u) << "no candidates anywhere: the selected count";

  struct Case {
    const char* name;
    // Each change is applied to a fresh video_state(10), so a row differs from the plain case in
    // one field only.
    std::function<void(project::PipelineStateFile&)> change;
    uint64_t candidates;
    bool configured_candidate, effective_candidate;
  };
  // The bridge count, when above zero, replaces the candidate count; zero falls back to the 40
  // selected frames, yet its mere presence still removes the configured candidate rate. A
  // candidate list counts by its length, 25. A re-shoot has neither candidate rate, even with the
  // planner on.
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
  // The saved 8 takes precedence over the 40 passed in, both as the selected count and in the
  // rate.
  s.frames->initial_extracted_frames = 8;
  auto zero = frame_plan_metrics(s, 40, nullptr);
  ASSERT_TRUE(zero);
  // The one-millisecond floor keeps the division finite: 8 frames over 0.001 s give a rate of
  // 8000.
  EXPECT_DOUBLE_EQ(*zero->effectiveTargetFps, 8 / 0.001);
  EXPECT_EQ(zero->initialSelectedCount, 8u);

  // Image sequences: their facts, no rates.
  project::PipelineStateFile images;
  // The sequence is stored as JSON, so the facts are found by these exact key names.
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
  record_final_metrics(bare, output);  // no tracker: nothing to fill, nothing fails

  // The runner records into the state this local tracker reads, so the snapshot below sees
  // everything the three recorders wrote.
  PlannerEffectivenessTracker tracker;
  auto runner =
      PipelineRunner(engines::EnginePaths{}, [](PipelineEvent) {}).with_planner_tracker(tracker);
  record_final_metrics(runner, output);
  engines::ColmapAccelerationStatus acceleration;
  // One detected NVIDIA device is enough for the recorder to set the GPU vendor, which is checked
  // further down.
  acceleration.detectedNvidiaDeviceCount = 1;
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
  // Recording the reconstruction also fills a bridge record, although no bridge ran: it is marked
  // not applicable, carries the same 7 registered images as its final count, and takes its trigger
  // ratio from the shared configuration.
  ASSERT_TRUE(snap.bridge);
  EXPECT_EQ(snap.bridge->status, PlannerBridgeStatus::NotApplicable);
  EXPECT_EQ(snap.bridge->finalRegisteredImages, 7u);
  EXPECT_EQ(snap.bridge->triggerRatio,
            presets::pipeline_optimization_config()->shared.bridge_trigger_ratio);
  ASSERT_TRUE(snap.framePlan);
  EXPECT_EQ(snap.framePlan->initialSelectedCount, 40u);
}

TEST(RunMetrics, HighQualityUnderAPolicyResolvesToItsLargestProfile) {
  auto with_policy = PipelineRunner(engines::EnginePaths{}, [](PipelineEvent) {});
  ASSERT_TRUE(with_policy.policy());
  // This factory yields a runner without a generation policy, unlike the plain constructor above,
  // whose policy is asserted. That difference is what the test turns on.
  auto without =
      PipelineRunner::new_with_planner(engines::EnginePaths{}, true, [](PipelineEvent) {});
  const uint64_t small = 2048;
  const auto largest = presets::resolve_planner_resolution_plan(
      presets::Quality::High, std::numeric_limits<uint64_t>::max(), 3840, 2160, true);
  // With a policy, High ignores the small value and resolves as if the largest possible one had
  // been given. Without a policy, or with Balanced under a policy, the small value is used as it
  // is.
  EXPECT_EQ(resolution_plan(with_policy, presets::Quality::High, small, 3840, 2160, true), largest);
  EXPECT_EQ(
      resolution_plan(without, presets::Quality::High, small, 3840, 2160, true),
      presets::resolve_planner_resolution_plan(presets::Quality::High, small, 3840, 2160, true));
  EXPECT_EQ(resolution_plan(with_policy, presets::Quality::Balanced, small, 3840, 2160, true),
            presets::resolve_planner_resolution_plan(presets::Quality::Balanced, small, 3840, 2160,
                                                     true));
}

// The tracker must be declared before the runner, because members are initialized in that order
// and the runner's initializer uses it. The runner is built by the factory that sets no policy.
struct Tracked {
  PlannerEffectivenessTracker tracker;
  PipelineRunner runner =
      PipelineRunner::new_with_planner(engines::EnginePaths{}, true, [](PipelineEvent) {
      }).with_planner_tracker(tracker);
  std::optional<PlannerFramePlanMetrics> frame_plan() const { return tracker.snapshot().framePlan; }
};

// Sets only the id and the identity, the two fields by which the tests below match a material to
// its saved record; the rest keeps its defaults.
MaterialInput material(std::string id, std::string identity) {
  MaterialInput m;
  m.id = std::move(id);
  m.identity = std::move(identity);
  return m;
}

TEST(RunMetrics, ResumeRestoresTheFramePlanFromWhatTheStateSaved) {
  {
    Tracked t;
    auto s = video_state(10);
    // The estimate of 50 and the extracted count of 40 differ on purpose, so the result shows
    // which of them was used.
    s.frames->estimated_frames = 50;
    s.frames->extracted_frames = 40;
    restore_source_metrics(t.runner, s);
    ASSERT_TRUE(t.frame_plan());
    EXPECT_EQ(t.frame_plan()->initialSelectedCount, 40u) << "the extracted count wins";
  }
  {
    Tracked t;
    auto s = video_state(10);
    s.reshoot = project::ReshootState{};
    s.reshoot->supplemental_frames_complete = true;
    // For a re-shoot whose supplemental frames are complete, the count comes from the re-shoot
    // record and not from the frame state, which is empty here.
    s.reshoot->reshoot_frame_count = 12;
    restore_source_metrics(t.runner, s);
    ASSERT_TRUE(t.frame_plan());
    EXPECT_EQ(t.frame_plan()->initialSelectedCount, 12u);
    EXPECT_FALSE(t.frame_plan()->configuredCandidateFps);
    EXPECT_FALSE(t.frame_plan()->effectiveCandidateFps);
  }
  {
    // Nothing extracted yet and no planner: the quality's fixed retention ratio.
    Tracked t;
    auto s = video_state(10);
    s.frames.reset();
    s.planner_enabled = false;
    restore_source_metrics(t.runner, s);
    ASSERT_TRUE(t.frame_plan());
    const double ratio = presets::preset(s.preset).frame_retention_ratio;
    // With no frame state to count from, the selected count is derived from the video: 300 total
    // frames times the preset's retention ratio, rounded to the nearest whole frame.
    EXPECT_EQ(t.frame_plan()->initialSelectedCount, uint64_t(std::llround(300 * ratio)));
  }
  {
    Tracked t;
    project::PipelineStateFile s;
    // The argument orders differ: ImageSequenceInfo takes the count first, while
    // PlannerFramePlanMetrics::images takes it last.
    s.image_sequence = media::ImageSequenceInfo{12, 640, 480}.to_json();
    restore_source_metrics(t.runner, s);
    EXPECT_EQ(t.frame_plan(), PlannerFramePlanMetrics::images(640, 480, 12));
  }
  Tracked nothing;
  restore_source_metrics(nothing.runner, project::PipelineStateFile{});
  EXPECT_FALSE(nothing.frame_plan()) << "neither a video nor an image sequence";
  PipelineRunner bare(engines::EnginePaths{}, [](PipelineEvent) {});
  restore_source_metrics(bare, video_state(10));  // no tracker: nothing to restore, no failure
}

TEST(RunMetrics, ACollectionRestoresItsSavedTelemetry) {
  InputCheckpoint one = InputCheckpoint::make(GenerationInputs::materials({material("m", "id-1")}));
  SourceCheckpoint source;
  // Id and identity repeat those of the material in the inputs; they tie this saved source to it.
  source.id = "m";
  source.identity = "id-1";
  source.imageSequence = media::ImageSequenceInfo{9, 800, 600};
  source.dimensions = {{800, 600}};
  one.sources.push_back(source);

  CollectionTelemetry saved;
  saved.sourceId = "m";
  saved.sourceIdentity = "id-1";
  // Deliberately unlike the 9 images of 800 by 600 in the source above, so a restored plan shows
  // whether it came from the telemetry or was rebuilt from the source.
  saved.framePlan = PlannerFramePlanMetrics::images(1, 2, 3);
  saved.gpuVendor = PlannerGpuVendor::Nvidia;
  saved.bridge = PlannerBridgeMetrics{};
  saved.bridge->addedFrames = 4;
  one.telemetry = saved.to_json();
  {
    Tracked t;
    restore_collection_metrics(t.runner, one, presets::Quality::Balanced, std::nullopt);
    const auto snap = t.tracker.snapshot();
    EXPECT_EQ(snap.framePlan, saved.framePlan) << "the saved record, unchanged";
    EXPECT_EQ(snap.gpuVendor, PlannerGpuVendor::Nvidia);
    ASSERT_TRUE(snap.bridge);
    EXPECT_EQ(snap.bridge->addedFrames, 4u);
    // The saved telemetry has no reconstruction record, and the restore must not make one up.
    EXPECT_FALSE(snap.initialReconstruction);
  }
  {
    // Telemetry of another identity: the record is rebuilt from the saved image source.
    InputCheckpoint other = one;
    // This changes the local record only. The checkpoint named one already holds its JSON form
    // with the identity id-1, so the blocks that follow can still use it.
    saved.sourceIdentity = "id-0";
    other.telemetry = saved.to_json();
    Tracked t;
    restore_collection_metrics(t.runner, other, presets::Quality::Balanced, std::nullopt);
    EXPECT_EQ(t.frame_plan(), PlannerFramePlanMetrics::images(800, 600, 9));
  }
  {
    // Through the state on resume.
    Tracked t;
    project::PipelineStateFile s;
    set_input_checkpoint(s, one);
    // The same function that restores a single video or sequence finds the checkpoint in the state
    // and restores from it, giving the same plan as the direct call.
    restore_source_metrics(t.runner, s);
    EXPECT_EQ(t.frame_plan(), saved.framePlan);
  }
  {
    // Two materials: no single source, but the run-wide telemetry still comes back.
    InputCheckpoint two = InputCheckpoint::make(
        GenerationInputs::materials({material("m", "id-1"), material("n", "id-2")}));
    // The telemetry still names the first material with its right identity. The frame plan is
    // dropped all the same, because one source's plan cannot describe a run of two.
    two.sources = one.sources;
    two.telemetry = one.telemetry;
    Tracked t;
    restore_collection_metrics(t.runner, two, presets::Quality::Balanced, std::nullopt);
    EXPECT_FALSE(t.frame_plan());
    EXPECT_EQ(t.tracker.snapshot().gpuVendor, PlannerGpuVendor::Nvidia);
  }
}

TEST(RunMetrics, OnlyASingleMaterialRunKeepsItsFramePlanInTheCheckpoint) {
  const PlannerFramePlanMetrics metrics = PlannerFramePlanMetrics::images(640, 480, 7);
  const MaterialInput m = material("m", "id-1");
  struct Case {
    const char* name;
    std::vector<MaterialInput> items;
    std::string identity;
    bool kept;
  };
  // Each refused row breaks one condition alone: the identity, the material id, or the number of
  // materials. The frame plan is kept only when all three hold.
  const std::vector<Case> cases = {
      {"the one material", {m}, "id-1", true},
      {"another identity", {m}, "id-2", false},
      {"another material", {material("x", "id-1")}, "id-1", false},
      {"two materials", {m, material("n", "id-2")}, "id-1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tracked t;
    InputCheckpoint checkpoint = InputCheckpoint::make(GenerationInputs::materials(c.items));
    // Telemetry that already has a GPU vendor shows that the frame plan is merged into the saved
    // record and does not replace it.
    CollectionTelemetry before;
    before.gpuVendor = PlannerGpuVendor::Nvidia;
    checkpoint.telemetry = before.to_json();
    // A copy of the whole checkpoint, so a refused observation is compared in full and not just by
    // its telemetry.
    const InputCheckpoint untouched = checkpoint;
    observe_collection_frame(t.runner, checkpoint, m, c.identity, metrics);
    if (!c.kept) {
      EXPECT_EQ(checkpoint, untouched);
      EXPECT_FALSE(t.frame_plan());
      continue;
    }
    EXPECT_EQ(t.frame_plan(), metrics);
    // Decoded from the checkpoint itself, since a resumed run has only this JSON to restore from
    // and not the live tracker.
    auto telemetry = CollectionTelemetry::from_json(*checkpoint.telemetry);
    ASSERT_TRUE(telemetry);
    EXPECT_EQ(telemetry->sourceId, "m");
    EXPECT_EQ(telemetry->sourceIdentity, "id-1");
    EXPECT_EQ(telemetry->framePlan, metrics);
    EXPECT_EQ(telemetry->gpuVendor, PlannerGpuVendor::Nvidia) << "other members are kept";
  }
}

TEST(RunMetrics, AMaterialFramePlanFollowsThePolicy) {
  media::VideoInfo video;
  video.duration = 10;
  video.fps = 30;
  video.total_frames = 300;
  video.width = 1920;
  video.height = 1080;
  media::FramePlan plan;
  // The estimate and the list of selected frames are both set to 60, so the plan agrees with
  // itself whichever one is counted.
  plan.estimated_frames = 60;
  plan.selected_frames.resize(60);

  Tracked without;  // no policy: the input plan of the run
  record_material_frame_plan(without.runner, presets::Quality::Balanced, video, plan, false, 2.0);
  ASSERT_TRUE(without.frame_plan());
  EXPECT_EQ(without.frame_plan()->initialSelectedCount, 60u);

  PlannerEffectivenessTracker tracker;
  auto with =
      PipelineRunner(engines::EnginePaths{}, [](PipelineEvent) {}).with_planner_tracker(tracker);
  // The plain constructor gives this runner a policy, so the same call must now record exactly
  // what PlannerFramePlanMetrics::video derives from the video, the plan, that policy and the 2.0.
  // The expected value takes the policy from the runner, so it follows any change to the default.
  record_material_frame_plan(with, presets::Quality::Balanced, video, plan, false, 2.0);
  EXPECT_EQ(
      tracker.snapshot().framePlan,
      PlannerFramePlanMetrics::video(video, plan, presets::Quality::Balanced, with.policy(), 2.0));
}

}  // namespace
}  // namespace tz::pipeline
