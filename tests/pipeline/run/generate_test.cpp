// generate and resume end to end: a real video, the real FFmpeg and the stand-in COLMAP and
// trainer, through the runner's engine check, the project store, the dispatcher and the video
// road; a run cancelled on the road, its records, and its resume to the published model.
#include <signal.h>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/records/crypto.h"
#include "pipeline/program/roads.h"
#include "pipeline/publication/transaction.h"
#include "pipeline/roads/video/fixture.h"
#include "pipeline/run/runner.h"
#include "project/store/catalog.h"
#include "splat/ply/ply.h"

namespace tz::pipeline {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using engines::testing::EnvVar;
using video_road::testing::VideoRoadTest;

class Generate : public VideoRoadTest {
 protected:
  engines::EnginePaths runner_engines() const { return engines.runner(); }

  // The task service's runner: planner on and the task's generation policy (every front end
  // gives one; the video road hands its training to the shared executor, which needs it).
  PipelineRunner make_runner() {
    return PipelineRunner::new_with_planner(runner_engines(), true,
                                            [this](PipelineEvent e) {
                                              std::lock_guard lock(mutex);
                                              events.push_back(std::move(e));
                                            })
        .with_work_order_roads(default_work_order_roads())
        .with_generation_policy(media::GenerationPolicy{})
        .with_workspace_task_id("5a0c2a51-6a26-4d8e-9d0f-0b1e7c1a2f33")
        .with_lifecycle_observer([this](const RunnerUpdate& u) {
          std::lock_guard lock(mutex);
          updates.push_back(u.tag());
        });
  }

  void expect_consecutive_events() {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(events.empty());
    for (size_t i = 0; i < events.size(); ++i) ASSERT_EQ(events[i].sequence, i + 1);
    float progress = 0;
    for (const auto& e : events) {
      if (e.kind == EventKind::Capability) continue;
      EXPECT_GE(e.progress, progress) << e.message;
      progress = e.progress;
    }
  }

  EnvVar data_home{"XDG_DATA_HOME", (tmp.path() / "data").string()};
  EnvVar home{"HOME", tmp.path().string()};
  stdfs::path projects() const { return tmp.path() / "projects"; }
  std::mutex mutex;
  std::vector<PipelineEvent> events;
  std::vector<size_t> updates;
};

TEST_F(Generate, VideoReachesAPublishedModelWithOrderedEvents) {
  auto runner = make_runner();
  auto result = runner.generate(video, projects(), presets::Quality::Fast);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_TRUE(stdfs::is_regular_file(result->finalPly));
  EXPECT_GT(result->splatCount, 0u);
  ASSERT_TRUE(result->videoDurationSeconds);
  EXPECT_NEAR(*result->videoDurationSeconds, 3.0, 0.2);
  auto metadata = project::ProjectManager::read_metadata(result->projectPath / "project.json");
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->status, project::ProjectStatus::Completed);
  EXPECT_EQ(metadata->workspace_task_id, "5a0c2a51-6a26-4d8e-9d0f-0b1e7c1a2f33");
  auto state = project::ProjectManager::read_state(result->projectPath / "state.json");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->configuration) << "the run's configuration is saved with the project";
  EXPECT_EQ(state->resolution_policy_version, 1u);
  expect_consecutive_events();
  EXPECT_EQ(events.front().kind, EventKind::Capability);
  // The policy plans on real frame times: their reading is the "videoTimestamps" substage of
  // the extraction, and the extraction itself carries none.
  auto event_with = [&](std::string_view message) {
    return std::find_if(events.begin(), events.end(),
                        [&](const PipelineEvent& e) { return e.message == message; });
  };
  auto timestamps = event_with("正在读取视频帧时间信息");
  ASSERT_NE(timestamps, events.end());
  EXPECT_EQ(timestamps->substage, "videoTimestamps");
  // FFprobe reads them, for as long as the video takes.
  EXPECT_EQ(timestamps->engine, PipelineEngine::Ffmpeg);
  EXPECT_TRUE(timestamps->indeterminate);
  // Registrations are counted against the frames really prepared, not the plan's estimate.
  ASSERT_TRUE(state->frames && state->frames->extracted_frames);
  EXPECT_EQ(state->frames->initial_extracted_frames, *state->frames->extracted_frames);
  auto extraction = event_with("FFmpeg 开始提取画面");
  ASSERT_NE(extraction, events.end());
  EXPECT_EQ(extraction->substage, std::nullopt);
  // The frame plan is reported at its own stage after the frame times were read, between the
  // extraction's two announcements; no other stage goes back, nor does the overall progress.
  std::vector<size_t> announced;
  std::optional<size_t> plan;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].message == "FFmpeg 开始提取画面") announced.push_back(i);
    if (events[i].stage == PipelineStage::PlanningFrames &&
        events[i].message.starts_with("预计提取")) {
      plan = i;
      EXPECT_EQ(events[i].stageProgress, 100.0f);
    }
  }
  ASSERT_TRUE(plan);
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_LT(announced[0], *plan);
  EXPECT_GT(announced[1], *plan);
  PipelineStage furthest = PipelineStage::Created;
  float reached = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const PipelineEvent& e = events[i];
    if (e.kind == EventKind::Capability) continue;
    EXPECT_GE(e.progress, reached) << e.message;
    reached = std::max(reached, e.progress);
    if (e.kind != EventKind::Stage || i == *plan) continue;
    EXPECT_GE(stage_index(e.stage), stage_index(furthest))
        << display_name(e.stage) << " after " << display_name(furthest) << ": " << e.message;
    furthest = std::max(furthest, e.stage, [](PipelineStage a, PipelineStage b) {
      return stage_index(a) < stage_index(b);
    });
  }
  EXPECT_EQ(events.back().stage, PipelineStage::Completed);
  EXPECT_EQ(events.back().progress, 100.0f);
  // Bound project, checkpoint view, and the ended programs of the run.
  EXPECT_NE(std::find(updates.begin(), updates.end(), 3u), updates.end());
  EXPECT_NE(std::find(updates.begin(), updates.end(), 2u), updates.end());
  EXPECT_NE(std::find(updates.begin(), updates.end(), 5u), updates.end());
}

// The resolution plan's line names its trainer profile as the profile is shown ("high-…"),
// before COLMAP runs.
TEST_F(Generate, TheResolutionPlanLineNamesTheProfileAsShown) {
  EnvVar failing{"TZ_STANDIN_COLMAP_MODE", "fail-run=feature_extractor"};
  auto runner = make_runner();
  auto result = runner.generate(video, projects(), presets::Quality::High);
  ASSERT_FALSE(result);
  std::lock_guard lock(mutex);
  auto line = std::find_if(events.begin(), events.end(), [](const PipelineEvent& e) {
    return e.message.starts_with("[ResolutionPlan] ");
  });
  ASSERT_NE(line, events.end());
  EXPECT_EQ(line->kind, EventKind::Log);
  EXPECT_EQ(line->level, EventLevel::Info);
  const auto profile = line->message.substr(line->message.rfind("profile=") + 8);
  EXPECT_TRUE(profile == "high-low" || profile == "high-standard" || profile == "high-large" ||
              profile == "high-emergency")
      << line->message;
  EXPECT_NE(line->message.find(" source=160x120 "), std::string::npos) << line->message;
}

TEST_F(Generate, MissingEngineFailsBeforeAnyProjectIsCreated) {
  auto paths = runner_engines();
  paths.ffmpeg = tmp.path() / "no-ffmpeg";
  PipelineRunner runner(paths, {});
  auto result = runner.generate(video, projects(), presets::Quality::Fast);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(Error::Kind::EngineNotFound));
  EXPECT_FALSE(stdfs::exists(projects()) && !stdfs::is_empty(projects()));
}

TEST_F(Generate, CancelledOnTheRoadRecordsCancelledAndResumeFinishes) {
  std::optional<EnvVar> hang;
  hang.emplace("TZ_STANDIN_COLMAP_MODE", "hang-run=mapper");
  auto runner = std::make_shared<PipelineRunner>(make_runner());
  Result<PipelineResult> result = fail_message("not run");
  std::thread run([&] { result = runner->generate(video, projects(), presets::Quality::Fast); });
  // Wait until the mapper hangs (its stage has been announced), then cancel the run.
  for (int i = 0; i < 600; ++i) {
    if (runner->events().last_stage() == PipelineStage::Reconstructing) break;
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(300ms);
  auto cancelled_at = std::chrono::steady_clock::now();
  runner->cancel();
  run.join();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 5s);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled()) << result.error().display();

  auto context = runner->project_context();
  ASSERT_TRUE(context);
  auto metadata = project::ProjectManager::read_metadata(context->project_folder / "project.json");
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->status, project::ProjectStatus::Cancelled);
  EXPECT_EQ(metadata->failure_message, Error::cancelled().display());
  EXPECT_EQ(project::ProjectManager::read_state(context->project_folder / "state.json")->stage,
            PipelineStage::Cancelled);

  hang.reset();
  auto resumed = std::make_shared<PipelineRunner>(make_runner());
  auto finished = resumed->resume(context->project_id);
  ASSERT_TRUE(finished) << finished.error().display();
  EXPECT_TRUE(stdfs::is_regular_file(finished->finalPly));
  EXPECT_EQ(
      project::ProjectManager::read_metadata(context->project_folder / "project.json")->status,
      project::ProjectStatus::Completed);
  auto journal = resumed->preparation_diagnostic_context();
  ASSERT_TRUE(journal);
  EXPECT_GE(journal->lines.size(), 6u) << "lookup, metadata and state steps";
  EXPECT_TRUE(stdfs::is_regular_file(context->logs_folder / "retry-preparation.log"));
}

// A panorama video whose training failed resumes from its handed-off working set: the faces are
// cut and trained again, nothing before training runs again, and the model is published.
TEST_F(Generate, APanoramaVideoWhoseTrainingFailedResumesWithoutReconstructingAgain) {
  const stdfs::path pano = tmp.path() / "pano.mp4";
  video_road::testing::make_test_video(pano, 3.0, {"-vf", "scale=320:160"});
  std::optional<EnvVar> lost;
  lost.emplace("TZ_STANDIN_BRUSH_MODE", "device-lost");
  auto runner = std::make_shared<PipelineRunner>(
      make_runner().with_video_projection(media::VideoProjection::Equirectangular));
  auto failed = runner->generate(pano, projects(), presets::Quality::Fast);
  ASSERT_FALSE(failed);
  auto context = runner->project_context();
  ASSERT_TRUE(context);

  lost.reset();
  stdfs::remove(tmp.path() / "calls.log");
  auto resumed = std::make_shared<PipelineRunner>(make_runner());
  auto finished = resumed->resume(context->project_id);
  ASSERT_TRUE(finished) << finished.error().display();
  EXPECT_TRUE(stdfs::is_regular_file(finished->finalPly));
  auto runs = video_road::testing::engine_runs(tmp.path() / "calls.log");
  for (const char* done : {"colmap feature_extractor", "colmap sequential_matcher",
                           "colmap exhaustive_matcher", "colmap mapper"})
    EXPECT_EQ(video_road::testing::count_runs(runs, done), 0u) << done;
  size_t trainings = 0;
  for (const auto& line : engines::testing::read_lines(tmp.path() / "calls.log"))
    trainings +=
        line.starts_with("brush_app ") && line.find("--total-train-iters") != std::string::npos;
  EXPECT_EQ(trainings, 1u);
  auto state = project::ProjectManager::read_state(context->project_folder / "state.json");
  ASSERT_TRUE(state && state->panorama);
}

// A folder of equirectangular photos through the runner: its panorama checkpoint maps every
// photo, so the shared executor can cut each one into faces and train on them.
TEST_F(Generate, AFolderOfPanoramasIsTrainedOnTheirFaces) {
  const stdfs::path photos = tmp.path() / "panoramas";
  video_road::testing::make_photos(photos, 4, false, "png", "512x256");
  auto result = make_runner()
                    .with_video_projection(media::VideoProjection::Equirectangular)
                    .generate(photos, projects(), presets::Quality::Fast);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_TRUE(stdfs::is_regular_file(result->finalPly));
  std::lock_guard lock(mutex);
  std::optional<uint64_t> faces;
  for (const auto& e : events)
    if (e.substage == "panoramaTrainingPreparation" && e.total && e.current == e.total)
      faces = e.total;
  ASSERT_TRUE(faces);
  EXPECT_EQ(*faces, 6 * result->registeredImages);
  // Every prepared panorama is one counted event of the extraction.
  std::vector<uint64_t> prepared;
  for (const auto& e : events) {
    if (!e.message.starts_with("正在准备全景图片 ") || e.message.ends_with(" 0/4")) continue;
    EXPECT_EQ(e.kind, EventKind::Stage) << e.message;
    EXPECT_EQ(e.stage, PipelineStage::ExtractingFrames) << e.message;
    EXPECT_EQ(e.total, 4u) << e.message;
    EXPECT_EQ(e.unit, "images") << e.message;
    ASSERT_TRUE(e.current) << e.message;
    EXPECT_EQ(e.message, fmt::format("正在准备全景图片 {}/4", *e.current));
    prepared.push_back(*e.current);
  }
  EXPECT_EQ(prepared, (std::vector<uint64_t>{1, 2, 3, 4}));
}

// A video whose stream claims more frames than it decodes (an edit list cut into its first
// group of pictures): the frame record counts the frames the extraction really prepared, and the
// plan's estimate stays only the estimate. The run goes no further than its frames here: without
// a generation policy there is no training to hand over to.
TEST_F(Generate, TheFrameRecordCountsThePreparedFramesAsTheFirstExtraction) {
  const stdfs::path whole = tmp.path() / "whole.mp4", cut = tmp.path() / "cut.mp4";
  video_road::testing::make_test_video(whole, 3.0, {"-g", "30"});
  process::ProcessSpec copy;
  copy.program = "/usr/bin/ffmpeg";
  copy.args = {"-v", "error", "-ss", "0.55", "-i", whole.string(), "-c", "copy", cut.string()};
  auto copied = process::ProcessManager().run(std::move(copy));
  ASSERT_TRUE(copied && copied->success);
  auto runner = PipelineRunner::new_with_planner(runner_engines(), false, [](PipelineEvent) {
                }).with_work_order_roads(default_work_order_roads());
  (void)runner.generate(cut, projects(), presets::Quality::Fast);
  auto context = runner.project_context();
  ASSERT_TRUE(context);
  auto state = project::ProjectManager::read_state(context->project_folder / "state.json");
  ASSERT_TRUE(state && state->frames && state->frames->extracted_frames);
  const project::FrameState& frames = *state->frames;
  ASSERT_NE(frames.estimated_frames, *frames.extracted_frames) << "the video decodes as planned";
  EXPECT_EQ(frames.initial_extracted_frames, *frames.extracted_frames);
}

// A photo folder through the runner: every event of its preparation says how many photos are
// done of how many.
TEST_F(Generate, APhotoFolderCountsEveryPreparationEvent) {
  const stdfs::path photos = tmp.path() / "photos";
  video_road::testing::make_photos(photos, 20, false);
  auto result = make_runner().generate(photos, projects(), presets::Quality::Fast);
  ASSERT_TRUE(result) << result.error().display();
  std::lock_guard lock(mutex);
  size_t counted = 0;
  bool verified = false;
  for (const auto& e : events) {
    const bool preparation = e.message.starts_with("正在建立画面链接或复制 ") ||
                             e.message.starts_with("正在检测 Alpha 并生成 Mask ") ||
                             e.message.starts_with("正在补全不透明 Mask ") ||
                             e.message == "正在校验图片与 Mask" ||
                             e.message == "图片与 Mask 完整性校验完成";
    if (!preparation) continue;
    ++counted;
    EXPECT_EQ(e.stage, PipelineStage::ExtractingFrames) << e.message;
    EXPECT_EQ(e.total, 20u) << e.message;
    EXPECT_EQ(e.unit, "images") << e.message;
    ASSERT_TRUE(e.current) << e.message;
    if (e.message.starts_with("正在建立画面链接或复制 ")) {
      EXPECT_EQ(e.message, fmt::format("正在建立画面链接或复制 {}/20 张", *e.current));
    }
    verified = verified || (e.message == "图片与 Mask 完整性校验完成" && e.current == 20u);
  }
  EXPECT_GT(counted, 1u);
  EXPECT_TRUE(verified);
  // The focal decision of the photos is a log line of a step whose end is not known.
  auto focal = std::find_if(events.begin(), events.end(), [](const PipelineEvent& e) {
    return e.message.starts_with("[TemporaryPngFocal] ");
  });
  ASSERT_NE(focal, events.end());
  EXPECT_EQ(focal->kind, EventKind::Log);
  EXPECT_TRUE(focal->indeterminate);
}

// A failure after the project exists but before its work order runs leaves a terminal record,
// never a project that says "running" to every later resume.
TEST_F(Generate, FailureBeforeTheWorkOrderLeavesNoRunningProject) {
  std::optional<project::ProjectMetadata> told;
  auto runner = make_runner().with_project_ready_observer([&](const project::ProjectMetadata& m) {
    told = m;
    return Status(fail_message("binding refused"));
  });
  auto result = runner.generate(video, projects(), presets::Quality::Fast);
  ASSERT_FALSE(result);
  EXPECT_EQ(*result.error().text(), "binding refused");
  ASSERT_TRUE(told);
  auto metadata = project::ProjectManager::read_metadata(told->project_path / "project.json");
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->status, project::ProjectStatus::Failed);
  EXPECT_EQ(metadata->failure_message, result.error().display());
}

TEST_F(Generate, ResumeOfAnUnknownProjectFailsBeforeReadingAnyProject) {
  PipelineRunner runner(runner_engines(), {});
  auto result = runner.resume("7f1c7c43-7c53-4e0b-8d22-8a7b9c1d0e55");
  ASSERT_FALSE(result);
  EXPECT_EQ(*result.error().text(), "项目索引中不存在该项目");
  auto journal = runner.preparation_diagnostic_context();
  ASSERT_TRUE(journal);
  ASSERT_EQ(journal->lines.size(), 2u);
  EXPECT_NE(journal->lines[1].find("status=failed operation=read_retry_project "
                                   "path_role=project_index"),
            std::string::npos);
  EXPECT_FALSE(journal->project_root);
}

// A reserved creation is finished by the run: its records are written again with the creation
// ready, and only a manager that registers projects adds it to the catalogue.
TEST_F(Generate, AReservedCreationIsCataloguedOnlyByAManagerThatRegisters) {
  for (bool registers : {false, true}) {
    project::CreationRequest request;
    request.task_id = "5a0c2a51-6a26-4d8e-9d0f-0b1e7c1a2f33";
    request.input_path = video;
    request.projects_root = projects();
    auto intent = project::reserve_creation_intent(request, crypto::uuid_v4());
    ASSERT_TRUE(intent);
    std::optional<project::ProjectMetadata> told;
    auto runner = make_runner().with_creation_intent(*intent).with_project_ready_observer(
        [&](const project::ProjectMetadata& m) {
          told = m;
          return Status(fail_message("stop before the road"));
        });
    auto result = runner.generate_with_manager(project::ProjectManager(projects(), registers),
                                               video, presets::Quality::Fast);
    ASSERT_FALSE(result);
    ASSERT_TRUE(told) << registers;
    auto state = project::ProjectManager::read_state(told->project_path / "state.json");
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->creation);
    EXPECT_TRUE(state->creation->ready);
    auto registered = project::registered_project_folder(intent->project_id);
    EXPECT_EQ(static_cast<bool>(registered), registers) << registers;
  }
}

}  // namespace
}  // namespace tz::pipeline

namespace tz::pipeline {
namespace {

// A resume meets a publication whose model is gone: the record is set aside and the resume
// trains the model again from the working set before it publishes. Once with a committed record
// whose final.ply was removed by hand, once with a record a crash left "prepared" after both the
// candidate and final.ply were lost.
TEST_F(Generate, AResumeWhosePublicationLostItsModelTrainsAgainBeforeItPublishes) {
  struct Case {
    const char* what;
    bool prepared;  // the record left "prepared", its candidate gone too
  };
  for (const Case c : {Case{"committed, final.ply removed", false},
                       Case{"prepared, candidate and final.ply lost", true}}) {
    SCOPED_TRACE(c.what);
    auto runner = make_runner();
    auto first = runner.generate(video, projects(), presets::Quality::Fast);
    ASSERT_TRUE(first) << first.error().display();
    auto context = runner.project_context();
    ASSERT_TRUE(context);
    const stdfs::path folder = first->projectPath;
    const stdfs::path file = folder / "work" / "publish-transaction.json";
    auto t = load_transaction(folder, file);
    ASSERT_TRUE(t && *t) << (t ? "absent" : t.error().display());
    if (c.prepared) {
      auto record = **t;
      record.phase = PublicationPhase::Prepared;
      record.committed_at.reset();
      record.project_views_reconciled_at.reset();
      record.output_sha256.reset();
      ASSERT_TRUE(write_transaction(file, record));
      ASSERT_TRUE(stdfs::remove(folder / record.candidate_relative_path));
    }
    ASSERT_TRUE(stdfs::remove(folder / "final.ply"));
    stdfs::remove(tmp.path() / "calls.log");

    auto resumed = make_runner().resume(context->project_id);
    ASSERT_TRUE(resumed) << resumed.error().display();
    EXPECT_TRUE(
        stdfs::exists(folder / "work" /
                      ("publish-transaction.rebuild-required-" + (*t)->transaction_id + ".json")));
    size_t trainings = 0;
    for (const auto& line : engines::testing::read_lines(tmp.path() / "calls.log"))
      trainings +=
          line.starts_with("brush_app ") && line.find("--total-train-iters") != std::string::npos;
    EXPECT_EQ(trainings, 1u) << "the model is trained again";
    EXPECT_TRUE(splat::inspect_gaussian_ply(folder / "final.ply"));
    auto again = load_transaction(folder, file);
    ASSERT_TRUE(again && *again);
    EXPECT_NE((*again)->transaction_id, (*t)->transaction_id);
    EXPECT_GE((*again)->phase, PublicationPhase::ProjectViewsReconciled);
    auto state = project::ProjectManager::read_state(folder / "state.json");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->stage, PipelineStage::Completed);
  }
}

}  // namespace
}  // namespace tz::pipeline
