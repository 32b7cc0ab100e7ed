/*
 * Checks the JSON snapshots and saved parameters derived from a task's pipeline state, along with
 * the trainer executions and error details taken from its runs. Most tests parse a literal
 * document, call one function and compare the dumped text, so key order and number formatting are
 * part of what is checked. The saved-parameter test instead passes one optional value through
 * successive calls, and the trainer test feeds an ordered list of events to a single run, so in
 * both the order of steps matters.
 */
#include "tasks/snapshots.h"

#include <gtest/gtest.h>

#include "core/result_checks.h"
#include "task_fixture.h"

namespace tz::tasks {
namespace {

// Unwraps the parse result without a check, so pass only literals known to be valid JSON.
json::Value doc(std::string_view text) {
  return json::parse(text).value();
}

TEST(TaskSnapshots, AutomaticRetryNeedsAPolicyAndAPositiveFallbackCount) {
  struct Case {
    const char* state;
    bool retried;
  };
  // The first two rows differ only in generationPolicy, which shows that an empty object already
  // counts as a policy. Among the fallback counts, 1.5 gives false although it is positive, so a
  // count must be whole as well as above zero.
  const Case cases[] = {
      {R"({"brushTraining":{"oomRetryStarted":true}})", false},
      {R"({"generationPolicy":{},"brushTraining":{"oomRetryStarted":true}})", true},
      {R"({"generationPolicy":{},"reshoot":{"recipe":{"reconstructionFallbacks":0}}})", false},
      {R"({"generationPolicy":{},"reshoot":{"recipe":{"reconstructionFallbacks":-1}}})", false},
      {R"({"generationPolicy":{},"reshoot":{"recipe":{"reconstructionFallbacks":1.5}}})", false},
      {R"({"generationPolicy":{},"reshoot":{"recipe":{"reconstructionFallbacks":1}}})", true},
      {R"({"generationPolicy":{},"reshoot":{"recipe":{"trainingFallbacks":2}}})", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(*actual_snapshot(doc(c.state)).find("automatically_retried"), json::Value(c.retried))
        << c.state;
}

TEST(TaskSnapshots, SummaryOfInputsProjectionAndMatching) {
  const json::Value snap = actual_snapshot(doc(R"({
    "preset": "high", "inputType": "video", "imageMatchingStrategy": "exhaustive",
    "inputs": {"recoverySources": [1], "sources": [
      {"adopted": 1, "projection": "perspective", "bridgeFrames": [1, 2, 3], "originals": [],
       "frames": {"selectedFrames": [], "candidateFrames": [], "kept": 1}},
      {"adopted": 2, "projection": "equirectangular"}]},
    "frames": {"samplingFps": 2.0, "extractedFrames": 40, "rescueMaxFrames": 90}})"));
  // The two sources name different projections, so the summary gives null instead of picking one.
  EXPECT_EQ(snap.find("input_projection")->dump(), "null");
  // The input type decides here: video gives sequential although the document itself says
  // exhaustive.
  EXPECT_EQ(snap.find("image_matching_strategy")->dump(), "\"sequential\"");
  // Bulky lists are left out and bridgeFrames shrinks to its length, 3 for the first source. The
  // second source has no such list and gets null, not 0, so "unknown" stays distinct from "none".
  // recoverySources is dropped as well.
  EXPECT_EQ(snap.find("inputs")->dump(),
            R"({"sources":[{"adopted":1,"projection":"perspective","frames":{"kept":1},)"
            R"("bridgeFrameCount":3},{"adopted":2,"projection":"equirectangular",)"
            R"("bridgeFrameCount":null}]})");
  EXPECT_EQ(
      snap.find("frame_plan")->dump(),
      R"({"sampling_fps":2.0,"estimated_frames":null,"extracted_frames":40,"mask_count":null})");
  // actual_frames repeats extractedFrames (40) and total_frame_budget comes from rescueMaxFrames
  // (90); values the state lacks appear as null instead of losing their key.
  EXPECT_EQ(snap.find("backfill")->dump(),
            R"({"status":null,"initial_frames":null,"actual_frames":40,"total_frame_budget":90})");
  EXPECT_EQ(snap.members().front().key, "automatically_retried");  // sorted keys

  // A source list that is present but empty still blocks the panorama fallback; only the next
  // document, with no inputs at all, becomes equirectangular.
  EXPECT_EQ(actual_snapshot(doc(R"({"inputs":{"sources":[]},"panorama":{}})"))
                .find("input_projection")
                ->dump(),
            "null");
  EXPECT_EQ(actual_snapshot(doc(R"({"panorama":{}})")).find("input_projection")->dump(),
            "\"equirectangular\"");
  EXPECT_EQ(
      actual_snapshot(doc(R"({"inputType":"images"})")).find("image_matching_strategy")->dump(),
      "\"exhaustive\"");
}

TEST(TaskSnapshots, CheckpointSnapshotFromTheInMemoryState) {
  auto state = project::PipelineStateFile::created_for(presets::Quality::Fast,
                                                       project::ProjectInputType::Images);
  const json::Value snap = checkpoint_snapshot(state);
  EXPECT_EQ(snap.find("quality")->dump(), "\"fast\"");
  EXPECT_EQ(
      snap.find("frame_plan")->dump(),
      R"({"sampling_fps":null,"estimated_frames":null,"extracted_frames":null,"mask_count":null})");
  // A null pointer from find means the key is absent, unlike the frame_plan fields above, which
  // are present and hold null.
  EXPECT_EQ(snap.find("generation_policy"), nullptr);
  EXPECT_NE(snap.find("image_matching_strategy"), nullptr);
}

TEST(TaskSnapshots, GenerationParametersNormaliseAndCheckThePolicy) {
  // With no policy given, one is built from the older option: allowFallback false becomes
  // autoRetryEnabled false.
  auto p = generation_parameters(doc(R"({"reshootOptions":{"allowFallback":false}})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(
      p->find("generationPolicy")->dump(),
      R"({"version":7,"autoRetryEnabled":false,"frameSamplingRatio":null,"frameSamplingFps":null})");
  // When both are given the policy wins, and allowFallback is rewritten from false to true to
  // agree with it.
  p = generation_parameters(doc(
      R"({"generationPolicy":{"version":7,"autoRetryEnabled":true},"reshootOptions":{"allowFallback":false}})"));
  EXPECT_EQ(p->find("reshootOptions")->dump(), R"({"allowFallback":true})");
  p = generation_parameters(doc(R"({"reshootOptions":null})"));
  EXPECT_EQ(p->find("reshootOptions"), nullptr);
  EXPECT_TRUE(generation_parameters(std::nullopt));

  struct Case {
    const char* policy;
    const char* code;  // "" when accepted
  };
  // Rows 1 and 2 show that frameSamplingFps is refused at version 3 but accepted at version 4. A
  // ratio and an fps exclude each other, even when each is a plausible value. A version of the
  // wrong JSON type gets a different code from a value that breaks a rule.
  const Case cases[] = {
      {R"({"version":3,"frameSamplingFps":2.0})", "TASK_ERROR"},
      {R"({"version":4,"frameSamplingFps":0.1})", ""},
      {R"({"version":7,"frameSamplingRatio":0.0005})", "TASK_ERROR"},
      {R"({"version":7,"frameSamplingRatio":0.5,"frameSamplingFps":1.0})", "TASK_ERROR"},
      {R"({"version":"7"})", "INVALID_DATA"},
  };
  for (const Case& c : cases) {
    // The policy text is spliced in unquoted, so each row must itself be a complete JSON value.
    auto r = generation_parameters(doc(std::string(R"({"generationPolicy":)") + c.policy + "}"));
    if (*c.code == '\0') {
      EXPECT_TRUE(r) << c.policy << ": " << r.error().display();
    } else {
      // Must be an ASSERT, since the next line reads the error, which exists only on failure. It
      // ends the whole test, not just this row.
      ASSERT_FALSE(r) << c.policy;
      EXPECT_EQ(r.error().code, c.code) << c.policy;
    }
  }
  EXPECT_EQ(error_of(generation_parameters(json::Value("x"))).display(),
            "INVALID_ARGUMENT: Invalid generation parameters");
}

TEST(TaskSnapshots, SavedParametersFollowTheProject) {
  std::optional<json::Value> params;
  // Clearing a policy that was never saved must leave the parameters empty, not create an empty
  // object.
  ASSERT_TRUE(sync_saved_generation_policy(params, std::nullopt));
  EXPECT_FALSE(params);
  ASSERT_TRUE(sync_saved_camera_grouping_policy(params, 2u));
  ASSERT_TRUE(sync_saved_ordinary_image_preparation(params, 1u));
  ASSERT_TRUE(sync_saved_generation_policy(params, media::GenerationPolicy{}));
  EXPECT_EQ(params->find("cameraGroupingPolicyVersion")->dump(), "2");
  EXPECT_NE(params->find("generationPolicy"), nullptr);
  // The request intent keeps the generation policy but omits the camera grouping and image
  // preparation versions that were saved beside it.
  EXPECT_EQ(camera_grouping_request_intent(params)->dump(),
            R"({"generationPolicy":{"version":7,"autoRetryEnabled":true,)"
            R"("frameSamplingRatio":null,"frameSamplingFps":null}})");
  ASSERT_TRUE(sync_saved_camera_grouping_policy(params, std::nullopt));
  EXPECT_EQ(params->find("cameraGroupingPolicyVersion"), nullptr);

  // Even a call that only clears a value refuses parameters that are not an object.
  std::optional<json::Value> broken = json::Value::array();
  EXPECT_EQ(error_of(sync_saved_generation_policy(broken, std::nullopt)).display(),
            "INVALID_DATA: Invalid saved generation parameters");
}

TEST(TaskSnapshots, ArtifactUnavailableNamesTheLatestRunsLogs) {
  TaskRecord r = testing::make_task(1);
  // A task without runs has no latest run to read, so the list is simply empty.
  EXPECT_TRUE(artifact_unavailable(r).log_sources.empty());
  TaskRun run = testing::make_run(1);
  // Added in reverse alphabetical order on purpose: the result below is expected sorted, colmap
  // first. The logs must be in place before push_back, which copies the run.
  run.logs.emplace("ffmpeg", json::Value::object());
  run.logs.emplace("colmap", json::Value::object());
  r.runs.push_back(run);
  const TaskError e = artifact_unavailable(r);
  EXPECT_EQ(e.code, "ARTIFACT_UNAVAILABLE");
  EXPECT_EQ(e.message, "项目产物当前不可访问，可以使用现有恢复入口检查并修复");
  EXPECT_EQ(e.log_sources, (std::vector<std::string>{"colmap", "ffmpeg"}));
  EXPECT_EQ(artifact_unavailable(r, "x").message, "x");
}

}  // namespace
}  // namespace tz::tasks

namespace tz::tasks {
namespace {

// The time is derived from pid, so all events of process 10 carry at_second(10), the value later
// expected as startedAt. An empty op leaves the event without an operation.
pipeline::PipelineEvent trainer_event(uint32_t pid, const char* phase, std::optional<uint64_t> op,
                                      const char* backend = "vulkan") {
  pipeline::PipelineEvent e;
  e.kind = pipeline::EventKind::Runtime;
  e.stage = PipelineStage::TrainingSplats;
  e.engine = PipelineEngine::Brush;
  if (op) e.operation = pipeline::PipelineOperation{std::nullopt, *op, 0};
  pipeline::RuntimeSnapshot s;
  s.processId = pid;
  s.phase = phase;
  s.updatedAt = testing::at_second(pid);
  s.backend = backend;
  e.runtime = s;
  return e;
}

pipeline::PipelineEvent stage_event(PipelineStage stage) {
  pipeline::PipelineEvent e;
  e.kind = pipeline::EventKind::Stage;
  e.stage = stage;
  e.engine = PipelineEngine::System;
  return e;
}

// One run's trainer executions as its events arrive: only a process seen starting opens one;
// later snapshots of the same process and operation refresh it; a stage outside training and
// export stops following it.
TEST(TaskSnapshots, TrainerExecutionsFollowTheRunsEvents) {
  presets::ResolvedBrushTrainingPreset resolved;
  resolved.configured_max_splats = 1000;
  struct Step {
    const char* what;
    pipeline::PipelineEvent event;
    size_t executions;
    std::optional<uint64_t> current;
  };
  // Apart from the engine this is a valid trainer start, so only the engine can explain why it
  // opens nothing.
  pipeline::PipelineEvent not_the_trainer = trainer_event(12, "starting", 1);
  not_the_trainer.engine = PipelineEngine::Colmap;
  // The rows build on each other: executions and current describe the run after that event, with
  // current an index into brush_executions. After the retry the index moves from 0 to 1; the
  // Matching stage then clears it but keeps both executions.
  const Step steps[] = {
      {"a process first seen training", trainer_event(10, "training", 1), 0, std::nullopt},
      {"no process id", trainer_event(0, "starting", 1), 0, std::nullopt},
      {"another engine", not_the_trainer, 0, std::nullopt},
      {"a process starting", trainer_event(10, "starting", 1, "gl"), 1, 0},
      {"the same process", trainer_event(10, "training", 1, "vulkan"), 1, 0},
      {"the same process, another operation", trainer_event(10, "training", 2), 1, 0},
      {"export keeps following", stage_event(PipelineStage::Exporting), 1, 0},
      {"a retry's process starting", trainer_event(11, "starting", std::nullopt), 2, 1},
      {"another stage stops following", stage_event(PipelineStage::Matching), 2, std::nullopt},
  };
  TaskRun run = testing::make_run(1);
  for (const Step& s : steps) {
    run.observe_brush(s.event, resolved);
    EXPECT_EQ(run.brush_executions.size(), s.executions) << s.what;
    EXPECT_EQ(run.current_brush_execution, s.current) << s.what;
  }
  const BrushExecutionSnapshot& first = run.brush_executions[0];
  EXPECT_EQ(first.processId, 10u);
  EXPECT_EQ(first.startedAt, testing::at_second(10));
  // Still operation 1, although process 10 also reported operation 2: that snapshot neither opened
  // an execution nor overwrote this one.
  EXPECT_EQ(first.operation->id, 1u);
  EXPECT_EQ(first.backend, "vulkan");  // refreshed by the later snapshot
  EXPECT_EQ(first.configuration, resolved);
  // The retry's event had no operation, and the execution keeps that absence instead of inheriting
  // the earlier one.
  EXPECT_FALSE(run.brush_executions[1].operation);

  // The executions keep their form through tasks.json.
  auto back = TaskRun::from_json(json::parse(document_tree(run.to_json()).dump()).value());
  // Stops here on failure, because the next line dereferences the result.
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->brush_executions, run.brush_executions);
}

}  // namespace
}  // namespace tz::tasks
