/*
 * Tests the record of how a pipeline run went: time per stage, trainer settings, and frame plan
 * figures, with their JSON forms. The tracker is a handle whose copies share one set of data, so
 * any stage or thread can write to it. Trainer settings pass through it in two steps, prepared
 * first and recorded as used once the trainer starts. The metrics tests then check how rates are
 * derived from a video and which fields may be missing when JSON is read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "pipeline/progress/effectiveness/tracker.h"

namespace tz::pipeline {
namespace {

using presets::BrushTrainingProfile;
using presets::ResolvedBrushTrainingPreset;

// With densified false the splat limit and the growth settings stay unset, which lets a test see
// whether old values are cleared when the preset changes.
ResolvedBrushTrainingPreset preset(BrushTrainingProfile profile, uint32_t max_resolution,
                                   bool densified) {
  ResolvedBrushTrainingPreset p;
  p.profile = profile;
  p.detected_total_memory_mb = 8192;
  p.configured_max_splats = 999;  // never copied
  p.preset.total_steps = 30000;
  p.preset.max_resolution = max_resolution;
  p.preset.refine_every = 200;
  if (densified) {
    p.preset.max_splats = 3000000;
    p.preset.densification = presets::BrushDensificationPreset{0.0025f, 0.1f, 15000};
  }
  return p;
}

// Durations of one stage add up over repeated calls, and stages without a slot are ignored.
TEST(PlannerEffectivenessTest, StageDurationsAccumulateAndSaturate) {
  PlannerEffectivenessTracker t;
  t.record_stage_duration(PipelineStage::PlanningFrames, 7);
  t.record_stage_duration(PipelineStage::Completed, 7);
  t.record_stage_duration(PipelineStage::Matching, 1500);
  t.record_stage_duration(PipelineStage::Matching, 2500);
  t.record_stage_duration(PipelineStage::Exporting, std::numeric_limits<uint64_t>::max() - 1);
  // A plain sum would wrap round to 3; the slot must stay at the maximum instead.
  t.record_stage_duration(PipelineStage::Exporting, 5);
  PlannerStageDurationMetrics d = t.snapshot().stageDurations;
  EXPECT_EQ(d.matchingMs, 4000u);
  EXPECT_EQ(d.exportingMs, std::numeric_limits<uint64_t>::max());
  // Comparing with an otherwise empty record proves that no other slot was written.
  PlannerStageDurationMetrics expected;
  expected.matchingMs = 4000;
  expected.exportingMs = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(d, expected);  // planning and terminal stages touched no slot
}

// Follows one run through prepare, start, out-of-memory downgrade, second start and restore. The
// record must describe the preset that last started, not the one merely prepared.
TEST(PlannerEffectivenessTest, TrainerCycleWithOutOfMemoryDowngrade) {
  PlannerEffectivenessTracker t;
  PlannerEffectivenessTracker shared = t;  // copies share the cells
  const auto first = preset(BrushTrainingProfile::HighLarge, 2048, true);
  const auto smaller = preset(BrushTrainingProfile::HighStandard, 1600, false);

  t.prepare_brush(first, first, false);
  PlannerBrushMetrics b = *shared.snapshot().brush;
  EXPECT_EQ(b.initialProfile, BrushTrainingProfile::HighLarge);
  // Nothing has started yet, so there is no final profile, although the settings of the pending
  // preset are already visible.
  EXPECT_FALSE(b.finalProfile);
  EXPECT_EQ(b.maxResolution, 2048u);
  EXPECT_EQ(b.growthGradThreshold, 0.0025f);

  // Started through the copy and read through the original, which works only if both share their
  // data.
  shared.brush_started();
  EXPECT_EQ(t.snapshot().brush->finalProfile, BrushTrainingProfile::HighLarge);

  // The downgrade is prepared after a start: the record keeps what last started.
  t.prepare_brush(smaller, smaller, true);
  b = *t.snapshot().brush;
  EXPECT_EQ(b.initialProfile, BrushTrainingProfile::HighLarge);
  EXPECT_EQ(b.finalProfile, BrushTrainingProfile::HighLarge);
  EXPECT_EQ(b.maxResolution, 2048u);
  // The retry flag waits with the pending preset and shows only once that preset starts.
  EXPECT_FALSE(b.oomRetryUsed);

  t.brush_started();
  t.brush_started();  // the same pending preset applies again
  b = *t.snapshot().brush;
  EXPECT_EQ(b.finalProfile, BrushTrainingProfile::HighStandard);
  EXPECT_EQ(b.maxResolution, 1600u);
  EXPECT_EQ(b.detectedTotalMemoryMb, 8192u);
  // The smaller preset has no splat limit and no growth settings, so the values of the first one
  // must be emptied rather than left standing beside the new profile.
  EXPECT_FALSE(b.maxSplats);
  EXPECT_FALSE(b.growthGradThreshold);
  EXPECT_FALSE(b.growthSelectFraction);
  EXPECT_FALSE(b.growthStopIter);
  EXPECT_TRUE(b.oomRetryUsed);

  // Only a restore clears the flag; with one preset both profiles are its profile.
  t.restore_brush(smaller, std::nullopt, false);
  b = *t.snapshot().brush;
  EXPECT_EQ(b.initialProfile, BrushTrainingProfile::HighStandard);
  EXPECT_EQ(b.finalProfile, BrushTrainingProfile::HighStandard);
  EXPECT_FALSE(b.oomRetryUsed);
  t.restore_brush(std::nullopt, std::nullopt, true);
  // A restore with no preset changes nothing at all; even the flag passed as true is ignored.
  EXPECT_EQ(t.snapshot().brush, b);
}

// A later prepare without a preset must withdraw the earlier one, or the next start would record
// settings that were not used.
TEST(PlannerEffectivenessTest, PrepareWithoutPresetEmptiesThePendingCell) {
  PlannerEffectivenessTracker t;
  t.prepare_brush(preset(BrushTrainingProfile::Fast, 1024, true),
                  preset(BrushTrainingProfile::Fast, 1024, true), false);
  t.prepare_brush(preset(BrushTrainingProfile::Balanced, 1200, false), std::nullopt, false);
  // Nothing is pending now, so this start records no final profile.
  t.brush_started();
  PlannerBrushMetrics b = *t.snapshot().brush;
  EXPECT_EQ(b.initialProfile, BrushTrainingProfile::Fast);  // taken once, never changed
  EXPECT_FALSE(b.finalProfile);
  // Still the 1024 of the first prepare: emptying the pending preset does not touch the settings
  // already recorded.
  EXPECT_EQ(b.maxResolution, 1024u);

  PlannerEffectivenessTracker fresh;
  fresh.prepare_brush(preset(BrushTrainingProfile::Balanced, 1200, false), std::nullopt, false);
  EXPECT_EQ(fresh.snapshot().brush->initialProfile, BrushTrainingProfile::Balanced);
  // The initial profile comes from the first argument, but the settings come only from the second,
  // which is missing here.
  EXPECT_FALSE(fresh.snapshot().brush->maxResolution);
}

// Four threads of 1000 rounds each add 1 ms per round, so a single lost update would leave the sum
// below 4000.
TEST(PlannerEffectivenessTest, ConcurrentWritersLoseNothing) {
  PlannerEffectivenessTracker t;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([t] {
      // Each thread works on its own copy of the handle. The trainer calls are mixed in to
      // exercise both kinds of write at once.
      for (int k = 0; k < 1000; ++k) {
        t.record_stage_duration(PipelineStage::TrainingSplats, 1);
        t.prepare_brush(std::nullopt, preset(BrushTrainingProfile::Fast, 1024, false), false);
        t.brush_started();
      }
    });
  // Destroying the threads joins them, so every write is finished before the result is read.
  threads.clear();
  EXPECT_EQ(t.snapshot().stageDurations.trainingSplatsMs, 4000u);
}

// One row of input and expected metrics. Rows are filled by position, so the order of these
// members must match the table.
struct VideoCase {
  const char* name;
  media::VideoInfo video;
  uint64_t estimated;
  size_t candidates;
  std::optional<media::GenerationPolicy> policy;
  std::optional<double> removal;
  std::optional<double> target, candidate_fps, effective_target, effective_candidate;
  bool override_applied, unreachable;
};

// Without a rate the policy leaves the sampling rate to the version and quality; with one it
// overrides them.
media::GenerationPolicy policy(uint32_t version, std::optional<double> fps = {}) {
  media::GenerationPolicy p;
  p.version = version;
  p.frame_sampling_fps = fps;
  return p;
}

TEST(PlannerEffectivenessTest, VideoFramePlanMetrics) {
  // 60 seconds at 30 frames per second, 1800 frames: 480 selected frames make 8 per second and 720
  // candidates make 12.
  const media::VideoInfo minute{60, 1920, 1080, 30, 1800, "h264", 0, "yuv420p", false};
  const media::VideoInfo short_clip{10, 640, 480, 2, 20, "h264", 0, "yuv420p", false};
  const media::VideoInfo slow{10, 640, 480, 3, 30, "h264", 0, "yuv420p", false};
  // Configured rates are what was asked for, effective rates what the plan delivers. Version 5 is
  // configured at 22 but its plan still gives 480 / 60 = 8. Removing 29.95 of 30 frames per second
  // leaves 0.05, reported as 0.1. At 1 per second the short clip would give 10 frames; the plan
  // takes all 20, so the override is set and its target counts as unreachable. A rate of 5 on a
  // source of 3 is cut to 3.
  const VideoCase cases[] = {
      {"version 7", minute, 480, 720, policy(7), {}, 8, 12, 8, 12, false, false},
      {"version 5", minute, 480, 720, policy(5), {}, 22, 12, 8, 12, false, false},
      {"removal rate", minute, 480, 720, policy(7), 29.95, 0.1, {}, 8, 12, true, false},
      {"no policy", minute, 480, 720, {}, {}, 8, 12, 8, 12, false, false},
      {"raised to the minimum", short_clip, 20, 20, policy(7, 1), {}, 1, {}, 2, 2, true, true},
      {"rate above the source", slow, 30, 30, policy(7, 5), {}, 3, {}, 3, 3, false, false},
  };
  for (const VideoCase& c : cases) {
    SCOPED_TRACE(c.name);
    media::FramePlan plan;
    plan.estimated_frames = c.estimated;
    // Only the length of the list matters here, so the entries keep their default values.
    plan.candidate_frames.resize(c.candidates);
    auto m = PlannerFramePlanMetrics::video(c.video, plan, presets::Quality::Balanced, c.policy,
                                            c.removal);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->configuredTargetFps, c.target);
    EXPECT_EQ(m->configuredCandidateFps, c.candidate_fps);
    EXPECT_EQ(m->effectiveTargetFps, c.effective_target);
    EXPECT_EQ(m->effectiveCandidateFps, c.effective_candidate);
    EXPECT_EQ(m->minimumFrameOverrideApplied, c.override_applied);
    EXPECT_EQ(m->minimumFrameTargetUnreachable, c.unreachable);
    EXPECT_EQ(m->sourceItemCount, c.video.total_frames);
    EXPECT_EQ(m->initialSelectedCount, c.estimated);
    EXPECT_EQ(m->candidateCount, c.candidates);
  }

  media::FramePlan plan;
  plan.estimated_frames = 10;
  // The candidate list is empty in this plan, so the 99 can only come from this field.
  plan.bridge_source_frames = 99;  // wins over the candidate list
  EXPECT_EQ(PlannerFramePlanMetrics::video(minute, plan, presets::Quality::Balanced, {}, {})
                ->candidateCount,
            99u);
  // Rates are frames divided by duration, so a duration that is zero, negative, infinite or not a
  // number yields no metrics at all.
  for (double d : {0.0, -1.0, double(NAN), double(INFINITY)}) {
    media::VideoInfo v = minute;
    v.duration = d;
    EXPECT_FALSE(PlannerFramePlanMetrics::video(v, plan, presets::Quality::Balanced, {}, {}));
  }
}

// Top-level members that are unset are left out of the JSON, while unset members inside a nested
// record are written as null.
TEST(PlannerMetricsTest, CollectionTelemetryForms) {
  CollectionTelemetry empty;
  EXPECT_EQ(empty.to_json().dump(), "{}");
  CollectionTelemetry vendor;
  vendor.gpuVendor = PlannerGpuVendor::Nvidia;
  EXPECT_EQ(vendor.to_json().dump(), R"({"gpuVendor":"nvidia"})");

  CollectionTelemetry full;
  full.gpuVendor = PlannerGpuVendor::Other;
  full.sourceId = "s1";
  full.sourceIdentity = "abc";
  full.framePlan = PlannerFramePlanMetrics::images(4000, 3000, 12);
  full.initialReconstruction =
      PlannerInitialReconstructionMetrics{12, 11, 5000, engines::ColmapBackend::Gpu, true};
  PlannerBridgeMetrics bridge;
  // The fields not set here show their defaults in the text: counters are 0 and the duration is
  // null.
  bridge.status = PlannerBridgeStatus::FailedRolledBack;
  bridge.triggerRatio = 0.85;
  bridge.adopted = true;
  full.bridge = bridge;
  const std::string text = full.to_json().dump();
  EXPECT_EQ(text,
            R"({"gpuVendor":"other","sourceId":"s1","sourceIdentity":"abc","framePlan":)"
            R"({"sourceWidth":4000,"sourceHeight":3000,"sourceItemCount":12,)"
            R"("configuredTargetFps":null,"configuredCandidateFps":null,)"
            R"("effectiveTargetFps":null,"effectiveCandidateFps":null,"initialSelectedCount":12,)"
            R"("candidateCount":12,"minimumFrameOverrideApplied":false,)"
            R"("minimumFrameTargetUnreachable":false},"initialReconstruction":{"inputImages":12,)"
            R"("registeredImages":11,"points3d":5000,"backend":"gpu","allowTwoViewTracks":true},)"
            R"("bridge":{"status":"failedRolledBack","triggerRatio":0.85,"availableBudget":0,)"
            R"("requestedFrames":0,"addedFrames":0,"internalBridgeCount":0,)"
            R"("edgeExtensionCount":0,"durationMs":null,"initialInputImages":0,)"
            R"("initialRegisteredImages":0,"initialPoints3d":0,"finalInputImages":0,)"
            R"("finalRegisteredImages":0,"finalPoints3d":0,"adopted":true}})");
  auto back = json::from_text<CollectionTelemetry>(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, full);
  // Writing the parsed value must give the same text again, so nothing is lost or reordered on the
  // way.
  EXPECT_EQ(back->to_json().dump(), text);
}

// Covers which inputs the reader refuses and the part of the message that names the cause.
TEST(PlannerMetricsTest, ReadingRefusals) {
  struct Case {
    const char* text;
    const char* error;  // empty: accepted
  };
  // Left without its closing brace so that each case can add the last required field or leave it
  // out. The optional rates are absent too, which must not count as an error.
  const std::string plan =
      R"({"sourceWidth":1,"sourceHeight":1,"sourceItemCount":1,"initialSelectedCount":1,)"
      R"("minimumFrameOverrideApplied":false,"minimumFrameTargetUnreachable":false)";
  const std::string bridge =
      R"({"status":"running","triggerRatio":0.5,"availableBudget":1,"requestedFrames":1,)"
      R"("addedFrames":1,"internalBridgeCount":0,"edgeExtensionCount":0,)"
      R"("initialInputImages":1,"initialRegisteredImages":1,"initialPoints3d":1,)"
      R"("finalInputImages":1,"finalRegisteredImages":1,"finalPoints3d":1)";
  const std::string p_missing = R"({"framePlan":)" + plan + "}}";
  const std::string p_ok = R"({"framePlan":)" + plan + R"(,"candidateCount":3}})";
  const std::string b_ok = R"({"bridge":)" + bridge + R"(,"adopted":false}})";
  const std::string b_missing = R"({"bridge":)" + bridge + "}}";
  // Variant names are case-sensitive, nulls and unknown keys are accepted, and a repeated key is
  // refused. The pointers into the strings above stay valid because those strings outlive the
  // table.
  const Case cases[] = {
      {p_missing.c_str(), "missing field `candidateCount`"},
      {p_ok.c_str(), ""},
      {b_ok.c_str(), ""},
      {b_missing.c_str(), "missing field `adopted`"},
      {R"({"gpuVendor":"Nvidia"})", "unknown variant"},
      {R"({"gpuVendor":null,"bridge":null,"extra":1})", ""},
      {R"({"sourceId":"a","sourceId":"b"})", "duplicate field `sourceId`"},
      {R"({"framePlan":[]})", "expected struct PlannerFramePlanMetrics"},
      {R"({"initialReconstruction":1})", "expected struct PlannerInitialReconstructionMetrics"},
      {R"({"bridge":"x"})", "expected struct PlannerBridgeMetrics"},
      {R"([])", "expected struct CollectionTelemetry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::from_text<CollectionTelemetry>(c.text);
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(r) << r.error().display();
    } else {
      ASSERT_FALSE(r);
      // Looks for a part of the message only, because the full text may hold more than the cause.
      EXPECT_NE(r.error().display().find(c.error), std::string::npos) << r.error().display();
    }
  }
  auto read = json::from_text<CollectionTelemetry>(p_ok);
  // A rate missing from the input reads as unset, not as zero.
  EXPECT_FALSE(read->framePlan->effectiveTargetFps);
  read = json::from_text<CollectionTelemetry>(b_ok);
  EXPECT_FALSE(read->bridge->durationMs);
}

// Unlike the telemetry JSON, this form keeps every section and writes null for those without data,
// so a run that ended early has the same keys as a complete one.
TEST(PlannerMetricsTest, EvaluationPropertiesOfARunThatNeverTrained) {
  PlannerEffectivenessTracker t;
  t.record_stage_duration(PipelineStage::ProbingVideo, 12);
  // Changes the shared snapshot in place through a callback, for fields that have no recording
  // method in these tests.
  t.update([](PlannerEffectivenessSnapshot& s) { s.gpuVendor = PlannerGpuVendor::Nvidia; });
  EXPECT_EQ(t.snapshot().planner_evaluation_properties().dump(),
            R"({"gpuVendor":"nvidia","framePlan":null,"initialReconstruction":null,)"
            R"("bridge":null,"brush":null,"finalResult":null,"stageDurations":)"
            R"({"probingVideoMs":12,"extractingFramesMs":null,"extractingFeaturesMs":null,)"
            R"("matchingMs":null,"reconstructingMs":null,"validatingReconstructionMs":null,)"
            R"("trainingSplatsMs":null,"exportingMs":null}})");
}

}  // namespace
}  // namespace tz::pipeline
