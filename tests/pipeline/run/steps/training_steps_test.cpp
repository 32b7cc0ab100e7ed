// The training steps through a PipelineRunner: events reach the run's sink with their training
// substage, the trainer runs under the run's process manager, and cancelling the run ends it.
#include "pipeline/run/training_steps.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "pipeline/materials/inputs/checkpoint.h"
#include "pipeline/training/support.h"

namespace tz::pipeline {
namespace {

using namespace testing;

class RunnerSteps : public ::testing::Test {
 protected:
  TempDir tmp;
  project::ProjectPaths paths = project::ProjectPaths::existing("p", tmp.path() / "project");
  std::mutex mutex;
  std::vector<PipelineEvent> events;

  void SetUp() override {
    write_rgb_png(paths.frames / "a.png", 8, 6);
    sfm::Model m;
    m.cameras = {pinhole(1, 8, 6, 4, 4, 3)};
    m.images = {model_image(1, 1, "a.png", {1})};
    m.points = {point(1, {{1, 0}})};
    ASSERT_TRUE(m.write(paths.colmap / "sparse/0").has_value());
    stdfs::create_directories(paths.logs);
  }
  PipelineRunner runner() {
    engines::EnginePaths e;
    e.brush = stdfs::path(TZ_BINARY_DIR) / "engines/linux/brush/brush_app";
    e.colmap = tmp / "no-colmap";
    return PipelineRunner(e, [this](PipelineEvent ev) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(ev));
    });
  }
};

TEST_F(RunnerSteps, DatasetAndTrainerRunThroughTheRun) {
  PipelineRunner run = runner();
  auto d = input_dataset(run, paths.colmap / "sparse/0", {}, {"a.png"}, paths,
                         presets::Quality::Balanced);
  ASSERT_TRUE(d.has_value()) << d.error().display();
  {
    std::lock_guard lock(mutex);
    const bool substage = std::any_of(events.begin(), events.end(), [](const auto& e) {
      return e.stage == PipelineStage::TrainingSplats && e.substage == "trainingPreparation" &&
             e.message == "正在准备训练图片";
    });
    EXPECT_TRUE(substage);
  }

  project::ProjectManager manager(tmp.path());
  project::PipelineStateFile state;
  TrainerRunInputs in;
  in.dataset = d->path;
  in.preset.preset.total_steps = 100;
  in.preset.preset.max_resolution = 64;
  in.preset.preset.refine_every = 50;
  engines::testing::EnvVar slow("TZ_STANDIN_BRUSH_MODE", "slow=200");
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    run.cancel();
  });
  auto r = train_brush_with_oom_retry(run, manager, paths, state, in);
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  std::lock_guard lock(mutex);
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) {
    return e.engine == PipelineEngine::Brush && e.message.starts_with("[BrushGpu] ");
  }));
}

// The dataset build keeps the run's activity display: checking the images and their pixels is
// an operation of its own counted over the model's images, and preparing them has its reporter
// beside the progress events; a reused dataset opens no preparation reporter.
TEST_F(RunnerSteps, TheDatasetBuildReportsItsLongStepsThroughTheRunsActivities) {
  PipelineRunner run = runner();
  const auto build = [&] {
    {
      std::lock_guard lock(mutex);
      events.clear();
    }
    auto d = input_dataset(run, paths.colmap / "sparse/0", {}, {"a.png"}, paths,
                           presets::Quality::Balanced);
    ASSERT_TRUE(d.has_value()) << d.error().display();
  };
  const auto find = [&](EventKind kind, std::string_view message) -> std::optional<PipelineEvent> {
    std::lock_guard lock(mutex);
    for (const auto& e : events)
      if (e.kind == kind && e.message == message) return e;
    return std::nullopt;
  };

  build();
  const auto checking = find(EventKind::Stage, "正在校验训练图片和相机数据：0/1");
  ASSERT_TRUE(checking);
  EXPECT_EQ(checking->stage, PipelineStage::TrainingSplats);
  EXPECT_EQ(checking->substage, "trainingValidation");
  EXPECT_EQ(checking->current, 0u);
  EXPECT_EQ(checking->total, 1u);
  EXPECT_EQ(checking->unit, "files");
  EXPECT_TRUE(checking->indeterminate);
  // The pixel identity's progress counts the checked images.
  const auto checked = find(EventKind::Progress, "正在校验训练图片和相机数据：1/1");
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->current, 1u);
  EXPECT_TRUE(find(EventKind::Log, "正在准备训练图片：0/1"));
  EXPECT_TRUE(find(EventKind::Progress, "正在准备训练图片 1/1"));

  build();
  EXPECT_TRUE(find(EventKind::Stage, "正在校验训练图片和相机数据：0/1"));
  EXPECT_TRUE(find(EventKind::Stage, "已校验并复用训练缓存"));
  EXPECT_FALSE(find(EventKind::Log, "正在准备训练图片：0/1"));
}

// The collection's manifests are captured from what is on disk: a prepared image that is gone is
// an I/O failure that names what was being captured, and a cancelled run captures nothing; the
// state's manifests stay as they were in both cases.
TEST_F(RunnerSteps, CollectionArtifactsAreCapturedFromTheDisk) {
  write_rgb_png(paths.colmap_frames / "a.png", 8, 6);
  InputCheckpoint inputs = InputCheckpoint::make(
      GenerationInputs::materials({new_material(InputSource::image_folder(tmp / "in"))}));
  SourceCheckpoint source;
  source.id = inputs.request.items[0].id;
  source.identity = "identity";
  source.names = {"a.png"};
  inputs.sources = {source};
  inputs.prepared = true;
  project::PipelineStateFile state;
  set_input_checkpoint(state, inputs);

  PipelineRunner run = runner();
  ASSERT_TRUE(record_collection_artifacts(run, paths, state));
  EXPECT_TRUE(state.artifact_manifests.entries.contains("prepared"));
  const auto recorded = state.artifact_manifests;

  stdfs::remove(paths.colmap_frames / "a.png");
  auto missing = record_collection_artifacts(run, paths, state);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("artifact_operation=validate_and_capture"),
            std::string::npos)
      << missing.error().display();
  EXPECT_EQ(state.artifact_manifests, recorded);

  run.cancel();
  auto cancelled = record_collection_artifacts(run, paths, state);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_cancelled());
  EXPECT_EQ(state.artifact_manifests, recorded);
}

}  // namespace
}  // namespace tz::pipeline
