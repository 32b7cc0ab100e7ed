// The legacy training hand-off on real video projects: the road's working set becomes an input
// checkpoint of the shared executor, which trains with the stand-in trainer and publishes; states
// that are not legacy working sets are left alone, and failed proofs write nothing.
#include "pipeline/roads/handoff/handoff.h"

#include <gtest/gtest.h>

#include "core/result_checks.h"
#include "image/metadata/inspect.h"
#include "media/images/image_sequence.h"
#include "pipeline/artifacts/checks/normalization.h"
#include "pipeline/artifacts/reuse/reuse.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "pipeline/roads/collection/context.h"
#include "pipeline/roads/video/fixture.h"
#include "pipeline/run/road_run.h"
#include "pipeline/training/support.h"
#include "pipeline/training/working_set.h"
#include "presets/trainer_profile.h"
#include "sfm/database/sqlite.h"
#include "sfm/inputs/reshoot_snapshot.h"

namespace tz::pipeline::testing {
namespace {

namespace stdfs = std::filesystem;
using video_road::testing::Project;
using video_road::testing::VideoRoadTest;

// Every test starts from a fresh project of the base fixture's video. generate drives the whole
// road with the hand-off it is given. reconstruct stops at the hand-off and fills handed, which
// hand_off then reads, so handed must be set, by reconstruct or by the test, before hand_off is
// called.
class WorkingSetHandoff : public VideoRoadTest {
 protected:
  void SetUp() override {
    VideoRoadTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so it has to be asked
    // for here before the engines and the video are used.
    if (HasFatalFailure()) return;
    p = video_road::testing::create_project(tmp.path() / "projects", video);
    auto state = project::ProjectManager::read_state(p.paths.state_json);
    ASSERT_TRUE(state);
    // As the dispatcher starts a run under a generation policy: the policy and the resolution
    // plan of the source.
    state->generation_policy = media::GenerationPolicy{};
    state->resolution_plan =
        presets::resolve_planner_resolution_plan(state->preset, std::nullopt, 160, 120, true);
    manager.emplace(tmp.path() / "projects");
    ASSERT_TRUE(manager->write_state(p.paths.state_json, *state));
    engines::EnginePaths paths;
    paths.ffmpeg = "/usr/bin/ffmpeg";
    paths.ffprobe = "/usr/bin/ffprobe";
    paths.colmap = engines.colmap();
    paths.brush = engines.trainer();
    runner.emplace(paths, [](PipelineEvent) {});
  }

  // Metadata and state are read from disk on every call, so a test changes what a run sees by
  // writing state.json first. p.metadata is refreshed as well because hand_off passes it on later.
  Result<PipelineResult> generate(const video_road::TrainingHandoff& handoff) {
    TZ_TRY(metadata, project::ProjectManager::read_metadata(p.paths.project_json));
    TZ_TRY(state, project::ProjectManager::read_state(p.paths.state_json));
    p.metadata = metadata;
    return video_road::run_project(road_run_of(*runner), *manager, p.paths, p.metadata,
                                   std::move(state), video_road::testing::cpu_acceleration(),
                                   handoff);
  }

  // Runs the road up to the hand-off and keeps what it would hand over.
  void reconstruct() {
    // The assertions here end only this function, so callers check HasFatalFailure before they
    // touch handed.
    const video_road::TrainingHandoff keep =
        [this](const RoadRun&,
               video_road::HandoffRequest request) -> Result<std::optional<PipelineResult>> {
      handed = std::move(request);
      // Success with an empty optional means that the hand-off declined and no result exists.
      return std::optional<PipelineResult>{};
    };
    // With the hand-off declined the road has nothing to publish and ends in an error, so failure
    // is expected. The check of handed below tells this end from a road that failed before it
    // reached the callback.
    ASSERT_FALSE(generate(keep));
    ASSERT_TRUE(handed);
  }

  // The outcome has three forms: an error is a refusal, success with an empty optional means the
  // state is not one to take over, and success with a value is the finished run. The state is
  // taken by value, so a test can pass an altered copy and keep handed->state as the road left it.
  Result<std::optional<PipelineResult>> hand_off(project::PipelineStateFile state) {
    return hand_off_working_set(*runner, *manager, p.paths, p.metadata, handed->model.folder,
                                video_road::testing::cpu_acceleration(), std::move(state));
  }

  Project p;
  std::optional<project::ProjectManager> manager;
  // Optional so that it can be built in SetUp and replaced by a test that needs its own event
  // callback.
  std::optional<PipelineRunner> runner;
  std::optional<video_road::HandoffRequest> handed;
};

// Uses the real hand-off, so a single generate call covers reconstruction, conversion to inputs,
// training and publication. What follows reads the state back from disk instead of relying on the
// returned result.
TEST_F(WorkingSetHandoff, TheVideoRoadHandsItsWorkingSetToTheSharedExecutor) {
  auto result = generate(training_handoff(*runner));
  ASSERT_TRUE(result) << result.error().display();
  video_road::testing::expect_published(p, *result);
  const auto runs = video_road::testing::engine_runs(tmp.path() / "calls.log");
  // Exactly one trainer run shows that the executor trained and that the road did not also train
  // by itself.
  EXPECT_EQ(video_road::testing::count_runs(runs, "brush_app"), 1u);

  auto state = project::ProjectManager::read_state(p.paths.state_json);
  ASSERT_TRUE(state);
  auto inputs = input_checkpoint_of(*state);
  // Two layers are checked: that the checkpoint could be read, and that the state holds one at
  // all. The double dereference below relies on both.
  ASSERT_TRUE(inputs && *inputs);
  const InputCheckpoint& c = **inputs;
  ASSERT_EQ(c.request.items.size(), 1u);
  EXPECT_EQ(c.request.items[0].id, "legacy-input");
  EXPECT_EQ(c.request.items[0].source.kind, InputSource::Kind::Video);
  EXPECT_TRUE(c.request.items[0].confirmedSmallImages && c.request.items[0].confirmedImageOrder);
  ASSERT_EQ(c.sources.size(), 1u);
  EXPECT_EQ(c.sources[0].id, "legacy-input");
  EXPECT_EQ(c.sources[0].identity, *c.request.items[0].identity);
  // names lists all extracted frames, while adopted counts the registered ones and may be lower.
  // The adoption record below has to repeat the same adopted count.
  EXPECT_EQ(c.sources[0].names.size(), *state->frames->extracted_frames);
  EXPECT_GT(c.sources[0].adopted, 0u);
  ASSERT_EQ(c.sourceAdoption.size(), 1u);
  EXPECT_TRUE(c.sourceAdoption[0].adopted);
  EXPECT_EQ(c.sourceAdoption[0].registeredFrames, c.sources[0].adopted);
  EXPECT_TRUE(c.prepared && c.expandedMatching && c.reshootEligible);
  EXPECT_TRUE(c.referenceImage);
  EXPECT_TRUE(state->brush_training.dataset_identity);
  EXPECT_TRUE(state->brush_complete);

  // The authoritative model is a verified copy of the road's model.
  auto ordinary = video_road::model_identity(p.paths.colmap / "sparse" / "0", {});
  auto installed = video_road::model_identity(p.paths.colmap / "authoritative", {});
  ASSERT_TRUE(ordinary && installed);
  EXPECT_EQ(*ordinary, *installed);
  // Staging folders start with a dot, unlike the "legacy-authoritative-" folders that keep an
  // earlier copy. None may remain once the model is installed.
  for (const auto& e : stdfs::directory_iterator(p.paths.colmap))
    EXPECT_FALSE(e.path().filename().string().starts_with(".legacy-authoritative-"))
        << "staging folder left: " << e.path();

  // The state now has inputs: a second hand-off of it is not applicable.
  p.metadata = value_of(project::ProjectManager::read_metadata(p.paths.project_json));
  // This test never called reconstruct, so handed is still empty. The model folder is the only
  // part of it that hand_off reads.
  handed.emplace();
  handed->model.folder = p.paths.colmap / "authoritative";
  auto again = hand_off(*state);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_FALSE(*again);
}

// An equirectangular video: a panorama checkpoint sized for the quality, frames extracted at its
// SfM size on their real frame times, an EQUIRECTANGULAR camera for COLMAP, and training on the
// perspective faces the shared executor cuts from the panoramas.
TEST_F(WorkingSetHandoff, AnEquirectangularVideoIsTrainedOnItsPerspectiveFaces) {
  const stdfs::path pano = tmp.path() / "pano.mp4";
  // The picture is scaled to 320 by 160 because a full equirectangular image is twice as wide as
  // it is high.
  video_road::testing::make_test_video(pano, 3.0, {"-vf", "scale=320:160"});
  // Takes the place of the project made in SetUp. It lies under the same projects folder, so the
  // existing manager still fits.
  p = video_road::testing::create_project(tmp.path() / "projects", pano);
  {
    // The projection has to be in state.json before the run, since generate reads the state from
    // there. Unlike SetUp, no resolution plan is written for this project.
    auto state = project::ProjectManager::read_state(p.paths.state_json);
    ASSERT_TRUE(state);
    state->generation_policy = media::GenerationPolicy{};
    state->video_projection = media::VideoProjection::Equirectangular;
    ASSERT_TRUE(manager->write_state(p.paths.state_json, *state));
  }
  std::vector<PipelineEvent> events;
  // The runner from SetUp drops its events. This one appends them to the local vector by
  // reference, so it must not be run after the test body ends.
  runner.emplace(engines.runner(), [&events](PipelineEvent e) { events.push_back(std::move(e)); });
  auto result = generate(training_handoff(*runner));
  ASSERT_TRUE(result) << result.error().display();
  video_road::testing::expect_published(p, *result);

  auto state = project::ProjectManager::read_state(p.paths.state_json);
  ASSERT_TRUE(state && state->panorama && state->video && state->frames);
  EXPECT_FALSE(state->panorama->image_sources);
  // A full panorama covers 360 by 180 degrees, so the size chosen for SfM has to keep the ratio of
  // two to one.
  EXPECT_EQ(state->panorama->sfm_width, 2 * state->panorama->sfm_height);
  // The camera file must equal the serialised panorama checkpoint byte for byte, so a change to
  // either form shows up here.
  EXPECT_EQ(engines::testing::read_text(p.paths.colmap / "panorama-camera.json"),
            state->panorama->to_bytes());
  EXPECT_TRUE(stdfs::is_regular_file(p.paths.work / "panorama-frame-times.json"));
  auto frames = media::list_images(p.paths.frames);
  ASSERT_TRUE(frames && !frames->empty());
  auto size = image::inspect(frames->front());
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, state->panorama->sfm_width);
  EXPECT_EQ(size->height, state->panorama->sfm_height);
  EXPECT_NE(engines::testing::read_text(tmp.path() / "calls.log").find("EQUIRECTANGULAR"),
            std::string::npos);

  // Every registered panorama became six faces, reported as the training preparation went.
  std::optional<uint64_t> faces;
  bool extracting_panorama = false;
  for (const auto& e : events) {
    // Two empty optionals compare equal, so e.total is tested first; without that, an event
    // carrying no counts would pass and clear faces again. Only an event that has reached its
    // total is taken.
    if (e.substage == "panoramaTrainingPreparation" && e.total && e.current == e.total)
      faces = e.total;
    // The flag stays set after one match, but stage, message and substage must all be found on the
    // same event.
    extracting_panorama |= e.stage == PipelineStage::ExtractingFrames &&
                           e.message == "正在提取全景画面" && e.substage == "panoramaExtraction";
  }
  ASSERT_TRUE(faces);
  // registeredImages counts panoramas and not faces: 10 registered panoramas must end in a total
  // of 60.
  EXPECT_EQ(*faces, 6 * result->registeredImages);
  EXPECT_TRUE(extracting_panorama);
}

// A run cut off after the hand-off resumes as a collection: the manifests the hand-off recorded
// must prove its frames, database and reconstruction unchanged, or the resume would throw the
// prepared source away and try to extract it again.
TEST_F(WorkingSetHandoff, TheHandedOffWorkingSetProvesItselfOnResume) {
  reconstruct();
  ASSERT_FALSE(HasFatalFailure());
  HandoffServices services;
  services.stages = collection::default_collection_stages();
  // Only the last stage is replaced. The stages before it are the default ones, so the manifests
  // checked below come from the code that writes them in a real run.
  services.stages->train_and_publish = [](collection::CollectionContext&) {
    // The empty result counts as success, so the hand-off returns normally and leaves on disk the
    // state of a run that got as far as its training dataset.
    return Result<PipelineResult>(PipelineResult{});  // cut off before training
  };
  auto outcome =
      hand_off_working_set(*runner, *manager, p.paths, p.metadata, handed->model.folder,
                           video_road::testing::cpu_acceleration(), handed->state, services);
  ASSERT_TRUE(outcome && *outcome) << (outcome ? "" : outcome.error().display());

  auto state = project::ProjectManager::read_state(p.paths.state_json);
  ASSERT_TRUE(state);
  for (const char* entry :
       {"prepared", "features", "matching", "reconstruction", "trainingDataset"})
    EXPECT_TRUE(state->artifact_manifests.entries.contains(entry)) << entry;

  // The resume's normalisation keeps every stage the hand-off finished.
  auto normalized = normalize_collection_cancellable(p.paths, *state, "resumed-run", {});
  ASSERT_TRUE(normalized) << normalized.error().display();
  const project::PipelineStateFile& resumed = normalized->first;
  // Equal entries mean that normalisation dropped no manifest. The completion flags and the
  // prepared source are checked separately because they are kept outside the manifests.
  EXPECT_EQ(resumed.artifact_manifests.entries, state->artifact_manifests.entries);
  EXPECT_TRUE(resumed.features_complete && resumed.matching_complete &&
              resumed.reconstruction_complete);
  auto inputs = input_checkpoint_of(resumed);
  ASSERT_TRUE(inputs && *inputs);
  EXPECT_TRUE((*inputs)->prepared);
  EXPECT_EQ((*inputs)->sources.size(), 1u);
  EXPECT_TRUE((*inputs)->recoverySources.empty());
}

// earlier.txt marks the old folder. It must turn up with its content in one renamed folder and be
// gone from authoritative, which shows that the old copy was moved as a whole and not merged with
// the new model.
TEST_F(WorkingSetHandoff, AnEarlierAuthoritativeCopyIsMovedAsideNeverDeleted) {
  reconstruct();
  ASSERT_FALSE(HasFatalFailure());
  stdfs::create_directories(p.paths.colmap / "authoritative");
  engines::testing::write_text(p.paths.colmap / "authoritative" / "earlier.txt", "kept");
  auto result = hand_off(handed->state);
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_TRUE(*result);
  size_t aside = 0;
  // The prefix has no leading dot, so staging folders are not counted.
  for (const auto& e : stdfs::directory_iterator(p.paths.colmap))
    if (e.path().filename().string().starts_with("legacy-authoritative-")) {
      ++aside;
      EXPECT_EQ(engines::testing::read_text(e.path() / "earlier.txt"), "kept");
    }
  EXPECT_EQ(aside, 1u);
  EXPECT_FALSE(stdfs::exists(p.paths.colmap / "authoritative" / "earlier.txt"));
}

// Each case changes one thing in an in-memory copy of a state that could otherwise be handed over.
// The test itself never writes those copies, so a difference in state.json can only come from
// hand_off.
TEST_F(WorkingSetHandoff, StatesThatAreNotLegacyWorkingSetsChangeNothing) {
  reconstruct();
  ASSERT_FALSE(HasFatalFailure());
  const std::string before = engines::testing::read_text(p.paths.state_json);
  // A re-shoot whose records would otherwise be eligible.
  const auto reshoot = [](project::PipelineStateFile& s, project::ProjectMetadata& m) {
    m.reshoot = project::ReshootProvenance{};
    project::ReshootRecipe recipe;
    recipe.normal_parameters_version = 1;
    s.reshoot = project::ReshootState{};
    s.reshoot->recipe = recipe;
    // The chained assignment sets all five completion flags, so a case can then spoil a single
    // condition and be sure that this one decides the outcome.
    s.reshoot->source_snapshot_complete = s.reshoot->supplemental_frames_complete =
        s.reshoot->supplemental_features_complete = s.reshoot->incremental_matching_complete =
            s.reshoot->incremental_reconstruction_complete = true;
  };
  using Change = std::function<void(project::PipelineStateFile&, project::ProjectMetadata&)>;
  // NotApplicable is success without a result. The other two are errors, told apart by comparing
  // their displayed text with that of invalid_working_set and unrestorable.
  enum class Outcome { NotApplicable, InvalidWorkingSet, Unrestorable };
  struct Case {
    const char* name;
    Change change;
    Outcome outcome;
  };
  // For "one frame more than extracted" the recorded count is lowered and no file is added: with
  // 12 frames on disk the record says 11, so the two no longer agree.
  const std::vector<Case> cases = {
      {"inputs", [](auto& s, auto&) { set_input_checkpoint(s, InputCheckpoint{}); },
       Outcome::NotApplicable},
      {"no policy", [](auto& s, auto&) { s.generation_policy.reset(); }, Outcome::NotApplicable},
      {"trained", [](auto& s, auto&) { s.brush_complete = true; }, Outcome::NotApplicable},
      {"re-shoot section without a re-shoot record",
       [](auto& s, auto&) { s.reshoot = project::ReshootState{}; }, Outcome::NotApplicable},
      {"re-shoot with warm parameters",
       [&](auto& s, auto& m) {
         reshoot(s, m);
         s.reshoot->recipe->warm_parameters = project::WarmStartParameters{};
       },
       Outcome::NotApplicable},
      {"re-shoot with its reconstruction unfinished",
       [&](auto& s, auto& m) {
         reshoot(s, m);
         s.reshoot->incremental_reconstruction_complete = false;
       },
       Outcome::NotApplicable},
      {"retry cache pending", [](auto& s, auto&) { s.retry_cache_pending = {"features"}; },
       Outcome::InvalidWorkingSet},
      {"one frame more than extracted",
       [](auto& s, auto&) { s.frames->extracted_frames = *s.frames->extracted_frames - 1; },
       Outcome::InvalidWorkingSet},
      // A saved training goes to the saved-training tail, which finds no dataset to continue.
      {"saved training",
       [](auto& s, auto&) { s.brush_training.resolved = presets::ResolvedBrushTrainingPreset{}; },
       Outcome::Unrestorable},
  };
  // The re-shoot cases also alter p.metadata, which hand_off reads. It is put back at the start of
  // each turn so that no case inherits the re-shoot record of the one before.
  const project::ProjectMetadata metadata = p.metadata;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = handed->state;
    p.metadata = metadata;
    c.change(state, p.metadata);
    auto outcome = hand_off(state);
    if (c.outcome == Outcome::NotApplicable) {
      ASSERT_TRUE(outcome) << outcome.error().display();
      EXPECT_FALSE(*outcome);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().display(), c.outcome == Outcome::Unrestorable
                                               ? unrestorable().display()
                                               : invalid_working_set().display());
    }
    // Checked for refusals and for states left alone alike: neither may rewrite the state or begin
    // to install the model.
    EXPECT_EQ(engines::testing::read_text(p.paths.state_json), before);
    EXPECT_FALSE(stdfs::exists(p.paths.colmap / "authoritative"));
  }
}

// The recorded state stays valid and only a file on disk differs, so the refusal must come from
// looking at the frames themselves. The error's text is left open; what counts is that nothing was
// written.
TEST_F(WorkingSetHandoff, AWorkingSetThatNoLongerMatchesItsModelIsRefusedBeforeAnyWrite) {
  reconstruct();
  ASSERT_FALSE(HasFatalFailure());
  const std::string before = engines::testing::read_text(p.paths.state_json);
  // One COLMAP copy of a frame replaced by other bytes of another size.
  const auto frame = stdfs::directory_iterator(p.paths.colmap_frames)->path();
  // Removing the name first makes write_jpeg create a new file. Written in place, a copy that is a
  // hard link would change the frame it shares its bytes with.
  stdfs::remove(frame);
  write_jpeg(frame, 8, 8);
  auto outcome = hand_off(handed->state);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(engines::testing::read_text(p.paths.state_json), before);
  EXPECT_FALSE(stdfs::exists(p.paths.colmap / "authoritative"));
}

// A re-shoot whose first frames are the frozen source: the snapshot holds those frames, the
// database and the model, as the snapshot step leaves them.
class LegacyReshootHandoff : public WorkingSetHandoff {
 protected:
  // Turns an ordinary reconstructed project into a re-shoot by dividing its frames: the first
  // three become the frozen source and the rest the new capture. The re-shoot records go only into
  // p.metadata and handed->state, so state.json still holds what the road wrote.
  void SetUp() override {
    WorkingSetHandoff::SetUp();
    if (HasFatalFailure()) return;
    reconstruct();
    if (HasFatalFailure()) return;
    auto files = media::list_images(p.paths.frames);
    // More than four frames leave at least two for the new capture after three go to the source.
    ASSERT_TRUE(files && files->size() > 4);
    std::vector<std::string> names;
    for (const auto& f : *files) names.push_back(f.filename().string());
    sfm::ReshootSnapshotBuilder b;
    // Each source frame goes in twice, from frames and from colmap_frames, under the relative path
    // it has in the project's work folders.
    for (size_t i = 0; i < 3; ++i) {
      b.asset({p.paths.frames / names[i], "frames/" + names[i], sfm::SnapshotAssetRole::Image});
      b.asset({p.paths.colmap_frames / names[i], "colmap_frames/" + names[i],
               sfm::SnapshotAssetRole::Image});
    }
    // The model and the database are taken whole, so they also cover the frames that the recipe
    // lists as new.
    b.model(handed->model.folder).database(p.paths.colmap / "database.db").coordinate_frame_id("f");
    auto snapshot = sfm::build_observed(b, p.paths.work / "reshoot-snapshot-v3", {}, {});
    ASSERT_TRUE(snapshot) << snapshot.error().display();

    p.metadata.reshoot = project::ReshootProvenance{};
    // Held by reference so that the changes reach the state that hand_off_reshoot passes on.
    auto& state = handed->state;
    project::ReshootRecipe recipe;
    recipe.normal_parameters_version = 1;
    // A cold training needs no Gaussian model from the source, and this fixture provides none. The
    // warm test changes just this field.
    recipe.actual.training = project::TrainingMode::Cold;
    recipe.options.source_identity = "source-identity";
    // The two name lists share no frame and together cover all of them: with 12 files there are 3
    // source names and 9 new ones, and new_count is 9.
    recipe.source_names.assign(names.begin(), names.begin() + 3);
    recipe.new_names.assign(names.begin() + 3, names.end());
    // The re-shoot road's base model, registered into by its incremental reconstruction.
    stdfs::copy(handed->model.folder, p.paths.colmap / "base-model",
                stdfs::copy_options::recursive);
    state.reshoot = project::ReshootState{};
    // The recipe is copied here, so later changes to the local variable would not reach the state.
    state.reshoot->recipe = recipe;
    state.reshoot->source_snapshot_complete = state.reshoot->supplemental_frames_complete =
        state.reshoot->supplemental_features_complete =
            state.reshoot->incremental_matching_complete =
                state.reshoot->incremental_reconstruction_complete = true;
    new_count = recipe.new_names.size();
  }

  // Runs the hand-off on handed->state with both snapshot steps and the training replaced, while
  // the other collection stages stay the default ones. Besides the result, it leaves in
  // executor_model the model that the training stage was given.
  Result<std::optional<PipelineResult>> hand_off_reshoot() {
    HandoffServices services;
    services.ensure_snapshot = [](auto&, auto&) { return Status{}; };
    // The snapshot is in place; the executor's own snapshot stage has nothing left to do.
    services.stages = collection::default_collection_stages();
    services.stages->ensure_reshoot_snapshot = [](collection::CollectionContext&) {
      return Status{};
    };
    // Training and publication stand in: this is about what the executor is handed.
    services.stages->train_and_publish =
        [this](collection::CollectionContext& ctx) -> Result<PipelineResult> {
      // Copied out because the context belongs to the executor's run. Without a validated
      // reconstruction the value stays empty.
      executor_model = ctx.validated ? std::optional(ctx.validated->model) : std::nullopt;
      PipelineResult r;
      // A made-up id by which the test recognises that the result of this stage came back through
      // the hand-off.
      r.projectId = "trained";
      return r;
    };
    return hand_off_working_set(*runner, *manager, p.paths, p.metadata, handed->model.folder,
                                video_road::testing::cpu_acceleration(), handed->state, services);
  }

  size_t new_count = 0;
  std::optional<stdfs::path> executor_model;
};

TEST_F(LegacyReshootHandoff, TheFrozenSourceAndTheNewCaptureBecomeTwoSources) {
  // A base database an earlier run left (a valid one, unlike the snapshot's) is kept as it is.
  const stdfs::path base = p.paths.colmap / "base-database.db";
  stdfs::copy_file(p.paths.colmap / "database.db", base);
  {
    // user_version is a header field that SQLite leaves to the application, so setting it changes
    // the file's bytes while the database stays valid. The surrounding block closes the connection
    // before the bytes are read for comparison.
    tz::sqlite::OpenOptions options;
    options.mode = tz::sqlite::OpenOptions::Mode::ReadWrite;
    auto db = tz::sqlite::Database::open(base, options);
    ASSERT_TRUE(db && db->exec("PRAGMA user_version=7"));
  }
  const std::string earlier = engines::testing::read_text(base);
  auto result = hand_off_reshoot();
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_TRUE(*result);
  EXPECT_EQ((*result)->projectId, "trained");
  // An empty optional never equals a path, so this also proves that the executor had a validated
  // model, and that it was the installed copy and not the road's own folder.
  EXPECT_EQ(executor_model, p.paths.colmap / "authoritative");
  EXPECT_EQ(engines::testing::read_text(base), earlier);

  auto state = project::ProjectManager::read_state(p.paths.state_json);
  ASSERT_TRUE(state);
  auto inputs = input_checkpoint_of(*state);
  ASSERT_TRUE(inputs && *inputs);
  const InputCheckpoint& c = **inputs;
  ASSERT_EQ(c.sources.size(), 2u);
  // The order matters: the frozen source comes first and the capture second, and the checks below
  // address them by index.
  EXPECT_EQ(c.sources[0].id, "__source");
  EXPECT_EQ(c.sources[0].identity, "source-identity");
  EXPECT_EQ(c.sources[0].names.size(), 3u);
  EXPECT_EQ(c.sources[1].id, "legacy-input");
  EXPECT_EQ(c.sources[1].names.size(), new_count);
  // Only the capture has an adoption record; the frozen source gets none.
  ASSERT_EQ(c.sourceAdoption.size(), 1u);
  EXPECT_EQ(c.sourceAdoption[0].sourceId, "legacy-input");
  ASSERT_TRUE(c.executionPlan && c.executionPlan->sourceModel);
  // The path is relative and leads into the snapshot, not to the working model under colmap.
  EXPECT_EQ(c.executionPlan->sourceModel->relativePath, "reshoot-snapshot-v3/colmap/sparse");
  EXPECT_FALSE(c.executionPlan->sourceModel->fixedImages.empty());
  ASSERT_TRUE(state->reshoot);
  // The count covers the capture's registered frames only, so the three source frames must not be
  // included in it.
  EXPECT_EQ(state->reshoot->registered_reshoot_count, c.sources[1].adopted);
  EXPECT_GT(c.sources[1].adopted, 0u);
}

// The recipe asks for a warm training, but SetUp recorded no initial model and put none into the
// snapshot. The hand-off has to notice this before it changes anything.
TEST_F(LegacyReshootHandoff, AWarmReshootWithoutASourceModelIsRefused) {
  handed->state.reshoot->recipe->actual.training = project::TrainingMode::Warm;
  const std::string before = engines::testing::read_text(p.paths.state_json);
  auto result = hand_off_reshoot();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), invalid_working_set().display());
  EXPECT_EQ(engines::testing::read_text(p.paths.state_json), before);
  // SetUp does not create this file, so finding it would mean that the hand-off had begun to write
  // before it refused.
  EXPECT_FALSE(stdfs::exists(p.paths.colmap / "base-database.db"));
}

}  // namespace
}  // namespace tz::pipeline::testing
