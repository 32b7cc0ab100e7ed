/*
 * Checks how a GenerationPolicy, by its version, turns a video and a quality preset into a frame
 * plan, and how splat counts are bounded. The version decides which settings apply: a ratio, a
 * fixed rate, or a number of frames removed per second, which can also be passed for one material.
 * The plan cases use a 60 s clip of 1,800 frames or a half-second one of 15, so the expected
 * counts can be worked out by hand. The last tests tie the constants used here to the presets in
 * force.
 */
#include "media/video/generation_policy.h"
#include "core/result_checks.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tz::media {
namespace {

media::VideoInfo video(double duration, double fps) {
  media::VideoInfo v;
  v.duration = duration;
  v.fps = fps;
  v.total_frames = static_cast<uint64_t>(std::llround(duration * fps));
  v.width = 1920;
  v.height = 1080;
  return v;
}

// Quality index, target and rescue rates, then the minimum of selected frames. A test further down
// compares both constants with quality_planning, so a changed preset shows up there.
const QualityPlanning kFast{0, {6.0, 9.0}, 30};
const QualityPlanning kBalanced{1, {8.0, 12.0}, 30};

GenerationPolicy policy(uint32_t version, std::optional<double> ratio = {},
                        std::optional<double> fps = {}) {
  GenerationPolicy p;
  p.version = version;
  p.frame_sampling_ratio = ratio;
  p.frame_sampling_fps = fps;
  return p;
}

// Missing fields take defaults, and unset rates are written as null. An unknown or repeated key is
// refused, so a misspelt setting cannot pass unnoticed as a default.
TEST(GenerationPolicyJson, DefaultsOrderAndUnknownKeys) {
  auto empty = json::from_text<GenerationPolicy>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->version, 7u);
  EXPECT_TRUE(empty->auto_retry_enabled);
  EXPECT_FALSE(empty->frame_sampling_ratio);
  EXPECT_TRUE(empty->validate());
  EXPECT_EQ(
      empty->to_json().dump(),
      R"({"version":7,"autoRetryEnabled":true,"frameSamplingRatio":null,"frameSamplingFps":null})");
  auto p = json::from_text<GenerationPolicy>(
      R"({"version":4,"frameSamplingFps":5.0,"frameSamplingRatio":null})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->frame_sampling_fps, 5.0);
  auto unknown = json::from_text<GenerationPolicy>(R"({"version":4,"extra":1})");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().display().find("unknown field"), std::string::npos);
  EXPECT_FALSE(json::from_text<GenerationPolicy>(R"({"version":4,"version":5})"));
  auto wrong = json::from_text<GenerationPolicy>("[1]");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().display().find("struct GenerationPolicy"), std::string::npos);
}

// A fixed rate needs version 4 and excludes a ratio. The ends 0.001, 1.0 and 0.1 fps are accepted,
// versions 0 and 8 are refused. NaN has rows of its own because it compares false with every
// bound, so a check for "below the minimum" alone would let it through.
TEST(GenerationPolicyValidate, Table) {
  struct Case {
    GenerationPolicy p;
    bool ok;
  };
  for (const auto& c :
       {Case{policy(3, {}, 5.0), false}, Case{policy(4, {}, 5.0), true},
        Case{policy(7, 0.5, 5.0), false}, Case{policy(7, 0.001), true}, Case{policy(7, 1.0), true},
        Case{policy(7, 0.0009), false}, Case{policy(7, 1.0001), false}, Case{policy(0), false},
        Case{policy(8), false}, Case{policy(7, {}, 0.1), true}, Case{policy(7, {}, 0.09), false},
        Case{policy(7, {}, NAN), false}, Case{policy(7, NAN), false}}) {
    auto r = c.p.validate();
    EXPECT_EQ(r.has_value(), c.ok) << c.p.to_json().dump();
    if (!r) {
      EXPECT_EQ(*r.error().text(), "Invalid generation policy");
    }
  }
}

TEST(GenerationPolicyPlans, SamplingByVersion) {
  auto v = video(60, 30);
  // Version 4 without settings: the preset's own rate, no bridge.
  auto p4 = policy(4).frame_plan(v, kBalanced).value();
  EXPECT_EQ(p4.estimated_frames, 480u);
  EXPECT_FALSE(p4.bridge_source_frames);
  // Ratio: bridge from version 3.
  auto r2 = policy(2, 0.5).frame_plan(v, kBalanced).value();
  EXPECT_EQ(r2.estimated_frames, 900u);
  EXPECT_FALSE(r2.bridge_source_frames);
  auto r3 = policy(3, 0.5).frame_plan(v, kBalanced).value();
  EXPECT_EQ(r3.bridge_source_frames, 1800u);
  // A fixed rate above the source rate is capped by it.
  auto f = policy(7, {}, 100.0).frame_plan(v, kBalanced).value();
  EXPECT_EQ(f.estimated_frames, 1800u);
  auto f2 = policy(7, {}, 2.0).frame_plan(v, kBalanced).value();
  EXPECT_EQ(f2.estimated_frames, 120u);
}

// A removal passed for the material is subtracted from the source rate even in version 7, 30 − 10
// = 20 fps, although the preset's entry is by then the rate to reach.
TEST(GenerationPolicyPlans, Removal) {
  auto v = video(60, 30);
  // Version 5: removed 8, target 22 fps.
  auto p5 = policy(5).frame_plan(v, kBalanced).value();
  EXPECT_DOUBLE_EQ(p5.sampling_fps, 22.0);
  EXPECT_FALSE(p5.bridge_source_frames);
  // Version 6: floor 1 fps, the table entry is the target: 8 fps.
  auto p6 = policy(6).frame_plan(v, kBalanced).value();
  EXPECT_DOUBLE_EQ(p6.sampling_fps, 8.0);
  auto fast6 = policy(7).frame_plan(v, kFast).value();
  EXPECT_DOUBLE_EQ(fast6.sampling_fps, 6.0);
  // Version 6, removal 0: every frame, bridged because a rate was given.
  auto zero = policy(6).frame_plan_for_material(v, kBalanced, 0.0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->estimated_frames, 1800u);
  EXPECT_EQ(zero->retention_ratio, 1.0);
  EXPECT_EQ(zero->bridge_source_frames, 1800u);
  // Negative zero compares equal to zero, so it must not be refused as a negative removal.
  auto negzero = policy(6).frame_plan_for_material(v, kBalanced, -0.0);
  EXPECT_TRUE(negzero);
  auto ten = policy(7).frame_plan_for_material(v, kBalanced, 10.0);
  ASSERT_TRUE(ten);
  EXPECT_DOUBLE_EQ(ten->sampling_fps, 20.0);
}

TEST(GenerationPolicyPlans, MaterialRefusals) {
  auto msg = [](const Result<media::FramePlan>& r) {
    return r ? std::string("ok") : *r.error().text();
  };
  // This clip has 15 frames, fewer than the preset's minimum of 30: a removal of 0.5 is refused,
  // one of 0 is not.
  auto shortclip = video(0.5, 30);
  EXPECT_EQ(msg(policy(6).frame_plan_for_material(shortclip, kBalanced, 0.5)),
            "Invalid frame removal FPS");
  EXPECT_EQ(msg(policy(6).frame_plan_for_material(shortclip, kBalanced, 0.0)), "ok");
  auto v = video(60, 30);
  EXPECT_EQ(msg(policy(5).frame_plan_for_material(v, kBalanced, 0.05)),
            "Invalid frame removal FPS");
  // What remains decides: 29.95 leaves 0.05 fps and fails, 29.9 leaves 0.1 and passes. In floating
  // point 30 − 29.9 comes out just above 0.1, so the bound holds.
  EXPECT_EQ(msg(policy(5).frame_plan_for_material(v, kBalanced, 29.95)),
            "Invalid frame removal FPS");
  EXPECT_EQ(msg(policy(5).frame_plan_for_material(v, kBalanced, 29.9)), "ok");
  // In version 7 at least 1 fps must remain: 29.5 leaves 0.5 and fails, 29.0 leaves exactly 1.
  EXPECT_EQ(msg(policy(7).frame_plan_for_material(v, kBalanced, 29.5)),
            "Invalid frame removal FPS");
  EXPECT_EQ(msg(policy(7).frame_plan_for_material(v, kBalanced, 29.0)), "ok");
  EXPECT_EQ(msg(policy(7).frame_plan_for_material(v, kBalanced, -1.0)),
            "Invalid frame removal FPS");
  EXPECT_EQ(msg(policy(7).frame_plan_for_material(v, kBalanced, INFINITY)),
            "Invalid frame removal FPS");
  EXPECT_EQ(msg(policy(5, 0.5).frame_plan_for_material(v, kBalanced, 1.0)),
            "Per-material removal FPS conflicts with the legacy sampling setting");
  // Below version 5 the material's rate is ignored.
  EXPECT_EQ(msg(policy(4).frame_plan_for_material(v, kBalanced, 1000.0)), "ok");
}

// The ceiling is 40 splats for each sparse point and must fit 32 bits: 107,374,183 × 40 =
// 4,294,967,320 is past 4,294,967,295, while one point fewer would fit. Zero points is an error
// too.
TEST(GenerationPolicySplats, CeilingAndOomRetry) {
  auto c = sparse_point_ceiling(0);
  ASSERT_FALSE(c);
  EXPECT_EQ(*c.error().text(),
            "COLMAP sparse point budget exceeds the supported Splat count range");
  EXPECT_FALSE(sparse_point_ceiling(107374183));  // 40 × that > 2^32 − 1
  EXPECT_EQ(value_of(sparse_point_ceiling(1000)), 40000u);
  // The 50,000 splats of the start exceed the ceiling of 40,000, so max_splats rises to them while
  // configured_max_splats keeps the ceiling.
  auto caps = sparse_budget_caps(1000, 50000);
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->configured_max_splats, 40000u);
  EXPECT_EQ(caps->max_splats, 50000u);
  auto init = sparse_budget_caps(1000, 1ull << 32);
  ASSERT_FALSE(init);
  EXPECT_EQ(*init.error().text(), "Initialization exceeds the supported Splat count range");

  GenerationPolicy p;
  // 800 is four fifths of the fourth argument. It stands against a last argument of 800 but not
  // 801, and is refused when the second argument is already 800, as the cap would not drop. Four
  // fifths of 1 is less than one whole splat, so that gives no retry either.
  EXPECT_EQ(oom_retry_max_splats(p, 1000, false, 1000, 800), 800u);
  EXPECT_EQ(oom_retry_max_splats(p, std::nullopt, false, 1000, 800), 800u);
  EXPECT_FALSE(oom_retry_max_splats(p, 1000, false, 1000, 801));
  EXPECT_FALSE(oom_retry_max_splats(p, 800, false, 1000, 800));
  EXPECT_FALSE(oom_retry_max_splats(p, 1000, true, 1000, 800));
  EXPECT_FALSE(oom_retry_max_splats(p, 1000, false, std::nullopt, 800));
  EXPECT_FALSE(oom_retry_max_splats(p, 1000, false, 1, 0));
  p.auto_retry_enabled = false;
  EXPECT_FALSE(oom_retry_max_splats(p, 1000, false, 1000, 800));
}

}  // namespace
}  // namespace tz::media

namespace tz::media {
namespace {

TEST(GenerationPolicyPresets, QualityPlanningComesFromTheConfigurationInForce) {
  const struct {
    presets::Quality q;
    QualityPlanning expected;
  } cases[] = {{presets::Quality::Fast, kFast}, {presets::Quality::Balanced, kBalanced}};
  for (const auto& c : cases) {
    QualityPlanning got = quality_planning(c.q);
    EXPECT_EQ(got.quality_index, c.expected.quality_index);
    EXPECT_EQ(got.preset.target_fps, c.expected.preset.target_fps);
    EXPECT_EQ(got.preset.rescue_fps, c.expected.preset.rescue_fps);
    EXPECT_EQ(got.minimum_selected_frames, c.expected.minimum_selected_frames);
  }
}

TEST(GenerationPolicyPresets, HighResolutionPlansWithTheLargestProfileWhateverTheMemory) {
  GenerationPolicy p;
  auto small = p.resolution(presets::Quality::High, 4096, 3840, 2160, true);
  auto unknown = p.resolution(presets::Quality::High, std::nullopt, 3840, 2160, true);
  EXPECT_EQ(small, unknown);
  // UINT64_MAX stands in as the memory figure here, so neither 4096 nor a missing figure lowers
  // the plan.
  EXPECT_EQ(small, presets::resolve_planner_resolution_plan(presets::Quality::High, UINT64_MAX,
                                                            3840, 2160, true));
}

}  // namespace
}  // namespace tz::media
