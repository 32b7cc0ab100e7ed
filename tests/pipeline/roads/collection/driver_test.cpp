// The multi-source driver against fake stages: the order of the stages on a fresh run, where a
// resumed run continues from the flags on disk, the entry checks, and the refusals that keep a
// faulty stage table from looping or passing silently.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/result_checks.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "pipeline/roads/collection/driver.h"
#include "pipeline/roads/collection/fixture.h"
#include "project/test_env.h"
#include "sfm/colmap_test_support.h"

namespace tz::pipeline::collection {
namespace {

namespace stdfs = std::filesystem;
using project::PipelineStateFile;
using project::ProjectManager;
using project::ProjectMetadata;

// Runs the driver on a throwaway project under the test home. The members inputs and state are the
// test's working copies. They reach the driver only through state.json, because run() hands it
// what on_disk() reads back, so a test that edits them must call save() before run(). The fake
// stages append their names to taken, and most tests check that list to see which way the driver
// went.
class CollectionDriver : public project::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    folder = dir / "projects" / "p1";
    stdfs::create_directories(folder / "work");
    paths = project::ProjectPaths::existing("0b7d8a34-8f4e-4a53-9d56-3a5d1c0b9e11", folder);
    metadata.id = paths.identifier;
    metadata.project_path = folder;
    clip = dir / "clip.mp4";
    write(clip, "not really a video; its identity is path, size and time");
    MaterialInput m;
    m.id = "m1";
    m.source = InputSource::video(clip);
    // The identity is taken from the file as just written and stored with the request. A test that
    // rewrites the clip afterwards therefore makes the stored identity stale.
    m.identity = *m.source.identity();
    inputs = InputCheckpoint::make(GenerationInputs::materials({m}));
    state = PipelineStateFile::created_for(metadata.quality, project::ProjectInputType::Images);
    state.generation_policy = media::GenerationPolicy{};
    save();
  }

  // Puts inputs into state before writing, so one call stores both. It overwrites whatever the
  // stages of an earlier run left on disk. A failed assertion here leaves only this helper, not
  // the calling test.
  void save() {
    set_input_checkpoint(state, inputs);
    ASSERT_TRUE(ProjectManager(folder.parent_path()).write_state(paths.state_json, state));
  }
  // Reads the file anew on each call, so it shows what a stage has really written and not the
  // fixture's own state. The result is dereferenced unchecked, so a readable state.json must
  // exist.
  PipelineStateFile on_disk() const { return *ProjectManager::read_state(paths.state_json); }

  // A stage that logs its name, changes the context and writes state.json.
  StageFn stage(std::string name, std::function<void(CollectionContext&)> effect = {}) {
    // The name and effect are copied into the closure because it outlives this call. The name is
    // logged first, so a stage counts as taken even if its write fails. The effect runs before
    // write_state(), which is how a flag set by the effect reaches the disk.
    return [this, name, effect](CollectionContext& ctx) -> Status {
      taken.push_back(name);
      if (effect) effect(ctx);
      return ctx.write_state();
    };
  }

  // Every slot filled with a well-behaved fake.
  CollectionStages fakes() {
    CollectionStages s;
    // The source id matches the one material of SetUp. The three names are what FreshRun later
    // finds as three extracted frames and as the image names given to training.
    s.prepare_materials = stage("materials", [](CollectionContext& ctx) {
      SourceCheckpoint source;
      source.id = "m1";
      source.names = {"a.png", "b.png", "c.png"};
      ctx.inputs.sources = {source};
    });
    // Sets the reconstruction flag already during preparation, which is why an imported model
    // needs no features, matching or mapping.
    s.prepare_imported_model = stage("imported", [](CollectionContext& ctx) {
      ctx.inputs.importedReconstruction = true;
      ctx.state.reconstruction_complete = true;
    });
    s.focal_preflight = stage("focal");
    // This fake and the next two each set the flag by which the driver tells that the step is
    // finished. With the flag on disk, a resumed run passes over the stage.
    s.features = stage("features", [](CollectionContext& c) { c.state.features_complete = true; });
    s.matching = stage("matching", [](CollectionContext& c) { c.state.matching_complete = true; });
    s.mapping =
        stage("mapping", [](CollectionContext& c) { c.state.reconstruction_complete = true; });
    // Bridge, reconcile and gps set no flag in these fakes, so a resumed run takes them again even
    // when the reconstruction is complete.
    s.bridge = stage("bridge");
    s.reconcile_after_bridge = stage("reconcile");
    s.gps = stage("gps");
    // The last stage returns a result instead of a status and writes no state. It copies the image
    // names out of the context, which is gone by the time the test can look.
    s.train_and_publish = [this](CollectionContext& ctx) -> Result<PipelineResult> {
      taken.push_back("train");
      seen_names = ctx.image_names;
      PipelineResult r;
      r.projectId = paths.identifier;
      return r;
    };
    // Logged with a question mark because being asked is itself a step to check: the entry appears
    // whether or not a candidate is returned. The member is read when the stage is called, not
    // when the table is built.
    s.completed_candidate = [this](CollectionContext&) -> Result<std::optional<stdfs::path>> {
      taken.push_back("candidate?");
      return candidate;
    };
    s.publish_candidate = [this](CollectionContext&, const stdfs::path&) -> Result<PipelineResult> {
      taken.push_back("republish");
      return PipelineResult{};
    };
    return s;
  }

  // Each call builds a new runner, while taken and events keep growing, so a test that runs twice
  // clears taken in between.
  Result<PipelineResult> run(const CollectionStages& stages,
                             std::optional<ValidatedReconstruction> validated = std::nullopt) {
    auto runner = PipelineRunner(engines::EnginePaths{}, [this](PipelineEvent e) {
                    events.push_back(e);
                  }).with_invocation_access(access);
    // The only point where a test can reach the runner before the driver starts. The runner is
    // local to this function, so a pointer kept by the hook is valid only until run() returns.
    if (before_run) before_run(runner);
    ProjectManager manager(folder.parent_path());
    auto r = run_inputs_with_reconstruction(runner, manager, paths, metadata, on_disk(),
                                            EngineVerification{}, validated, stages);
    return r;
  }

  stdfs::path folder, clip;
  project::ProjectPaths paths;
  ProjectMetadata metadata;
  InputCheckpoint inputs;
  PipelineStateFile state;
  std::vector<std::string> taken;
  std::vector<std::string> seen_names;
  std::vector<PipelineEvent> events;
  // What the completed_candidate fake answers; empty stands for no valid candidate.
  std::optional<stdfs::path> candidate;
  std::function<void(PipelineRunner&)> before_run;
  // The folders the invocation may read; none: every path.
  std::optional<InvocationAccess> access;
};

using Names = std::vector<std::string>;

TEST_F(CollectionDriver, FreshRunTakesEveryStageInOrderAndRecordsEachOnDisk) {
  auto stages = fakes();
  // The fake is copied out before its slot is replaced, so that the wrapper can check the disk
  // first and then still log "train" and deliver the result.
  auto train = stages.train_and_publish;
  stages.train_and_publish = [&](CollectionContext& ctx) {
    // Everything before the tail is on disk by now.
    auto disk = on_disk();
    auto saved = value_of(input_checkpoint_of(disk));
    EXPECT_TRUE(saved->prepared);
    EXPECT_TRUE(saved->reshootEligible);
    EXPECT_TRUE(saved->executionPlan);  // the ordinary plan, written with the first state
    EXPECT_TRUE(disk.features_complete && disk.matching_complete && disk.reconstruction_complete);
    EXPECT_EQ(disk.frames->extracted_frames, 3u);
    EXPECT_EQ(disk.frames->initial_extracted_frames, 3u);
    return train(ctx);
  };
  auto r = run(stages);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(taken, (Names{"materials", "focal", "features", "matching", "mapping", "bridge",
                          "reconcile", "gps", "train"}));
  EXPECT_EQ(seen_names, (Names{"a.png", "b.png", "c.png"}));
  bool announced = false;
  for (const auto& e : events)
    announced = announced || (e.message == kPreparingImages &&
                              e.stage == project::PipelineStage::ExtractingFrames);
  EXPECT_TRUE(announced);
}

// Each case stores a set of flags and expects the run to start at the first step they leave open.
// With features and matching set but no reconstruction, that is mapping. In the last case only
// preparation is open: the fake leaves the other flags standing, so materials is followed directly
// by bridge, and focal is not taken because the features are already complete.
TEST_F(CollectionDriver, ResumedRunContinuesAtTheFirstUnfinishedStage) {
  struct Case {
    const char* what;
    bool prepared, features, matching, reconstruction;
    bool bridge;
    Names expected;
  } cases[] = {
      {"after preparation",
       true,
       false,
       false,
       false,
       true,
       {"focal", "features", "matching", "mapping", "bridge", "reconcile", "gps", "train"}},
      {"after matching",
       true,
       true,
       true,
       false,
       true,
       {"mapping", "bridge", "reconcile", "gps", "train"}},
      {"after mapping, bridge off", true, true, true, true, false, {"reconcile", "gps", "train"}},
      {"features set but not prepared",
       false,
       true,
       true,
       true,
       true,
       {"materials", "bridge", "reconcile", "gps", "train"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    taken.clear();
    inputs.prepared = c.prepared;
    // The plan has to exist before its bridge switch can be set through the optional. Each case
    // sets the plan and all flags anew, so nothing carries over from the case before.
    inputs.executionPlan = project::ExecutionPlan::ordinary();
    inputs.executionPlan->bridge.enabled = c.bridge;
    state.features_complete = c.features;
    state.matching_complete = c.matching;
    state.reconstruction_complete = c.reconstruction;
    save();
    auto r = run(fakes());
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(taken, c.expected);
  }
}

TEST_F(CollectionDriver, CompletedCandidateIsPublishedAgainWithoutAnyStage) {
  inputs.prepared = true;
  state.features_complete = state.matching_complete = state.reconstruction_complete = true;
  // This flag makes the driver ask for a finished candidate before anything else. The resume cases
  // leave it unset, and there "candidate?" does not appear.
  state.brush_complete = true;
  save();
  candidate = folder / "work" / "brush" / "out.ply";
  ASSERT_TRUE(run(fakes()));
  EXPECT_EQ(taken, (Names{"candidate?", "republish"}));

  // Without a valid candidate the run goes on through the tail.
  taken.clear();
  // Nothing is saved between the two runs, so the answer of the fake is the only thing the test
  // changes.
  candidate.reset();
  ASSERT_TRUE(run(fakes()));
  EXPECT_EQ(taken, (Names{"candidate?", "bridge", "reconcile", "gps", "train"}));
}

TEST_F(CollectionDriver, ValidatedReconstructionGoesStraightToTheTail) {
  inputs.prepared = true;
  state.features_complete = state.matching_complete = state.reconstruction_complete = true;
  save();
  // A reconstruction passed in by the caller skips even reconcile and gps, which a resumed run
  // with the same flags would take.
  ValidatedReconstruction v{folder / "work" / "colmap" / "sparse" / "0", {}, std::nullopt};
  ASSERT_TRUE(run(fakes(), v));
  EXPECT_EQ(taken, (Names{"train"}));
}

TEST_F(CollectionDriver, ImportedModelSkipsFeaturesMatchingMappingAndBridge) {
  colmap_test::TempDir tree;
  auto model = colmap_test::sample_model(3, 4, 2);
  // The camera gets the 64 by 48 size of the PNG files written below, so that the model and its
  // images agree.
  model.cameras[0].width = 64;
  model.cameras[0].height = 48;
  ASSERT_TRUE(model.write(tree / "sparse"));
  for (const auto& im : model.images)
    ASSERT_TRUE(colmap_test::make_png(tree / "images" / im.name, 64, 48));
  inputs = InputCheckpoint::make(
      GenerationInputs::colmap({tree / "sparse", tree / "images", std::nullopt, std::nullopt}));
  save();
  auto r = run(fakes());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(taken, (Names{"imported", "gps", "train"}));

  // Prepared, but the model was never recorded: prepared again from the start.
  taken.clear();
  inputs.prepared = true;
  inputs.importedReconstruction = true;
  // The first run left this flag set on disk. Saving it as false makes a state that claims to be
  // prepared but has no model, and the driver must go back to the import instead of on to mapping.
  state.reconstruction_complete = false;
  save();
  ASSERT_TRUE(run(fakes()));
  EXPECT_EQ(taken, (Names{"imported", "gps", "train"}));
}

TEST_F(CollectionDriver, EntryRefusesMissingRecordsWithoutWriting) {
  auto refused = [&](std::string_view message) {
    // The raw text is compared, so any change to the file shows, not just one in the fields a test
    // would think of.
    const std::string before = read(paths.state_json);
    auto r = run(fakes());
    ASSERT_FALSE(r);
    EXPECT_EQ(testing::text_of(r.error()), message);
    EXPECT_TRUE(taken.empty());
    EXPECT_EQ(read(paths.state_json), before);
  };
  state.generation_policy.reset();
  save();
  refused("Missing saved generation policy for the shared work order");
  state.inputs.reset();
  // Written directly because save() would put the checkpoint back. The policy is still missing
  // too, so the message also shows that the checkpoint is looked at first.
  ASSERT_TRUE(ProjectManager(folder.parent_path()).write_state(paths.state_json, state));
  refused("Missing input checkpoint");
}

TEST_F(CollectionDriver, FaultyStageTableStopsTheRun) {
  // An empty slot is refused by name once the run reaches it.
  auto stages = fakes();
  // The gap is not noticed at the start: materials, focal and features run before the driver
  // reaches the empty slot.
  stages.matching = nullptr;
  auto r = run(stages);
  ASSERT_FALSE(r);
  EXPECT_EQ(testing::text_of(r.error()), "Collection stage is not available: matching");
  EXPECT_EQ(taken, (Names{"materials", "focal", "features"}));
  // The flags of the stages that finished are on disk for the next run.
  EXPECT_TRUE(on_disk().features_complete);

  // A stage that does not record its completion would be run again and again.
  taken.clear();
  stages = fakes();
  // Without an effect this fake succeeds and writes the state but sets no flag. The run continues
  // from the disk of the first one, so it starts at matching, and mapping must appear once, not
  // repeatedly.
  stages.mapping = stage("mapping");
  r = run(stages);
  ASSERT_FALSE(r);
  EXPECT_EQ(testing::text_of(r.error()), "Collection stage did not record its completion: mapping");
  EXPECT_EQ(taken, (Names{"matching", "mapping"}));
}

TEST_F(CollectionDriver, CancelledRunStopsBeforeTheNextStageAndKeepsWhatWasRecorded) {
  auto stages = fakes();
  PipelineRunner* active = nullptr;
  before_run = [&](PipelineRunner& r) { active = &r; };
  auto features = stages.features;
  stages.features = [&](CollectionContext& ctx) {
    // The real fake runs first, so its flag is on disk before the cancel. The stage still reports
    // success, which leaves it to the driver to notice the cancellation before matching.
    auto s = features(ctx);
    active->cancel();
    return s;
  };
  auto r = run(stages);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(taken, (Names{"materials", "focal", "features"}));
  EXPECT_TRUE(on_disk().features_complete);
  EXPECT_TRUE((value_of(input_checkpoint_of(on_disk())))->prepared);
}

TEST_F(CollectionDriver, ChangedMaterialIsRefusedBeforePreparation) {
  // The new text differs in length, so the identity changes even if both writes get the same file
  // time.
  write(clip, "a different, longer content changes the size and so the identity");
  auto r = run(fakes());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("INPUT_CHANGED"), std::string::npos);
  EXPECT_TRUE(taken.empty());
}

// A material that has changed and also lies where the run may not read is refused for the
// access, before anything of it is looked at again.
TEST_F(CollectionDriver, AnAccessRefusalWinsOverAChangedMaterial) {
  write(clip, "a different, longer content changes the size and so the identity");
  const stdfs::path elsewhere = folder.parent_path() / "elsewhere";
  stdfs::create_directories(elsewhere);
  // Only this sibling folder may be read, and the clip lies outside it. The folder is created
  // first because canonical() fails on a path that does not exist.
  access = InvocationAccess({stdfs::canonical(elsewhere)});
  auto r = run(fakes());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("PATH_NOT_AUTHORIZED"), std::string::npos)
      << r.error().display();
  EXPECT_EQ(r.error().display().find("INPUT_CHANGED"), std::string::npos);
  EXPECT_TRUE(taken.empty());
}

}  // namespace
}  // namespace tz::pipeline::collection

namespace tz::pipeline::collection {
namespace {

// Every pass sets the runner's two shared flags from the prepared sources (the plan's panorama
// flag standing in while no source is a panorama): the panorama substage code and the image-set
// names, which the substages of the extraction and reconstruction events follow.
TEST_F(CollectionDriver, EveryPassSetsThePanoramaAndImageOnlyFlagsFromThePreparedSources) {
  using media::VideoProjection;
  struct Source {
    VideoProjection projection;
    bool video;
  };
  // The code is 1 if any source is a panorama or, with none, if the plan says so: the last case
  // has only a perspective photo and still gets 1 from plan_erp. The image-only flag is true only
  // without any video, so the photo beside a panorama video gives false.
  struct Case {
    const char* what;
    std::vector<Source> sources;
    bool plan_erp;
    uint32_t code;
    bool images_only;
  } cases[] = {
      {"a perspective video", {{VideoProjection::Perspective, true}}, false, 0, false},
      {"a panorama video beside photos",
       {{VideoProjection::Perspective, false}, {VideoProjection::Equirectangular, true}},
       false,
       1,
       false},
      {"panorama photos", {{VideoProjection::Equirectangular, false}}, false, 1, true},
      {"photos over a panorama source model",
       {{VideoProjection::Perspective, false}},
       true,
       1,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    taken.clear();
    // Stays empty if the focal stage is not reached, so the test fails on that instead of
    // comparing values that were never read.
    std::optional<std::pair<uint32_t, bool>> seen;
    auto stages = fakes();
    stages.prepare_materials = stage("materials", [&c](CollectionContext& ctx) {
      ctx.inputs.sources.clear();
      for (size_t i = 0; i < c.sources.size(); ++i) {
        SourceCheckpoint s;
        s.id = i == 0 ? "m1" : "m" + std::to_string(i + 1);
        s.names = {s.id + ".png"};
        s.projection = c.sources[i].projection;
        // The presence of a video record, even an empty one, is what marks the source as a video.
        if (c.sources[i].video) s.video = media::VideoInfo{};
        ctx.inputs.sources.push_back(s);
      }
      if (ctx.inputs.executionPlan) ctx.inputs.executionPlan->sourceHasErp = c.plan_erp;
    });
    // Focal is the first stage after preparation, so it sees the flags as set from the new
    // sources. It is taken only while features are unfinished.
    stages.focal_preflight = stage("focal", [&seen](CollectionContext& ctx) {
      seen = std::pair{ctx.runner.events().substage_code(), ctx.runner.events().panorama_images()};
    });
    // The flags start opposite to what the case expects, so that only the pass can set them.
    before_run = [&c](PipelineRunner& runner) {
      runner.events().set_substage_code(c.code == 0 ? 1 : 0);
      runner.events().set_panorama_images(!c.images_only);
    };
    // The previous case left its progress on disk. A new checkpoint for the same request, saved
    // with cleared flags, makes the next case start at preparation again.
    inputs = InputCheckpoint::make(inputs.request);
    state.features_complete = state.matching_complete = state.reconstruction_complete = false;
    save();
    auto r = run(stages);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->first, c.code);
    EXPECT_EQ(seen->second, c.images_only);
  }
}

}  // namespace
}  // namespace tz::pipeline::collection
