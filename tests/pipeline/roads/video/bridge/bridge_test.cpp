// The bridge-backfill decision of the video road's validation, over a real model.
#include "pipeline/roads/video/bridge/bridge.h"
#include "pipeline/roads/video/bridge/recovery.h"

#include <algorithm>
#include <cmath>

#include "core/files/atomic_write.h"
#include "core/threads/job.h"
#include "media/panorama/frames/frame_times.h"
#include "pipeline/roads/video/fixture.h"

namespace tz::pipeline::video_road::testing {
namespace {

// The fixture holds everything maybe_run_bridge_backfill takes: a finished project on disk, a
// state with the planner on and an empty backfill record, and the sparse model loaded from that
// project. A test changes one of these and checks the returned model, the state in memory and the
// state file.
class VideoRoadBridge : public FinishedProjectTest {
 protected:
  void SetUp() override {
    FinishedProjectTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // lines below would go on with a half-built project.
    if (HasFatalFailure()) return;
    state.planner_enabled = true;
    state.bridge_backfill = {};
    auto model = best_sparse_model(p.paths.colmap / "sparse", p.paths.frames);
    ASSERT_TRUE(model);
    initial = *model;
    // The prepared frames and the model state the same number of inputs, so a test that changes
    // the model's report changes only that.
    prepared.frame_count = initial.report.input_images;
  }

  std::string status() const {
    return std::string(media::to_json_string(state.bridge_backfill.status));
  }
  // Reads the state file again instead of trusting the object in memory, so a decision that was
  // made but not saved shows up.
  std::string saved_status() const {
    return std::string(media::to_json_string(
        project::ProjectManager::read_state(p.paths.state_json)->bridge_backfill.status));
  }
  // Registration is lowered on a copy: 40 registered images become 40 of 80 inputs, and the ratio
  // is set to 0.5 to agree with the counts. The files of the model stay untouched.
  SparseModel below_trigger() const {
    auto m = initial;
    m.report.input_images = m.report.registered_images * 2;
    m.report.registered_ratio = 0.5;
    return m;
  }

  // The inputs point at members of the fixture, so they are built anew for each call and must not
  // outlive the test.
  BridgeBackfillInputs inputs() const { return {&*manager, &p.paths, &metadata, {}}; }

  PreparedFrames prepared;
  SparseModel initial;
};

TEST_F(VideoRoadBridge, AWellRegisteredModelNeedsNoBackfillAndTheDecisionIsWritten) {
  auto r = maybe_run_bridge_backfill(run, inputs(), state, prepared, initial);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, initial);
  EXPECT_EQ(status(), "notNeeded");
  EXPECT_EQ(saved_status(), "notNeeded");
}

// The planner is a job of the pool; a lost job answers with the failure's own text and writes
// nothing.
TEST_F(VideoRoadBridge, ALostPlanningJobAnswersWithItsOwnText) {
  const std::string before = engines::testing::read_text(p.paths.state_json);
  // The fault throws for the planning job's name alone; jobs with other names run normally.
  pool::set_job_fault([](std::string_view name) {
    if (name == kBridgePlanningJob) throw std::runtime_error("lost");
  });
  auto r = maybe_run_bridge_backfill(run, inputs(), state, prepared, below_trigger());
  // Cleared before the first assertion, because a failing ASSERT leaves the test at once and the
  // fault would stay set for the tests that follow.
  pool::set_job_fault({});
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().text()) << r.error().display();
  EXPECT_EQ(*r.error().text(), "lost");
  EXPECT_EQ(engines::testing::read_text(p.paths.state_json), before);
}

TEST_F(VideoRoadBridge, BelowTheTriggerTheRoadGoesOnWithTheInitialModel) {
  std::vector<std::pair<std::string, LogDetail>> lines;
  run.on_detailed_log = [&](project::PipelineStage, std::string_view line, const LogDetail& d) {
    lines.emplace_back(std::string(line), d);
  };
  // Kept in a variable because the result is compared with exactly the model that was passed in:
  // having no budget is a success that hands the same model back.
  const auto low = below_trigger();
  auto r = maybe_run_bridge_backfill(run, inputs(), state, prepared, low);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, low);
  EXPECT_EQ(saved_status(), "noBudget");
  EXPECT_EQ(state.bridge_backfill.initial_model, "work/colmap/sparse/0");
  // The user is warned that no frame could be added; the line has no counts.
  auto warned = std::find_if(lines.begin(), lines.end(), [](const auto& l) {
    return l.first.find("没有可用补帧预算") != std::string::npos;
  });
  // Fatal, since the checks below read through the iterator.
  ASSERT_NE(warned, lines.end());
  EXPECT_EQ(warned->second.level, EventLevel::Warning);
  EXPECT_EQ(warned->second.fraction, 1.0);
  EXPECT_FALSE(warned->second.current || warned->second.total || warned->second.unit);
}

TEST_F(VideoRoadBridge, ACompletedBackfillReusesItsSelectedModelAndRefusesAMissingOne) {
  // SetUp emptied the record, so the backfill is marked completed with no selected model. The call
  // has to refuse and not fall back to the initial model it is given.
  state.bridge_backfill.status = media::BridgeBackfillStatus::Completed;
  auto missing = maybe_run_bridge_backfill(run, inputs(), state, prepared, initial);
  ASSERT_FALSE(missing);
  EXPECT_EQ(*missing.error().text(),
            "旧任务的历史参数或初始化数据不完整，无法安全继续。原项目和已有结果保持不变。");
  // A sound model outside the project is refused for where it lies, not for what it holds.
  const auto escape = p.paths.root / "../../escape";
  stdfs::create_directories(escape);
  stdfs::copy(initial.folder, escape);
  state.bridge_backfill.selected_model = "../../escape";
  auto escaped = maybe_run_bridge_backfill(run, inputs(), state, prepared, initial);
  ASSERT_FALSE(escaped);
  EXPECT_TRUE(escaped.error().is(Error::Kind::UnsupportedPath)) << escaped.error().display();
  // Only the path differs from the refused call, so the refusal above came from the location.
  state.bridge_backfill.selected_model = "work/colmap/sparse/0";
  auto reused = maybe_run_bridge_backfill(run, inputs(), state, prepared, initial);
  ASSERT_TRUE(reused) << reused.error().display();
  EXPECT_EQ(reused->folder, initial.folder);
}

TEST_F(VideoRoadBridge, WithoutThePlannerOrForAPhotoSetNothingIsDecided) {
  state.planner_enabled = false;
  // The model's ratio of 0.5 goes down the noBudget path when the planner is on; here the status
  // stays as SetUp left it, so the switch counts before the ratio does.
  ASSERT_TRUE(maybe_run_bridge_backfill(run, inputs(), state, prepared, below_trigger()));
  EXPECT_EQ(status(), "notEvaluated");
}

// A frame plan of 50 selected frames out of 300 source frames: budget min(50 / 5, 250) = 10.
media::FramePlan bridged_plan() {
  media::FramePlan plan;
  plan.bridge_source_frames = 300;
  plan.rescue_max_frames = 60;
  return plan;
}

// Inputs and budget match bridged_plan, so by default only the selected indices decide whether the
// plan is valid.
media::BridgeBackfillPlan stored_plan(std::vector<uint64_t> selected) {
  media::BridgeBackfillPlan plan;
  plan.initial_input_images = 50;
  plan.available_budget = 10;
  plan.selected_frame_indices = std::move(selected);
  return plan;
}

TEST(VideoRoadBridgePlanCheck, AcceptsOnlyAPlanThatFitsTheRescueBudget) {
  struct Case {
    const char* what;
    media::BridgeBackfillPlan plan;
    bool valid;
  };
  // Nine is below the expected 10, and one selected frame would fit it: the budget must be equal,
  // not merely large enough.
  auto budget = stored_plan({1});
  budget.available_budget = 9;
  auto more_inputs = stored_plan({1});
  // With N = 301 and T = 300, T - N would fall below zero.
  more_inputs.initial_input_images = 301;
  const Case cases[] = {
      {"within budget", stored_plan({3, 7, 299}), true},
      {"index equal to the source frame count", stored_plan({300}), false},
      {"index given twice", stored_plan({4, 4}), false},
      {"more frames than the budget", stored_plan({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), false},
      {"budget not min(N / 5, T - N)", budget, false},
      {"more inputs than source frames", more_inputs, false},
  };
  for (const auto& c : cases) {
    auto checked = validate_manual_bridge_plan(bridged_plan(), c.plan);
    EXPECT_EQ(checked.has_value(), c.valid) << c.what;
    // The text is read only where a refusal was expected and came; an accepted plan has no error
    // to read.
    if (!c.valid && !checked) {
      EXPECT_EQ(*checked.error().text(), "Invalid manual bridge checkpoint");
    }
  }
  // The rescue maximum must follow from the same budget.
  auto plan = bridged_plan();
  // 50 inputs plus the budget of 10 give 60, so 61 is refused although the stored plan itself is
  // valid.
  plan.rescue_max_frames = 61;
  EXPECT_FALSE(validate_manual_bridge_plan(plan, stored_plan({1})));
  // Without bridgeSourceFrames every plan is accepted.
  EXPECT_TRUE(validate_manual_bridge_plan(media::FramePlan{}, stored_plan({4, 4, 9999})));
}

TEST(VideoRoadBridgeFrames, ResolvesIndicesThroughTheRateOrTheCandidates) {
  TempDir tmp;
  // At 10 frames per second, index 20 lies at 2.0 s and index 5 at 0.5 s. The result keeps the
  // order of the request and is not sorted.
  auto frames = resolve_bridge_frames(tmp.path(), false, bridged_plan(), {20, 5}, 10.0);
  ASSERT_TRUE(frames) << frames.error().display();
  EXPECT_EQ(*frames, (std::vector<media::PlannedFrame>{{20, 2.0}, {5, 0.5}}));

  // NaN has its own case because each ordered comparison with it is false, so a test for "rate <=
  // 0" alone would let it through.
  for (std::optional<double> rate :
       {std::optional<double>(), std::optional<double>(0.0), std::optional<double>(-1.0),
        std::optional<double>(std::nan(""))}) {
    auto bad = resolve_bridge_frames(tmp.path(), false, bridged_plan(), {5}, rate);
    ASSERT_FALSE(bad);
    EXPECT_EQ(*bad.error().text(), "Invalid bridge source frame rate");
  }
  // Indices count from 0, so 299 is the last valid one of 300 source frames.
  auto range = resolve_bridge_frames(tmp.path(), false, bridged_plan(), {300}, 10.0);
  ASSERT_FALSE(range);
  EXPECT_EQ(*range.error().text(), "Bridge frame index is out of range");

  // With frame times the index is the one source of times, whatever the rate: a missing or
  // unreadable index stops the resolution.
  auto missing = resolve_bridge_frames(tmp.path(), true, bridged_plan(), {30}, 10.0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().innermost().io_error()) << missing.error().display();
  ASSERT_TRUE(fs::write_file_atomic(tmp.path() / media::kFrameTimesFile, "not json"));
  EXPECT_FALSE(resolve_bridge_frames(tmp.path(), true, bridged_plan(), {30}, 10.0));

  // Without bridgeSourceFrames the candidates give the times; unknown indices are skipped.
  media::FramePlan candidates;
  // The time 0.81 is deliberately not a round 8 / 10, which shows that it is copied from the
  // candidate and not computed. Index 5 is no candidate and drops out, while 8 stays before 4 as
  // requested.
  candidates.candidate_frames = {{4, 0.4}, {8, 0.81}};
  auto picked = resolve_bridge_frames(tmp.path(), false, candidates, {8, 5, 4}, std::nullopt);
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked, (std::vector<media::PlannedFrame>{{8, 0.81}, {4, 0.4}}));
}

}  // namespace
}  // namespace tz::pipeline::video_road::testing
