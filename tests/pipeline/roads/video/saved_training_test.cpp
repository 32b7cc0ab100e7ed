// The saved training tail: a training whose trainer failed is continued on the next generation
// from the dataset and preset the first run recorded (the trainer runs once, nothing else runs
// again), and a saved dataset that no longer derives from the model is refused without touching
// the project.
#include "pipeline/roads/video/saved_training.h"

#include <algorithm>

#include "pipeline/roads/video/fixture.h"

namespace tz::pipeline::video_road::testing {
namespace {

class SavedTrainingTail : public VideoRoadTest {
 protected:
  // A generation whose trainer fails at export, leaving the prepared training behind.
  Project interrupted() {
    auto p = create_project(tmp.path() / "projects", video);
    const auto mode = engines.trainer().string() + ".mode";
    engines::testing::write_text(mode, "export-fail");
    auto failed = generate(p.paths, engines);
    stdfs::remove(mode);
    EXPECT_FALSE(failed);
    stdfs::remove(tmp.path() / "calls.log");
    return p;
  }
};

TEST_F(SavedTrainingTail, ContinuesTheSavedTrainingWithOneTrainerRun) {
  auto p = interrupted();
  auto saved = project::ProjectManager::read_state(p.paths.state_json);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved_training_pending(*saved));
  ASSERT_TRUE(saved->brush_training.legacy_dataset_identity);
  ASSERT_TRUE(stdfs::is_directory(p.paths.brush / "dataset"));

  std::vector<std::string> logs;
  auto result = generate(p.paths, engines, &logs);
  ASSERT_TRUE(result) << result.error().display();
  expect_published(p, *result);
  const auto runs = engine_runs(tmp.path() / "calls.log");
  EXPECT_EQ(runs, std::vector<std::string>{"brush_app"});
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "[Brush] continuing the saved training of an earlier run"),
            logs.end());
  auto state = project::ProjectManager::read_state(p.paths.state_json);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->artifact_manifests.entries.contains("brushCandidate"));
  EXPECT_FALSE(saved_training_pending(*state));
}

TEST_F(SavedTrainingTail, ADatasetThatNoLongerMatchesTheModelIsRefused) {
  auto p = interrupted();
  auto before = project::ProjectManager::read_state(p.paths.state_json);
  ASSERT_TRUE(before);
  // One image of the saved dataset replaced by other bytes (a new file: the old one is a link).
  const auto images = p.paths.brush / "dataset" / "images";
  ASSERT_TRUE(stdfs::is_directory(images));
  const auto image = stdfs::directory_iterator(images)->path();
  const auto other = engines::testing::read_text(image) + "x";
  stdfs::remove(image);
  engines::testing::write_text(image, other);

  auto result = generate(p.paths, engines);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display().find(std::string(kUnrestorable)) != std::string::npos, true)
      << result.error().display();
  EXPECT_EQ(count_runs(engine_runs(tmp.path() / "calls.log"), "brush_app"), 0u);
  EXPECT_FALSE(stdfs::exists(p.paths.root / "final.ply"));
  auto after = project::ProjectManager::read_state(p.paths.state_json);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->brush_training, before->brush_training);
  EXPECT_FALSE(after->brush_complete || after->validated_output);
}

}  // namespace
}  // namespace tz::pipeline::video_road::testing
