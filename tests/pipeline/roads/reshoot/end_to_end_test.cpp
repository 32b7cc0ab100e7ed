// Re-shoots end to end through the runner's re-shoot entry: a project generated from a short
// video by the real FFmpeg and the stand-in COLMAP and trainer, then re-shot with a second video
// of the same scene (a later time window) into a new project that publishes its own model; the
// same video again is refused by the novelty check, and a re-shoot whose registration fails
// publishes nothing. The source project's files are hashed before and after every re-shoot.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "core/files/input_access.h"
#include "core/records/crypto.h"
#include "core/result_checks.h"
#include "pipeline/program/reshoot_roads.h"
#include "pipeline/program/roads.h"
#include "pipeline/progress/effectiveness/tracker.h"
#include "pipeline/publication/transaction.h"
#include "pipeline/roads/reshoot/entry/novelty.h"
#include "pipeline/roads/video/fixture.h"
#include "pipeline/run/runner.h"
#include "project/store/catalog.h"
#include "sfm/gps/gps.h"
#include "splat/ply/ply.h"
#include "tasks/service/run/runner_run.h"

namespace tz::pipeline {
namespace {

namespace stdfs = std::filesystem;
using engines::testing::EnvVar;
using video_road::testing::file_digest;
using video_road::testing::VideoRoadTest;

class ReshootEndToEnd : public VideoRoadTest {
 protected:
  void SetUp() override {
    VideoRoadTest::SetUp();
    second = tmp.path() / "second.mp4";
    // The same synthetic scene, one second later: other frames, the same camera.
    video_road::testing::make_test_video(second, 3.0, {"-ss", "1"});
    // The source is generated as a front end generates it: with the task's generation policy.
    auto made = make_runner()
                    .with_generation_policy(media::GenerationPolicy{})
                    .generate(video, projects(), presets::Quality::Fast);
    ASSERT_TRUE(made) << made.error().display();
    source = *made;
    before = source_hashes();
  }

  engines::EnginePaths runner_engines() const { return engines.runner(); }
  PipelineRunner make_runner() {
    return PipelineRunner::new_with_planner(runner_engines(), true, [](PipelineEvent) {})
        .with_work_order_roads(default_work_order_roads())
        .with_workspace_task_id("0f6d3c1e-8b1a-4c55-9a43-2f7b6e1d9c20");
  }

  // The options the user confirmed after the source report and the input probe.
  project::ReshootOptions confirmed(const stdfs::path& input) {
    auto runner = make_runner();
    project::ReshootOptions o;
    o.camera_relation = project::CameraRelation::Same;
    o.projection = projection;
    auto info = reshoot_source::inspect_reshoot_source_v2(source.projectId,
                                                          reshoot_inspection_services(runner));
    EXPECT_TRUE(info) << info.error().display();
    if (info) o.source_identity = info->source_identity;
    auto identity = reshoot_input_identity(input);
    EXPECT_TRUE(identity) << identity.error().display();
    if (identity) o.input_identity = *identity;
    return o;
  }

  Result<PipelineResult> reshoot(const stdfs::path& input, bool folder = false,
                                 std::optional<media::GenerationPolicy> policy = std::nullopt) {
    auto runner = make_runner()
                      .with_reshoot_options(confirmed(input).to_json())
                      .with_generation_policy(policy);
    return runner.generate_incremental_reshoot(source.projectId, input, folder, projects(),
                                               presets::Quality::Fast);
  }

  // Path relative to the source folder -> SHA-256 of its bytes, for every regular file.
  std::map<std::string, std::string> source_hashes() const {
    std::map<std::string, std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(source.projectPath))
      if (e.is_regular_file())
        out[e.path().lexically_relative(source.projectPath).string()] = file_digest(e.path());
    return out;
  }
  size_t project_count() const {
    size_t n = 0;
    for (const auto& e : stdfs::directory_iterator(projects())) n += e.is_directory();
    return n;
  }

  stdfs::path projects() const { return tmp.path() / "projects"; }

  EnvVar data_home{"XDG_DATA_HOME", (tmp.path() / "data").string()};
  EnvVar home{"HOME", tmp.path().string()};
  stdfs::path second;
  media::VideoProjection projection = media::VideoProjection::Perspective;
  PipelineResult source;
  std::map<std::string, std::string> before;
};

TEST_F(ReshootEndToEnd, SecondVideoOfTheSceneIsRegisteredIntoTheSourceAndPublishedAnew) {
  auto result = reshoot(second);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(source_hashes(), before);

  EXPECT_NE(result->projectPath, source.projectPath);
  const stdfs::path ply = result->projectPath / "final.ply";
  ASSERT_TRUE(stdfs::is_regular_file(ply));
  auto metadata = project::ProjectManager::read_metadata(result->projectPath / "project.json");
  auto source_metadata =
      project::ProjectManager::read_metadata(source.projectPath / "project.json");
  ASSERT_TRUE(metadata && source_metadata);
  EXPECT_EQ(metadata->name, source_metadata->name + "_补拍");
  EXPECT_EQ(metadata->status, project::ProjectStatus::Completed);
  ASSERT_TRUE(metadata->reshoot);
  EXPECT_EQ(metadata->reshoot->source_project_id, source.projectId);

  // Every new image registered next to the source's, proven connected, and the proof bound to
  // the published model.
  auto state = project::ProjectManager::read_state(result->projectPath / "state.json");
  ASSERT_TRUE(state && state->reshoot && state->reshoot->recipe);
  const auto& r = *state->reshoot;
  EXPECT_GT(r.source_image_count, 0u);
  EXPECT_GT(r.reshoot_frame_count, 0u);
  EXPECT_EQ(r.registered_reshoot_count, r.reshoot_frame_count);
  ASSERT_TRUE(r.connection_proof);
  EXPECT_EQ(r.connection_proof->candidate_sha256, file_digest(ply));
  EXPECT_EQ(result->registeredImages, r.source_image_count + r.reshoot_frame_count);
  for (const auto& name : r.recipe->new_names)
    EXPECT_TRUE(name.starts_with("reshoot_" + r.recipe->batch_id + "_")) << name;

  // The mapper ran once, from the source model, over the listed images.
  size_t mappers = 0;
  for (const auto& line : engines::testing::read_lines(tmp.path() / "calls.log"))
    mappers += line.starts_with("colmap mapper --") &&
               line.find("base-model") != std::string::npos &&
               line.find("mapper-images.txt") != std::string::npos;
  EXPECT_EQ(mappers, 1u);
}

TEST_F(ReshootEndToEnd, PhotoFolderOfTheSceneIsRegisteredIntoTheSource) {
  const stdfs::path photos = tmp.path() / "photos";
  video_road::testing::make_photos(photos, 4, false, "png");
  // A current generation policy moves the untouched re-shoot onto the shared multi-source road,
  // which runs it from the source's frozen snapshot.
  auto result = reshoot(photos, true, media::GenerationPolicy{});
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(source_hashes(), before);
  EXPECT_TRUE(stdfs::is_regular_file(result->projectPath / "final.ply"));
  auto state = project::ProjectManager::read_state(result->projectPath / "state.json");
  ASSERT_TRUE(state && state->reshoot);
  EXPECT_EQ(state->reshoot->reshoot_frame_count, 4u);
  EXPECT_EQ(state->reshoot->registered_reshoot_count, 4u);
  EXPECT_TRUE(state->inputs);
}

// A photo folder asks for GPS assistance on the version-2 road too: the registered model goes
// through the GPS stage (these photos carry no fix, so it ends "absent" and the model is kept).
TEST_F(ReshootEndToEnd, PhotoFolderReshootGoesThroughTheGpsStage) {
  const stdfs::path photos = tmp.path() / "photos";
  video_road::testing::make_photos(photos, 4, false, "png");
  auto result = reshoot(photos, true);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(source_hashes(), before);
  EXPECT_TRUE(stdfs::is_regular_file(result->projectPath / "final.ply"));
  auto state = project::ProjectManager::read_state(result->projectPath / "state.json");
  ASSERT_TRUE(state && state->gps);
  EXPECT_EQ(state->gps->status, "absent");
  EXPECT_TRUE(stdfs::is_regular_file(result->projectPath / "work" / "gps" / "manifest.json"));
  // The GPS stage read the photos the run took, kept in the project.
  size_t kept = 0;
  for (const auto& e : stdfs::directory_iterator(result->projectPath / "work/reshoot-inputs"))
    kept += e.is_regular_file();
  EXPECT_EQ(kept, 4u);
}

// A photo of the capture swapped for a link to another user's file after the folder was checked
// is refused when it is opened: nothing of the linked file reaches the project.
TEST_F(ReshootEndToEnd, APhotoSwappedForALinkAfterItsCheckIsRefusedAndNeverRead) {
  const stdfs::path photos = tmp.path() / "photos";
  video_road::testing::make_photos(photos, 4, false, "png");
  std::vector<stdfs::path> files;
  for (const auto& e : stdfs::directory_iterator(photos)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  const stdfs::path target = files[2];
  const stdfs::path secret = tmp.path() / "secret.png";
  stdfs::copy_file(files[0], secret);
  { std::ofstream(secret, std::ios::app) << "private"; }
  const std::string planted = file_digest(secret);
  bool swapped = false;
  fs::set_input_open_hook([&](const stdfs::path& opened) {
    if (swapped || opened.filename() != target.filename()) return;
    swapped = true;
    stdfs::remove(target);
    stdfs::create_symlink(secret, target);
  });
  auto refused = reshoot(photos, true);
  fs::set_input_open_hook({});
  ASSERT_TRUE(swapped) << "the photo was never opened through the run's opener";
  ASSERT_FALSE(refused);
  EXPECT_EQ(source_hashes(), before);
  for (const auto& e : stdfs::recursive_directory_iterator(projects()))
    if (!e.is_symlink() && e.is_regular_file())
      EXPECT_NE(file_digest(e.path()), planted) << e.path();
}

// The capture video swapped for a link to another file when the run first opens it (for its
// probe, before any project exists) is refused there: FFprobe, the novelty check and the frames
// read only the file the run opened, so nothing is made and no byte of the planted file lands
// anywhere.
TEST_F(ReshootEndToEnd, AVideoSwappedForALinkAtItsFirstOpenIsRefusedBeforeAnyProjectExists) {
  // Another user's private file: read by FFprobe through the name, it would fail as no video.
  const stdfs::path secret = tmp.path() / "secret.txt";
  { std::ofstream(secret) << "private notes of the victim"; }
  const std::string planted = file_digest(secret);
  const size_t projects_before = project_count();
  // Started as the task service runs a re-shoot task.
  tasks::RunSettings settings;
  settings.engine_paths = runner_engines();
  settings.reshoot_options = confirmed(second).to_json();
  settings.task_id = "0f6d3c1e-8b1a-4c55-9a43-2f7b6e1d9c20";
  settings.run_id = "7c9e2d4a-1b3f-4e5a-8c6d-9f0a1b2c3d4e";
  auto run = tasks::runner_pipeline()(settings, tasks::RunObservers{});
  bool swapped = false;
  fs::set_input_open_hook([&](const stdfs::path& opened) {
    if (swapped || opened.filename() != second.filename()) return;
    swapped = true;
    stdfs::remove(second);
    stdfs::create_symlink(secret, second);
  });
  auto refused = run->reshoot(source.projectId, second, false, projects(), presets::Quality::Fast);
  fs::set_input_open_hook({});
  ASSERT_TRUE(swapped) << "the video was never opened through the run's opener";
  ASSERT_FALSE(refused);
  // The refusal is the open's, which met the link; no engine was handed the name.
  EXPECT_NE(refused.error().display().find("PATH_NOT_AUTHORIZED"), std::string::npos)
      << refused.error().display();
  EXPECT_EQ(project_count(), projects_before) << refused.error().display();
  EXPECT_EQ(source_hashes(), before);
  for (const auto& e : stdfs::recursive_directory_iterator(projects()))
    if (!e.is_symlink() && e.is_regular_file())
      EXPECT_NE(file_digest(e.path()), planted) << e.path();
}

// The input probe that the entry and the desktop's start check share opens the video once and
// hands FFprobe that open file: a name swapped for a link as it is opened is refused, never probed.
TEST_F(ReshootEndToEnd, TheInputProbeReadsOnlyTheVideoItOpened) {
  auto runner = make_runner();
  const auto probe = reshoot_probe_services(runner);
  auto probed = probe.probe_video(second);
  ASSERT_TRUE(probed) << probed.error().display();
  EXPECT_GT(probed->video.total_frames, 0u);

  const stdfs::path other = tmp.path() / "other.mp4";
  video_road::testing::make_test_video(other, 2.0, {"-ss", "2"});
  bool swapped = false;
  fs::set_input_open_hook([&](const stdfs::path& opened) {
    if (swapped || opened.filename() != second.filename()) return;
    swapped = true;
    stdfs::remove(second);
    stdfs::create_symlink(other, second);
  });
  auto refused = probe.probe_video(second);
  fs::set_input_open_hook({});
  ASSERT_TRUE(swapped) << "FFprobe was handed the name, not the opened file";
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("PATH_NOT_AUTHORIZED"), std::string::npos)
      << refused.error().display();
}

// A panorama source (an equirectangular video) re-shot with a second panorama video of the
// scene and with a folder of panoramas, on the roads an untouched re-shoot takes with and
// without a current generation policy.
TEST_F(ReshootEndToEnd, PanoramaVideoOfAPanoramaSourceIsRegisteredIntoTheSource) {
  const stdfs::path pano = tmp.path() / "pano.mp4", later = tmp.path() / "pano-later.mp4";
  video_road::testing::make_test_video(pano, 3.0, {"-vf", "scale=320:160"});
  video_road::testing::make_test_video(later, 3.0, {"-ss", "1", "-vf", "scale=320:160"});
  auto made = make_runner()
                  .with_generation_policy(media::GenerationPolicy{})
                  .with_video_projection(media::VideoProjection::Equirectangular)
                  .generate(pano, projects(), presets::Quality::Fast);
  ASSERT_TRUE(made) << made.error().display();
  source = *made;
  projection = media::VideoProjection::Equirectangular;
  before = source_hashes();
  const stdfs::path photos = tmp.path() / "pano-photos";
  video_road::testing::make_photos(photos, 3, false, "png", "640x320");
  // Full equirectangular panoramas, as a 360° camera tags them.
  for (const auto& e : stdfs::directory_iterator(photos)) {
    process::ProcessSpec tag;
    tag.program = "/usr/bin/exiftool";
    tag.args = {"-q",
                "-overwrite_original",
                "-XMP-GPano:ProjectionType=equirectangular",
                "-XMP-GPano:CroppedAreaLeftPixels=0",
                "-XMP-GPano:CroppedAreaTopPixels=0",
                "-XMP-GPano:CroppedAreaImageWidthPixels=640",
                "-XMP-GPano:CroppedAreaImageHeightPixels=320",
                "-XMP-GPano:FullPanoWidthPixels=640",
                "-XMP-GPano:FullPanoHeightPixels=320",
                e.path().string()};
    auto tagged = process::ProcessManager().run(std::move(tag));
    ASSERT_TRUE(tagged && tagged->success);
  }
  for (const auto& [input, folder, policy] :
       {std::tuple{later, false, true}, std::tuple{later, false, false},
        std::tuple{photos, true, true}, std::tuple{photos, true, false}}) {
    SCOPED_TRACE(fmt::format("{} {}", input.filename().string(),
                             policy ? "with a policy" : "without a policy"));
    auto result =
        reshoot(input, folder, policy ? std::optional(media::GenerationPolicy{}) : std::nullopt);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(source_hashes(), before);
    EXPECT_TRUE(stdfs::is_regular_file(result->projectPath / "final.ply"));
    auto state = project::ProjectManager::read_state(result->projectPath / "state.json");
    ASSERT_TRUE(state && state->reshoot && state->reshoot->recipe);
    EXPECT_GT(state->reshoot->registered_reshoot_count, 0u);
    EXPECT_FALSE(state->reshoot->recipe->panorama_frames.empty());
  }
}

// The task service's run of a re-shoot task: its saved options reach the runner's re-shoot entry.
TEST_F(ReshootEndToEnd, TaskServiceRunOfAReshootTaskPublishesTheNewProject) {
  tasks::RunSettings settings;
  settings.engine_paths = runner_engines();
  settings.reshoot_options = confirmed(second).to_json();
  settings.task_id = "0f6d3c1e-8b1a-4c55-9a43-2f7b6e1d9c20";
  settings.run_id = "7c9e2d4a-1b3f-4e5a-8c6d-9f0a1b2c3d4e";
  auto run = tasks::runner_pipeline()(settings, tasks::RunObservers{});
  auto result = run->reshoot(source.projectId, second, false, projects(), presets::Quality::Fast);
  ASSERT_TRUE(result) << result.error().display();
  auto published = PipelineResult::from_json(*result);
  ASSERT_TRUE(published) << published.error().display();
  EXPECT_NE(published->projectPath, source.projectPath);
  EXPECT_TRUE(stdfs::is_regular_file(published->projectPath / "final.ply"));
  EXPECT_EQ(source_hashes(), before);
}

TEST_F(ReshootEndToEnd, RefusedAndFailedReshootsLeaveTheSourceByteIdenticalAndAFailedOneResumes) {
  const size_t projects_before = project_count();
  auto repeated = reshoot(video);
  ASSERT_FALSE(repeated);
  const std::string* text = repeated.error().text();
  ASSERT_TRUE(text) << repeated.error().display();
  EXPECT_EQ(*text, reshoot_runner::kRepeatedMaterial);
  EXPECT_EQ(project_count(), projects_before);
  EXPECT_EQ(source_hashes(), before);

  // A registration that fails ends the re-shoot before training; nothing is published.
  std::optional<EnvVar> failing;
  failing.emplace("TZ_STANDIN_COLMAP_MODE", "fail-run=mapper");
  auto failed = reshoot(second);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("mapper"), std::string::npos) << failed.error().display();
  EXPECT_EQ(source_hashes(), before);
  EXPECT_EQ(project_count(), projects_before + 1);
  std::optional<stdfs::path> reshot;
  for (const auto& e : stdfs::directory_iterator(projects()))
    if (e.path() != source.projectPath) reshot = e.path();
  ASSERT_TRUE(reshot);
  EXPECT_FALSE(stdfs::exists(*reshot / "final.ply"));

  // Resumed once the mapper works: the copied source and the prepared frames are reused, the
  // model is published, and the source is still untouched.
  failing.reset();
  auto metadata = project::ProjectManager::read_metadata(*reshot / "project.json");
  ASSERT_TRUE(metadata);
  stdfs::remove(tmp.path() / "calls.log");
  auto resumed = make_runner().resume(metadata->id);
  ASSERT_TRUE(resumed) << resumed.error().display();
  EXPECT_TRUE(stdfs::is_regular_file(*reshot / "final.ply"));
  EXPECT_EQ(source_hashes(), before);
  size_t extractions = 0, mappers = 0;
  for (const auto& line : engines::testing::read_lines(tmp.path() / "calls.log")) {
    extractions += line.starts_with("colmap feature_extractor --");
    mappers += line.starts_with("colmap mapper --");
  }
  EXPECT_EQ(extractions, 0u);
  EXPECT_EQ(mappers, 1u);
}

// A re-shoot's planner telemetry (the capture's frame plan, the accepted model's counts; no
// bridge runs on this road) and its feature progress, counted over the new capture's groups.
TEST_F(ReshootEndToEnd, AReshootRecordsItsPlannerTelemetryAndFeatureProgress) {
  PlannerEffectivenessTracker tracker;
  auto events = std::make_shared<std::vector<PipelineEvent>>();
  auto runner = PipelineRunner::new_with_planner(
                    runner_engines(), true, [events](PipelineEvent e) { events->push_back(e); })
                    .with_work_order_roads(default_work_order_roads())
                    .with_workspace_task_id("0f6d3c1e-8b1a-4c55-9a43-2f7b6e1d9c20")
                    .with_reshoot_options(confirmed(second).to_json())
                    .with_planner_tracker(tracker);
  auto result = runner.generate_incremental_reshoot(source.projectId, second, false, projects(),
                                                    presets::Quality::Fast);
  ASSERT_TRUE(result) << result.error().display();
  const auto snap = tracker.snapshot();
  EXPECT_TRUE(snap.framePlan);
  ASSERT_TRUE(snap.initialReconstruction);
  EXPECT_EQ(snap.initialReconstruction->registeredImages, result->registeredImages);
  EXPECT_EQ(snap.initialReconstruction->inputImages, result->inputImages);
  EXPECT_GT(snap.initialReconstruction->points3d, 0u);
  ASSERT_TRUE(snap.bridge);
  EXPECT_EQ(snap.bridge->status, PlannerBridgeStatus::NotApplicable);

  auto state = project::ProjectManager::read_state(result->projectPath / "state.json");
  ASSERT_TRUE(state && state->reshoot && state->reshoot->recipe);
  const size_t added = state->reshoot->recipe->new_names.size();
  const std::string done = fmt::format("正在分析画面（{}/{}）", added, added);
  EXPECT_TRUE(std::any_of(events->begin(), events->end(), [&](const PipelineEvent& e) {
    return e.stage == project::PipelineStage::ExtractingFeatures && e.message == done;
  })) << done;
}

// A re-shoot stopped during training (the trainer's export fails) and resumed: its saved
// training is continued in its attempt folder without registering anything again. A model whose
// appearance changed is planned cold; a good one is planned warm, which the direct trainer road
// records as the cold training it runs, so that it too can be continued.
TEST_F(ReshootEndToEnd, AReshootStoppedDuringTrainingIsResumedFromItsSavedTraining) {
  for (const project::ModelCondition condition :
       {project::ModelCondition::Appearance, project::ModelCondition::Good}) {
    SCOPED_TRACE(project::to_json_string(condition));
    std::set<stdfs::path> earlier;
    for (const auto& e : stdfs::directory_iterator(projects())) earlier.insert(e.path());
    project::ReshootOptions options = confirmed(second);
    options.condition = condition;
    std::optional<EnvVar> failing;
    failing.emplace("TZ_STANDIN_BRUSH_MODE", "export-fail");
    auto failed = make_runner()
                      .with_reshoot_options(options.to_json())
                      .generate_incremental_reshoot(source.projectId, second, false, projects(),
                                                    presets::Quality::Fast);
    ASSERT_FALSE(failed);
    std::optional<stdfs::path> reshot;
    for (const auto& e : stdfs::directory_iterator(projects()))
      if (e.is_directory() && !earlier.contains(e.path())) reshot = e.path();
    ASSERT_TRUE(reshot);
    EXPECT_FALSE(stdfs::exists(*reshot / "final.ply"));
    auto saved = project::ProjectManager::read_state(*reshot / "state.json");
    ASSERT_TRUE(saved && saved->reshoot && saved->reshoot->recipe);
    EXPECT_EQ(saved->reshoot->recipe->actual.training, project::TrainingMode::Cold);
    ASSERT_TRUE(saved->brush_training.resolved) << "the training was recorded before it started";

    failing.reset();
    stdfs::remove(tmp.path() / "calls.log");
    auto metadata = project::ProjectManager::read_metadata(*reshot / "project.json");
    ASSERT_TRUE(metadata);
    auto resumed = make_runner().resume(metadata->id);
    ASSERT_TRUE(resumed) << resumed.error().display();
    EXPECT_TRUE(stdfs::is_regular_file(*reshot / "final.ply"));
    EXPECT_TRUE(stdfs::is_directory(*reshot / "work/brush/attempt-0-0"));
    EXPECT_EQ(source_hashes(), before);
    size_t registrations = 0;
    for (const auto& line : engines::testing::read_lines(tmp.path() / "calls.log"))
      registrations +=
          line.starts_with("colmap feature_extractor --") || line.starts_with("colmap mapper --");
    EXPECT_EQ(registrations, 0u);
  }
}

// A re-shoot whose trainer finished but whose publication never began: the state records the
// training, the trained model waits in work/brush, and there is no final.ply nor a publication
// record. The resume publishes that model without training again, as long as the state says the
// training completed and the model passes the full check; otherwise it trains again.
TEST_F(ReshootEndToEnd, AResumeAfterTrainingPublishesTheSavedModelOnlyWhenItIsCompleteAndSound) {
  auto first = reshoot(second);
  ASSERT_TRUE(first) << first.error().display();
  const stdfs::path project = first->projectPath;
  auto published = value_of(load_transaction(project, transaction_path(project)));
  ASSERT_TRUE(published);
  EXPECT_EQ(published->identity.attempt_id, "reshoot-v2-training-0");

  // The re-shoot's attempt pair names the trainer's folder.
  const stdfs::path candidate = project / "work/brush/attempt-0-0/final.ply.tmp";
  // What a finished trainer leaves: kept aside, the published model is removed below.
  const stdfs::path trained = tmp.path() / "trained.ply";
  stdfs::copy_file(first->finalPly, trained);
  auto cut_off = [&](bool brush_complete, bool sound) {
    stdfs::remove(first->finalPly);
    stdfs::remove(transaction_path(project));
    stdfs::copy_file(trained, candidate, stdfs::copy_options::overwrite_existing);
    if (!sound) stdfs::resize_file(candidate, stdfs::file_size(candidate) / 2);
    auto state = value_of(project::ProjectManager::read_state(project / "state.json"));
    state.brush_complete = brush_complete;
    ASSERT_TRUE(project::ProjectManager(projects()).write_state(project / "state.json", state));
    auto m = value_of(project::ProjectManager::read_metadata(project / "project.json"));
    m.status = project::ProjectStatus::Failed;
    ASSERT_TRUE(project::ProjectManager::write_metadata(project / "project.json", m));
    stdfs::remove(tmp.path() / "calls.log");
  };
  auto trainer_runs = [&] {
    size_t n = 0;
    for (const auto& line : engines::testing::read_lines(tmp.path() / "calls.log"))
      n += line.starts_with("brush_app --total-train-iters");
    return n;
  };
  struct Case {
    const char* name;
    bool brush_complete, sound;
    size_t trainings;
    const char* attempt;
  };
  const Case cases[] = {
      {"complete and sound: published as it is", true, true, 0, "continued-training"},
      {"not recorded complete: trained again", false, true, 1, "reshoot-v2-training-0"},
      {"complete but damaged: trained again", true, false, 1, "reshoot-v2-training-0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cut_off(c.brush_complete, c.sound);
    auto metadata = value_of(project::ProjectManager::read_metadata(project / "project.json"));
    auto resumed = make_runner().resume(metadata.id);
    ASSERT_TRUE(resumed) << resumed.error().display();
    EXPECT_TRUE(splat::inspect_gaussian_ply(resumed->finalPly));
    EXPECT_EQ(trainer_runs(), c.trainings);
    auto t = value_of(load_transaction(project, transaction_path(project)));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->identity.attempt_id, c.attempt);
    EXPECT_EQ(resumed->finalPly, first->finalPly);
    EXPECT_EQ(source_hashes(), before);
  }
}

// The generated source's reconstruction laid out where an outside COLMAP project keeps it (its
// images, database.db and sparse model in a folder of their own), and a finished project
// imported with it, registered in the catalogue. Returns the imported project's id.
class ImportedReshoot : public ReshootEndToEnd {
 protected:
  void SetUp() override {
    ReshootEndToEnd::SetUp();
    auto source_state = project::ProjectManager::read_state(source.projectPath / "state.json");
    ASSERT_TRUE(source_state) << source_state.error().display();
    auto model = reshoot_asset_services(CancellationToken{})
                     .reusable_reconstruction(source.projectPath, *source_state);
    ASSERT_TRUE(model) << model.error().display();
    stdfs::create_directories(outside);
    stdfs::copy(*model, outside / "sparse", stdfs::copy_options::recursive);
    stdfs::copy(source.projectPath / "work/colmap/database.db", outside / "database.db");
    stdfs::copy(source.projectPath / "work/colmap_frames", outside / "images",
                stdfs::copy_options::recursive);
    stdfs::copy(source.projectPath / "final.ply", outside / "model.ply");

    auto m = project::ProjectManager::read_metadata(source.projectPath / "project.json");
    ASSERT_TRUE(m) << m.error().display();
    project::ProjectMetadata metadata = *m;
    metadata.id = project::new_uuid();
    metadata.name = "外部重建";
    metadata.project_path = folder;
    metadata.source_path = outside / "model.ply";
    metadata.reshoot.reset();
    metadata.imported = project::ImportedProjectProvenance{};
    metadata.imported->source_model_path = outside / "model.ply";
    metadata.imported->canonical_model_path = stdfs::path("model.ply");
    metadata.imported->colmap = project::ImportedColmapProvenance{};
    metadata.imported->colmap->sparse_model_path = outside / "sparse";
    metadata.imported->colmap->database_path = outside / "database.db";
    metadata.imported->colmap->images_path = outside / "images";
    stdfs::create_directories(folder);
    stdfs::copy(source.projectPath / "final.ply", folder / "model.ply");
    auto state = project::PipelineStateFile::created_for(presets::Quality::Fast,
                                                         project::ProjectInputType::Video);
    state.creation = project::ProjectCreationState{};
    state.creation->intent.intent_id = project::new_uuid();
    state.creation->intent.project_id = metadata.id;
    state.creation->intent.task_id = project::new_uuid();
    state.creation->intent.creating_run_id = project::new_uuid();
    state.creation->ready = true;
    state.stage = project::PipelineStage::Completed;
    ASSERT_TRUE(project::ProjectManager::write_metadata(folder / "project.json", metadata));
    ASSERT_TRUE(project::ProjectManager(projects()).write_state(folder / "state.json", state));
    ASSERT_TRUE(project::register_project(metadata.id, folder));
    imported = metadata.id;
  }

  // Path below `root` -> SHA-256, for every regular file.
  static std::map<std::string, std::string> hashes(const stdfs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(root))
      if (e.is_regular_file())
        out[e.path().lexically_relative(root).string()] = file_digest(e.path());
    return out;
  }

  project::ReshootOptions confirmed_for_import(const stdfs::path& input) {
    auto runner = make_runner();
    project::ReshootOptions o;
    o.camera_relation = project::CameraRelation::Same;
    o.projection = projection;
    auto info =
        reshoot_source::inspect_reshoot_source_v2(imported, reshoot_inspection_services(runner));
    EXPECT_TRUE(info) << info.error().display();
    if (info) {
      EXPECT_TRUE(info->imported);
      o.source_identity = info->source_identity;
    }
    auto identity = reshoot_input_identity(input);
    EXPECT_TRUE(identity) << identity.error().display();
    if (identity) o.input_identity = *identity;
    return o;
  }

  Result<PipelineResult> reshoot_import(const project::ReshootOptions& options,
                                        const stdfs::path& input) {
    auto runner = make_runner().with_reshoot_options(options.to_json());
    return runner.generate_incremental_reshoot(imported, input, false, projects(),
                                               presets::Quality::Fast);
  }

  stdfs::path outside = tmp.path() / "outside";
  stdfs::path folder = tmp.path() / "projects" / "imported";
  std::string imported;
};

// The re-shoot start on a project imported with an outside COLMAP reconstruction: the recorded
// database, model and images are checked where they lie before anything is created, and the new
// capture is registered into that model. A registered image whose size no longer matches its
// camera is refused with the import check's own text, and no project is made.
TEST_F(ImportedReshoot, AReshootChecksTheImportedReconstructionWhereItLies) {
  const auto outside_before = hashes(outside);
  const auto imported_before = hashes(folder);
  const project::ReshootOptions options = confirmed_for_import(second);

  // One registered image replaced by one of another size after the user confirmed.
  const stdfs::path images = outside / "images";
  std::optional<stdfs::path> first;
  for (const auto& e : stdfs::directory_iterator(images))
    if (!first || e.path() < *first) first = e.path();
  ASSERT_TRUE(first);
  const stdfs::path kept = tmp.path() / "kept-image";
  stdfs::rename(*first, kept);
  video_road::testing::make_photos(tmp.path() / "odd", 1, false, "png", "64x48");
  stdfs::copy_file(stdfs::directory_iterator(tmp.path() / "odd")->path(), *first);
  const size_t projects_before = project_count();
  auto refused = reshoot_import(options, second);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().text()) << refused.error().display();
  EXPECT_EQ(*refused.error().text(),
            fmt::format("已注册图像 {} 的尺寸与相机记录不一致", first->filename().string()));
  EXPECT_EQ(project_count(), projects_before);
  stdfs::remove(*first);
  stdfs::rename(kept, *first);

  auto result = reshoot_import(options, second);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_TRUE(stdfs::is_regular_file(result->projectPath / "final.ply"));
  auto metadata = project::ProjectManager::read_metadata(result->projectPath / "project.json");
  ASSERT_TRUE(metadata && metadata->reshoot);
  EXPECT_EQ(metadata->reshoot->source_project_id, imported);
  EXPECT_EQ(metadata->name, "外部重建_补拍");
  auto state = project::ProjectManager::read_state(result->projectPath / "state.json");
  ASSERT_TRUE(state && state->reshoot);
  EXPECT_GT(state->reshoot->registered_reshoot_count, 0u);
  EXPECT_EQ(hashes(outside), outside_before);
  EXPECT_EQ(hashes(folder), imported_before);
}

}  // namespace
}  // namespace tz::pipeline
