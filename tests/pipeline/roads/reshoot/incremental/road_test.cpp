// The legacy incremental re-shoot road over a source project made by the real video road: the
// source snapshot, the new video's frames under "reshoot_", features with the source camera,
// exhaustive matching and registration into the source model with the existing frames fixed, as
// the stand-in COLMAP's argv log shows; resumes, refusals, and a source that stays byte-identical
// whatever the road does.
#include <gtest/gtest.h>

#include "core/files/input_access.h"

#include "pipeline/artifacts/reuse/reuse.h"
#include "pipeline/roads/reshoot/incremental/image_sets.h"
#include "pipeline/roads/reshoot/incremental/reshoot_fixture.h"
#include "pipeline/run/blocking/steps.h"
#include "project/test_env.h"
#include "sfm/colmap_test_support.h"
#include "sfm/model/colmap_model.h"

namespace tz::pipeline::reshoot_incremental::testing {
namespace {

using video_road::testing::EnvVar;

TEST_F(ReshootRoadTest, RegistersNewVideoFramesIntoTheSourceModel) {
  auto done = run_road();
  ASSERT_TRUE(done) << colmap_test::message_of(done.error());
  expect_source_unchanged();

  // The new frames sit beside the source copies, with the source camera's size.
  const auto p = project.paths;
  auto added = image_names_with_prefix(p.colmap_frames, kReshootPrefix);
  ASSERT_TRUE(added);
  ASSERT_FALSE(added->empty());
  auto source_frames = image_names_with_prefix(source.paths.colmap_frames, "frame_");
  ASSERT_TRUE(source_frames);
  auto all = count_image_files(p.colmap_frames);
  EXPECT_EQ(*all, source_frames->size() + added->size());
  auto camera = sfm::read_single_camera(p.colmap / "base-model");
  ASSERT_TRUE(camera);
  EXPECT_TRUE(validate_image_dimensions(p.frames, kReshootPrefix, camera->width, camera->height));

  // Features of exactly the listed new images, with the source camera.
  EXPECT_EQ(engines::testing::read_lines(p.colmap / "reshoot-images.txt"), *added);
  auto extraction = colmap_runs("feature_extractor");
  ASSERT_EQ(extraction.size(), 1u);
  EXPECT_EQ(option(extraction[0], "--ImageReader.existing_camera_id"), std::to_string(camera->id));
  EXPECT_EQ(option(extraction[0], "--image_list_path"), (p.colmap / "reshoot-images.txt").string());
  EXPECT_EQ(option(extraction[0], "--database_path"), (p.colmap / "database.db").string());
  EXPECT_EQ(colmap_runs("exhaustive_matcher").size(), 1u);

  // Registration into a copy of the source model with the old frames and the camera fixed.
  auto mapper = colmap_runs("mapper");
  ASSERT_EQ(mapper.size(), 1u);
  EXPECT_EQ(option(mapper[0], "--input_path"), (p.colmap / "base-model").string());
  EXPECT_EQ(option(mapper[0], "--Mapper.fix_existing_frames"), "1");
  EXPECT_EQ(option(mapper[0], "--Mapper.ba_refine_focal_length"), "0");
  EXPECT_EQ(option(mapper[0], "--Mapper.ba_refine_extra_params"), "0");
  auto mapper_list = engines::testing::read_lines(p.colmap / "mapper-images.txt");
  EXPECT_EQ(mapper_list.size(), source_frames->size() + added->size());

  auto state = saved_state();
  ASSERT_TRUE(state.reshoot);
  const auto& r = *state.reshoot;
  EXPECT_TRUE(r.source_snapshot_complete && r.supplemental_frames_complete &&
              r.supplemental_features_complete && r.incremental_matching_complete &&
              r.incremental_reconstruction_complete);
  EXPECT_EQ(r.colmap_input_version, 2u);
  EXPECT_EQ(r.source_image_count, source_frames->size());
  EXPECT_EQ(r.reshoot_frame_count, added->size());
  EXPECT_EQ(r.registered_reshoot_count, added->size());
  EXPECT_TRUE(state.reconstruction_complete);
  EXPECT_FALSE(state.brush_complete);
  auto metadata = project::ProjectManager::read_metadata(p.project_json);
  ASSERT_TRUE(metadata && metadata->reshoot);
  // project.json keeps the counts of the new frames; the registration's count is the state's.
  EXPECT_EQ(metadata->reshoot->registered_reshoot_count, 0u);
  EXPECT_EQ(metadata->reshoot->reshoot_frame_count, added->size());

  // Training gets the registered model holding old and new frames.
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->model.report.registered_images, source_frames->size() + added->size());
}

// The capture video is planned under the run's generation policy, as every video is: a policy of
// version 4 or later plans on the video's real frame times.
TEST_F(ReshootRoadTest, TheCaptureVideoIsPlannedUnderTheRunsPolicy) {
  ASSERT_GE(saved_state().generation_policy.value_or(media::GenerationPolicy{}).version, 4u);
  ASSERT_TRUE(saved_state().generation_policy);
  std::vector<std::string> stages;
  run.on_detailed_stage = [&stages](project::PipelineStage, std::string_view message, double,
                                    const StageDetail&) { stages.emplace_back(message); };
  auto done = run_road();
  ASSERT_TRUE(done) << colmap_test::message_of(done.error());
  EXPECT_NE(std::find(stages.begin(), stages.end(), "正在读取视频帧时间信息"), stages.end());
}

TEST_F(ReshootRoadTest, ResumeAfterFeaturesRewritesTheListAndContinuesWithMatching) {
  ASSERT_TRUE(run_road());
  auto state = saved_state();
  state.reshoot->incremental_matching_complete = false;
  state.reshoot->incremental_reconstruction_complete = false;
  save_state(state);
  stdfs::remove(project.paths.colmap / "reshoot-images.txt");
  stdfs::remove(argv_log);
  std::vector<std::string> messages;
  run.on_stage = [&](project::PipelineStage, std::string_view m, double) {
    messages.emplace_back(m);
  };
  run.on_detailed_stage = [&](project::PipelineStage, std::string_view m, double,
                              const StageDetail&) { messages.emplace_back(m); };

  auto done = run_road();
  ASSERT_TRUE(done) << colmap_test::message_of(done.error());
  // The steps the resume skips send nothing, and the road's steps send only their own lines:
  // no reuse line, no registration count, no second check line after the new frames.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "正在补充新旧画面之间的联系"),
            messages.end());
  for (const std::string& m : messages) {
    EXPECT_FALSE(m.starts_with("已复用")) << m;
    EXPECT_FALSE(m.starts_with("补拍画面注册")) << m;
    EXPECT_NE(m, "正在复用原项目的相机与重建结果");
    EXPECT_NE(m, "补拍图片与 Mask 完整性校验完成");
  }
  EXPECT_TRUE(colmap_runs("feature_extractor").empty());
  EXPECT_EQ(colmap_runs("exhaustive_matcher").size(), 1u);
  EXPECT_EQ(colmap_runs("mapper").size(), 1u);
  auto names = image_names_with_prefix(project.paths.colmap_frames, kReshootPrefix);
  EXPECT_EQ(engines::testing::read_lines(project.paths.colmap / "reshoot-images.txt"), *names);
  expect_source_unchanged();
}

TEST_F(ReshootRoadTest, NoRegisteredNewFrameFailsAndRegistersAgainOnRetry) {
  {
    EnvVar mode{"TZ_STANDIN_COLMAP_MODE", std::string("partial=0")};
    auto done = run_road();
    ASSERT_FALSE(done);
    const std::string message =
        "补拍画面没有成功加入原项目。请使用同一设备和镜头重新拍摄，并确保新画面与原画面有足够重叠"
        "。";
    EXPECT_EQ(message.size(), 135u);
    EXPECT_EQ(colmap_test::message_of(done.error()), message);
  }
  // The flag is set only for a model that holds new frames, so the retry runs the mapper again.
  auto state = saved_state();
  EXPECT_TRUE(state.reshoot->incremental_matching_complete);
  EXPECT_FALSE(state.reshoot->incremental_reconstruction_complete);
  EXPECT_FALSE(handed);
  expect_source_unchanged();

  stdfs::remove(argv_log);
  auto retried = run_road();
  ASSERT_TRUE(retried) << colmap_test::message_of(retried.error());
  EXPECT_EQ(colmap_runs("mapper").size(), 1u);
  EXPECT_TRUE(colmap_runs("exhaustive_matcher").empty());
}

// A registered re-shoot whose training already finished goes to publication, not to training
// again, and records its trainer metrics first. (The copied output has no captured artifact
// manifest here, so the publication itself declines it; the road's part is what is checked.)
TEST_F(ReshootRoadTest, AFinishedTrainingRecordsItsTrainerMetricsBeforePublication) {
  ASSERT_TRUE(run_road());
  std::optional<stdfs::path> trained;
  for (const auto& e : stdfs::recursive_directory_iterator(source.paths.root))
    if (e.is_regular_file() && e.path().filename() == "final.ply") trained = e.path();
  ASSERT_TRUE(trained);
  stdfs::create_directories(project.paths.brush);
  stdfs::copy_file(*trained, project.paths.brush / "final.ply.tmp");
  auto state = saved_state();
  state.brush_complete = true;
  save_state(state);

  handed.reset();
  int recorded = 0;
  run.metrics.brush = [&](const project::PipelineStateFile& s) {
    EXPECT_TRUE(s.brush_complete);
    ++recorded;
  };
  std::vector<std::string> stages;
  run.on_stage = [&](project::PipelineStage, std::string_view m, double) {
    stages.emplace_back(m);
  };
  (void)run_road();
  EXPECT_EQ(recorded, 1);
  EXPECT_NE(std::find(stages.begin(), stages.end(), "正在校验并发布 final.ply"), stages.end());
  EXPECT_FALSE(handed);
  expect_source_unchanged();
}

TEST_F(ReshootRoadTest, RefusalsBeforeAnythingIsReused) {
  // Each case changes one record or file and gives back the step that puts it back.
  using Restore = std::function<void()>;
  struct Case {
    const char* name;
    std::function<Restore()> arrange;
    std::string message;
  };
  const auto aside = [](const stdfs::path& file) -> Restore {
    const stdfs::path kept = file.string() + ".kept";
    stdfs::copy_file(file, kept, stdfs::copy_options::overwrite_existing);
    return [file, kept] { stdfs::rename(kept, file); };
  };
  const std::vector<Case> cases = {
      {"saved image preparation version",
       [this]() -> Restore {
         auto s = saved_state();
         s.ordinary_image_preparation_version = 1;
         save_state(s);
         return [] {};
       },
       std::string(kUnrestorable)},
      {"no provenance",
       [this]() -> Restore {
         auto m = project::ProjectManager::read_metadata(project.paths.project_json);
         m->reshoot.reset();
         EXPECT_TRUE(project::ProjectManager::write_metadata(project.paths.project_json, *m));
         return [] {};
       },
       "补拍项目缺少来源信息"},
      {"source not completed",
       [this, &aside]() -> Restore {
         auto restore = aside(source.paths.root / "final.ply");
         stdfs::remove(source.paths.root / "final.ply");
         return restore;
       },
       "只有已完成且结果完整的项目可以进行高清补拍"},
      {"empty source database",
       [this, &aside]() -> Restore {
         auto restore = aside(source.paths.colmap / "database.db");
         stdfs::resize_file(source.paths.colmap / "database.db", 0);
         return restore;
       },
       "原项目缺少可复用的 COLMAP 数据库"},
  };
  const auto state_before = engines::testing::read_text(project.paths.state_json);
  const auto metadata_before = engines::testing::read_text(project.paths.project_json);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Restore restore = c.arrange();
    const auto arranged_state = engines::testing::read_text(project.paths.state_json);
    const auto arranged_source = tree_hashes(source.paths.root);
    auto done = run_road();
    ASSERT_FALSE(done);
    EXPECT_EQ(colmap_test::message_of(done.error()), c.message);
    EXPECT_EQ(engines::testing::read_text(project.paths.state_json), arranged_state);
    EXPECT_EQ(tree_hashes(source.paths.root), arranged_source);
    EXPECT_FALSE(stdfs::exists(project.paths.colmap / "base-model"));
    restore();
    engines::testing::write_text(project.paths.state_json, state_before);
    engines::testing::write_text(project.paths.project_json, metadata_before);
  }
  expect_source_unchanged();
  EXPECT_TRUE(colmap_runs("feature_extractor").empty());
}

TEST_F(ReshootRoadTest, MergeStopsAtATakenNameAndLeavesItAlone) {
  // Something that is not a regular file survives the removal of stale new images; the source
  // snapshot resets the frames folder, so the obstacle is placed after it.
  const stdfs::path taken = project.paths.frames / "reshoot_000001.jpg";
  services.sync_refined_cameras = [&](const stdfs::path&, const stdfs::path&) -> Status {
    stdfs::create_directories(taken);
    engines::testing::write_text(taken / "keep.txt", "mine");
    return {};
  };
  auto done = run_road();
  ASSERT_FALSE(done);
  EXPECT_TRUE(colmap_test::message_of(done.error()).starts_with("补拍三路图片无法安全合并："))
      << colmap_test::message_of(done.error());
  EXPECT_EQ(engines::testing::read_text(taken / "keep.txt"), "mine");
  auto added = image_names_with_prefix(project.paths.colmap_frames, kReshootPrefix);
  EXPECT_TRUE(added && added->empty());
  EXPECT_FALSE(saved_state().reshoot->supplemental_frames_complete);
  expect_source_unchanged();
}

TEST_F(ReshootRoadTest, PhotoFolderCaptureMustMatchTheSourceCamera) {
  auto model =
      video_road::best_sparse_model(source.paths.colmap / "sparse", source.paths.colmap_frames);
  ASSERT_TRUE(model);
  auto camera = sfm::read_single_camera(model->folder);
  ASSERT_TRUE(camera);
  const auto w = static_cast<uint32_t>(camera->width), h = static_cast<uint32_t>(camera->height);
  const stdfs::path photos = tmp.path() / "photos";
  auto provenance = [&] {
    auto m = project::ProjectManager::read_metadata(project.paths.project_json);
    m->reshoot->reshoot_source_path = photos;
    ASSERT_TRUE(project::ProjectManager::write_metadata(project.paths.project_json, *m));
  };
  provenance();

  // Transposed photos have the right sides in the wrong order: refused before they join.
  for (uint16_t i = 0; i < 3; ++i)
    engines::testing::write_text(photos / fmt::format("p{}.png", i),
                                 project::testing::png(h, w, i));
  auto refused = run_road();
  ASSERT_FALSE(refused);
  // The picture is named by its file name alone: the staging folder is the run's own.
  const std::string text = colmap_test::message_of(refused.error());
  const std::string sizes = fmt::format(" 的分辨率为 {}×{}，需要与原项目保持 {}×{}", h, w, w, h);
  ASSERT_TRUE(text.starts_with("补拍画面 ") && text.ends_with(sizes)) << text;
  const std::string name =
      text.substr(std::string("补拍画面 ").size(),
                  text.size() - std::string("补拍画面 ").size() - sizes.size());
  EXPECT_FALSE(name.empty()) << text;
  EXPECT_EQ(name.find('/'), std::string::npos) << text;
  EXPECT_TRUE(image_names_with_prefix(project.paths.frames, kReshootPrefix)->empty());
  EXPECT_FALSE(saved_state().reshoot->supplemental_frames_complete);

  for (uint16_t i = 0; i < 3; ++i)
    engines::testing::write_text(photos / fmt::format("p{}.png", i),
                                 project::testing::png(w, h, i));
  std::vector<std::pair<std::string, StageDetail>> counted;
  run.on_detailed_stage = [&](project::PipelineStage, std::string_view m, double,
                              const StageDetail& d) { counted.emplace_back(m, d); };
  auto done = run_road();
  ASSERT_TRUE(done) << colmap_test::message_of(done.error());
  EXPECT_EQ(saved_state().reshoot->registered_reshoot_count, 3u);
  // The preparation counts the photos in images, and its last line, the check, comes once.
  size_t preparing = 0, checked = 0;
  for (const auto& [message, detail] : counted) {
    const bool preparation =
        message.starts_with("正在建立补拍画面链接或复制") ||
        message.starts_with("正在检测补拍 Alpha") || message.starts_with("正在补全补拍不透明") ||
        message == "正在校验补拍图片与 Mask" || message == "补拍图片与 Mask 完整性校验完成";
    if (!preparation) continue;
    ++preparing;
    EXPECT_EQ(detail.unit, std::optional<std::string>("images")) << message;
    EXPECT_EQ(detail.total, std::optional<uint64_t>(3)) << message;
    checked += message == "补拍图片与 Mask 完整性校验完成";
  }
  EXPECT_GT(preparing, 0u);
  EXPECT_EQ(checked, 1u);
  EXPECT_EQ(image_names_with_prefix(project.paths.colmap_frames, kReshootPrefix)->size(), 3u);
  expect_source_unchanged();
}

// A re-shoot photo replaced by another file just as the road opens it (after the folder was
// listed and the photo checked): refused as changed, and no byte of the other file joins the
// project.
TEST_F(ReshootRoadTest, APhotoSwappedAsItIsOpenedIsRefusedAndNothingOfItStays) {
  auto model =
      video_road::best_sparse_model(source.paths.colmap / "sparse", source.paths.colmap_frames);
  ASSERT_TRUE(model);
  auto camera = sfm::read_single_camera(model->folder);
  ASSERT_TRUE(camera);
  const auto w = static_cast<uint32_t>(camera->width), h = static_cast<uint32_t>(camera->height);
  const stdfs::path photos = tmp.path() / "photos";
  auto m = project::ProjectManager::read_metadata(project.paths.project_json);
  m->reshoot->reshoot_source_path = photos;
  ASSERT_TRUE(project::ProjectManager::write_metadata(project.paths.project_json, *m));
  for (uint16_t i = 0; i < 3; ++i)
    engines::testing::write_text(photos / fmt::format("p{}.png", i),
                                 project::testing::png(w, h, i));
  const stdfs::path secret = tmp.path() / "secret.png";
  const std::string planted = project::testing::png(w, h, 7);
  engines::testing::write_text(secret, planted);
  bool swapped = false;
  fs::set_input_open_hook([&](const stdfs::path& opened) {
    if (swapped || opened.filename() != "p2.png") return;
    swapped = true;
    stdfs::remove(photos / "p2.png");
    stdfs::create_hard_link(secret, photos / "p2.png");
  });
  auto refused = run_road();
  fs::set_input_open_hook({});
  ASSERT_TRUE(swapped);
  ASSERT_FALSE(refused);
  EXPECT_NE(colmap_test::message_of(refused.error()).find("INPUT_CHANGED"), std::string::npos)
      << colmap_test::message_of(refused.error());
  EXPECT_TRUE(image_names_with_prefix(project.paths.frames, kReshootPrefix)->empty());
  EXPECT_TRUE(image_names_with_prefix(project.paths.colmap_frames, kReshootPrefix)->empty());
  for (const auto& e : stdfs::recursive_directory_iterator(project.paths.root)) {
    if (!e.is_symlink() && e.is_regular_file()) {
      EXPECT_NE(engines::testing::read_text(e.path()), planted) << e.path();
    }
  }
  expect_source_unchanged();
}

}  // namespace
}  // namespace tz::pipeline::reshoot_incremental::testing
