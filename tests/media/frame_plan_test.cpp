/*
 * Checks how a video's duration, rate and frame count become a FramePlan: how many frames to take,
 * which indices, and how far a rescue may go. The cases use made-up VideoInfo values, so no video
 * is decoded, and either go through planned(), which reports a failure and returns an empty plan,
 * or call the planner directly to look at its refusals. The last tests cover the JSON form, whose
 * writer gives the counts and not the frame lists.
 */
#include "media/video/frame_plan.h"

#include <gtest/gtest.h>

namespace tz::media {
namespace {

// The frame count is passed apart from duration and rate, so a case can make the three disagree.
VideoInfo video(double duration, double fps, uint64_t frames) {
  VideoInfo v;
  v.duration = duration;
  v.fps = fps;
  v.total_frames = frames;
  v.width = 1920;
  v.height = 1080;
  v.codec = "h264";
  return v;
}

std::vector<uint64_t> indices(const std::vector<PlannedFrame>& f) {
  std::vector<uint64_t> out;
  for (const auto& p : f) out.push_back(p.source_frame_index);
  return out;
}

void expect_strictly_ascending(const std::vector<PlannedFrame>& f, uint64_t total) {
  for (size_t i = 0; i < f.size(); ++i) {
    EXPECT_LT(f[i].source_frame_index, total);
    if (i) {
      EXPECT_LT(f[i - 1].source_frame_index, f[i].source_frame_index);
    }
  }
}

const QualityV2FrameSelection kPlanner(30);
// Target rate, then rescue rate, in frames per second.
const FrameSelection kBalanced{8.0, 12.0};

FramePlan planned(const QualityV2FrameSelection& planner, const VideoInfo& v,
                  const FrameSelection& selection, bool bridge) {
  // gtest evaluates the streamed message only when the check fails, so error() is not called on a
  // plan that was made.
  auto plan = planner.create_plan_with_source(v, selection, bridge);
  EXPECT_TRUE(plan) << plan.error().display();
  return plan.value_or(FramePlan::empty());
}

// 60 s at 8 fps selects 480 frames, and at 12 fps offers 720 candidates. Candidate i is floor(i ×
// 2.5), giving 0, 2, 5, 7, 10. The selection agrees with taking candidate floor(j × 1.5):
// positions 0, 1, 3, 4, 6 give 0, 2, 7, 10, 15, which is why 5 is missing from it.
TEST(FramePlan, WorkedExampleBalanced) {
  auto v = video(60, 30, 1800);
  auto plan = planned(kPlanner, v, kBalanced, false);
  EXPECT_EQ(plan.estimated_frames, 480u);
  EXPECT_EQ(plan.candidate_frames.size(), 720u);
  EXPECT_EQ(plan.rescue_max_frames, 720u);
  EXPECT_FALSE(plan.bridge_source_frames);
  EXPECT_DOUBLE_EQ(plan.retention_ratio, 480.0 / 1800.0);
  EXPECT_DOUBLE_EQ(plan.sampling_fps, 8.0);
  EXPECT_FALSE(plan.minimum_frame_override_applied);
  auto c = indices(plan.candidate_frames);
  EXPECT_EQ(std::vector<uint64_t>(c.begin(), c.begin() + 5),
            (std::vector<uint64_t>{0, 2, 5, 7, 10}));
  auto s = indices(plan.selected_frames);
  EXPECT_EQ(std::vector<uint64_t>(s.begin(), s.begin() + 5),
            (std::vector<uint64_t>{0, 2, 7, 10, 15}));
  EXPECT_DOUBLE_EQ(plan.selected_frames[2].timestamp_seconds, 7.0 / 30.0);
  expect_strictly_ascending(plan.selected_frames, 1800);
  expect_strictly_ascending(plan.candidate_frames, 1800);

  // Bridging keeps the selection but not the wider candidate list, and the rescue limit becomes
  // 480 × 1.2 = 576 in place of 720.
  auto bridged = planned(kPlanner, v, kBalanced, true);
  EXPECT_EQ(indices(bridged.selected_frames), s);
  EXPECT_EQ(bridged.candidate_frames, bridged.selected_frames);
  EXPECT_EQ(bridged.bridge_source_frames, 1800u);
  EXPECT_EQ(bridged.rescue_max_frames, 576u);
}

TEST(FramePlan, MinimumFramesRaiseTheRate) {
  // 2 s at 8 fps would give 16 frames, fewer than the planner's minimum of 30, so the plan is
  // raised to 30.
  auto plan = planned(kPlanner, video(2, 30, 60), kBalanced, false);
  EXPECT_EQ(plan.estimated_frames, 30u);
  EXPECT_TRUE(plan.minimum_frame_override_applied);
  // minRate above the source rate: everything the clip has.
  auto tiny = planned(kPlanner, video(0.5, 30, 15), kBalanced, false);
  EXPECT_EQ(tiny.estimated_frames, 15u);
  EXPECT_TRUE(tiny.minimum_frame_override_applied);
}

TEST(FramePlan, EdgeForms) {
  // A zero frame count, rate or duration yields the empty plan and no error.
  for (auto v : {video(10, 30, 0), video(10, 0, 300), video(0, 30, 300)}) {
    auto p = planned(kPlanner, v, kBalanced, false);
    EXPECT_EQ(p, FramePlan::empty());
  }
  // No target: the source rate; no override.
  auto all = planned(kPlanner, video(10, 30, 300), {}, false);
  EXPECT_EQ(all.estimated_frames, 300u);
  EXPECT_FALSE(all.minimum_frame_override_applied);
  // Rescue below target: candidates clamp up to the selection, which then equals them.
  auto low = planned(kPlanner, video(60, 30, 1800), {8.0, 1.0}, false);
  EXPECT_EQ(low.selected_frames, low.candidate_frames);
  // A very low rate and short clip still selects frame 0.
  auto one = planned(QualityV2FrameSelection(0), video(0.3, 30, 9), {0.1, {}}, false);
  ASSERT_EQ(one.selected_frames.size(), 1u);
  EXPECT_EQ(one.selected_frames[0], (PlannedFrame{0, 0.0}));
  // Bridge with every frame selected.
  auto full = planned(kPlanner, video(1, 30, 30), {30.0, {}}, true);
  // 30 × 1.2 would be 36, but the limit does not pass the 30 frames the clip has.
  EXPECT_EQ(full.rescue_max_frames, 30u);
}

TEST(FramePlan, AllFramesPlan) {
  auto p = QualityV2FrameSelection::create_all_frames_plan(video(2, 25, 50), true).value();
  EXPECT_EQ(p.selected_frames.size(), 50u);
  EXPECT_EQ(p.candidate_frames.size(), 50u);
  EXPECT_EQ(p.sampling_fps, 25.0);
  EXPECT_EQ(p.retention_ratio, 1.0);
  EXPECT_EQ(p.bridge_source_frames, 50u);
  EXPECT_DOUBLE_EQ(p.selected_frames[49].timestamp_seconds, 49.0 / 25.0);
  // 1.0 / 0.0 is infinity: such a rate yields the empty plan, as a rate of zero does.
  EXPECT_EQ(QualityV2FrameSelection::create_all_frames_plan(video(2, 1.0 / 0.0, 50), false).value(),
            FramePlan::empty());
}

// Counts follow what a container claims; a plan that would list more than a million frames is
// refused before any list is built, one at the limit is still made.
TEST(FramePlan, ClaimedCountsBeyondTheFrameLimitAreRefused) {
  struct Case {
    double duration;
    FrameSelection selection;
    bool bridge;
    bool refused;
  };
  // Without the bridge the 9 fps row would list 1,125,000 candidates and be refused; with it only
  // the 1,000,000 selected frames count, which is just within the limit.
  const Case cases[] = {
      {1e7, kBalanced, false, true},        // 1.2e8 candidates
      {1e7, kBalanced, true, true},         // 8e7 selected
      {1e6 / 12, kBalanced, false, false},  // exactly 1,000,000 candidates
      {125000.0, {8.0, {}}, true, false},   // 1,000,000 selected
      {125000.0, {8.0, 9.0}, true, false},  // bridge lists hold the selection alone
      {1e5, {}, false, true},               // the source rate: 3e6 frames
  };
  for (const auto& c : cases) {
    auto v = video(c.duration, 30, static_cast<uint64_t>(c.duration * 30));
    auto plan = kPlanner.create_plan_with_source(v, c.selection, c.bridge);
    ASSERT_EQ(!plan, c.refused) << c.duration << " bridge " << c.bridge;
    if (!plan) {
      EXPECT_TRUE(plan.error().is(Error::Kind::InvalidVideo));
      EXPECT_NE(plan.error().display().find("100 万帧限制"), std::string::npos);
    } else {
      EXPECT_LE(std::max(plan->candidate_frames.size(), plan->selected_frames.size()),
                kPlanFrameLimit);
    }
  }
  EXPECT_FALSE(QualityV2FrameSelection::create_all_frames_plan(video(1e5, 30, 3000000), false));
  EXPECT_TRUE(QualityV2FrameSelection::create_all_frames_plan(video(1e5, 10, 1000000), false));
}

TEST(FramePlan, RatioOnlyPlan) {
  auto p = ratio_only_plan(video(10, 30, 301), 0.5);
  // Half of 301 is 150.5, which becomes 151. Such a plan gives counts and rates but selects no
  // frames.
  EXPECT_EQ(p.estimated_frames, 151u);
  EXPECT_EQ(p.sampling_fps, 15.0);
  EXPECT_TRUE(p.selected_frames.empty());
}

TEST(FramePlanJson, WriterAndReader) {
  auto plan = planned(kPlanner, video(60, 30, 1800), kBalanced, true);
  EXPECT_EQ(
      plan.to_json().dump(),
      R"({"retentionRatio":0.26666666666666666,"samplingFps":8.0,"estimatedFrames":480,"rescueMaxFrames":576,"bridgeSourceFrames":1800,"minimumFrameOverrideApplied":false})");
  // Without a bridge the key is left out and not written as null, while the reader below takes
  // null as absent.
  plan.bridge_source_frames.reset();
  EXPECT_EQ(plan.to_json().find("bridgeSourceFrames"), nullptr);
  // The integer 2 is accepted for a double, unknown keys are skipped in the plan and in its
  // frames, and a missing list, limit or flag takes its default.
  auto read = json::from_text<FramePlan>(
      R"({"retentionRatio":0.5,"samplingFps":2,"estimatedFrames":3,"bridgeSourceFrames":null,"extra":1,
      "selectedFrames":[{"sourceFrameIndex":4,"timestampSeconds":0.5,"x":0}]})");
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->selected_frames.size(), 1u);
  EXPECT_TRUE(read->candidate_frames.empty());
  EXPECT_EQ(read->rescue_max_frames, 0u);
  EXPECT_FALSE(read->bridge_source_frames);
  EXPECT_FALSE(read->minimum_frame_override_applied);
  auto missing = json::from_text<FramePlan>(R"({"retentionRatio":0.5,"samplingFps":2})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("estimatedFrames"), std::string::npos);
  // The repeated key is the ground for refusal: the three fields the reader asks for are all
  // present.
  EXPECT_FALSE(json::from_text<FramePlan>(
      R"({"retentionRatio":0.5,"retentionRatio":0.5,"samplingFps":2,"estimatedFrames":1})"));
}

}  // namespace
}  // namespace tz::media
