// The resume recoveries as the dispatcher runs them over real projects: the bridge-backfill
// rollback of a video work order (also killed at random points), the continuation preparation
// with the retry cache archive, and the working-database rebuild of a collection re-shoot.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "core/result_checks.h"
#include "core/threads/job.h"
#include "pipeline/artifacts/checks/invalidation.h"
#include "pipeline/materials/inputs/checkpoint.h"
#include "pipeline/materials/inputs/material.h"
#include "pipeline/program/roads.h"
#include "pipeline/recovery/retry_archive/archive.h"
#include "pipeline/recovery/working_database/kill_loop.h"
#include "pipeline/recovery/working_database/private_base.h"
#include "pipeline/recovery/working_database/rebuild.h"
#include "pipeline/reshoot/connection/connection.h"
#include "pipeline/roads/collection/focal_preflight/focal_preflight.h"
#include "pipeline/roads/video/bridge/recovery.h"
#include "pipeline/run/runner.h"
#include "pipeline/run/test_runner.h"
#include "pipeline/run/work_order/work_order.h"
#include "pipeline/training/input_dataset.h"
#include "pipeline/training/support.h"
#include "project/test_env.h"
#include "sfm/colmap_test_support.h"
#include "sfm/database/sqlite.h"
#include "sfm/inputs/reshoot_snapshot.h"

namespace tz::pipeline {
namespace {

namespace stdfs = std::filesystem;
namespace bridge = legacy_bridge_recovery;
using project::PipelineStateFile;
using project::ProjectManager;
using project::ProjectMetadata;
using project::ProjectPaths;

constexpr const char* kProjectId = "0b7d8a34-8f4e-4a53-9d56-3a5d1c0b9e11";

std::string message(const Error& e) {
  return e.text() ? *e.text() : e.display();
}

std::string read_text(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_text(const stdfs::path& p, std::string_view text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

sqlite::OpenOptions read_write() {
  sqlite::OpenOptions o;
  o.mode = sqlite::OpenOptions::Mode::ReadWrite;
  o.create = true;
  o.uri = false;
  return o;
}

std::string database_identity(const stdfs::path& db) {
  auto d = sqlite::Database::open(db, read_write());
  if (!d) return "<unopenable>";
  CancellationToken token;
  auto id = bridge::semantic_identity(*d, token);
  return id ? *id : "<unreadable>";
}

// The journal lines of the project's retry preparation that contain every one of `parts`.
size_t journal_lines_with(const ProjectPaths& paths, std::initializer_list<std::string> parts) {
  std::istringstream in(read_text(paths.logs / "retry-preparation.log"));
  size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) ++n;
  }
  return n;
}

// The built-in roads without the video road's checkpoint normalisation: the fixtures hold no
// video record, which that normalisation (not under test here) would take as stale frames.
WorkOrderRoads without_normalization() {
  WorkOrderRoads r = *default_work_order_roads();
  r.normalize_checkpoints = [](const ProjectPaths&, PipelineStateFile&) { return Status{}; };
  return r;
}

// The project the dispatcher continues, its runner with the built-in roads (the road itself is
// a stand-in that records the state it was given), and the dispatch.
class Recoveries : public project::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    open_project(dir / "projects" / "p1");
  }

  void open_project(const stdfs::path& folder) {
    stdfs::create_directories(folder / "logs");
    paths = ProjectPaths::existing(kProjectId, folder);
    metadata.id = paths.identifier;
    metadata.name = "p1";
    metadata.project_path = folder;
    state = PipelineStateFile::created_for(metadata.quality, metadata.input_type);
    road_state.reset();
  }

  void save() {
    ASSERT_TRUE(ProjectManager::write_metadata(paths.project_json, metadata));
    ASSERT_TRUE(ProjectManager(paths.root.parent_path()).write_state(paths.state_json, state));
  }

  WorkOrderRoads roads() {
    WorkOrderRoads r = without_normalization();
    RoadFn road = [this](PipelineRunner&, const ProjectManager&, const ProjectPaths&,
                         ProjectMetadata&, PipelineStateFile s,
                         const EngineVerification&) -> Result<PipelineResult> {
      road_state = std::move(s);
      return PipelineResult{};
    };
    r.run_project = road;
    r.run_inputs_with_reconstruction = road;
    return r;
  }

  Result<PipelineResult> dispatch(WorkOrderRoads r) {
    auto saved = ProjectManager::read_state(paths.state_json);
    if (!saved) return fail(saved.error());
    auto runner = PipelineRunner(engines::EnginePaths{}, [](PipelineEvent) {
                  }).with_work_order_roads(std::make_shared<const WorkOrderRoads>(std::move(r)));
    ProjectManager manager(paths.root.parent_path());
    return execute_configured_work_order(runner, manager, paths, *saved, metadata,
                                         EngineVerification{});
  }

  ProjectPaths paths;
  ProjectMetadata metadata;
  PipelineStateFile state;
  std::optional<PipelineStateFile> road_state;
  CancellationToken token;
};

// ---- Bridge-backfill rollback ----

// A video project after its first reconstruction (frames 0, 10, 20, 30 in the working database
// and an initial model), a rollback snapshot taken before a backfill that adds frames 5 and 15,
// and that backfill run: its frames and its rows are in place and the rollback is decided.
class BridgeRollback : public Recoveries {
 protected:
  void SetUp() override {
    Recoveries::SetUp();
    for (const auto& d : {paths.frames, paths.colmap_frames, paths.colmap})
      stdfs::create_directories(d);
    for (uint64_t i : {0, 10, 20, 30}) {
      request.plan.selected_frames.push_back({i, static_cast<double>(i) / 10});
      write_text(paths.frames / media::frame_image_name(i, false), "frame");
      write_text(paths.colmap_frames / media::frame_image_name(i, false), "frame");
    }
    request.plan.rescue_max_frames = 6;
    request.plan.bridge_source_frames = 40;
    request.frames = project::FrameState::from_plan(request.plan);
    request.frames.extracted_frames = 4;
    request.bridge_plan.initial_input_images = 4;
    request.bridge_plan.initial_registered_images = 2;
    request.bridge_plan.initial_registration_ratio = 0.5;
    request.bridge_plan.available_budget = 2;
    request.bridge_plan.selected_frame_indices = {5, 15};
    request.initial_model = "sparse/0";
    request.initial_registered = 2;
    request.initial_points = 100;
    request.actual_transparency = false;
    {
      auto db = sqlite::Database::open(paths.colmap / "database.db", read_write());
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->exec(
          "CREATE TABLE images(image_id INTEGER PRIMARY KEY, name TEXT, camera_id INTEGER);"
          "INSERT INTO images VALUES(1,'frame_0000000000.jpg',1),(2,'frame_0000000010.jpg',1),"
          "(3,'frame_0000000020.jpg',1),(4,'frame_0000000030.jpg',1)"));
    }
    for (const char* f : {"cameras.bin", "images.bin", "points3D.bin"})
      write_text(paths.colmap / "sparse" / "0" / f, f);
    before = database_identity(paths.colmap / "database.db");
    ASSERT_TRUE(bridge::prepare(paths, request, token));
    state.frames = request.frames;
    state.bridge_backfill.plan = request.bridge_plan;
    state.bridge_backfill.initial_model = "work/colmap/sparse/0";
    decide_rollback();
  }

  // The backfill writes its frames and rows, the road rejects it and the rollback is marked.
  void decide_rollback() {
    for (uint64_t i : {5, 15}) {
      write_text(paths.frames / media::frame_image_name(i, false), "bridge");
      write_text(paths.colmap_frames / media::frame_image_name(i, false), "bridge");
    }
    {
      auto db = sqlite::Database::open(paths.colmap / "database.db", read_write());
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->exec("INSERT OR REPLACE INTO images VALUES(5,'frame_0000000005.jpg',1)"));
    }
    state.bridge_backfill.status = media::BridgeBackfillStatus::Running;
    state.bridge_backfill.selected_model.reset();
    save();
    ASSERT_TRUE(bridge::mark_rollback(paths, 1234, token));
  }

  bool pending() {
    auto s = bridge::read_snapshot(paths);
    EXPECT_TRUE(s && *s);
    return s && *s && (*s)->rollback_pending;
  }

  // The project as an uninterrupted rollback leaves it.
  void expect_rolled_back(const PipelineStateFile& s) {
    EXPECT_EQ(s.bridge_backfill.status, media::BridgeBackfillStatus::FailedRolledBack);
    EXPECT_EQ(s.bridge_backfill.selected_model, "work/colmap/sparse/0");
    EXPECT_EQ(s.bridge_backfill.final_registered_images, 2u);
    EXPECT_EQ(s.bridge_backfill.duration_ms, 1234u);
    EXPECT_EQ(s.frames, request.frames);
    EXPECT_EQ(database_identity(paths.colmap / "database.db"), before);
    for (uint64_t i : {5, 15}) {
      EXPECT_FALSE(stdfs::exists(paths.frames / media::frame_image_name(i, false)));
      EXPECT_FALSE(stdfs::exists(paths.colmap_frames / media::frame_image_name(i, false)));
    }
    EXPECT_TRUE(stdfs::exists(paths.frames / media::frame_image_name(10, false)));
  }

  bridge::PrepareRequest request;
  std::string before;
};

TEST_F(BridgeRollback, IsWrittenAsAReuseBarrierAndAcknowledgedBeforeTheRoad) {
  auto r = dispatch(roads());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(pending());
  auto saved = ProjectManager::read_state(paths.state_json);
  ASSERT_TRUE(saved);
  expect_rolled_back(*saved);
  ASSERT_TRUE(road_state);
  expect_rolled_back(*road_state);
  EXPECT_EQ(journal_lines_with(paths, {"status=completed", "operation=write_retry_reuse_barrier",
                                       "path_role=project_state", "cache=colmap"}),
            1u);

  // A material work order never rolls a video backfill back.
  decide_rollback();
  state.inputs = json::Value::object();
  save();
  WorkOrderRoads materials = roads();
  materials.normalize_collection_cancellable =
      [](const ProjectPaths&, PipelineStateFile s, const CancellationToken&,
         const std::optional<std::string>&) -> Result<NormalizedState> {
    return NormalizedState{std::move(s), false};
  };
  // Nor its focal preflight: this checkpoint is an empty stand-in.
  materials.apply_collection_focal_preflight = nullptr;
  ASSERT_TRUE(dispatch(materials));
  EXPECT_TRUE(pending());
}

// The child of the kill loop: one resume of the project, as the task service starts it.
// The resume's restore is one job on the blocking pool: a job that fails is the run's plain
// error with the failure's text, and nothing of the project was restored or acknowledged.
TEST_F(BridgeRollback, ARestoreJobThatFailsIsTheResumesErrorAndRestoresNothing) {
  pool::set_job_fault([](std::string_view name) {
    if (name == bridge::kRestoreJob) throw std::runtime_error("restore worker lost");
  });
  auto r = dispatch(roads());
  pool::set_job_fault({});
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()), "restore worker lost");
  EXPECT_FALSE(road_state);
  EXPECT_TRUE(pending());
  EXPECT_NE(database_identity(paths.colmap / "database.db"), before);
  EXPECT_TRUE(stdfs::exists(paths.frames / media::frame_image_name(5, false)));
}

TEST(DispatcherKillChild, Resume) {
  const auto root = tz::testing::kill_loop_project();
  if (!root) GTEST_SKIP() << "run by the kill loop only";
  const auto paths = ProjectPaths::existing(kProjectId, *root);
  auto metadata = ProjectManager::read_metadata(paths.project_json);
  auto state = ProjectManager::read_state(paths.state_json);
  ASSERT_TRUE(metadata && state);
  WorkOrderRoads roads = without_normalization();
  roads.run_project = [](PipelineRunner&, const ProjectManager&, const ProjectPaths&,
                         ProjectMetadata&, PipelineStateFile,
                         const EngineVerification&) -> Result<PipelineResult> {
    return PipelineResult{};
  };
  auto runner = PipelineRunner(engines::EnginePaths{}, [](PipelineEvent) {
                }).with_work_order_roads(std::make_shared<const WorkOrderRoads>(roads));
  ProjectManager manager(paths.root.parent_path());
  tz::testing::kill_loop_ready();
  auto r = execute_configured_work_order(runner, manager, paths, *state, *metadata,
                                         EngineVerification{});
  ASSERT_TRUE(r) << r.error().display();
}

// Resumes killed anywhere in the rollback: while the snapshot is still pending the next resume
// repeats the restore; once it is not, the project is the rolled-back one. After every kill a
// finished resume gives exactly what an uninterrupted rollback gives.
TEST_F(BridgeRollback, KilledResumesAlwaysEndInTheRolledBackProject) {
  tz::testing::KillLoop loop("DispatcherKillChild.Resume", paths.root);
  // The length of a whole resume: the shortest of three, the first being slowed by cold caches.
  auto whole = std::chrono::microseconds::max();
  for (int i = 0; i < 3; ++i) {
    if (!pending()) decide_rollback();
    ASSERT_EQ(loop.run(std::chrono::microseconds(-1)), 0);
    whole = std::min(whole, std::max(loop.last_run(), std::chrono::microseconds(1000)));
    ASSERT_FALSE(pending());
  }

  std::mt19937 random(20261231);
  int killed = 0;
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    if (!pending()) decide_rollback();
    const int status = loop.run(std::chrono::microseconds(random() % (whole.count() + 1)));
    if (status == -1) {
      ++killed;
    } else {
      ASSERT_EQ(status, 0);
    }
    auto saved = ProjectManager::read_state(paths.state_json);
    ASSERT_TRUE(saved) << saved.error().display();
    if (!pending()) expect_rolled_back(*saved);
    if (::testing::Test::HasFailure()) return;
  }
  // A loaded machine stretches some resumes past the measured length, so not every round
  // kills; a third of them still must.
  EXPECT_GE(killed, 10);
  ASSERT_EQ(loop.run(std::chrono::microseconds(-1)), 0);
  EXPECT_FALSE(pending());
  expect_rolled_back(value_of(ProjectManager::read_state(paths.state_json)));
}

// ---- Continuation preparation and the working-database rebuild ----

// A collection re-shoot bound to a real snapshot, with a stale working database and trainer
// folder in its work folder.
class CollectionRebuild : public Recoveries {
 protected:
  void SetUp() override {
    Recoveries::SetUp();
    const stdfs::path src = dir / "source";
    stdfs::create_directories(src / "sparse");
    sfm::Model m = colmap_test::sample_model(3, 4, 2);
    ASSERT_TRUE(m.write(src / "sparse"));
    ASSERT_EQ(colmap_test::make_colmap4_database(src / "database.db", m), "");
    sfm::ReshootSnapshotBuilder b;
    b.model(src / "sparse").coordinate_frame_id("frame").database(src / "database.db");
    auto s = sfm::build_observed(b, paths.work / sfm::kSnapshotFolderName, {}, {});
    ASSERT_TRUE(s) << s.error().display();
    json::Value plan = json::Value::object();
    plan.set("matching", json::Value("reshootCrossSource"));
    state.inputs = json::Value::object();
    state.inputs->set("executionPlan", std::move(plan));
    state.reshoot = project::ReshootState{};
    state.reshoot->snapshot_v3_identity = s->content_identity;
    state.reshoot->snapshot_v3_ready = true;
    write_text(paths.colmap / "database.db", "stale working database");
    write_text(paths.brush / "attempt" / "final.ply.tmp", "stale trainer output");
  }

  WorkOrderRoads collection_roads() {
    WorkOrderRoads r = roads();
    // The checkpoint normalisation of the material road is not under test here.
    r.normalize_collection_cancellable =
        [](const ProjectPaths&, PipelineStateFile s, const CancellationToken&,
           const std::optional<std::string>&) -> Result<NormalizedState> {
      return NormalizedState{std::move(s), false};
    };
    // Nor is the focal preflight: the saved inputs here hold only their execution plan.
    r.apply_collection_focal_preflight = nullptr;
    return r;
  }

  std::optional<stdfs::path> archived(const std::string& cache) {
    const stdfs::path root = paths.work / "cache-archive";
    if (!stdfs::exists(root)) return std::nullopt;
    for (const auto& run : stdfs::directory_iterator(root))
      if (stdfs::exists(run.path() / cache)) return run.path() / cache;
    return std::nullopt;
  }
};

TEST_F(CollectionRebuild, TheDispatcherFinishesOrBeginsTheRebuildFromThePrivateBase) {
  struct Case {
    const char* name;
    bool pending_on_disk;  // a rebuild that an earlier run began and did not finish
  };
  for (const Case& c :
       {Case{"pending rebuild finished", true}, Case{"recovery asks for a rebuild", false}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    WorkOrderRoads r = collection_roads();
    if (c.pending_on_disk) {
      invalidate_database_for_rebuild(state);
      state.database_recovery_pending = "incomplete_feature_database";
    } else {
      r.recover_working_database = [](const ProjectPaths&, const PipelineStateFile&,
                                      const CancellationToken&) -> Result<WorkingDatabaseRecovery> {
        return WorkingDatabaseRecovery{WorkingDatabaseRecovery::Outcome::RebuildRequired,
                                       "sqlite_recovery_invalid"};
      };
    }
    save();
    auto result = dispatch(r);
    ASSERT_TRUE(result) << result.error().display();

    auto saved = ProjectManager::read_state(paths.state_json);
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->database_recovery_pending);
    EXPECT_TRUE(saved->retry_cache_pending.empty());
    ASSERT_TRUE(road_state);
    EXPECT_FALSE(road_state->database_recovery_pending);
    // The stale caches are archived, not deleted, and the base is a private copy.
    ASSERT_TRUE(archived("colmap"));
    EXPECT_EQ(read_text(value_of(archived("colmap")) / "database.db"), "stale working database");
    ASSERT_TRUE(archived("brush"));
    const stdfs::path base = paths.colmap / working_database::kBaseDatabaseName;
    EXPECT_EQ(read_text(base),
              read_text(paths.work / sfm::kSnapshotFolderName / "colmap/database.db"));
    EXPECT_EQ(stdfs::hard_link_count(base), 1u);
    EXPECT_TRUE(stdfs::is_directory(paths.colmap / working_database::kBaseModelName));
    EXPECT_TRUE(stdfs::is_directory(paths.brush));
    EXPECT_FALSE(stdfs::exists(paths.colmap / "database.db"));
    // Every step is journalled, and every move is observed.
    EXPECT_EQ(
        journal_lines_with(paths, {"status=completed", "operation=write_retry_archive_progress",
                                   "path_role=project_state", "cache=colmap"}),
        2u)
        << "the archive's progress and the rebuild's final write";
    EXPECT_GE(journal_lines_with(paths, {"cache=colmap", "archiveIo=", "rename_retry_cache",
                                         "\"outcome\":\"completed\""}),
              1u);
    if (!c.pending_on_disk) {
      EXPECT_EQ(journal_lines_with(
                    paths, {"operation=recover_working_database", "outcome=cache_rebuild_required",
                            "reason=sqlite_recovery_invalid"}),
                1u);
    }
  }
}

// A resume after the rebuild that finds a focal change an earlier run began: the change archives
// the caches the rebuild laid out, so the private base is restored from the snapshot once more
// before the road.
TEST_F(CollectionRebuild, AFocalChangeAfterTheRebuildRestoresThePrivateBaseAgain) {
  MaterialInput m;
  m.id = "clip";
  m.source = InputSource::video(dir / "clip.mp4");
  m.identity = "clip-identity";
  InputCheckpoint inputs = InputCheckpoint::make(GenerationInputs::materials({m}));
  inputs.executionPlan = project::ExecutionPlan::ordinary();
  inputs.executionPlan->matching = project::MatchPlan::ReshootCrossSource;
  set_input_checkpoint(state, inputs);
  invalidate_database_for_rebuild(state);
  state.database_recovery_pending = "incomplete_feature_database";
  save();
  auto rebuilt = dispatch(collection_roads());
  ASSERT_TRUE(rebuilt) << rebuilt.error().display();
  const stdfs::path base = paths.colmap / working_database::kBaseDatabaseName;
  ASSERT_TRUE(stdfs::exists(base));

  FocalRecord record;
  record.sourceId = "clip";
  record.checkpoint.image_name = "a.png";
  record.checkpoint.sha256 = std::string(64, 'a');
  record.checkpoint.width = 4000;
  record.checkpoint.height = 3000;
  record.checkpoint.camera_params = {3600, 2000, 1500, 0};
  record.rawFocalLength = "28/1";
  record.rawXResolution = "4000000/244";
  record.unit = 2;
  // The earlier run recorded the change (and the caches it outdates) and stopped.
  state = value_of(ProjectManager::read_state(paths.state_json));
  ASSERT_TRUE(begin_collection_focal_update(state, {record}));
  save();
  road_state.reset();
  WorkOrderRoads r = collection_roads();
  r.apply_collection_focal_preflight = default_work_order_roads()->apply_collection_focal_preflight;
  auto result = dispatch(r);
  ASSERT_TRUE(result) << result.error().display();

  ASSERT_TRUE(road_state);
  auto applied = value_of(value_of(input_checkpoint_of(*road_state)));
  EXPECT_FALSE(applied.temporaryPngFocalPendingRecords);
  EXPECT_EQ(applied.temporaryPngFocalRecords, std::vector{record.to_json()});
  // Both runs archived a colmap folder; the base is in place again, a private copy of the
  // snapshot's.
  size_t archived_colmap = 0;
  for (const auto& run : stdfs::directory_iterator(paths.work / "cache-archive"))
    if (stdfs::exists(run.path() / "colmap")) ++archived_colmap;
  EXPECT_EQ(archived_colmap, 2u);
  ASSERT_TRUE(stdfs::exists(base));
  EXPECT_EQ(read_text(base),
            read_text(paths.work / sfm::kSnapshotFolderName / "colmap/database.db"));
  EXPECT_EQ(stdfs::hard_link_count(base), 1u);
  EXPECT_TRUE(stdfs::is_directory(paths.colmap / working_database::kBaseModelName));
}

TEST_F(CollectionRebuild, AnUnprovenBaseStopsTheContinuationBeforeAnythingMoves) {
  invalidate_database_for_rebuild(state);
  state.database_recovery_pending = "incomplete_feature_database";
  state.reshoot->snapshot_v3_ready = false;
  save();
  const std::string saved = read_text(paths.state_json);
  auto result = dispatch(collection_roads());
  ASSERT_FALSE(result);
  EXPECT_EQ(message(result.error()), working_database::kIncompleteHistory);
  EXPECT_EQ(read_text(paths.state_json), saved);
  EXPECT_EQ(read_text(paths.colmap / "database.db"), "stale working database");
  EXPECT_TRUE(stdfs::exists(paths.brush / "attempt" / "final.ply.tmp"));
  EXPECT_FALSE(stdfs::exists(paths.work / "cache-archive"));
  EXPECT_FALSE(road_state);
}

TEST_F(Recoveries, StaleCachesOfAVideoWorkOrderAreArchivedBeforeTheRoad) {
  write_text(paths.brush / "final.ply.tmp", "stale");
  state.retry_cache_pending = {"brush"};
  save();
  auto result = dispatch(roads());
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_TRUE(ProjectManager::read_state(paths.state_json)->retry_cache_pending.empty());
  EXPECT_FALSE(stdfs::exists(paths.brush));
  bool found = false;
  for (const auto& run : stdfs::directory_iterator(paths.work / "cache-archive"))
    found = found || read_text(run.path() / "brush" / "final.ply.tmp") == "stale";
  EXPECT_TRUE(found);
  // The list was on disk before the first move.
  const std::string journal = read_text(paths.logs / "retry-preparation.log");
  const size_t barrier = journal.find("status=completed operation=write_retry_reuse_barrier");
  ASSERT_NE(barrier, std::string::npos);
  EXPECT_LT(barrier, journal.find("rename_retry_cache"));
}

// The archive's rename is a job of its own: a lost one stops the resume with the job's own
// failure, the cache in place and still listed, and no road taken.
TEST_F(Recoveries, ALostArchiveRenameStopsTheResumeWithTheCacheListed) {
  write_text(paths.brush / "final.ply.tmp", "stale");
  state.retry_cache_pending = {"brush"};
  save();
  pool::set_job_fault([](std::string_view name) {
    if (name == retry_archive::kRenameJob) throw std::runtime_error("rename worker lost");
  });
  auto result = dispatch(roads());
  pool::set_job_fault({});
  ASSERT_FALSE(result);
  EXPECT_EQ(message(result.error()), "rename worker lost");
  EXPECT_EQ(ProjectManager::read_state(paths.state_json)->retry_cache_pending,
            std::vector<std::string>{"brush"});
  EXPECT_EQ(read_text(paths.brush / "final.ply.tmp"), "stale");
  EXPECT_FALSE(road_state);
}

// A saved training recipe of a material work order that was never bound to its dataset (the
// run stopped between the dataset and the binding) is bound by the dispatcher before the road,
// from the dataset's own record; without a recorded dataset there is nothing it can bind to.
TEST_F(Recoveries, ASavedTrainingRecipeIsBoundToItsDatasetBeforeTheRoad) {
  struct Case {
    const char* name;
    bool dataset_recorded;
  };
  for (const Case& c : {Case{"recorded dataset", true}, Case{"no recorded dataset", false}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    state.inputs = json::Value::object();
    state.brush_training.resolved = presets::ResolvedBrushTrainingPreset{};
    if (c.dataset_recorded) state.artifact_manifests.entries["trainingDataset"] = {};
    write_text(paths.brush / "dataset" / kDatasetRecordName, R"(["dataset-identity-1",3])");
    save();
    WorkOrderRoads r = roads();
    r.normalize_collection_cancellable =
        [](const ProjectPaths&, PipelineStateFile s, const CancellationToken&,
           const std::optional<std::string>&) -> Result<NormalizedState> {
      return NormalizedState{std::move(s), false};
    };
    r.apply_collection_focal_preflight = nullptr;
    auto result = dispatch(r);
    if (!c.dataset_recorded) {
      ASSERT_FALSE(result);
      EXPECT_EQ(message(result.error()),
                "Saved training recipe has no verifiable training dataset");
      EXPECT_FALSE(road_state);
      continue;
    }
    ASSERT_TRUE(result) << result.error().display();
    ASSERT_TRUE(road_state);
    EXPECT_EQ(road_state->brush_training.dataset_identity, "dataset-identity-1");
    EXPECT_EQ(ProjectManager::read_state(paths.state_json)->brush_training.dataset_identity,
              "dataset-identity-1");
  }
}

// A re-shoot's trainer output found on resume is published by the dispatcher, and the record of
// that publication names the snapshot of the source the re-shoot was bound to.
TEST_F(Recoveries, AReshootPublicationRecordNamesItsSourceSnapshot) {
  state.reshoot = project::ReshootState{};
  state.reshoot->snapshot_v3_identity = "source-snapshot-1";
  project::ReshootRecipe recipe;
  recipe.source_names = {"frame_a.jpg", "frame_b.jpg"};
  recipe.new_names = {"reshoot_c.jpg"};
  state.reshoot->recipe = recipe;
  const stdfs::path candidate = paths.brush / "attempt-0-0" / "final.ply.tmp";
  const auto ply = testing::write_gaussian_ply(candidate, 3);
  project::ProjectOutput output;
  output.final_ply = candidate;
  output.file_size = stdfs::file_size(candidate);
  output.splat_count = 3;
  state.validated_output = output;
  state.features_complete = state.matching_complete = state.reconstruction_complete = true;
  state.brush_complete = true;
  // The connection of the trained model to the source was proven before the run stopped.
  project::ConnectionProof proof;
  proof.source_identity = value_of(reshoot_connection::groups(state)).identity;
  proof.reconstruction_identity = "model-files";
  proof.old_registered = 2;
  proof.new_registered = 1;
  proof.candidate_sha256 = ply.sha256;
  state.reshoot->connection_proof = proof;
  save();

  WorkOrderRoads r = roads();
  // The re-shoot's checkpoint normalisation (over its model and database) is not under test.
  r.normalize_reshoot_v2 = nullptr;
  auto result = dispatch(r);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_FALSE(road_state);
  EXPECT_TRUE(stdfs::exists(paths.root / "final.ply"));
  auto record = json::parse(read_text(paths.work / "publish-transaction.json"));
  ASSERT_TRUE(record) << record.error().display();
  const json::Value* identity = record->find("identity");
  ASSERT_TRUE(identity);
  const json::Value* source = identity->find("sourceIdentity");
  ASSERT_TRUE(source);
  EXPECT_EQ(source->as_string(), "source-snapshot-1");
  EXPECT_EQ(identity->find("attemptId")->as_string(), "continued-training");
}

// A resume after training looks for the first trainer output name only: a damaged
// "final.ply.tmp" means no output, and a sound one under the other name is not published in its
// place; the road trains again.
TEST_F(Recoveries, ADamagedTrainerOutputIsNotStandedInForByTheOtherName) {
  state.features_complete = state.matching_complete = state.reconstruction_complete = true;
  state.brush_complete = true;
  write_text(paths.brush / "final.ply.tmp", "ply\nformat binary_little_endian 1.0\nend_header\n");
  testing::write_gaussian_ply(paths.brush / "final.ply.tmp.ply", 3);
  save();
  auto result = dispatch(roads());
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_TRUE(road_state);
  EXPECT_FALSE(stdfs::exists(paths.root / "final.ply"));
  EXPECT_FALSE(stdfs::exists(paths.work / "publish-transaction.json"));
}

// ---- A runner for the tests of units that cannot include the runner's header ----

}  // namespace

std::shared_ptr<PipelineRunner> runner_with_ffmpeg(std::vector<PipelineEvent>* events) {
  engines::EnginePaths engines;
  engines.ffmpeg = "/usr/bin/ffmpeg";
  return std::make_shared<PipelineRunner>(
      engines, [events](PipelineEvent e) { events->push_back(std::move(e)); });
}

}  // namespace tz::pipeline
