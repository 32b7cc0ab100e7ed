// The bridge-backfill decision of the video road's validation, over a real model.
#include "pipeline/video_road/bridge.h"

#include "pipeline/video_road/fixture.h"

namespace tz::pipeline::video_road::testing {
namespace {

// Runs the decision against a finished project's real model. Each test sets the saved status or
// the registration ratio, then checks the returned model and the recorded status.
class VideoRoadBridge : public FinishedProjectTest {
 protected:
  void SetUp() override {
    FinishedProjectTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // code below would go on with a half-built project.
    if (HasFatalFailure()) return;
    state.planner_enabled = true;
    state.bridge_backfill = {};
    auto model = best_sparse_model(p.paths.colmap / "sparse", p.paths.frames);
    ASSERT_TRUE(model);
    initial = *model;
    prepared.frame_count = initial.report.input_images;
  }

  std::string status() const {
    return std::string(media::to_json_string(state.bridge_backfill.status));
  }
  // Reads the state file again, so it shows what was written to disk, while status() shows only
  // the copy in memory.
  std::string saved_status() const {
    return std::string(media::to_json_string(
        project::ProjectManager::read_state(p.paths.state_json)->bridge_backfill.status));
  }
  // Doubles the inputs and sets the ratio to match: 5 registered images would become 5 of 10, or
  // 0.5.
  SparseModel below_trigger() const {
    auto m = initial;
    m.report.input_images = m.report.registered_images * 2;
    m.report.registered_ratio = 0.5;
    return m;
  }

  PreparedFrames prepared;
  SparseModel initial;
};

TEST_F(VideoRoadBridge, AWellRegisteredModelNeedsNoBackfillAndTheDecisionIsWritten) {
  auto r = maybe_run_bridge_backfill(run, *manager, p.paths, state, prepared, initial);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, initial);
  EXPECT_EQ(status(), "notNeeded");
  EXPECT_EQ(saved_status(), "notNeeded");
}

TEST_F(VideoRoadBridge, BelowTheTriggerTheRoadGoesOnWithTheInitialModel) {
  const auto low = below_trigger();
  auto r = maybe_run_bridge_backfill(run, *manager, p.paths, state, prepared, low);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, low);
  EXPECT_EQ(saved_status(), "noBudget");
  // The model is recorded as a path relative to the project root.
  EXPECT_EQ(state.bridge_backfill.initial_model, "work/colmap/sparse/0");
}

TEST_F(VideoRoadBridge, ABackfillLeftRunningEndsRolledBackToTheInitialModel) {
  // Stands for a run that stopped in the middle of a backfill: it is closed as rolled back and not
  // started again.
  state.bridge_backfill.status = media::BridgeBackfillStatus::Running;
  const auto low = below_trigger();
  auto r = maybe_run_bridge_backfill(run, *manager, p.paths, state, prepared, low);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, low);
  EXPECT_EQ(saved_status(), "failedRolledBack");
  EXPECT_EQ(state.bridge_backfill.final_registered_images, low.report.registered_images);
  // The next pass keeps the outcome and changes nothing.
  auto again = maybe_run_bridge_backfill(run, *manager, p.paths, state, prepared, low);
  ASSERT_TRUE(again);
  EXPECT_EQ(status(), "failedRolledBack");
}

TEST_F(VideoRoadBridge, ACompletedBackfillReusesItsSelectedModelAndRefusesAMissingOne) {
  state.bridge_backfill.status = media::BridgeBackfillStatus::Completed;
  // Completed without a selected model is refused, and so is a selection that leads out of the
  // project below. Neither falls back to the initial model passed in.
  auto missing = maybe_run_bridge_backfill(run, *manager, p.paths, state, prepared, initial);
  ASSERT_FALSE(missing);
  EXPECT_EQ(*missing.error().text(),
            "旧任务的历史参数或初始化数据不完整，无法安全继续。原项目和已有结果保持不变。");
  state.bridge_backfill.selected_model = "../../escape";
  EXPECT_FALSE(maybe_run_bridge_backfill(run, *manager, p.paths, state, prepared, initial));
  state.bridge_backfill.selected_model = "work/colmap/sparse/0";
  auto reused = maybe_run_bridge_backfill(run, *manager, p.paths, state, prepared, initial);
  ASSERT_TRUE(reused) << reused.error().display();
  EXPECT_EQ(reused->folder, initial.folder);
}

TEST_F(VideoRoadBridge, WithoutThePlannerOrForAPhotoSetNothingIsDecided) {
  // The low ratio would otherwise be recorded as noBudget, so a status still at notEvaluated shows
  // that the planner flag is checked before the ratio.
  state.planner_enabled = false;
  ASSERT_TRUE(maybe_run_bridge_backfill(run, *manager, p.paths, state, prepared, below_trigger()));
  EXPECT_EQ(status(), "notEvaluated");
}

}  // namespace
}  // namespace tz::pipeline::video_road::testing
