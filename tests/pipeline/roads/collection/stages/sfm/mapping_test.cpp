/*
 * Drives feature extraction, matching and mapping of a collection in sequence, and tests the rules
 * by which a mapper or trainer attempt may be repeated. The mapping tests share the fixture's
 * `state`, `checkpoint` and `run`: features are extracted on `state`, the checkpoint is read back
 * from it, and matching and mapping then take both. A pass is judged by the recorded COLMAP
 * subcommands, the files in the colmap folder and the state read from disk. The remaining tests
 * start no engine: they compare small models written to disk or call the fallback and recipe
 * functions on states built in memory.
 */
#include "pipeline/roads/collection/stages/sfm/mapping.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/files/atomic_write.h"
#include "core/files/fs.h"
#include "core/result_checks.h"
#include "core/threads/job.h"
#include "pipeline/roads/collection/stages/fixture.h"
#include "pipeline/roads/collection/stages/sfm/features.h"
#include "pipeline/roads/collection/stages/sfm/matching.h"
#include "project/reshoot/reshoot.h"
#include "sfm/model/colmap_model.h"

namespace tz::pipeline::collection::testing {
namespace {

class CollectionMappingTest : public CollectionTest {
 protected:
  // Six images in two sources, a001 to a003 and b001 to b003. The checkpoint has to be saved
  // because sfm() takes it out of `state` again.
  void two_sources() {
    add_source("one", names("a", 3));
    add_source("two", names("b", 3));
    save_checkpoint();
  }
  // Stops at the first stage that fails and returns its error. `checkpoint` is replaced by the one
  // `state` holds after feature extraction, so matching and mapping do not go on with the copy the
  // test filled in.
  Status sfm(const StageRun& r) {
    TZ_CHECK(run_collection_features(r, state, {}));
    TZ_TRY(stored, input_checkpoint_of(state));
    checkpoint = *stored;
    TZ_CHECK(run_collection_matching_stage(r, state, checkpoint, presets::Quality::Fast));
    return run_collection_mapping_stage(r, state, checkpoint);
  }
};

TEST_F(CollectionMappingTest, PlainCollectionMapsAttemptZeroIntoTheAuthoritativeModel) {
  two_sources();
  ASSERT_TRUE(sfm(*run));
  // Two sources give two extractor runs, while one imported pair list and one mapper run serve
  // both.
  EXPECT_EQ(subcommands(), (std::vector<std::string>{"feature_extractor", "feature_extractor",
                                                     "matches_importer", "mapper"}));
  const auto mapper = colmap_runs().back();
  EXPECT_EQ(stdfs::path(option(mapper, "--image_path")), paths.colmap_frames);
  EXPECT_EQ(option(mapper, "--input_path"), "");
  // The comparison is exact: names of both sources in one list, in this order, with a line end
  // after the last one too.
  EXPECT_EQ(value_of(fs::read_file(paths.colmap / "mapper-images.txt")),
            "a001.png\na002.png\na003.png\nb001.png\nb002.png\nb003.png\n");
  auto registered = sfm::read_registered_images(paths.colmap / "authoritative");
  ASSERT_TRUE(registered) << registered.error().display();
  EXPECT_EQ(registered->size(), 6u);
  const auto saved = read_state();
  EXPECT_TRUE(saved.features_complete && saved.matching_complete && saved.reconstruction_complete);
  EXPECT_EQ(saved.actual_transparency, std::optional<bool>(false));

  // Another pass into attempt 0 moves the earlier folder aside instead of writing over it.
  const auto stored = input_checkpoint_of(saved);
  // The first star opens the Result, the second the optional checkpoint inside it.
  ASSERT_TRUE(collection_mapper(*run, std::nullopt, **stored, saved));
  size_t previous = 0;
  // The prefix match leaves the rest of the folder name open; each entry adds 0 or 1 to the count.
  for (const auto& entry : stdfs::directory_iterator(paths.colmap))
    previous += entry.path().filename().string().starts_with("sparse-attempt-0.previous-");
  EXPECT_EQ(previous, 1u);
  EXPECT_TRUE(stdfs::exists(paths.colmap / "sparse-attempt-0"));
}

TEST_F(CollectionMappingTest, UnsafeSavedNameIsRefusedBeforeAnyFileIsRead) {
  add_source("one", names("a", 2));
  // The names before it are fine, so one bad name is enough to stop the pass. Neither the image
  // list nor a COLMAP run may exist afterwards, which puts the name check ahead of both.
  checkpoint.sources[0].names.push_back("../outside.png");
  auto mapped = collection_mapper(*run, std::nullopt, checkpoint, state);
  ASSERT_FALSE(mapped);
  EXPECT_EQ(*mapped.error().text(), "Unsafe prepared image name: ../outside.png");
  EXPECT_FALSE(stdfs::exists(paths.colmap / "mapper-images.txt"));
  EXPECT_TRUE(colmap_runs().empty());
}

// A lost transparency check (its worker throws) ends the pass with the plain text of that
// failure, before the mapper runs.
TEST_F(CollectionMappingTest, ALostTransparencyCheckIsItsOwnFailure) {
  add_source("one", names("a", 2));
  // The destructor clears the fault on each way out of the test, a failed ASSERT included, so that
  // it cannot reach the tests that run later in this process.
  struct Lift {
    ~Lift() { pool::set_job_fault({}); }
  } lift;
  pool::set_job_fault([](std::string_view name) {
    if (name == kMapperTransparencyJob) throw std::runtime_error("worker lost");
  });
  auto mapped = collection_mapper(*run, std::nullopt, checkpoint, state);
  ASSERT_FALSE(mapped);
  EXPECT_EQ(*mapped.error().text(), "worker lost");
  EXPECT_TRUE(colmap_runs().empty());
}

TEST_F(CollectionMappingTest, KilledMatchingResumesWithoutExtractingAgain) {
  two_sources();
  {
    // A process manager of its own lets the test cancel this pass alone; `run` keeps its own and
    // can do the second pass.
    process::ProcessManager killed;
    RoadRun first = road;
    first.processes = &killed;
    first.cancel = killed.child_token();
    StageRun stage{first, *manager, paths, run->acceleration, {}};
    // The file beside the colmap program makes its matches_importer run hang, which gives the
    // other thread time to cancel it.
    ASSERT_TRUE(
        fs::write_file_atomic(stdfs::path(colmap.string() + ".mode"), "hang-run=matches_importer"));
    // Declared after `killed` and `stage`, so it is joined before they are destroyed, also when an
    // ASSERT returns early. The wait ends after 600 rounds of 20 ms, about 12 seconds, and then
    // cancels anyway, so a matcher that never starts cannot block the test for good.
    std::jthread killer([&] {
      for (int i = 0; i < 600; ++i) {
        const auto subs = subcommands();
        if (!subs.empty() && subs.back() == "matches_importer" && killed.has_active_processes())
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      killed.cancel();
    });
    auto done = sfm(stage);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().is_cancelled()) << done.error().display();
  }
  const auto stopped = read_state();
  EXPECT_TRUE(stopped.features_complete);
  EXPECT_FALSE(stopped.matching_complete);

  // Without the mode file the matcher can finish, and with the run list cleared the check below
  // sees the second pass alone.
  stdfs::remove(stdfs::path(colmap.string() + ".mode"));
  clear_runs();
  // Resumes from what was saved on disk, not from what the cancelled pass left in memory.
  state = stopped;
  ASSERT_TRUE(sfm(*run));
  EXPECT_EQ(subcommands(), (std::vector<std::string>{"matches_importer", "mapper"}));
  EXPECT_TRUE(read_state().reconstruction_complete);
}

sfm::ModelImage posed(uint32_t id, std::string name, std::array<double, 4> q,
                      std::array<double, 3> t) {
  sfm::ModelImage image;
  image.id = id;
  image.camera_id = 1;
  image.name = std::move(name);
  image.qvec = q;
  image.tvec = t;
  return image;
}

// Image b is turned by half a circle about x and lies far from the origin, so both the rotation
// and the translation comparison have values other than the identity to work on.
TEST(CollectionCoordinates, FrozenCamerasAndPosesMustStay) {
  TempDir tmp;
  const std::array<double, 4> q{1, 0, 0, 0};
  const auto a = posed(1, "a.png", q, {1, 2, 3});
  const auto b = posed(2, "b.png", {0, 1, 0, 0}, {100, 0, -5});
  write_model(tmp / "base", {a, b});
  // Doubles near 100 are about 1.4e-14 apart, so adding 1e-12 still changes the value and the case
  // tests the tolerance. A shift of 1e-5 has to fail.
  const double tiny = 1e-12;
  const double angle = 1e-4;  // 1 - cos(angle / 2) is about 1.25e-9
  // A quaternion and its negative describe the same rotation, hence the expected match for the
  // negated one. The rotated case turns b by 1e-4 radians more or less than half a circle about x;
  // the cosine between the two quaternions is then only about 1.25e-9 below 1, and that must still
  // count as a change.
  struct Case {
    const char* label;
    std::vector<sfm::ModelImage> images;
    double focal;
    bool expected;
  } cases[] = {
      {"same with an extra image", {a, b, posed(3, "c.png", q, {0, 0, 0})}, 100.0, true},
      {"translation within tolerance",
       {a, posed(2, "b.png", {0, 1, 0, 0}, {100 + tiny, 0, -5})},
       100.0,
       true},
      {"negated quaternion", {a, posed(2, "b.png", {0, -1, 0, 0}, {100, 0, -5})}, 100.0, true},
      {"image missing", {a}, 100.0, false},
      {"renamed image", {a, posed(2, "x.png", {0, 1, 0, 0}, {100, 0, -5})}, 100.0, false},
      {"camera changed", {a, b}, 100.5, false},
      {"rotated",
       {a, posed(2, "b.png", {std::sin(angle / 2), std::cos(angle / 2), 0, 0}, {100, 0, -5})},
       100.0,
       false},
      {"moved", {a, posed(2, "b.png", {0, 1, 0, 0}, {100, 1e-5, -5})}, 100.0, false},
  };
  for (const Case& c : cases) {
    // The label doubles as folder name, which keeps the candidate models apart.
    const stdfs::path candidate = tmp / c.label;
    write_model(candidate, c.images, c.focal);
    auto same = collection_coordinates_match(tmp / "base", candidate);
    ASSERT_TRUE(same) << c.label << ": " << same.error().display();
    EXPECT_EQ(*same, c.expected) << c.label;
  }
  // A candidate that cannot be read is an error, not the answer "does not match".
  EXPECT_FALSE(collection_coordinates_match(tmp / "base", tmp / "missing"));
}

// A re-shoot state whose plan and recipe allow one fallback of each kind.
project::PipelineStateFile reshoot_state() {
  project::ReshootRecipe recipe;
  recipe.options.allow_fallback = true;
  recipe.actual = {project::ReconstructionMode::Incremental, project::TrainingMode::Warm};
  project::SnapshotModel model;
  model.relativePath = "reshoot-snapshot-v3/colmap/sparse";
  InputCheckpoint checkpoint = InputCheckpoint::make(GenerationInputs::materials({}));
  checkpoint.executionPlan = project::ExecutionPlan::reshoot(recipe, model);
  project::PipelineStateFile state;
  state.reshoot = project::ReshootState{};
  // The recipe is needed in two places: the plan in the checkpoint carries one, and the fallback
  // counters are read from this one.
  state.reshoot->recipe = recipe;
  set_input_checkpoint(state, checkpoint);
  return state;
}

TEST(CollectionFallback, EachKindAppliesOnceAndNumbersTheNextAttempt) {
  auto state = reshoot_state();
  EXPECT_EQ(mapper_attempt(state), 0u);
  ASSERT_TRUE(apply_collection_fallback(state, CollectionFallback::CoordinateFrame));
  EXPECT_FALSE(apply_collection_fallback(state, CollectionFallback::CoordinateFrame));
  // Both reconstruction kinds draw on the same allowance: the coordinate frame fallback has used
  // it up, so the unregistered one is refused as well.
  EXPECT_FALSE(apply_collection_fallback(state, CollectionFallback::Unregistered));
  EXPECT_EQ(state.reshoot->recipe->reconstruction_fallbacks, 1);
  EXPECT_EQ(mapper_attempt(state), 1u);
  // The fallback also rewrites the plan stored in the state, from the incremental recipe to a full
  // reconstruction.
  const auto plan = (value_of(input_checkpoint_of(state)))->executionPlan;
  EXPECT_EQ(plan->reconstruction.kind, project::ReconstructionPlan::Kind::Full);
  EXPECT_EQ(sparse_attempt(project::ProjectPaths::existing("id", "/p"), state),
            stdfs::path("/p/work/colmap/sparse-attempt-1"));
  // The reconstruction fallback made training cold: no training fallback is left.
  EXPECT_FALSE(apply_collection_fallback(state, CollectionFallback::Training));

  // Starts from a fresh state, since the first one has no fallback left. The training fallback
  // moves the trainer's attempt from 0 to 1.
  auto warm = reshoot_state();
  ASSERT_TRUE(apply_collection_fallback(warm, CollectionFallback::Training));
  EXPECT_EQ(trainer_attempt(warm), 1u);
  EXPECT_FALSE(apply_collection_fallback(warm, CollectionFallback::Training));

  project::PipelineStateFile plain;
  set_input_checkpoint(plain, InputCheckpoint::make(GenerationInputs::materials({})));
  EXPECT_FALSE(apply_collection_fallback(plain, CollectionFallback::Unregistered));
}

TEST(CollectionTrainingRecipe, BindingFollowsTheSavedChain) {
  project::PipelineStateFile state;
  // Without a resolved preset there is nothing to bind: the call succeeds and stores no identity.
  EXPECT_TRUE(bind_collection_training_recipe(state, "new", false));
  EXPECT_FALSE(state.brush_training.dataset_identity);

  state.brush_training.resolved = presets::ResolvedBrushTrainingPreset{};
  state.brush_training.dataset_identity = "old";
  // While this entry is pending, a changed identity is refused even with the last argument true;
  // the unchanged one still passes.
  state.retry_cache_pending = {"joint-bridge"};
  EXPECT_EQ(message_of(bind_collection_training_recipe(state, "new", true)),
            std::string(kRecipeIncompatible));
  EXPECT_TRUE(bind_collection_training_recipe(state, "old", false));

  // With nothing pending, the last argument decides whether "new" may replace "old". The refused
  // call has to come first, as the accepted one overwrites the identity.
  state.retry_cache_pending.clear();
  EXPECT_FALSE(bind_collection_training_recipe(state, "new", false));
  EXPECT_TRUE(bind_collection_training_recipe(state, "new", true));
  EXPECT_EQ(state.brush_training.dataset_identity, std::optional<std::string>("new"));
}

}  // namespace
}  // namespace tz::pipeline::collection::testing
