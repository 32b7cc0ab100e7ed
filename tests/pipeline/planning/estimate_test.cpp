/*
 * Checks how a runtime estimate is built from a baseline and then scaled by past runs on the same
 * machine. Each test passes a frame plan and hand-made samples to an estimator and compares the
 * milliseconds, the confidence and the user-facing basis text. Samples matter through the ratio of
 * their duration to their own baseline, so the expected numbers hang on the baseline curve: a
 * change there moves nearly every constant below.
 */
#include "pipeline/planning/estimate.h"

#include <gtest/gtest.h>

namespace tz::pipeline {
namespace {

using presets::Quality;
using project::ProjectInputType;

media::FramePlan plan_of(uint64_t frames) {
  media::FramePlan p;
  p.estimated_frames = frames;
  return p;
}

// The long edge matches the 1920 the video tests request, so resolution adds no difference between
// a sample and the estimated job.
RuntimeSample video_sample(uint64_t frames, uint64_t duration, Quality q = Quality::Balanced) {
  RuntimeSample s;
  s.frames = frames;
  s.duration_ms = duration;
  s.quality = q;
  s.source_long_edge = 1920;
  return s;
}

// Baseline of a balanced video of 100 frames without a trainer preset: 588089 ms.
TEST(RuntimeEstimateTest, WithoutSamplesTheBaselineStands) {
  // One sample per reason to be skipped: 9999 ms is just too short (10000 ms counts in a later
  // test), zero frames gives no baseline to divide by, and an image run says nothing about a
  // video.
  const std::vector<RuntimeSample> ignored = {video_sample(100, 9999), video_sample(0, 50000), [] {
                                                RuntimeSample s = video_sample(100, 50000);
                                                s.input_type = ProjectInputType::Images;
                                                return s;
                                              }()};
  RuntimeEstimate e = estimate_runtime_for_input(3000, plan_of(100), Quality::Balanced, ignored,
                                                 false, 1920, std::nullopt, std::nullopt);
  // With no calibration the bounds are 0.55 and 1.75 times the baseline, rounded: 588089 × 0.55 =
  // 323449 and 588089 × 1.75 = 1029156.
  EXPECT_EQ(
      e.to_json().dump(),
      R"({"estimatedMs":588089,"lowerBoundMs":323449,"upperBoundMs":1029156,)"
      R"("confidence":"low","sampleCount":0,)"
      R"("basis":"根据输入 3000 总帧、预计处理 100 帧和质量档位估算；完成任务后会自动校准"})");
}

TEST(RuntimeEstimateTest, SimilarFrameCountsOfTheSameTierCalibrate) {
  // Ratios 2.0 and 3.0 for the two similar runs; the other two are too far in frame count.
  const std::vector<RuntimeSample> samples = {video_sample(110, 1231376), video_sample(200, 100000),
                                              video_sample(90, 1685430), video_sample(40, 20000)};
  RuntimeEstimate e = estimate_runtime_for_input(3000, plan_of(100), Quality::Balanced, samples,
                                                 false, 1920, std::nullopt, std::nullopt);
  EXPECT_EQ(e.sampleCount, 2u);
  // Ratios 2.0 and 3.0 combine to 2.5, and 588089 × 2.5 rounds to 1470223. Calibrated bounds are
  // tighter, at 0.6 and 1.6 times that result.
  EXPECT_EQ(e.estimatedMs, 1470223u);
  EXPECT_EQ(e.lowerBoundMs, 882134u);
  EXPECT_EQ(e.upperBoundMs, 2352357u);
  EXPECT_EQ(e.confidence, EstimateConfidence::Low);
  EXPECT_EQ(e.basis,
            "根据输入 3000 总帧、预计处理 100 帧、质量档位和本机 2 个同档位、相近帧数任务校准");
}

TEST(RuntimeEstimateTest, OtherQualitiesCountCrossTierAndRatiosAreClamped) {
  // Six fast runs of 20 times their own baseline: every ratio is clamped to 5.0.
  std::vector<RuntimeSample> samples(6, video_sample(100, 100'000'000, Quality::Fast));
  RuntimeEstimate e = estimate_runtime_for_input(3000, plan_of(100), Quality::Balanced, samples,
                                                 false, 1920, std::nullopt, std::nullopt);
  // Six samples are enough for high confidence here even though none shares the requested quality;
  // two were still low above.
  EXPECT_EQ(e.confidence, EstimateConfidence::High);
  EXPECT_EQ(e.estimatedMs, 588089u * 5);
  EXPECT_NE(e.basis.find("6 个跨档位任务"), std::string::npos);
  // The lower clamp: 10000 / 588089 is about 0.017, which is raised to 0.15.
  samples.assign(1, video_sample(100, 10000, Quality::Balanced));
  e = estimate_runtime_for_input(3000, plan_of(100), Quality::Balanced, samples, false, 1920,
                                 std::nullopt, std::nullopt);
  EXPECT_EQ(e.estimatedMs, 88213u);  // 588089 × 0.15
}

TEST(RuntimeEstimateTest, ProfilePresetWithAnotherPolicyVersionStaysLowConfidence) {
  presets::ResolvedBrushTrainingPreset hs;
  hs.profile = presets::BrushTrainingProfile::HighStandard;
  hs.preset.max_resolution = 1920;
  hs.preset.total_steps = 30000;
  presets::ResolvedBrushTrainingPreset large = hs;
  large.profile = presets::BrushTrainingProfile::HighLarge;
  // These runs have 900 frames against 100 planned, and all seven still count. Only their policy
  // version, 1 against the requested 2, holds the confidence down.
  std::vector<RuntimeSample> samples(7, [&] {
    RuntimeSample s = video_sample(900, 5'000'000, Quality::High);
    s.input_type = ProjectInputType::Images;
    s.trainer_preset = hs;
    s.resolution_policy_version = 1;
    return s;
  }());
  RuntimeEstimate e = estimate_runtime_for_images_with_brush_and_resolution(
      100, plan_of(100), Quality::High, samples, hs, 2, 3000);
  EXPECT_EQ(e.sampleCount, 7u);
  EXPECT_EQ(e.confidence, EstimateConfidence::Low);
  EXPECT_EQ(e.basis, "根据 100 张输入图片、质量档位和本机 7 个历史任务校准");
  // HighLarge follows the same curve, and the long edge is capped at the preset's resolution.
  EXPECT_EQ(estimate_runtime_for_images_with_brush_and_resolution(100, plan_of(100), Quality::High,
                                                                  {}, large, 2, 3000)
                .estimatedMs,
            2517054u);
  // With an empty sample list the basis drops the part about past tasks and promises calibration
  // later.
  EXPECT_EQ(estimate_runtime_for_images_with_brush_and_resolution(100, plan_of(100), Quality::High,
                                                                  {}, hs, 2, 1920)
                .basis,
            "根据 100 张输入图片和质量档位估算；完成任务后会自动校准");
  // The calibrated trainer stage scales the trainer part by the same calibration.
  EXPECT_EQ(estimate_calibrated_brush_stage_ms_for_images(100, plan_of(100), Quality::High, {}, hs,
                                                          2, 3000),
            1212408u);
}

}  // namespace
}  // namespace tz::pipeline
