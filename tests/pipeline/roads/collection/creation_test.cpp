// Creation of a collection project through the runner's generate entry, with the real FFmpeg and
// the stand-in engines: the records the multi-source road receives, the project name, the
// catalogue entry, and a changed material refused before any project exists.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "core/result_checks.h"
#include "image/codecs/image.h"
#include "pipeline/materials/inputs/adoption.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "pipeline/program/reshoot_roads.h"
#include "pipeline/program/roads.h"
#include "pipeline/publication/transaction.h"
#include "pipeline/roads/collection/creation.h"
#include "pipeline/roads/collection/fixture.h"
#include "pipeline/roads/collection/reshoot_slots.h"
#include "pipeline/roads/collection/whole_road.h"
#include "pipeline/roads/reshoot/source_inspection.h"
#include "pipeline/roads/video/fixture.h"
#include "pipeline/run/work_order/work_order.h"
#include "project/store/catalog.h"
#include "sfm/gps/gps.h"
#include "splat/ply/ply.h"

namespace tz::pipeline::collection {
namespace {

using engines::testing::EnvVar;

MaterialInput material(std::string id, InputSource source) {
  MaterialInput m;
  m.id = std::move(id);
  m.source = std::move(source);
  return m;
}

TEST(CollectionProjectName, BaseNameAndInputTypeFollowTheRequest) {
  struct Case {
    GenerationInputs request;
    std::string base;
    project::ProjectInputType type;
  } cases[] = {
      {GenerationInputs::colmap({"/m", "/i", std::nullopt, std::nullopt}), "colmap",
       project::ProjectInputType::Images},
      {GenerationInputs::materials({material("a", InputSource::video("/a/b/clip.mp4"))}), "clip",
       project::ProjectInputType::Video},
      {GenerationInputs::materials({material("a", InputSource::image_folder("/a/photos/"))}),
       "photos", project::ProjectInputType::Images},
      {GenerationInputs::materials({material("a", InputSource::images({"/a/1.png", "/a/2.png"}))}),
       "images", project::ProjectInputType::Images},
      {GenerationInputs::materials({material("a", InputSource::video("/a.mp4")),
                                    material("b", InputSource::video("/b.mp4"))}),
       "mixed", project::ProjectInputType::Images},
      {GenerationInputs::materials({}), "mixed", project::ProjectInputType::Images},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(project_base_name(c.request), c.base);
    EXPECT_EQ(project_input_type(c.request), c.type) << c.base;
  }
}

class CollectionCreation : public testing::WholeRoadTest {
 protected:
  // `whole`: the program's own collection road runs, else a recording stand-in for it.
  Result<PipelineResult> generate(const GenerationInputs& request, bool whole = false,
                                  std::optional<PlannerEffectivenessTracker> tracker = {}) {
    auto roads = std::make_shared<WorkOrderRoads>(*default_work_order_roads());
    if (!whole)
      roads->run_inputs_with_reconstruction =
          [this](PipelineRunner&, const project::ProjectManager&,
                 const project::ProjectPaths& paths, project::ProjectMetadata& metadata,
                 project::PipelineStateFile state,
                 const EngineVerification&) -> Result<PipelineResult> {
        road_state = std::move(state);
        road_metadata = metadata;
        PipelineResult r;
        r.projectId = metadata.id;
        r.projectPath = paths.root;
        return r;
      };
    auto runner = testing::whole_road_runner(engines, request.to_json(), roads)
                      .with_planner_tracker(tracker)
                      .with_lifecycle_observer([this](const RunnerUpdate& u) {
                        std::lock_guard lock(updates_mutex);
                        if (u.tag() == 0) ++training_updates;
                      });
    auto done = runner.generate(request.primary_path(), projects(), presets::Quality::Fast);
    retry_started = runner.brush_retry_started();
    return done;
  }
  // The real FFmpeg and the stand-in COLMAP and trainer.
  engines::EnginePaths engine_paths() const { return engines.runner(); }

  std::optional<project::PipelineStateFile> road_state;
  std::optional<project::ProjectMetadata> road_metadata;
  // The lifecycle updates of the trainer hand-off and the trainer's attempts (tag 0), and the
  // runner's mark of a started out-of-memory retry, of the last run.
  std::mutex updates_mutex;
  size_t training_updates = 0;
  bool retry_started = false;
};

TEST_F(CollectionCreation, MixedRequestIsCreatedRecordedAndHandedToTheRoad) {
  auto photo_set = material("p", InputSource::image_folder(photos));
  photo_set.confirmedSmallImages = true;
  photo_set.confirmedImageOrder = true;
  auto request = GenerationInputs::materials({material("v", InputSource::video(video)), photo_set});
  auto r = generate(request);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(road_state && road_metadata);

  EXPECT_TRUE(road_metadata->name.ends_with("_mixed")) << road_metadata->name;
  EXPECT_EQ(road_metadata->input_type, project::ProjectInputType::Images);
  EXPECT_EQ(road_metadata->quality, presets::Quality::Fast);
  for (const char* sub : {"source", "work/frames", "work/colmap_frames", "work/masks",
                          "work/colmap", "work/brush", "logs"})
    EXPECT_TRUE(stdfs::is_directory(r->projectPath / sub)) << sub;

  // The road gets the canonical request with every identity and projection settled.
  auto inputs = input_checkpoint_of(*road_state);
  ASSERT_TRUE(inputs && *inputs);
  const auto& items = (*inputs)->request.items;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].identity, *InputSource::video(stdfs::canonical(video)).identity());
  EXPECT_TRUE(items[1].identity);
  for (const auto& item : items) EXPECT_NE(item.projection, media::VideoProjection::Auto);
  EXPECT_EQ(items[1].source.path, stdfs::canonical(photos));
  EXPECT_FALSE((*inputs)->prepared);
  EXPECT_TRUE(road_state->generation_policy);
  EXPECT_TRUE(road_state->configuration);
  EXPECT_TRUE(road_state->planner_enabled);
  EXPECT_EQ(road_state->image_matching_strategy, project::ImageMatchingStrategy::Sequential);

  // Entered in the catalogue under its id.
  auto index = project::load_index_from(value_of(project::index_path()));
  ASSERT_TRUE(index);
  bool listed = false;
  for (const auto& p : index->projects) listed = listed || p.id == road_metadata->id;
  EXPECT_TRUE(listed);
}

TEST_F(CollectionCreation, VideoAndTransparentPhotosRunToOnePublishedModel) {
  // Photos whose right half is transparent: their masks reach the feature extraction.
  const stdfs::path cutouts = tmp.path() / "cutouts";
  stdfs::create_directories(cutouts);
  for (const char* n : {"c1.png", "c2.png", "c3.png"})
    ASSERT_TRUE(image::save_image(cutouts / n, testing::rgba(64, 48, true)));
  auto photo_set = material("p", InputSource::image_folder(cutouts));
  photo_set.confirmedSmallImages = true;
  photo_set.confirmedImageOrder = true;
  auto request = GenerationInputs::materials({material("v", InputSource::video(video)), photo_set});
  auto r = generate(request, true);
  ASSERT_TRUE(r) << r.error().display();

  const stdfs::path ply = r->projectPath / "final.ply";
  ASSERT_TRUE(stdfs::is_regular_file(ply));
  EXPECT_EQ(r->finalPly, ply);
  auto inspected = splat::inspect_gaussian_ply(ply);
  ASSERT_TRUE(inspected) << inspected.error().display();
  EXPECT_GT(inspected->splat_count, 0u);
  // The photos are the second source; each has its mask under its prepared name + ".png".
  size_t masks = 0;
  for (const auto& e : stdfs::directory_iterator(r->projectPath / "work" / "masks")) {
    const std::string name = e.path().filename().string();
    masks += name.find("_s0001_") != std::string::npos && name.ends_with(".png.png");
  }
  EXPECT_EQ(masks, 3u);
  // One feature extraction per source, only the photos' with the mask folder; the pair list
  // through the matches importer; one mapper and one trainer run.
  std::ifstream calls(tmp.path() / "calls.log");
  size_t extractions = 0, masked = 0, pair_lists = 0, mappers = 0, trainings = 0;
  for (std::string line; std::getline(calls, line);) {
    if (line.starts_with("colmap feature_extractor --database_path")) {
      ++extractions;
      masked += line.find("--ImageReader.mask_path") != std::string::npos &&
                line.ends_with("source-1-group-0.txt");
    }
    pair_lists += line.starts_with("colmap matches_importer --") &&
                  line.find("input-pairs.txt --match_type pairs") != std::string::npos;
    mappers += line.starts_with("colmap mapper --");
    trainings += line.starts_with("brush_app --total-train-iters");
  }
  EXPECT_EQ(extractions, 2u);
  EXPECT_EQ(masked, 1u);
  EXPECT_EQ(pair_lists, 1u);
  EXPECT_EQ(mappers, 1u);
  EXPECT_EQ(trainings, 1u);
}

// The mapper of several sources runs under the run's planner switch: with the planner on, the
// bundle adjustment is chosen by what the machine offers (here no GPU), not refused as off.
TEST_F(CollectionCreation, TheMapperOfSeveralSourcesFollowsTheRunsPlannerSwitch) {
  auto r = generate(testing::video_and_photos(video, photos), true);
  ASSERT_TRUE(r) << r.error().display();
  const std::string log = value_of(fs::read_file(r->projectPath / "logs" / "colmap.log"));
  EXPECT_NE(log.find("BA: Ceres CPU; no compatible Caspar GPU"), std::string::npos) << log;
  EXPECT_EQ(log.find("automatic optimization is disabled"), std::string::npos) << log;
}

// Photos with GPS fixes beside a video: the GPS stage reads the fixes, records them in work/gps
// and (on a platform without native GPS acceptance) goes on with the run's own model, the
// checkpoint saying so; the photos are the source that took part.
TEST_F(CollectionCreation, GpsPhotosAreRecordedByTheGpsStageAndTheRunGoesOn) {
  const stdfs::path tagged = tmp.path() / "tagged";
  video_road::testing::make_photos(tagged, 6, true);
  auto photo_set = material("p", InputSource::image_folder(tagged));
  photo_set.confirmedSmallImages = true;
  photo_set.confirmedImageOrder = true;
  auto request = GenerationInputs::materials({material("v", InputSource::video(video)), photo_set});
  auto r = generate(request, true);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(stdfs::is_regular_file(r->projectPath / "final.ply"));

  auto text = fs::read_file(r->projectPath / "work" / "gps" / "manifest.json", 1 << 20);
  ASSERT_TRUE(text) << text.error().display();
  auto manifest = json::from_text<sfm::gps::Manifest>(*text);
  ASSERT_TRUE(manifest) << manifest.error().display();
  EXPECT_EQ(manifest->records.size(), 6u);
  auto state = project::ProjectManager::read_state(r->projectPath / "state.json");
  ASSERT_TRUE(state && state->gps);
  EXPECT_EQ(state->gps->status, "fallback");
  EXPECT_EQ(state->gps->fingerprint, value_of(sfm::gps::fingerprint(manifest->records)));
  auto inputs = input_checkpoint_of(*state);
  ASSERT_TRUE(inputs && *inputs && (*inputs)->gpsAssistance);
  EXPECT_EQ((*inputs)->gpsAssistance->detectedSourceIds, std::vector<std::string>{"p"});
}

// The trainer lines of the stand-ins' call log, in order.
std::vector<std::string> trainer_calls(const stdfs::path& log) {
  std::ifstream calls(log);
  std::vector<std::string> out;
  for (std::string line; std::getline(calls, line);)
    if (line.starts_with("brush_app --total-train-iters")) out.push_back(line);
  return out;
}

std::optional<uint64_t> max_splats_of(const std::string& call) {
  const std::string flag = "--max-splats ";
  const size_t at = call.find(flag);
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(call.substr(at + flag.size()));
}

TEST_F(CollectionCreation, OutOfMemoryRetrainsOnceUnderTheLoweredBudgetAndRecordsIt) {
  // The first run grows to 40000 splats (under the budget) and runs out of memory above 35000;
  // the retry's budget is four fifths of the count it reached.
  EnvVar mode{"TZ_STANDIN_BRUSH_MODE", "grow=40000,oom-above=35000"};
  PlannerEffectivenessTracker tracker;
  auto r = generate(testing::video_and_photos(video, photos), true, tracker);
  ASSERT_TRUE(r) << r.error().display();
  // The planner's figures are the retry's: the trainer that last started.
  const auto brush = tracker.snapshot().brush;
  ASSERT_TRUE(brush);
  EXPECT_TRUE(brush->oomRetryUsed);
  EXPECT_EQ(brush->maxSplats, 32000u);
  EXPECT_TRUE(stdfs::is_regular_file(r->projectPath / "final.ply"));

  const auto calls = trainer_calls(tmp.path() / "calls.log");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(max_splats_of(calls[1]), 32000u) << calls[1];
  EXPECT_NE(max_splats_of(calls[0]), max_splats_of(calls[1]));
  // Both runs export into the collection's training folder and read the shared dataset.
  for (const auto& call : calls) {
    EXPECT_NE(call.find("/work/brush/collection-training-0"), std::string::npos) << call;
    EXPECT_TRUE(call.ends_with("/work/brush/dataset")) << call;
  }
  EXPECT_TRUE(stdfs::is_regular_file(r->projectPath / "logs" / "brush-retry.log"));
  // The task service heard the hand-off, each of the two attempts being prepared and the retry's
  // start, and the runner marked the retry as started.
  EXPECT_EQ(training_updates, 4u);
  EXPECT_TRUE(retry_started);

  auto text = fs::read_file(r->projectPath / "state.json", 1 << 24);
  ASSERT_TRUE(text);
  auto state = project::PipelineStateFile::parse(*text);
  ASSERT_TRUE(state) << state.error().display();
  EXPECT_TRUE(state->brush_training.oom_retry_used);
  EXPECT_TRUE(state->brush_training.oom_retry_started);
  EXPECT_EQ(state->brush_training.oom_retry_source_count, 40000u);
  // The decisions a resumed run must find again.
  EXPECT_TRUE(state->resolution_plan);
  EXPECT_TRUE(state->brush_training.initial_resolved);
  EXPECT_TRUE(state->brush_training.dataset_identity);
  for (const char* entry :
       {"prepared", "features", "matching", "reconstruction", "trainingDataset", "brushCandidate"})
    EXPECT_TRUE(state->artifact_manifests.entries.contains(entry)) << entry;
}

// A run cut off after its publication record and before the model's install: the resumed run
// completes the publication without training, says what it is doing, rebuilds the result with
// the saved adoption warning, and its planner figures carry the collection's saved bridge
// figures and the published model.
TEST_F(CollectionCreation, APublicationCutOffBeforeItsInstallIsCompletedOnResumeWithItsFigures) {
  const GenerationInputs request = testing::video_and_photos(video, photos);
  auto r = generate(request, true);
  ASSERT_TRUE(r) << r.error().display();
  const stdfs::path file = r->projectPath / "work/publish-transaction.json";
  auto t = value_of(value_of(load_transaction(r->projectPath, file)));
  t.phase = PublicationPhase::Prepared;
  t.committed_at.reset();
  t.project_views_reconciled_at.reset();
  t.output_sha256.reset();
  ASSERT_TRUE(write_transaction(file, t));
  stdfs::remove(r->finalPly);
  stdfs::remove(tmp.path() / "calls.log");
  // The saved adoption says the photos took no part: the rebuilt result must say so too.
  auto state = value_of(project::ProjectManager::read_state(r->projectPath / "state.json"));
  auto inputs = value_of(value_of(input_checkpoint_of(state)));
  ASSERT_EQ(inputs.sourceAdoption.size(), 2u);
  inputs.sourceAdoption[1].adopted = false;
  set_input_checkpoint(state, inputs);
  ASSERT_TRUE(
      project::ProjectManager(projects()).write_state(r->projectPath / "state.json", state));
  const auto warning = source_adoption_warning(inputs);
  ASSERT_TRUE(warning);

  PlannerEffectivenessTracker tracker;
  std::mutex m;
  std::vector<PipelineEvent> events;
  auto roads = std::make_shared<WorkOrderRoads>(*default_work_order_roads());
  PipelineRunner again = PipelineRunner::new_with_planner(engine_paths(), true,
                                                          [&](PipelineEvent e) {
                                                            std::lock_guard lock(m);
                                                            events.push_back(std::move(e));
                                                          })
                             .with_inputs(request.to_json())
                             .with_work_order_roads(roads)
                             .with_planner_tracker(tracker);
  auto resumed = again.resume(r->projectId);
  ASSERT_TRUE(resumed) << resumed.error().display();
  EXPECT_TRUE(splat::inspect_gaussian_ply(r->finalPly));
  EXPECT_EQ(resumed->splatCount, r->splatCount);
  EXPECT_FALSE(stdfs::exists(tmp.path() / "calls.log"));  // no engine ran again
  EXPECT_EQ(resumed->warning, warning);

  const PlannerEffectivenessSnapshot figures = tracker.snapshot();
  ASSERT_TRUE(figures.finalResult);
  EXPECT_EQ(figures.finalResult->splatCount, resumed->splatCount);
  EXPECT_EQ(figures.finalResult->plySizeBytes, resumed->fileSize);
  // Two materials keep no single frame plan; their saved bridge figures come back.
  EXPECT_FALSE(figures.framePlan);
  EXPECT_TRUE(figures.bridge);
  std::lock_guard lock(m);
  EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                          [](const PipelineEvent& e) { return e.message == "正在恢复结果发布"; }));
}

TEST_F(CollectionCreation, MaterialChangedSinceConfirmationCreatesNoProject) {
  auto m = material("p", InputSource::image_folder(photos));
  m.confirmedSmallImages = true;
  m.confirmedImageOrder = true;
  m.identity = std::string(64, '0');
  auto r = generate(GenerationInputs::materials({m}));
  ASSERT_FALSE(r);
  EXPECT_EQ(testing::text_of(r.error()).rfind("INPUT_CHANGED", 0), 0u) << r.error().display();
  EXPECT_FALSE(road_state);
  EXPECT_FALSE(stdfs::exists(projects()) && !stdfs::is_empty(projects()));
}

// A re-shoot of a published collection: a second clip of the scene goes through generate_inputs
// with the source project's id and the confirmed options.
class CollectionReshoot : public CollectionCreation {
 protected:
  void SetUp() override {
    CollectionCreation::SetUp();
    if (HasFatalFailure()) return;
    auto r =
        generate(GenerationInputs::materials({material("v", InputSource::video(video))}), true);
    ASSERT_TRUE(r) << r.error().display();
    source = *r;
    second = tmp.path() / "second.mp4";
    video_road::testing::make_test_video(second, 2.0);
    stdfs::remove(tmp.path() / "calls.log");
  }

  PipelineRunner runner(const GenerationInputs& request,
                        const std::optional<project::ReshootOptions>& options) {
    std::optional<json::Value> saved;
    if (options) saved = options->to_json();
    return PipelineRunner::new_with_planner(engine_paths(), true, [](PipelineEvent) {})
        .with_inputs(request.to_json())
        .with_reshoot_options(saved)
        .with_work_order_roads(default_work_order_roads());
  }

  // The options the user confirmed for the source as it is now.
  project::ReshootOptions confirmed() {
    project::ReshootOptions o;
    o.condition = project::ModelCondition::Appearance;
    o.camera_relation = project::CameraRelation::Same;
    auto info = inspect_reshoot_source_v2(runner(GenerationInputs::materials({}), std::nullopt),
                                          source.projectId);
    EXPECT_TRUE(info) << info.error().display();
    if (info) o.source_identity = info->source_identity;
    o.projection = media::VideoProjection::Perspective;
    return o;
  }

  MaterialInput second_clip(bool relation = true) const {
    MaterialInput m = material("r", InputSource::video(second));
    if (relation) m.cameraRelation = project::CameraRelation::Same;
    return m;
  }

  Result<PipelineResult> reshoot(const GenerationInputs& request,
                                 const std::optional<project::ReshootOptions>& options) {
    PipelineRunner r = runner(request, options);
    return generate_reshoot_inputs(r, project::ProjectManager(projects(), true), source.projectId,
                                   presets::Quality::Fast);
  }

  std::map<std::string, std::string> hashes(const stdfs::path& folder) const {
    std::map<std::string, std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(folder))
      if (e.is_regular_file()) {
        auto bytes = fs::read_file(e.path());
        out[e.path().lexically_relative(folder).string()] =
            bytes ? crypto::sha256_hex(*bytes) : "unreadable";
      }
    return out;
  }

  PipelineResult source;
  stdfs::path second;
};

TEST_F(CollectionReshoot, SecondClipPublishesANewModelAndTheSourceStaysAsItWas) {
  const auto before = hashes(source.projectPath);
  auto r = reshoot(GenerationInputs::materials({second_clip()}), confirmed());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_NE(r->projectPath, source.projectPath);
  ASSERT_TRUE(stdfs::is_regular_file(r->finalPly)) << r->finalPly;
  auto ply = splat::inspect_gaussian_ply(r->finalPly);
  ASSERT_TRUE(ply) << ply.error().display();
  EXPECT_GT(ply->splat_count, 0u);

  auto source_metadata =
      project::ProjectManager::read_metadata(source.projectPath / "project.json");
  auto metadata = project::ProjectManager::read_metadata(r->projectPath / "project.json");
  auto state = project::ProjectManager::read_state(r->projectPath / "state.json");
  ASSERT_TRUE(source_metadata && metadata && state);
  EXPECT_EQ(metadata->name, source_metadata->name + "_补拍");
  EXPECT_EQ(metadata->status, project::ProjectStatus::Completed);
  ASSERT_TRUE(metadata->reshoot);
  EXPECT_EQ(metadata->reshoot->source_project_id, source.projectId);
  EXPECT_EQ(metadata->reshoot->reshoot_source_path, r->projectPath / "source");

  // The frozen source comes first under its snapshot names, the clip after it.
  auto inputs = input_checkpoint_of(*state);
  ASSERT_TRUE(inputs && *inputs);
  const auto& sources = (*inputs)->sources;
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].id, "__source");
  EXPECT_EQ(sources[1].id, "r");
  // Only the new clip has an adoption record; the frozen source is the re-shoot's base.
  ASSERT_EQ((*inputs)->sourceAdoption.size(), 1u);
  EXPECT_EQ((*inputs)->sourceAdoption[0].sourceId, "r");
  EXPECT_TRUE((*inputs)->sourceAdoption[0].adopted);
  EXPECT_EQ((*inputs)->sourceAdoption[0].registeredFrames, sources[1].adopted);
  EXPECT_TRUE((*inputs)->unused.empty());
  ASSERT_TRUE(state->reshoot && state->reshoot->recipe);
  const auto& recipe = *state->reshoot->recipe;
  EXPECT_EQ(recipe.source_names, sources[0].names);
  EXPECT_EQ(recipe.new_names, sources[1].names);
  EXPECT_EQ(recipe.batch_id, project::uuid_simple(metadata->id));
  EXPECT_EQ(recipe.actual.reconstruction, project::ReconstructionMode::Incremental);
  EXPECT_EQ(recipe.actual.training, project::TrainingMode::Cold);
  EXPECT_EQ(state->reshoot->source_image_count, sources[0].names.size());
  // Published only with the proof that the clip joined the source's model.
  ASSERT_TRUE(state->reshoot->connection_proof);
  EXPECT_GT(state->reshoot->connection_proof->old_registered, 0u);
  EXPECT_GT(state->reshoot->connection_proof->new_registered, 0u);
  ASSERT_TRUE((*inputs)->executionPlan);
  EXPECT_EQ((*inputs)->executionPlan->reconstruction.kind,
            project::ReconstructionPlan::Kind::Incremental);
  for (const auto& name : sources[0].names)
    EXPECT_TRUE(stdfs::is_regular_file(r->projectPath / "work/colmap_frames" / name)) << name;
  EXPECT_TRUE(stdfs::is_regular_file(r->projectPath / "work/colmap/base-database.db"));

  EXPECT_EQ(hashes(source.projectPath), before);
}

// An incremental mapping whose fixed source frames come back moved is not the source's frame:
// a re-shoot that allows it falls back, once, to a full reconstruction in the next attempt
// folder and still publishes; one that does not is refused with nothing published.
TEST_F(CollectionReshoot, AMappingThatMovesTheSourceFallsBackOnceToAFullReconstruction) {
  EnvVar shifted{"TZ_STANDIN_COLMAP_MODE", "shift-input=5"};
  struct Case {
    bool allow;
    const char* name;
  };
  for (const Case c : {Case{false, "refused"}, Case{true, "fallback"}}) {
    SCOPED_TRACE(c.name);
    // The task's retry setting decides whether the re-shoot may fall back.
    media::GenerationPolicy policy;
    policy.auto_retry_enabled = c.allow;
    auto events = std::make_shared<std::vector<PipelineEvent>>();
    auto sink = std::make_shared<std::mutex>();
    PipelineRunner r = PipelineRunner::new_with_planner(engine_paths(), true,
                                                        [events, sink](PipelineEvent e) {
                                                          std::lock_guard lock(*sink);
                                                          events->push_back(std::move(e));
                                                        })
                           .with_inputs(GenerationInputs::materials({second_clip()}).to_json())
                           .with_reshoot_options(confirmed().to_json())
                           .with_generation_policy(policy)
                           .with_work_order_roads(default_work_order_roads());
    auto result = generate_reshoot_inputs(r, project::ProjectManager(projects(), true),
                                          source.projectId, presets::Quality::Fast);
    std::lock_guard lock(*sink);
    const auto notice = std::find_if(events->begin(), events->end(), [](const PipelineEvent& e) {
      return e.message == "当前方案未能完成，正在自动改用更耗时的方案。";
    });
    if (!c.allow) {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().display().find("补拍画面未能注册到同一场景"), std::string::npos)
          << result.error().display();
      EXPECT_EQ(notice, events->end());
      continue;
    }
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_TRUE(splat::inspect_gaussian_ply(result->finalPly));
    ASSERT_NE(notice, events->end());
    EXPECT_EQ(notice->level, EventLevel::Warning);
    EXPECT_EQ(notice->stage, project::PipelineStage::Reconstructing);
    auto state = value_of(project::ProjectManager::read_state(result->projectPath / "state.json"));
    ASSERT_TRUE(state.reshoot && state.reshoot->recipe);
    EXPECT_EQ(state.reshoot->recipe->reconstruction_fallbacks, 1);
    EXPECT_EQ(state.reshoot->recipe->actual.reconstruction, project::ReconstructionMode::Full);
    auto inputs = value_of(input_checkpoint_of(state));
    ASSERT_TRUE(inputs && inputs->executionPlan);
    EXPECT_EQ(inputs->executionPlan->reconstruction.kind, project::ReconstructionPlan::Kind::Full);
    EXPECT_TRUE(stdfs::is_directory(result->projectPath / "work/colmap/sparse-attempt-1"));
  }
}

TEST_F(CollectionReshoot, APublicationInterruptedBeforeItsCommitIsProvenAndCompletedOnResume) {
  auto r = reshoot(GenerationInputs::materials({second_clip()}), confirmed());
  ASSERT_TRUE(r) << r.error().display();
  // The run stopped just before the install: the candidate is there, final.ply is not, and the
  // proof of the candidate's connection was never saved.
  const stdfs::path file = r->projectPath / "work/publish-transaction.json";
  auto t = value_of(value_of(load_transaction(r->projectPath, file)));
  t.phase = PublicationPhase::Prepared;
  t.committed_at.reset();
  t.project_views_reconciled_at.reset();
  t.output_sha256.reset();
  ASSERT_TRUE(write_transaction(file, t));
  stdfs::remove(r->finalPly);
  auto state = project::ProjectManager::read_state(r->projectPath / "state.json");
  ASSERT_TRUE(state && state->reshoot);
  state->reshoot->connection_proof.reset();
  ASSERT_TRUE(
      project::ProjectManager(projects()).write_state(r->projectPath / "state.json", *state));

  PipelineRunner again = runner(GenerationInputs::materials({second_clip()}), confirmed());
  auto resumed = again.resume(r->projectId);
  ASSERT_TRUE(resumed) << resumed.error().display();
  EXPECT_TRUE(splat::inspect_gaussian_ply(r->finalPly));
  auto saved = project::ProjectManager::read_state(r->projectPath / "state.json");
  ASSERT_TRUE(saved && saved->reshoot && saved->reshoot->connection_proof);
  EXPECT_GT(saved->reshoot->connection_proof->new_registered, 0u);
}

TEST_F(CollectionReshoot, UnconfirmedOrChangedSourcesAreRefusedBeforeTheRecordsAreCompleted) {
  project::ReshootOptions stale = confirmed();
  stale.source_identity = std::string(64, '0');
  struct Case {
    const char* name;
    GenerationInputs request;
    std::optional<project::ReshootOptions> options;
    std::string error;
  } cases[] = {
      {"no options", GenerationInputs::materials({second_clip()}), std::nullopt,
       "CONFIRMATION_REQUIRED"},
      {"no camera relation", GenerationInputs::materials({second_clip(false)}), confirmed(),
       "CONFIRMATION_REQUIRED"},
      {"source changed", GenerationInputs::materials({second_clip()}), stale, "INPUT_CHANGED"},
      {"imported model",
       GenerationInputs::colmap({source.projectPath / "work/colmap/authoritative",
                                 source.projectPath / "work/colmap_frames", std::nullopt,
                                 std::nullopt}),
       confirmed(), std::string(kReshootColmapRefused)},
  };
  const auto before = hashes(source.projectPath);
  for (const auto& c : cases) {
    auto r = reshoot(c.request, c.options);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(testing::text_of(r.error()), c.error) << c.name;
  }
  // No project was seeded with re-shoot records, and the source was only read.
  for (const auto& e : stdfs::directory_iterator(projects())) {
    if (!stdfs::is_regular_file(e.path() / "project.json") || e.path() == source.projectPath)
      continue;
    auto m = project::ProjectManager::read_metadata(e.path() / "project.json");
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->reshoot) << e.path();
  }
  EXPECT_EQ(hashes(source.projectPath), before);
}

TEST(FrozenFrameIndex, FrameStemsGiveTheirNumberOtherNamesTheirPosition) {
  struct Case {
    const char* name;
    uint64_t index;
  } cases[] = {{"frame_000123.jpg", 123}, {"frame_+7.png", 7},
               {"sub/frame_9.png", 9},    {"frame_.png", 4},
               {"frame_12a.png", 4},      {"frame_-1.png", 4},
               {"shot_000123.jpg", 4},    {"frame_99999999999999999999.png", 4}};
  for (const auto& c : cases) EXPECT_EQ(frozen_frame_index(c.name, 4), c.index) << c.name;
}

}  // namespace
}  // namespace tz::pipeline::collection
