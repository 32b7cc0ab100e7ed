// The work-order dispatcher against fake roads and recoveries: which road runs, what the records
// say before and after it, and that a failure before the road never leaves a "running" project.
#include <functional>

#include <gtest/gtest.h>

#include "pipeline/run/runner.h"
#include "pipeline/run/work_order/work_order.h"
#include "project/test_env.h"

namespace tz::pipeline {
namespace {

namespace stdfs = std::filesystem;
using project::PipelineStateFile;
using project::ProjectManager;
using project::ProjectMetadata;
using project::ProjectStatus;

// Each test edits the state and metadata members, injects stub roads through runner_with, calls
// dispatch, then compares the returned result with what on_disk and the state file say. Starting
// from records that say Running is what lets a test notice a run that ended without settling them.
class Dispatcher : public project::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    folder = dir / "projects" / "p1";
    stdfs::create_directories(folder / "logs");
    paths = project::ProjectPaths::existing("0b7d8a34-8f4e-4a53-9d56-3a5d1c0b9e11", folder);
    metadata.id = paths.identifier;
    metadata.name = "p1";
    metadata.project_path = folder;
    metadata.status = ProjectStatus::Running;
    state = PipelineStateFile::created_for(metadata.quality, metadata.input_type);
    // Both records go to disk as well as staying in memory, because the checks after a run read
    // the files back.
    ASSERT_TRUE(ProjectManager::write_metadata(paths.project_json, metadata));
    ASSERT_TRUE(ProjectManager(folder.parent_path()).write_state(paths.state_json, state));
  }

  // The callbacks capture this and append to the fixture's vectors, so the runner must not outlive
  // the test. Engine paths are left empty because the stub roads start no engine. For lifecycle
  // updates only the numeric tag is kept, which is enough to check their order.
  PipelineRunner runner_with(WorkOrderRoads roads) {
    return PipelineRunner(engines::EnginePaths{}, [this](PipelineEvent e) { events.push_back(e); })
        .with_work_order_roads(std::make_shared<const WorkOrderRoads>(std::move(roads)))
        .with_lifecycle_observer([this](const RunnerUpdate& u) { updates.push_back(u.tag()); });
  }

  Result<PipelineResult> dispatch(PipelineRunner& runner) {
    ProjectManager manager(folder.parent_path());
    return execute_configured_work_order(runner, manager, paths, state, metadata,
                                         EngineVerification{});
  }

  // Builds a stub that writes its name through taken and returns a copy of r, so a name left empty
  // proves that no road ran. The taken pointer must stay valid until dispatch returns.
  static RoadFn road_named(std::string name, std::string* taken, Result<PipelineResult> r) {
    return [name, taken, r](PipelineRunner&, const ProjectManager&, const project::ProjectPaths&,
                            ProjectMetadata& m, PipelineStateFile, const EngineVerification&) {
      *taken = name;
      // Checked inside the road, since this is the moment when the metadata handed over must still
      // say Running; after the run it holds a terminal status.
      EXPECT_EQ(m.status, ProjectStatus::Running);
      return r;
    };
  }

  // Reads the file afresh on each call, so the checks see what was saved and not the in-memory
  // metadata.
  ProjectMetadata on_disk() { return *ProjectManager::read_metadata(paths.project_json); }

  stdfs::path folder;
  project::ProjectPaths paths;
  ProjectMetadata metadata;
  PipelineStateFile state;
  std::vector<PipelineEvent> events;
  std::vector<size_t> updates;
};

TEST_F(Dispatcher, TakesTheRoadTheRecordsAskFor) {
  // Covers the four combinations of the two records. Saved inputs win over a re-shoot: with both
  // present the materials road runs, and the re-shoot road runs only when inputs are absent.
  struct Case {
    bool inputs, reshoot;
    std::string road;
  } cases[] = {{false, false, "video"},
               {true, false, "materials"},
               {true, true, "materials"},
               {false, true, "reshoot"}};
  for (const auto& c : cases) {
    std::string taken;
    PipelineResult ok;
    ok.projectId = paths.identifier;
    WorkOrderRoads roads;
    roads.run_project = road_named("video", &taken, ok);
    roads.run_inputs_with_reconstruction = road_named("materials", &taken, ok);
    roads.run_incremental_reshoot_project = road_named("reshoot", &taken, ok);
    // An empty JSON object is enough to select the materials road, so the presence of inputs
    // decides and not their content.
    state.inputs = c.inputs ? std::optional(json::Value::object()) : std::nullopt;
    metadata.reshoot = c.reshoot ? std::optional(project::ReshootProvenance{}) : std::nullopt;
    auto runner = runner_with(roads);
    auto result = dispatch(runner);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(taken, c.road);
  }
  // Bound project, then the state's checkpoint view before the road.
  ASSERT_GE(updates.size(), 2u);
  // The vector is not cleared between cases, so indexes 0 and 1 are the earliest updates of the
  // four runs.
  EXPECT_EQ(updates[0], 3u);
  EXPECT_EQ(updates[1], 2u);
}

TEST_F(Dispatcher, FailedRoadWritesTerminalRecords) {
  // The kind of error picks the terminal pair: a plain message gives Failed in both records, a
  // cancellation gives Cancelled in both.
  struct Case {
    Error error;
    ProjectStatus status;
    PipelineStage stage;
  } cases[] = {{Error::message("boom"), ProjectStatus::Failed, PipelineStage::Failed},
               {Error::cancelled(), ProjectStatus::Cancelled, PipelineStage::Cancelled}};
  for (const auto& c : cases) {
    std::string taken;
    // Time from earlier runs has to survive: with 5000 ms already recorded, a duration restarted
    // for this short run would fall below the bound checked later.
    metadata.duration_ms = 5000;
    WorkOrderRoads roads;
    roads.run_project = road_named("video", &taken, fail(c.error));
    auto runner = runner_with(roads);
    auto result = dispatch(runner);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.error.display());
    auto m = on_disk();
    EXPECT_EQ(m.status, c.status);
    EXPECT_EQ(m.failure_message, c.error.display());
    EXPECT_TRUE(m.completed_at);
    EXPECT_GE(*m.duration_ms, 5000u);
    EXPECT_EQ(ProjectManager::read_state(paths.state_json)->stage, c.stage);
    // Both records could be saved here, so the run has no save problem to report beside the road's
    // own error.
    EXPECT_TRUE(runner.terminal_diagnostics().blocks().empty());
    EXPECT_FALSE(runner.terminal_save_context(result.error()));
  }
}

TEST_F(Dispatcher, UnreadableStateAfterAFailedRoadIsRecordedAndTheRoadErrorStands) {
  WorkOrderRoads roads;
  roads.run_project = [&](PipelineRunner&, const ProjectManager&, const project::ProjectPaths& p,
                          ProjectMetadata&, PipelineStateFile,
                          const EngineVerification&) -> Result<PipelineResult> {
    // Removing the state file from inside the road lets the dispatch start normally and makes only
    // the later read of the terminal state fail.
    stdfs::remove(p.state_json);
    return fail_message("road failed");
  };
  auto runner = runner_with(roads);
  auto result = dispatch(runner);
  ASSERT_FALSE(result);
  // The road's error stays the result; the failed read is reported beside it through the
  // diagnostics, the failure message and the save context.
  EXPECT_EQ(*result.error().text(), "road failed");
  // The metadata is settled even though the state could not be read, so one broken record does not
  // keep the project Running.
  EXPECT_EQ(on_disk().status, ProjectStatus::Failed);
  auto blocks = runner.terminal_diagnostics().blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_NE(blocks[0].find("terminal_save_operation=read_terminal_state"), std::string::npos);
  EXPECT_NE(runner.failure_message(result.error()).find("read_terminal_state"), std::string::npos);
  auto save = runner.terminal_save_context(result.error());
  ASSERT_TRUE(save);
  EXPECT_EQ(save->blocks, blocks[0]);
  auto context = runner.failure_context();
  EXPECT_EQ(context.project_folder, folder);
  EXPECT_EQ(context.project_id, paths.identifier);
}

// A failure before the road settles a "running" project as failed, also when it comes before
// the run is bound to the project (a saved policy that does not validate).
TEST_F(Dispatcher, FailureBeforeTheRoadDoesNotLeaveTheProjectRunning) {
  struct Case {
    const char* what;
    std::function<void(PipelineStateFile&, ProjectMetadata&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"preset differs from the checkpoint",
       [](auto& s, auto& m) {
         s.preset = presets::Quality::High;
         m.quality = presets::Quality::Fast;
       },
       "项目档位与检查点不一致，无法安全继续"},
      {"saved policy invalid",
       [](auto& s, auto&) {
         s.generation_policy.emplace();
         s.generation_policy->version = 99;
       },
       "Invalid generation policy"},
  };
  // Both records are restored before each edit. Otherwise the preset mismatch of the first case
  // would still be there in the second and could be reported instead of the invalid policy.
  const PipelineStateFile original = state;
  const ProjectMetadata original_metadata = metadata;
  for (const auto& c : cases) {
    state = original;
    metadata = original_metadata;
    c.edit(state, metadata);
    ASSERT_TRUE(ProjectManager::write_metadata(paths.project_json, metadata));
    ASSERT_TRUE(ProjectManager(folder.parent_path()).write_state(paths.state_json, state));
    // Taken after the edited state is written, so the later comparison covers the whole file as
    // the dispatcher found it.
    std::string before = read(paths.state_json);
    std::string taken;
    WorkOrderRoads roads;
    roads.run_project = road_named("video", &taken, PipelineResult{});
    auto runner = runner_with(roads);
    auto result = dispatch(runner);
    ASSERT_FALSE(result) << c.what;
    ASSERT_TRUE(result.error().text()) << result.error().display();
    EXPECT_EQ(*result.error().text(), c.error) << c.what;
    EXPECT_TRUE(taken.empty()) << c.what;
    EXPECT_EQ(on_disk().status, ProjectStatus::Failed) << c.what;
    EXPECT_EQ(on_disk().failure_message, result.error().display()) << c.what;
    // Unlike a failure inside a road, which moves the saved stage to a terminal one, a failure
    // before the road changes only the project metadata.
    EXPECT_EQ(read(paths.state_json), before)
        << c.what << ": the checkpoints stay for the next resume";
  }
}

TEST_F(Dispatcher, FinishedPublicationEndsTheRunWithoutARoad) {
  std::string taken;
  PipelineResult done;
  // This id differs from the stub road's default result, so it shows which of the two the
  // dispatcher returned.
  done.projectId = "from-publication";
  WorkOrderRoads roads;
  roads.run_project = road_named("video", &taken, PipelineResult{});
  // A filled optional means the publication already produced the result, and the dispatcher
  // returns it without choosing a road. Tests that leave this hook unset still reach their road.
  roads.reconcile_publish_transaction =
      [&](PipelineRunner&, const ProjectManager&, const project::ProjectPaths&, ProjectMetadata&,
          PipelineStateFile&) -> Result<std::optional<PipelineResult>> { return done; };
  auto runner = runner_with(roads);
  auto result = dispatch(runner);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->projectId, "from-publication");
  EXPECT_TRUE(taken.empty());
}

TEST_F(Dispatcher, MissingRoadFailsClearly) {
  // With no road set, the dispatcher has to report an error of its own and still settle the
  // project as Failed.
  auto runner = runner_with(WorkOrderRoads{});
  auto result = dispatch(runner);
  ASSERT_FALSE(result);
  EXPECT_EQ(*result.error().text(), "Generation road is not available");
  EXPECT_EQ(on_disk().status, ProjectStatus::Failed);
}

TEST_F(Dispatcher, ASavedStateSeedsThePlannerMetricsBeforeAnythingRuns) {
  // The frame plan needs a video or an image sequence in the state, so the video is filled in
  // along with the frame counts.
  state.video = media::VideoInfo{};
  state.video->duration = 10;
  state.video->total_frames = 300;
  state.frames = project::FrameState{};
  state.frames->extracted_frames = 42;
  PlannerEffectivenessTracker tracker;
  auto runner = runner_with(WorkOrderRoads{}).with_planner_tracker(tracker);
  EXPECT_FALSE(dispatch(runner));  // no road: the metrics were seeded first all the same
  const auto snap = tracker.snapshot();
  ASSERT_TRUE(snap.framePlan);
  // The 42 comes from the saved extracted_frames, as no road ran that could have counted frames.
  EXPECT_EQ(snap.framePlan->initialSelectedCount, 42u);
  EXPECT_FALSE(snap.brush) << "training not complete: no trainer record";
}

}  // namespace
}  // namespace tz::pipeline
