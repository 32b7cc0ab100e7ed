// Re-shoots end to end through the runner's re-shoot entry: a project generated from a short
// video by the real FFmpeg and the stand-in COLMAP and trainer, then re-shot with a second video
// of the same scene (a later time window) into a new project that publishes its own model; the
// same video again is refused by the novelty check, and a re-shoot whose registration fails
// publishes nothing. The source project's files are hashed before and after every re-shoot.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "core/files/input_access.h"
#include "core/records/crypto.h"
#include "core/records/record_codecs.h"
#include "core/result_checks.h"
#include "image/codecs/image.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "pipeline/program/reshoot_roads.h"
#include "pipeline/program/roads.h"
#include "pipeline/progress/effectiveness/tracker.h"
#include "pipeline/publication/transaction.h"
#include "pipeline/roads/reshoot/entry/novelty.h"
#include "pipeline/roads/video/fixture.h"
#include "pipeline/run/runner.h"
#include "pipeline/training/working_set.h"
#include "project/store/catalog.h"
#include "sfm/gps/gps.h"
#include "sfm/model/colmap_model.h"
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
  PipelineRunner make_runner(EventCallback on_event = [](PipelineEvent) {}) {
    return PipelineRunner::new_with_planner(runner_engines(), true, std::move(on_event))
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

  // Without a policy given, the policy an older program saved: the re-shoot keeps the re-shoot
  // executor's road and trains through the hand-off.
  Result<PipelineResult> reshoot(const stdfs::path& input, bool folder = false,
                                 std::optional<media::GenerationPolicy> policy = older_policy(),
                                 presets::Quality quality = presets::Quality::Fast) {
    {
      std::lock_guard lock(events_mutex);
      events.clear();
    }
    auto runner = make_runner([this](PipelineEvent e) {
                    std::lock_guard lock(events_mutex);
                    events.push_back(std::move(e));
                  })
                      .with_reshoot_options(confirmed(input).to_json())
                      .with_generation_policy(policy);
    return runner.generate_incremental_reshoot(source.projectId, input, folder, projects(),
                                               quality);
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

  // A generation policy as an older program saved it: the migration onto the shared road
  // declines it, and the re-shoot keeps its compatibility road.
  static media::GenerationPolicy older_policy() {
    media::GenerationPolicy p;
    p.version = 3;
    return p;
  }

  // A panorama source (an equirectangular video) in place of the perspective one.
  void use_panorama_source() {
    const stdfs::path pano = tmp.path() / "pano.mp4";
    video_road::testing::make_test_video(pano, 3.0, {"-vf", "scale=320:160"});
    auto made = make_runner()
                    .with_generation_policy(media::GenerationPolicy{})
                    .with_video_projection(media::VideoProjection::Equirectangular)
                    .generate(pano, projects(), presets::Quality::Fast);
    ASSERT_TRUE(made) << made.error().display();
    source = *made;
    projection = media::VideoProjection::Equirectangular;
    before = source_hashes();
  }

  // `count` full equirectangular panoramas, tagged as a 360° camera tags them.
  stdfs::path panorama_photos(size_t count) {
    const stdfs::path photos = tmp.path() / "pano-photos";
    video_road::testing::make_photos(photos, count, false, "png", "640x320");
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
      EXPECT_TRUE(tagged && tagged->success) << e.path();
    }
    return photos;
  }

  // The events of the last re-shoot whose message starts with `label`.
  std::vector<PipelineEvent> events_of(std::string_view label) {
    std::lock_guard lock(events_mutex);
    std::vector<PipelineEvent> out;
    for (const auto& e : events)
      if (e.message.starts_with(label)) out.push_back(e);
    return out;
  }

  EnvVar data_home{"XDG_DATA_HOME", (tmp.path() / "data").string()};
  EnvVar home{"HOME", tmp.path().string()};
  stdfs::path second;
  media::VideoProjection projection = media::VideoProjection::Perspective;
  PipelineResult source;
  std::map<std::string, std::string> before;
  // The events of the last re-shoot run.
  std::mutex events_mutex;
  std::vector<PipelineEvent> events;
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

  // The mapper ran once, from the source model, over the listed images, with the source's
  // cameras held constant and the new images' own cameras left to the refinement.
  const stdfs::path colmap = result->projectPath / "work" / "colmap";
  std::vector<std::string> mappers;
  for (const auto& line : engines::testing::read_lines(tmp.path() / "calls.log"))
    if (line.starts_with("colmap mapper --") && line.find("base-model") != std::string::npos &&
        line.find("mapper-images.txt") != std::string::npos)
      mappers.push_back(line);
  ASSERT_EQ(mappers.size(), 1u);
  EXPECT_NE(mappers[0].find(" --Mapper.constant_camera_list_path " +
                            (colmap / "fixed-cameras.txt").string()),
            std::string::npos)
      << mappers[0];
  EXPECT_EQ(mappers[0].find("--Mapper.ba_refine_focal_length"), std::string::npos) << mappers[0];
  EXPECT_EQ(mappers[0].find("--Mapper.ba_refine_extra_params"), std::string::npos) << mappers[0];
  // The mapper read the list: the base model's cameras, every one of them.
  auto cameras = sfm::read_cameras(colmap / "base-model");
  ASSERT_TRUE(cameras) << cameras.error().display();
  std::string ids;
  for (const auto& c : *cameras) ids += (ids.empty() ? "" : " ") + std::to_string(c.id);
  EXPECT_NE(engines::testing::read_text(result->projectPath / "logs" / "colmap.log")
                .find("Constant cameras: " + ids + "\n"),
            std::string::npos);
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
// through the GPS stage (these photos carry no fix, so it ends "absent" and the model is kept),
// then trains through the hand-off under an older program's policy, the photo folder becoming
// the "legacy-input" material.
TEST_F(ReshootEndToEnd, PhotoFolderReshootGoesThroughTheGpsStage) {
  const stdfs::path photos = tmp.path() / "photos";
  video_road::testing::make_photos(photos, 4, false, "png");
  {
    auto result = reshoot(photos, true, older_policy());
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
    auto inputs = value_of(input_checkpoint_of(*state));
    ASSERT_TRUE(inputs);
    EXPECT_EQ(inputs->request.items[0].source.kind, InputSource::Kind::ImageFolder);
  }
}

// A photo folder re-shot on the re-shoot executor's road (a policy an older program saved): its
// photos are counted as they are prepared, the mask check counts the source's and the new
// images, and the matching has no known end. Masks reach the feature extraction only where the
// frames really carry transparency: photos with an alpha channel that is opaque everywhere are
// extracted without them.
TEST_F(ReshootEndToEnd, AnExecutorPhotoFolderShowsItsCountsAndMasksOnlyRealTransparency) {
  struct Case {
    const char* name;
    bool transparent;
  };
  for (const Case c : {Case{"opaque alpha", false}, Case{"transparent half", true}}) {
    SCOPED_TRACE(c.name);
    const stdfs::path photos = tmp.path() / fmt::format("photos-{}", c.transparent);
    video_road::testing::make_photos(photos, 4, false, "png");
    for (const auto& e : stdfs::directory_iterator(photos)) {
      auto decoded = image::decode_file(e.path());
      ASSERT_TRUE(decoded) << e.path();
      image::Image rgba = image::convert(decoded->image, image::PixelLayout::Rgba8);
      for (uint32_t y = 0; y < rgba.height; ++y)
        for (uint32_t x = 0; x < rgba.width; ++x)
          rgba.set_sample(x, y, 3, c.transparent && x < rgba.width / 2 ? 0 : 255);
      ASSERT_TRUE(image::save_image(e.path(), rgba));
    }
    stdfs::remove(tmp.path() / "calls.log");
    auto result = reshoot(photos, true, older_policy());
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(source_hashes(), before);
    auto state = value_of(project::ProjectManager::read_state(result->projectPath / "state.json"));
    ASSERT_TRUE(state.reshoot && state.reshoot->recipe);
    const uint64_t all = state.reshoot->recipe->source_names.size() + 4;

    auto preparing = events_of("正在准备补拍画面");
    ASSERT_FALSE(preparing.empty());
    EXPECT_EQ(preparing.front().message, "正在准备补拍画面：0/4");
    EXPECT_EQ(preparing.back().current, 4u);
    EXPECT_EQ(preparing.back().total, 4u);
    auto checking = events_of("正在检查画面与蒙版");
    ASSERT_FALSE(checking.empty());
    EXPECT_EQ(checking.front().message, fmt::format("正在检查画面与蒙版：0/{}", all));
    EXPECT_EQ(checking.back().current, all);
    EXPECT_EQ(checking.back().total, all);
    // The check gives every image its mask, a fully opaque one where none was made, also when
    // no image of the run had one.
    const stdfs::path work = result->projectPath / "work";
    size_t masked = 0;
    for (const auto& e : stdfs::directory_iterator(work / "colmap_frames")) {
      const stdfs::path mask = work / "masks" / (e.path().filename().string() + ".png");
      ASSERT_TRUE(stdfs::is_regular_file(mask)) << mask;
      ++masked;
      if (c.transparent) continue;
      auto decoded = image::decode_file(mask);
      ASSERT_TRUE(decoded) << mask;
      const image::Image grey = image::convert(decoded->image, image::PixelLayout::L8);
      EXPECT_EQ(static_cast<size_t>(std::count(grey.data.begin(), grey.data.end(), 255)),
                grey.data.size())
          << mask;
    }
    EXPECT_EQ(masked, all);

    // How long matching the new images against the source takes is not known beforehand.
    auto matching = events_of("正在补充新旧画面之间的联系");
    ASSERT_FALSE(matching.empty());
    EXPECT_TRUE(matching.front().indeterminate);
    EXPECT_FALSE(matching.front().stageProgress);
    // The registration says what this road says of it, and no result line of another road.
    EXPECT_FALSE(events_of("正在把补拍画面注册到原相机重建中").empty());
    {
      std::lock_guard lock(events_mutex);
      for (const auto& e : events)
        EXPECT_FALSE(e.message.starts_with("注册 ") &&
                     e.message.find(" · 三维点 ") != std::string::npos)
            << e.message;
    }

    EXPECT_EQ(state.actual_transparency, std::optional<bool>(c.transparent));
    size_t extractions = 0;
    for (const auto& line : engines::testing::read_lines(tmp.path() / "calls.log")) {
      if (!line.starts_with("colmap feature_extractor --") ||
          line.find("/group-") == std::string::npos)
        continue;
      ++extractions;
      EXPECT_EQ(line.find("--ImageReader.mask_path") != std::string::npos, c.transparent) << line;
    }
    EXPECT_GT(extractions, 0u);
  }
}

// A folder of panoramas re-shot on the re-shoot executor's road: its extraction and registration
// events carry the substages of panorama photos.
TEST_F(ReshootEndToEnd, AnExecutorPanoramaPhotoFolderShowsThePanoramaPhotoSubstages) {
  ASSERT_NO_FATAL_FAILURE(use_panorama_source());
  const stdfs::path photos = panorama_photos(3);
  auto result = reshoot(photos, true, older_policy());
  ASSERT_TRUE(result) << result.error().display();
  std::set<std::pair<PipelineStage, std::string>> seen;
  {
    std::lock_guard lock(events_mutex);
    for (const auto& e : events)
      if (e.substage) seen.emplace(e.stage, *e.substage);
  }
  EXPECT_TRUE(seen.contains({PipelineStage::ExtractingFrames, "panoramaImagesPreparation"}));
  EXPECT_TRUE(seen.contains({PipelineStage::Reconstructing, "panoramaImagesReconstruction"}));
  EXPECT_FALSE(seen.contains({PipelineStage::ExtractingFrames, "panoramaExtraction"}));
}

// A re-shoot project of the legacy road (its state has a re-shoot section without a recipe),
// resumed by the runner: its registration is a route of its own, so the bundle adjustment is
// chosen afresh whatever policy version the state saved, and the first model, the GPU vendor
// and the bridge that does not apply are recorded for the planner, as the other roads do.
TEST_F(ReshootEndToEnd, ALegacyReshootChoosesItsBundleAdjustmentAfreshAndRecordsItsFirstModel) {
  for (const std::optional<uint32_t> saved : {std::optional<uint32_t>(), std::optional(2u)}) {
    SCOPED_TRACE(saved ? "saved policy version 2" : "no saved policy");
    // A re-shoot whose registration failed leaves a project; its state is made the legacy one.
    std::set<stdfs::path> earlier;
    for (const auto& e : stdfs::directory_iterator(projects())) earlier.insert(e.path());
    {
      EnvVar failing{"TZ_STANDIN_COLMAP_MODE", "fail-run=mapper"};
      ASSERT_FALSE(reshoot(second, false, older_policy()));
    }
    std::optional<stdfs::path> reshot;
    for (const auto& e : stdfs::directory_iterator(projects()))
      if (e.is_directory() && !earlier.contains(e.path())) reshot = e.path();
    ASSERT_TRUE(reshot);
    const auto id = value_of(project::ProjectManager::read_metadata(*reshot / "project.json")).id;
    const auto paths = project::ProjectPaths::existing(id, *reshot);
    auto state = value_of(project::ProjectManager::read_state(paths.state_json));
    state.reshoot = project::ReshootState{};
    state.ordinary_image_preparation_version.reset();
    state.ba_policy_version = saved;
    ASSERT_TRUE(project::ProjectManager(projects()).write_state(paths.state_json, state));
    stdfs::remove(paths.logs / "colmap.log");
    stdfs::remove(tmp.path() / "calls.log");

    // The registration is what is looked at here: the training of a state without a recipe is
    // then refused by the hand-off (an older task's saved training it cannot take over).
    PlannerEffectivenessTracker tracker;
    auto resumed = make_runner().with_planner_tracker(tracker).resume(id);
    ASSERT_FALSE(resumed);
    ASSERT_TRUE(resumed.error().text()) << resumed.error().display();
    EXPECT_EQ(*resumed.error().text(),
              "旧任务的历史参数或初始化数据不完整，无法安全继续。原项目和已有结果保持不变。");
    size_t mappers = 0;
    for (const auto& line : engines::testing::read_lines(tmp.path() / "calls.log"))
      mappers += line.starts_with("colmap mapper --") &&
                 line.find("--Mapper.fix_existing_frames 1") != std::string::npos;
    EXPECT_EQ(mappers, 1u);
    const std::string log = engines::testing::read_text(paths.logs / "colmap.log");
    EXPECT_NE(log.find("[Quintavor] BA: "), std::string::npos) << log;
    EXPECT_EQ(log.find("saved legacy BA scope"), std::string::npos) << log;

    const auto snap = tracker.snapshot();
    ASSERT_TRUE(snap.initialReconstruction);
    EXPECT_GT(snap.initialReconstruction->registeredImages, 0u);
    EXPECT_FALSE(snap.initialReconstruction->allowTwoViewTracks);
    EXPECT_EQ(snap.gpuVendor, PlannerGpuVendor::Unknown);
    ASSERT_TRUE(snap.bridge);
    EXPECT_EQ(snap.bridge->status, PlannerBridgeStatus::NotApplicable);
    EXPECT_EQ(snap.bridge->finalRegisteredImages, snap.initialReconstruction->registeredImages);
    EXPECT_EQ(source_hashes(), before);
  }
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
  for (const auto& e : stdfs::recursive_directory_iterator(projects())) {
    if (!e.is_symlink() && e.is_regular_file()) {
      EXPECT_NE(file_digest(e.path()), planted) << e.path();
    }
  }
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
  EXPECT_NE(refused.error().display().find("INPUT_CHANGED"), std::string::npos)
      << refused.error().display();
  EXPECT_EQ(project_count(), projects_before) << refused.error().display();
  EXPECT_EQ(source_hashes(), before);
  for (const auto& e : stdfs::recursive_directory_iterator(projects())) {
    if (!e.is_symlink() && e.is_regular_file()) {
      EXPECT_NE(file_digest(e.path()), planted) << e.path();
    }
  }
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
  EXPECT_NE(refused.error().display().find("INPUT_CHANGED"), std::string::npos)
      << refused.error().display();
}

// A panorama source (an equirectangular video) re-shot with a second panorama video of the
// scene and with a folder of panoramas, on the roads an untouched re-shoot takes with a current
// generation policy and with one an older program saved.
TEST_F(ReshootEndToEnd, PanoramaVideoOfAPanoramaSourceIsRegisteredIntoTheSource) {
  const stdfs::path later = tmp.path() / "pano-later.mp4";
  video_road::testing::make_test_video(later, 3.0, {"-ss", "1", "-vf", "scale=320:160"});
  ASSERT_NO_FATAL_FAILURE(use_panorama_source());
  const stdfs::path photos = panorama_photos(3);
  for (const auto& [input, folder, policy] :
       {std::tuple{later, false, true}, std::tuple{later, false, false},
        std::tuple{photos, true, true}, std::tuple{photos, true, false}}) {
    SCOPED_TRACE(fmt::format("{} {}", input.filename().string(),
                             policy ? "with a current policy" : "with an older policy"));
    auto result = reshoot(input, folder, policy ? media::GenerationPolicy{} : older_policy());
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(source_hashes(), before);
    EXPECT_TRUE(stdfs::is_regular_file(result->projectPath / "final.ply"));
    auto state = project::ProjectManager::read_state(result->projectPath / "state.json");
    ASSERT_TRUE(state && state->reshoot && state->reshoot->recipe);
    EXPECT_GT(state->reshoot->registered_reshoot_count, 0u);
    EXPECT_FALSE(state->reshoot->recipe->panorama_frames.empty());
    // Each source of the material work order (the frozen source, the capture) holds the panorama
    // records of its own images, and every record of the recipe is held once.
    auto inputs = value_of(input_checkpoint_of(*state));
    ASSERT_TRUE(inputs);
    size_t held = 0;
    for (const SourceCheckpoint& s : inputs->sources) {
      const std::set<std::string> own(s.names.begin(), s.names.end());
      for (const auto& r : s.panoramaRecords)
        EXPECT_TRUE(own.contains(r.prepared_name)) << s.id << ": " << r.prepared_name;
      held += s.panoramaRecords.size();
    }
    EXPECT_EQ(held, state->reshoot->recipe->panorama_frames.size());
    // On the re-shoot executor's road (an older policy), each panorama of the capture is one
    // counted progress event of the extraction.
    if (!folder || policy) continue;
    std::vector<uint64_t> prepared;
    std::lock_guard lock(events_mutex);
    for (const auto& e : events) {
      if (e.message != "正在准备全景图片") continue;
      EXPECT_EQ(e.kind, EventKind::Progress);
      EXPECT_EQ(e.stage, PipelineStage::ExtractingFrames);
      EXPECT_EQ(e.total, 3u);
      EXPECT_EQ(e.unit, "images");
      if (e.current) prepared.push_back(*e.current);
    }
    EXPECT_EQ(prepared, (std::vector<uint64_t>{1, 2, 3}));
  }
}

// A panorama source that stores no list of panorama records of its own (a project made before
// its records were kept with its inputs): each of its images gets the record of the frame it was
// cut from, made from its frame-time index, in the re-shoot's recipe.
TEST_F(ReshootEndToEnd, APanoramaSourceWithoutStoredRecordsGetsThemFromItsFrameTimes) {
  const stdfs::path later = tmp.path() / "pano-later.mp4";
  video_road::testing::make_test_video(later, 3.0, {"-ss", "1", "-vf", "scale=320:160"});
  ASSERT_NO_FATAL_FAILURE(use_panorama_source());
  const stdfs::path state_json = source.projectPath / "state.json";
  auto stored = project::ProjectManager::read_state(state_json);
  ASSERT_TRUE(stored && stored->panorama);
  auto inputs = input_checkpoint_of(*stored);
  ASSERT_TRUE(inputs);
  if (*inputs) {
    for (SourceCheckpoint& s : (*inputs)->sources) s.panoramaRecords.clear();
    set_input_checkpoint(*stored, **inputs);
  }
  ASSERT_TRUE(project::ProjectManager(projects()).write_state(state_json, *stored));

  // The re-shoot executor's road: an untouched re-shoot under an older policy.
  auto result = reshoot(later, false);
  ASSERT_TRUE(result) << result.error().display();
  auto state = project::ProjectManager::read_state(result->projectPath / "state.json");
  ASSERT_TRUE(state && state->reshoot && state->reshoot->recipe);
  const auto& recipe = *state->reshoot->recipe;
  const std::string source_batch = json::uuid_simple(source.projectId);
  ASSERT_FALSE(recipe.source_names.empty());
  for (const std::string& name : recipe.source_names) {
    const auto record =
        std::find_if(recipe.panorama_frames.begin(), recipe.panorama_frames.end(),
                     [&](const media::PanoramaFrameRecord& r) { return r.prepared_name == name; });
    ASSERT_NE(record, recipe.panorama_frames.end()) << name;
    EXPECT_EQ(record->batch_id, source_batch) << name;
    EXPECT_TRUE(record->timestamp_seconds) << name;
  }
}

// The task service's run of a re-shoot task: its saved options and generation policy reach the
// runner's re-shoot entry. A task whose policy an older program saved keeps the compatibility
// road and trains through the hand-off, which leaves a material work order of the frozen source
// and the new capture.
TEST_F(ReshootEndToEnd, TaskServiceRunOfAReshootTaskPublishesTheNewProject) {
  tasks::RunSettings settings;
  settings.engine_paths = runner_engines();
  settings.reshoot_options = confirmed(second).to_json();
  settings.generation_policy = older_policy();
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

  auto state = value_of(project::ProjectManager::read_state(published->projectPath / "state.json"));
  auto inputs = value_of(input_checkpoint_of(state));
  ASSERT_TRUE(inputs);
  std::vector<std::string> ids;
  for (const auto& s : inputs->sources) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"__source", "legacy-input"}));
}

// A re-shoot task without a generation policy (an older task's): its capture is registered, and
// the hand-off declines the working set, so the run is refused with the fixed text before any
// training. Resumed, it is refused the same way and leaves every file of the new project and of
// the source as it was.
TEST_F(ReshootEndToEnd, AReshootWithoutAGenerationPolicyIsRefusedAndChangesNothing) {
  tasks::RunSettings settings;
  settings.engine_paths = runner_engines();
  settings.reshoot_options = confirmed(second).to_json();
  settings.task_id = "0f6d3c1e-8b1a-4c55-9a43-2f7b6e1d9c20";
  settings.run_id = "7c9e2d4a-1b3f-4e5a-8c6d-9f0a1b2c3d4e";
  stdfs::remove(tmp.path() / "calls.log");
  auto run = tasks::runner_pipeline()(settings, tasks::RunObservers{});
  auto refused = run->reshoot(source.projectId, second, false, projects(), presets::Quality::Fast);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().text()) << refused.error().display();
  EXPECT_EQ(*refused.error().text(), kUnrestorable);
  EXPECT_EQ(engines::testing::read_text(tmp.path() / "calls.log").find("brush_app --total"),
            std::string::npos);
  EXPECT_EQ(source_hashes(), before);

  std::optional<stdfs::path> reshot;
  for (const auto& e : stdfs::directory_iterator(projects()))
    if (e.is_directory() && e.path() != source.projectPath) reshot = e.path();
  ASSERT_TRUE(reshot);
  EXPECT_FALSE(stdfs::exists(*reshot / "final.ply"));
  const auto state = value_of(project::ProjectManager::read_state(*reshot / "state.json"));
  EXPECT_FALSE(state.generation_policy);
  EXPECT_FALSE(state.inputs);
  EXPECT_FALSE(state.brush_training.resolved);
  ASSERT_TRUE(state.reshoot && state.reshoot->recipe);
  EXPECT_GT(state.reshoot->registered_reshoot_count, 0u);

  // The project's files without the run's own records: the logs every run appends to and
  // project.json, where each run records its end.
  const auto project_files = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(*reshot)) {
      const auto relative = e.path().lexically_relative(*reshot);
      if (e.is_regular_file() && *relative.begin() != "logs" && relative != "project.json")
        out[relative.string()] = file_digest(e.path());
    }
    return out;
  };
  const auto kept = project_files();
  const auto metadata = value_of(project::ProjectManager::read_metadata(*reshot / "project.json"));
  auto again = make_runner().resume(metadata.id);
  ASSERT_FALSE(again);
  ASSERT_TRUE(again.error().text()) << again.error().display();
  EXPECT_EQ(*again.error().text(), kUnrestorable);
  EXPECT_EQ(project_files(), kept);
  const auto after = value_of(project::ProjectManager::read_metadata(*reshot / "project.json"));
  EXPECT_EQ(after.reshoot, metadata.reshoot);
  EXPECT_EQ(after.status, project::ProjectStatus::Failed);
  EXPECT_EQ(source_hashes(), before);
  EXPECT_EQ(engines::testing::read_text(tmp.path() / "calls.log").find("brush_app --total"),
            std::string::npos);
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
                    .with_generation_policy(older_policy())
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

// A re-shoot stopped during training (the trainer's export fails) and resumed: the hand-off has
// made it a material work order, which the shared executor resumes warm in its training folder
// without registering anything again.
TEST_F(ReshootEndToEnd, AReshootStoppedDuringTrainingIsResumedFromItsSavedTraining) {
  struct Case {
    const char* name;
    std::optional<media::GenerationPolicy> policy;
    project::ModelCondition condition;
    project::TrainingMode trained;
    const char* folder;
  };
  const Case cases[] = {
      {"hand-off, good", older_policy(), project::ModelCondition::Good, project::TrainingMode::Warm,
       "work/brush/collection-training-0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<stdfs::path> earlier;
    for (const auto& e : stdfs::directory_iterator(projects())) earlier.insert(e.path());
    project::ReshootOptions options = confirmed(second);
    options.condition = c.condition;
    std::optional<EnvVar> failing;
    failing.emplace("TZ_STANDIN_BRUSH_MODE", "export-fail");
    auto failed = make_runner()
                      .with_reshoot_options(options.to_json())
                      .with_generation_policy(c.policy)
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
    EXPECT_EQ(saved->reshoot->recipe->actual.training, c.trained);
    EXPECT_EQ(saved->inputs.has_value(), c.policy.has_value());
    ASSERT_TRUE(saved->brush_training.resolved) << "the training was recorded before it started";

    failing.reset();
    stdfs::remove(tmp.path() / "calls.log");
    auto metadata = project::ProjectManager::read_metadata(*reshot / "project.json");
    ASSERT_TRUE(metadata);
    auto resumed = make_runner().resume(metadata->id);
    ASSERT_TRUE(resumed) << resumed.error().display();
    EXPECT_TRUE(stdfs::is_regular_file(*reshot / "final.ply"));
    EXPECT_TRUE(stdfs::is_directory(*reshot / c.folder));
    EXPECT_EQ(source_hashes(), before);
    size_t registrations = 0, trainings = 0;
    for (const auto& line : engines::testing::read_lines(tmp.path() / "calls.log")) {
      registrations +=
          line.starts_with("colmap feature_extractor --") || line.starts_with("colmap mapper --");
      if (line.starts_with("brush_app --total-train-iters")) {
        ++trainings;
        EXPECT_EQ(line.ends_with("--sh-degree 3"), c.trained == project::TrainingMode::Warm)
            << line;
      }
    }
    EXPECT_EQ(registrations, 0u);
    EXPECT_EQ(trainings, 1u);
  }
}

// A warm re-shoot whose fallback is allowed: a trainer that refuses the warm start's command
// line (exit status 2, as a build without the option answers) is run once more, cold, in the
// next training folder, and the cold model is published; a trainer that fails any other way
// (its final export) ends the run after the one warm training.
TEST_F(ReshootEndToEnd, AWarmTrainingWhoseCommandLineIsRefusedIsTrainedAgainCold) {
  struct Case {
    const char* mode;
    bool published;
  };
  for (const Case c : {Case{"refuse-option=--sh-degree", true}, Case{"export-fail", false}}) {
    SCOPED_TRACE(c.mode);
    std::set<stdfs::path> earlier;
    for (const auto& e : stdfs::directory_iterator(projects())) earlier.insert(e.path());
    project::ReshootOptions options = confirmed(second);
    options.condition = project::ModelCondition::Good;
    options.allow_fallback = true;
    EnvVar mode{"TZ_STANDIN_BRUSH_MODE", c.mode};
    stdfs::remove(tmp.path() / "calls.log");
    auto result = make_runner()
                      .with_reshoot_options(options.to_json())
                      .with_generation_policy(older_policy())
                      .generate_incremental_reshoot(source.projectId, second, false, projects(),
                                                    presets::Quality::Fast);
    std::optional<stdfs::path> reshot;
    for (const auto& e : stdfs::directory_iterator(projects()))
      if (e.is_directory() && !earlier.contains(e.path())) reshot = e.path();
    ASSERT_TRUE(reshot);
    std::vector<std::string> trainings;
    for (const auto& line : engines::testing::read_lines(tmp.path() / "calls.log"))
      if (line.starts_with("brush_app --total-train-iters")) trainings.push_back(line);
    auto state = value_of(project::ProjectManager::read_state(*reshot / "state.json"));
    ASSERT_TRUE(state.reshoot && state.reshoot->recipe);
    const auto& recipe = *state.reshoot->recipe;
    EXPECT_EQ(source_hashes(), before);
    if (!c.published) {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().engine_failure(), nullptr) << result.error().display();
      ASSERT_EQ(trainings.size(), 1u);
      EXPECT_EQ(recipe.training_fallbacks, 0);
      EXPECT_EQ(recipe.actual.training, project::TrainingMode::Warm);
      EXPECT_FALSE(stdfs::exists(*reshot / "final.ply"));
      continue;
    }
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_TRUE(stdfs::is_regular_file(*reshot / "final.ply"));
    // The warm attempt passed its initialisation's degree; the cold one passes none.
    ASSERT_EQ(trainings.size(), 2u);
    EXPECT_TRUE(trainings[0].ends_with("--sh-degree 3")) << trainings[0];
    EXPECT_EQ(trainings[1].find("--sh-degree"), std::string::npos) << trainings[1];
    EXPECT_NE(trainings[1].find("collection-training-1"), std::string::npos) << trainings[1];
    EXPECT_EQ(recipe.training_fallbacks, 1);
    EXPECT_EQ(recipe.actual.training, project::TrainingMode::Cold);
    EXPECT_TRUE(state.brush_complete);
  }
}

// A re-shoot task whose generation policy an older program saved at version 3: the migration
// onto the shared road declines it, so it is registered on the compatibility road, and its
// registration is then handed to the shared executor for training. The frozen source and the
// new capture become its two materials, the plan trains warm from the source's published model
// (bound through the snapshot only there), and a trainer that runs out of memory is run once
// more under the smaller budget.
TEST_F(ReshootEndToEnd, AReshootKeptOnTheCompatibilityRoadTrainsThroughTheHandOff) {
  EnvVar mode{"TZ_STANDIN_BRUSH_MODE", "grow=40000,oom-above=35000"};
  stdfs::remove(tmp.path() / "calls.log");
  // At the high quality a version-3 policy has its splat budget fitted to the images.
  auto result = reshoot(second, false, older_policy(), presets::Quality::High);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(source_hashes(), before);
  const stdfs::path project = result->projectPath;
  ASSERT_TRUE(stdfs::is_regular_file(project / "final.ply"));

  auto state = value_of(project::ProjectManager::read_state(project / "state.json"));
  ASSERT_TRUE(state.generation_policy);
  EXPECT_EQ(state.generation_policy->version, 3u);
  auto inputs = value_of(input_checkpoint_of(state));
  ASSERT_TRUE(inputs);
  ASSERT_EQ(inputs->request.items.size(), 1u);
  EXPECT_EQ(inputs->request.items[0].id, "legacy-input");
  ASSERT_EQ(inputs->sources.size(), 2u);
  EXPECT_EQ(inputs->sources[0].id, "__source");
  EXPECT_EQ(inputs->sources[1].id, "legacy-input");
  ASSERT_TRUE(state.reshoot && state.reshoot->recipe);
  const auto& recipe = *state.reshoot->recipe;
  EXPECT_EQ(inputs->sources[1].names, recipe.new_names);
  EXPECT_EQ(state.reshoot->registered_reshoot_count, inputs->sources[1].adopted);

  // Warm: the seed is the snapshot's copy of the source's published model.
  EXPECT_EQ(recipe.actual.training, project::TrainingMode::Warm);
  EXPECT_EQ(recipe.init_sha256, file_digest(source.finalPly));
  ASSERT_TRUE(inputs->executionPlan);
  EXPECT_EQ(inputs->executionPlan->trainingSeed.kind,
            project::TrainingSeed::Kind::GaussianSnapshot);
  EXPECT_EQ(inputs->executionPlan->trainingSeed.sha256, recipe.init_sha256);
  EXPECT_TRUE(inputs->initShDegree);
  auto metadata = value_of(project::ProjectManager::read_metadata(project / "project.json"));
  ASSERT_TRUE(metadata.reshoot);
  EXPECT_EQ(metadata.reshoot->source_final_ply,
            project / "work/reshoot-snapshot-v3/training/init-source.ply");

  // The shared executor's training: the fine budget, and one retry under four fifths of the
  // 40000 splats the first attempt reached.
  EXPECT_TRUE(state.brush_training.fine_splat_budget);
  EXPECT_TRUE(state.brush_training.oom_retry_used);
  EXPECT_EQ(state.brush_training.oom_retry_source_count, 40000u);
  std::vector<std::string> trainings;
  for (const auto& line : engines::testing::read_lines(tmp.path() / "calls.log"))
    if (line.starts_with("brush_app --total-train-iters")) trainings.push_back(line);
  ASSERT_EQ(trainings.size(), 2u);
  EXPECT_NE(trainings[1].find("--max-splats 32000"), std::string::npos) << trainings[1];
  // Both attempts start from the source model's spherical harmonics.
  for (const auto& call : trainings) EXPECT_TRUE(call.ends_with("--sh-degree 3")) << call;
  ASSERT_TRUE(state.reshoot->connection_proof);
  EXPECT_EQ(state.reshoot->connection_proof->candidate_sha256, file_digest(project / "final.ply"));
}

// On the compatibility road with a generation policy, saved training parameters or an
// initialisation the shared executor cannot take over end the run with the fixed refusal: a
// snapshot an older program bound before training (its coordinate frame in the recipe), and a
// saved warm training without its warm-start parameters. Nothing is trained or published.
TEST_F(ReshootEndToEnd, ACompatibilityReshootWithIncompleteSavedTrainingIsRefused) {
  // A registration that fails leaves a registered-nothing project to change and resume.
  std::optional<EnvVar> failing;
  failing.emplace("TZ_STANDIN_COLMAP_MODE", "fail-run=mapper");
  ASSERT_FALSE(reshoot(second, false, older_policy()));
  failing.reset();
  std::optional<stdfs::path> reshot;
  for (const auto& e : stdfs::directory_iterator(projects()))
    if (e.is_directory() && e.path() != source.projectPath) reshot = e.path();
  ASSERT_TRUE(reshot);
  const auto saved = value_of(project::ProjectManager::read_state(*reshot / "state.json"));
  ASSERT_TRUE(saved.reshoot && saved.reshoot->recipe && !saved.reshoot->recipe->init_georeference);
  const auto id = value_of(project::ProjectManager::read_metadata(*reshot / "project.json")).id;

  using Change = std::function<void(project::PipelineStateFile&)>;
  const std::vector<std::pair<const char*, Change>> cases = {
      {"snapshot bound before training",
       [](auto& s) { s.reshoot->recipe->init_georeference = "source-colmap"; }},
      {"saved warm training",
       [](auto& s) { s.brush_training.resolved = presets::ResolvedBrushTrainingPreset{}; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    auto state = saved;
    change(state);
    ASSERT_TRUE(project::ProjectManager(projects()).write_state(*reshot / "state.json", state));
    stdfs::remove(tmp.path() / "calls.log");
    auto refused = make_runner().resume(id);
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().text()) << refused.error().display();
    EXPECT_EQ(*refused.error().text(),
              "旧任务的历史参数或初始化数据不完整，无法安全继续。原项目和已有结果保持不变。");
    EXPECT_FALSE(stdfs::exists(*reshot / "final.ply"));
    auto after = value_of(project::ProjectManager::read_state(*reshot / "state.json"));
    EXPECT_FALSE(after.inputs);
    EXPECT_FALSE(after.brush_complete);
    EXPECT_EQ(engines::testing::read_text(tmp.path() / "calls.log").find("brush_app --total"),
              std::string::npos);
    EXPECT_EQ(source_hashes(), before);
  }
}

// The compatibility road copies the source before the snapshot is bound; the hand-off proves
// the copies against the snapshot before anything is trained. A copied source frame whose bytes
// changed after the copy (another frame of the same size in its place) is refused there, and
// nothing is trained, published or rewritten as a material work order.
TEST_F(ReshootEndToEnd, ACopiedSourceFrameThatNoLongerMatchesTheSnapshotIsRefusedAtTheHandOff) {
  std::optional<EnvVar> failing;
  failing.emplace("TZ_STANDIN_COLMAP_MODE", "fail-run=mapper");
  ASSERT_FALSE(reshoot(second, false, older_policy()));
  failing.reset();
  std::optional<stdfs::path> reshot;
  for (const auto& e : stdfs::directory_iterator(projects()))
    if (e.is_directory() && e.path() != source.projectPath) reshot = e.path();
  ASSERT_TRUE(reshot);
  const auto saved = value_of(project::ProjectManager::read_state(*reshot / "state.json"));
  ASSERT_TRUE(saved.reshoot && saved.reshoot->recipe);
  const auto& names = saved.reshoot->recipe->source_names;
  ASSERT_GE(names.size(), 2u);
  const stdfs::path frames = *reshot / "work/frames";
  stdfs::copy_file(frames / names[1], frames / names[0], stdfs::copy_options::overwrite_existing);

  stdfs::remove(tmp.path() / "calls.log");
  const auto id = value_of(project::ProjectManager::read_metadata(*reshot / "project.json")).id;
  auto refused = make_runner().resume(id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), invalid_working_set().display());
  EXPECT_FALSE(stdfs::exists(*reshot / "final.ply"));
  EXPECT_FALSE(value_of(project::ProjectManager::read_state(*reshot / "state.json")).inputs);
  EXPECT_EQ(engines::testing::read_text(tmp.path() / "calls.log").find("brush_app --total"),
            std::string::npos);
  EXPECT_EQ(source_hashes(), before);
}

// A re-shoot that an earlier build trained on its own working set (no material work order) and
// whose publication never began: the trained model waits in the attempt pair's folder of
// work/brush, and there is no final.ply nor a publication record. The resume publishes that model
// without training again, as long as the state says the training completed and the model passes
// the full check; otherwise the training would have to be prepared again, which the hand-off
// declines for a recipe already bound to its snapshot, so the run is refused and nothing trains.
TEST_F(ReshootEndToEnd, AResumeAfterTrainingPublishesTheSavedModelOnlyWhenItIsCompleteAndSound) {
  auto first = reshoot(second);
  ASSERT_TRUE(first) << first.error().display();
  const stdfs::path project = first->projectPath;

  const stdfs::path candidate = project / "work/brush/attempt-0-0/final.ply.tmp";
  stdfs::create_directories(candidate.parent_path());
  // What a finished trainer leaves: kept aside, the published model is removed below.
  const stdfs::path trained = tmp.path() / "trained.ply";
  stdfs::copy_file(first->finalPly, trained);
  auto cut_off = [&](bool brush_complete, bool sound) {
    stdfs::remove(first->finalPly);
    stdfs::remove(transaction_path(project));
    stdfs::copy_file(trained, candidate, stdfs::copy_options::overwrite_existing);
    if (!sound) stdfs::resize_file(candidate, stdfs::file_size(candidate) / 2);
    auto state = value_of(project::ProjectManager::read_state(project / "state.json"));
    state.inputs.reset();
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
    bool published;
  };
  const Case cases[] = {
      {"complete and sound: published as it is", true, true, true},
      {"not recorded complete: refused", false, true, false},
      {"complete but damaged: refused", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cut_off(c.brush_complete, c.sound);
    auto metadata = value_of(project::ProjectManager::read_metadata(project / "project.json"));
    auto resumed = make_runner().resume(metadata.id);
    EXPECT_EQ(trainer_runs(), 0u);
    EXPECT_EQ(source_hashes(), before);
    if (!c.published) {
      ASSERT_FALSE(resumed);
      ASSERT_TRUE(resumed.error().text()) << resumed.error().display();
      EXPECT_EQ(*resumed.error().text(), kUnrestorable);
      EXPECT_FALSE(stdfs::exists(first->finalPly));
      continue;
    }
    ASSERT_TRUE(resumed) << resumed.error().display();
    EXPECT_TRUE(splat::inspect_gaussian_ply(resumed->finalPly));
    auto t = value_of(load_transaction(project, transaction_path(project)));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->identity.attempt_id, "continued-training");
    EXPECT_EQ(resumed->finalPly, first->finalPly);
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
    auto runner = make_runner()
                      .with_reshoot_options(options.to_json())
                      .with_generation_policy(older_policy());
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
