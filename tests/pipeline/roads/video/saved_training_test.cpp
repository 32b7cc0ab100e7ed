// The saved training tail: a training that an earlier build prepared on its own (the dataset in
// work/brush/dataset and the resolved preset in state.json, no material work order) and did not
// finish is continued by the next run from that dataset and preset, through the run's trainer
// road (its observer, planner figures and lifecycle updates), and published; a saved dataset that
// no longer derives from the model is refused without touching the project.
#include "pipeline/roads/video/saved_training.h"

#include <algorithm>
#include <mutex>

#include "app/registered_project.h"
#include "core/threads/job.h"
#include "pipeline/program/roads.h"
#include "pipeline/progress/effectiveness/tracker.h"
#include "pipeline/road_run/gaussian_validation.h"
#include "pipeline/roads/video/fixture.h"
#include "pipeline/run/runner.h"
#include "pipeline/training/working_set.h"
#include "sfm/model/colmap_model.h"

namespace tz::pipeline::video_road::testing {
namespace {

class SavedTrainingTail : public VideoRoadTest {
 protected:
  // A training whose trainer failed at export, its state then rewritten as an earlier build left
  // such a training: the prepared dataset and preset, no material work order.
  Project interrupted() {
    auto p = create_project(tmp.path() / "projects", video);
    const auto mode = engines.trainer().string() + ".mode";
    engines::testing::write_text(mode, "export-fail");
    auto failed = generate(p.paths, engines);
    stdfs::remove(mode);
    EXPECT_FALSE(failed);
    auto state = project::ProjectManager::read_state(p.paths.state_json);
    EXPECT_TRUE(state && state->inputs && state->brush_training.resolved);
    if (!state) return p;
    state->inputs.reset();
    // The earlier build recorded the dataset's identity against the road's model.
    auto identity = saved_dataset_identity(p.paths.brush / "dataset",
                                           p.paths.colmap / "sparse" / "0", CancellationToken{});
    EXPECT_TRUE(identity) << identity.error().display();
    if (identity) state->brush_training.legacy_dataset_identity = *identity;
    EXPECT_TRUE(
        project::ProjectManager(tmp.path() / "projects").write_state(p.paths.state_json, *state));
    stdfs::remove(tmp.path() / "calls.log");
    return p;
  }

  // The run as the task service starts it: the program's roads, a planner tracker and a
  // lifecycle observer.
  Result<PipelineResult> resume(const Project& p) {
    project::ProjectManager manager(tmp.path() / "projects");
    TZ_TRY(metadata, project::ProjectManager::read_metadata(p.paths.project_json));
    TZ_TRY(state, project::ProjectManager::read_state(p.paths.state_json));
    auto runner = PipelineRunner::new_with_planner(engines.runner(), true,
                                                   [this](PipelineEvent e) {
                                                     std::lock_guard lock(mutex);
                                                     events.push_back(std::move(e));
                                                   })
                      .with_work_order_roads(default_work_order_roads())
                      .with_planner_tracker(tracker)
                      .with_lifecycle_observer([this](const RunnerUpdate& u) {
                        std::lock_guard lock(mutex);
                        updates.push_back(u.tag());
                      });
    auto done = runner.execute_work_order(manager, p.paths, std::move(state), metadata,
                                          EngineVerification{cpu_acceleration(), std::nullopt});
    return done;
  }

  // The tail itself, as the training hand-off enters it, over the records on disk.
  Result<std::optional<PipelineResult>> tail(const Project& p) {
    project::ProjectManager manager(tmp.path() / "projects");
    TZ_TRY(metadata, project::ProjectManager::read_metadata(p.paths.project_json));
    TZ_TRY(state, project::ProjectManager::read_state(p.paths.state_json));
    auto runner = PipelineRunner::new_with_planner(engines.runner(), true, [this](PipelineEvent e) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(e));
    });
    return saved_legacy_training_tail(runner, manager, p.paths, metadata,
                                      p.paths.colmap / "sparse" / "0", std::move(state));
  }

  // The interrupted training rewritten as a warm re-shoot's: the project made from a source
  // whose published model (`source`, under `dir`) seeded the dataset's "init.ply"; the recipe
  // records that model's digest and trains warm with its SH degree, the model's registered
  // images split between the source's and the new capture's. With `foreign`, "init.ply" is
  // another Gaussian model than the source's.
  void make_warm_reshoot(const Project& p, const stdfs::path& source, bool foreign) {
    const auto model = [](uint32_t rows) {
      return tz::testing::gaussian_ply(rows, [](uint32_t i) {
        tz::testing::GaussianRow row{};
        row[0] = static_cast<float>(i) * 0.1f;
        row[10] = 1.0f;
        return row;
      });
    };
    stdfs::create_directories(source.parent_path());
    engines::testing::write_text(source, model(40));
    engines::testing::write_text(p.paths.brush / "dataset" / "init.ply", model(foreign ? 41 : 40));
    auto metadata = project::ProjectManager::read_metadata(p.paths.project_json);
    ASSERT_TRUE(metadata);
    project::ReshootProvenance provenance;
    provenance.source_project_id = project::new_uuid();
    provenance.source_project_path = source.parent_path();
    provenance.source_final_ply = source;
    metadata->reshoot = provenance;
    ASSERT_TRUE(project::ProjectManager::write_metadata(p.paths.project_json, *metadata));

    auto state = project::ProjectManager::read_state(p.paths.state_json);
    ASSERT_TRUE(state);
    auto registered = sfm::read_registered_images(p.paths.colmap / "sparse" / "0");
    ASSERT_TRUE(registered && registered->size() >= 2);
    project::ReshootRecipe recipe;
    recipe.batch_id = std::string(32, 'a');
    recipe.actual.training = project::TrainingMode::Warm;
    recipe.initial = recipe.actual;
    recipe.warm_parameters = project::WarmStartParameters{};
    recipe.warm_parameters->sh_degree = 0;
    recipe.init_sha256 = file_digest(source);
    for (size_t i = 0; i < registered->size(); ++i)
      (i % 2 == 0 ? recipe.source_names : recipe.new_names).push_back((*registered)[i].name);
    state->reshoot = project::ReshootState{};
    state->reshoot->recipe = recipe;
    ASSERT_TRUE(
        project::ProjectManager(tmp.path() / "projects").write_state(p.paths.state_json, *state));
  }

  PlannerEffectivenessTracker tracker;
  std::mutex mutex;
  std::vector<PipelineEvent> events;
  std::vector<size_t> updates;
};

TEST_F(SavedTrainingTail, ContinuesTheSavedTrainingThroughTheRunsTrainerRoad) {
  auto p = interrupted();
  auto saved = project::ProjectManager::read_state(p.paths.state_json);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved_training_pending(*saved));
  ASSERT_TRUE(stdfs::is_directory(p.paths.brush / "dataset"));

  auto result = resume(p);
  ASSERT_TRUE(result) << result.error().display();
  expect_published(p, *result);
  EXPECT_EQ(engine_runs(tmp.path() / "calls.log"), std::vector<std::string>{"brush_app"});
  auto state = project::ProjectManager::read_state(p.paths.state_json);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->artifact_manifests.entries.contains("brushCandidate"));
  EXPECT_FALSE(saved_training_pending(*state));
  // The validated output names the published model, not the trainer's candidate.
  ASSERT_TRUE(state->validated_output);
  EXPECT_EQ(state->validated_output->final_ply, p.paths.root / "final.ply");

  // The trainer's lines carry its engine and no fraction, its process start is shown, the
  // lifecycle observer hears the attempt, and the planner figures hold the profile that ran.
  const auto brush_line = [](const PipelineEvent& e) {
    return e.kind == EventKind::Log && e.message.starts_with("[BrushProfile]");
  };
  const auto line = std::find_if(events.begin(), events.end(), brush_line);
  ASSERT_NE(line, events.end());
  EXPECT_EQ(line->engine, PipelineEngine::Brush);
  EXPECT_TRUE(line->indeterminate);
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const PipelineEvent& e) {
    return e.engine == PipelineEngine::Brush && e.kind == EventKind::Runtime;
  }));
  EXPECT_NE(std::find(updates.begin(), updates.end(), 0u), updates.end());
  const auto brush = tracker.snapshot().brush;
  ASSERT_TRUE(brush);
  EXPECT_EQ(brush->finalProfile, saved->brush_training.resolved->profile);
  // The stage message announces the training; the trainer's own lines follow it.
  const auto ready = std::find_if(events.begin(), events.end(), [](const PipelineEvent& e) {
    return e.kind == EventKind::Stage && e.message == "训练图片准备完成，即将启动训练";
  });
  ASSERT_NE(ready, events.end());
  EXPECT_EQ(std::next(ready)->engine, PipelineEngine::Brush) << std::next(ready)->message;
}

// A saved dataset folder that is itself a link is refused by the dataset boundary check.
TEST_F(SavedTrainingTail, ADatasetFolderThatIsALinkIsRefusedAsRedirected) {
  auto p = interrupted();
  const auto dataset = p.paths.brush / "dataset";
  stdfs::rename(dataset, p.paths.work / "moved-dataset");
  stdfs::create_directory_symlink(p.paths.work / "moved-dataset", dataset);
  auto result = resume(p);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().display().find("redirected or invalid dataset directory"),
            std::string::npos)
      << result.error().display();
  EXPECT_EQ(count_runs(engine_runs(tmp.path() / "calls.log"), "brush_app"), 0u);
}

// The initialisation's checks before training and the trained model's after it are the shared
// Gaussian validation job: a lost one stops the run in that job's words, and nothing is
// published.
TEST_F(SavedTrainingTail, ALostValidationJobStopsTheRunInItsOwnWords) {
  const stdfs::path calls = tmp.path() / "calls.log";
  const auto lose = [&](bool after_training) {
    pool::set_job_fault([&calls, after_training](std::string_view name) {
      if (name != kGaussianValidationJob) return;
      const auto runs = engine_runs(calls);
      const bool trained = std::find(runs.begin(), runs.end(), "brush_app") != runs.end();
      if (trained == after_training) throw std::runtime_error("worker lost");
    });
  };
  const auto check = [&](const Project& p, const Error& e, size_t trained) {
    EXPECT_NE(e.display().find("Gaussian validation worker: worker lost"), std::string::npos)
        << e.display();
    EXPECT_EQ(count_runs(engine_runs(calls), "brush_app"), trained);
    EXPECT_FALSE(stdfs::exists(p.paths.root / "final.ply"));
    auto state = project::ProjectManager::read_state(p.paths.state_json);
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->brush_complete);
  };
  {
    // A warm re-shoot's initialisation, checked before the trainer starts.
    auto p = interrupted();
    make_warm_reshoot(p, tmp.path() / "source-project" / "final.ply", false);
    lose(false);
    auto r = tail(p);
    pool::set_job_fault({});
    ASSERT_FALSE(r);
    check(p, r.error(), 0);
  }
  {
    // The trained model, from the run's real start.
    auto p = interrupted();
    lose(true);
    auto r = resume(p);
    pool::set_job_fault({});
    ASSERT_FALSE(r);
    check(p, r.error(), 1);
  }
}

// A warm re-shoot's saved training starts from its initialisation once that is proven to be the
// source's published model the recipe recorded: the digest is kept in state.json, a copy in work,
// and the trainer is given that initialisation; an initialisation that is not that model is
// refused and nothing is trained.
TEST_F(SavedTrainingTail, AWarmReshootStartsFromItsProvenInitialization) {
  auto p = interrupted();
  const stdfs::path source = tmp.path() / "source-project" / "final.ply";
  make_warm_reshoot(p, source, false);
  auto result = tail(p);
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_TRUE(*result);
  EXPECT_EQ(count_runs(engine_runs(tmp.path() / "calls.log"), "brush_app"), 1u);
  auto state = project::ProjectManager::read_state(p.paths.state_json);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->brush_training.legacy_initialization_sha256, file_digest(source));
  EXPECT_EQ(file_digest(p.paths.work / "legacy-training-init.ply"), file_digest(source));
  for (const auto& e : stdfs::directory_iterator(p.paths.work))
    EXPECT_FALSE(e.path().filename().string().starts_with(".legacy-init-check-")) << e.path();
  EXPECT_TRUE(stdfs::is_regular_file(p.paths.root / "final.ply"));
}

TEST_F(SavedTrainingTail, AWarmReshootWhoseInitializationIsNotTheSourcesModelIsRefused) {
  auto p = interrupted();
  make_warm_reshoot(p, tmp.path() / "source-project" / "final.ply", true);
  auto before = project::ProjectManager::read_state(p.paths.state_json);
  ASSERT_TRUE(before);
  auto result = tail(p);
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().text()) << result.error().display();
  EXPECT_EQ(*result.error().text(), kUnrestorable);
  EXPECT_EQ(count_runs(engine_runs(tmp.path() / "calls.log"), "brush_app"), 0u);
  EXPECT_FALSE(stdfs::exists(p.paths.root / "final.ply"));
  auto after = project::ProjectManager::read_state(p.paths.state_json);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->brush_training, before->brush_training);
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

  auto result = resume(p);
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().text()) << result.error().display();
  EXPECT_EQ(*result.error().text(), kUnrestorable);
  EXPECT_EQ(count_runs(engine_runs(tmp.path() / "calls.log"), "brush_app"), 0u);
  EXPECT_FALSE(stdfs::exists(p.paths.root / "final.ply"));
  auto after = project::ProjectManager::read_state(p.paths.state_json);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->brush_training, before->brush_training);
  EXPECT_FALSE(after->brush_complete || after->validated_output);
}

}  // namespace
}  // namespace tz::pipeline::video_road::testing
