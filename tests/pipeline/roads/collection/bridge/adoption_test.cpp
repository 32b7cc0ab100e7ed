// The joint bridge's publication: a bridge folder with real PNG frames, a COLMAP 4 database and a
// binary model that name the collection's images, a saved run whose input checkpoint planned one
// bridge frame, and the adoption record that extends it. The adoption rolls forward after
// a kill, refuses every record that does not extend the saved plan exactly, and never writes
// through a symbolic link.
#include "pipeline/roads/collection/bridge/adoption.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/files/fs.h"
#include "core/result_checks.h"
#include "core/threads/job.h"
#include "engines/fixture.h"
#include "pipeline/progress/effectiveness/metrics.h"
#include "pipeline/run/runner.h"
#include "sfm/colmap_test_support.h"
#include "sfm/inputs/direct_input.h"

namespace tz::pipeline::joint_bridge {
namespace {

using engines::testing::TempDir;

// The bridge model's camera and the fixture's PNG files share this size, so the frames agree with
// the camera that is meant to have taken them.
constexpr int kWidth = 64, kHeight = 48;
// Each name carries its source's prefix and a ten-digit source frame index. The saved frames sit
// at indexes 0 and 10, and the new frame at 5 falls between them.
const std::vector<std::string> kOld = {"v_frame_0000000000.png", "v_frame_0000000010.png"};
const std::string kNew = "v_frame_0000000005.png";

// The index and time must agree with the name and with the planned bridge frame. For the new frame
// that means index 5 at 0.5 seconds. Changing only the index to 6 is enough to have the adoption
// refused.
media::PanoramaFrameRecord record(const std::string& name, uint64_t index, double t) {
  media::PanoramaFrameRecord r;
  r.prepared_name = name;
  r.batch_id = "v";
  r.source_index = index;
  r.timestamp_seconds = t;
  return r;
}

// A COLMAP 4 database of the model's images and features, with the (empty) match tables.
void make_database(const stdfs::path& path, const sfm::Model& model) {
  // A failed assertion here returns from this helper only, so SetUp carries on and the failure is
  // merely recorded. The builder reports success as an empty string.
  ASSERT_EQ(colmap_test::make_colmap4_database(path, model), "");
  sqlite::OpenOptions rw;
  rw.mode = sqlite::OpenOptions::Mode::ReadWrite;
  auto db = sqlite::Database::open(path, rw);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec(
      "CREATE TABLE matches(pair_id INTEGER PRIMARY KEY, rows INTEGER, cols INTEGER, data BLOB);"
      "CREATE TABLE two_view_geometries(pair_id INTEGER PRIMARY KEY, rows INTEGER, cols INTEGER, "
      "data BLOB, config INTEGER, F BLOB, E BLOB, H BLOB, qvec BLOB, tvec BLOB);"));
}

// Returns -1 when the database cannot be opened or queried, which can never equal an expected
// count. EXPECT is used because ASSERT needs a function that returns void.
int64_t image_count(const stdfs::path& database) {
  auto db = sfm::open_immutable_database(database);
  EXPECT_TRUE(db);
  if (!db) return -1;
  auto st = db->prepare("SELECT count(*) FROM images");
  EXPECT_TRUE(st && st->step_row());
  return st ? st->get_i64(0).value_or(-1) : -1;
}

// Sets up a project stopped between bridging and publishing. The bridge folder holds three frames
// with their model and database, while the working set and the saved state still know two. The
// adoption built here is valid as it stands, so a test that expects a refusal has to break
// something first.
class JointBridgePublication : public ::testing::Test {
 protected:
  void SetUp() override {
    paths = project::ProjectPaths::existing("p", tmp.path() / "project");
    const auto bridge = bridge_folder(paths);
    for (const auto& d : {paths.frames, paths.colmap_frames, paths.colmap})
      stdfs::create_directories(d);

    sfm::Model model = colmap_test::sample_model(3, 4, 2);
    model.cameras[0].width = kWidth;
    model.cameras[0].height = kHeight;
    // Time order puts the new frame at index 1. The erase that builds the working set's database
    // further down depends on that position.
    const std::vector<std::string> all = {kOld[0], kNew, kOld[1]};
    for (size_t i = 0; i < all.size(); ++i) model.images[i].name = all[i];
    // The adoption names this folder relative to the bridge folder, as "colmap/sparse-attempt-1",
    // so the two must change together.
    ASSERT_TRUE(model.write(bridge / "colmap" / "sparse-attempt-1"));
    make_database(bridge / "colmap" / "database.db", model);
    for (const auto& name : all)
      for (const char* folder : {"frames", "colmap_frames"})
        ASSERT_TRUE(colmap_test::make_png(bridge / folder / name, kWidth, kHeight));
    // The working set holds the collection as the saved run left it.
    for (const auto& name : kOld) {
      stdfs::copy_file(bridge / "frames" / name, paths.frames / name);
      stdfs::copy_file(bridge / "colmap_frames" / name, paths.colmap_frames / name);
    }
    sfm::Model before = model;
    // Drops the new frame, leaving the two old images. The working set's database therefore starts
    // with two images, and a count of three after publishing shows that the bridge's database took
    // its place.
    before.images.erase(before.images.begin() + 1);
    before.points.clear();
    for (auto& im : before.images) im.observations.resize(1);
    make_database(paths.colmap / "database.db", before);

    SourceCheckpoint q;
    q.id = "v";
    q.identity = "identity-of-v";
    q.names = kOld;
    q.frames = project::FrameState{};
    q.frames->extracted_frames = 2;
    q.panoramaRecords = {record(kOld[0], 0, 0.0), record(kOld[1], 10, 1.0)};
    // This is the plan an adoption has to fulfil: source frame 5 at 0.5 seconds. The adopted
    // source is copied from this one and so keeps the same plan.
    q.bridgeFrames = {{5, 0.5}};
    saved = InputCheckpoint::make(GenerationInputs{});
    saved.prepared = true;
    saved.bridgeUsed = true;
    saved.sources = {q};

    SourceCheckpoint p = q;
    // The new name goes last, as does its record below, so index 2 means the added frame in both
    // lists. The refusal cases edit index 2 on that assumption.
    p.names = {kOld[0], kOld[1], kNew};
    // The frame count has to equal the number of names, here 2 + 1 = 3; a count of 4 with three
    // names is refused.
    p.frames->extracted_frames = 3;
    p.panoramaRecords.push_back(record(kNew, 5, 0.5));
    adoption.checkpoint = saved;
    adoption.checkpoint.sources = {p};
    adoption.model = "colmap/sparse-attempt-1";
    adoption.additions = {kNew};

    // Reconciling acts on a record only while the bridge is running. With any test that sets the
    // status to completed, the same call returns false without reading the record.
    state.bridge_backfill.status = media::BridgeBackfillStatus::Running;
    state.frames = project::FrameState{};
    state.frames->extracted_frames = 2;
    // The checkpoint goes into the state before the state is written, so the copy in memory and
    // the one on disk start out equal.
    set_input_checkpoint(state, saved);
    ASSERT_TRUE(manager.write_state(paths.state_json, state));
  }

  // Reads from disk, not from the fixture's own state, so a test sees what a resumed run would
  // see. An unreadable file records a failure and gives a default state.
  project::PipelineStateFile saved_state() const {
    auto s = project::ProjectManager::read_state(paths.state_json);
    EXPECT_TRUE(s);
    return s ? *s : project::PipelineStateFile{};
  }

  // The result has three outcomes: true when a record was published, false when there was nothing
  // to do, and an error when the record was refused or could not be checked.
  Result<bool> reconcile() {
    return reconcile_collection_bridge(CancellationToken(), manager, paths, state);
  }

  // Must stay the first member. Members are initialised in declaration order and the manager's
  // initialiser uses this path; it is also destroyed last, after everything that refers to the
  // folder.
  TempDir tmp;
  project::ProjectManager manager{tmp.path()};
  project::ProjectPaths paths;
  InputCheckpoint saved;
  Adoption adoption;
  project::PipelineStateFile state;
};

TEST_F(JointBridgePublication, RollsForwardAfterTheRunWasKilledAtItsCommitPoint) {
  // The run writes its adoption record and is killed before it publishes anything.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit code 3 means the record could not be written, and 4 that the signal did not end the
    // process. _exit keeps the child from running the exit handlers it inherited from the test
    // process.
    if (!write_adoption(paths, adoption)) ::_exit(3);
    ::raise(SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Only death by SIGKILL counts. A child that left with code 3 or 4 fails here, and the raw
  // status is printed.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_TRUE(stdfs::exists(adoption_path(paths)));
  // The record is on disk but the state still says running. That combination is what makes the
  // next resume roll forward.
  EXPECT_EQ(saved_state().bridge_backfill.status, media::BridgeBackfillStatus::Running);

  // Starts again from the file, as a new process would.
  state = saved_state();
  auto done = reconcile();
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_TRUE(*done);

  const auto after = saved_state();
  EXPECT_EQ(after.bridge_backfill.status, media::BridgeBackfillStatus::Completed);
  auto inputs = input_checkpoint_of(after);
  ASSERT_TRUE(inputs && *inputs);
  EXPECT_EQ(**inputs, adoption.checkpoint);
  EXPECT_EQ(after.frames->extracted_frames, 3u);
  EXPECT_TRUE(stdfs::exists(paths.frames / kNew));
  EXPECT_TRUE(stdfs::exists(paths.colmap_frames / kNew));
  auto model = sfm::read_model(paths.colmap / "authoritative");
  ASSERT_TRUE(model) << model.error().display();
  EXPECT_EQ(model->images.size(), 3u);
  EXPECT_EQ(image_count(paths.colmap / "database.db"), 3);

  // Done means done: a later resume reads nothing more.
  state = after;
  // The record may still be on disk, but the completed status is enough to make this a successful
  // false.
  auto again = reconcile();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(JointBridgePublication, TheResumeStepPutsThePublishedTelemetryBackIntoTheRun) {
  CollectionTelemetry telemetry;
  telemetry.gpuVendor = PlannerGpuVendor::Nvidia;
  telemetry.bridge = PlannerBridgeMetrics{};
  telemetry.bridge->adopted = true;
  telemetry.bridge->addedFrames = 1;
  telemetry.bridge->status = PlannerBridgeStatus::Completed;
  // Telemetry travels inside the record's checkpoint, so it has to be set before the record is
  // written. The saved plan was not given these figures and the record is still accepted, so
  // telemetry is not part of what must match.
  adoption.checkpoint.telemetry = telemetry.to_json();
  ASSERT_TRUE(write_adoption(paths, adoption));

  // The tracker starts without any of these figures, so what the snapshot shows later can only
  // have come from the record.
  PlannerEffectivenessTracker tracker;
  PipelineRunner runner =
      PipelineRunner::new_with_planner(engines::EnginePaths{}, true, [](PipelineEvent) {
      }).with_planner_tracker(tracker);
  state = saved_state();
  auto done = reconcile_collection_bridge_step(runner, manager, paths, state);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(saved_state().bridge_backfill.status, media::BridgeBackfillStatus::Completed);
  // The adopted working set is recorded, so the stages that follow keep it instead of redoing
  // the preparation.
  EXPECT_TRUE(saved_state().artifact_manifests.entries.contains("prepared"))
      << saved_state().to_json().dump();
  const auto snapshot = tracker.snapshot();
  EXPECT_EQ(snapshot.gpuVendor, PlannerGpuVendor::Nvidia);
  ASSERT_TRUE(snapshot.bridge);
  EXPECT_TRUE(snapshot.bridge->adopted);
  EXPECT_EQ(snapshot.bridge->addedFrames, 1u);
}

TEST_F(JointBridgePublication, APublishCutShortIsRunAgainFromTheStart) {
  ASSERT_TRUE(write_adoption(paths, adoption));
  // A kill in the middle of the copies: one frame written halfway.
  colmap_test::write_file(paths.frames / kNew, "half");
  // This tests the Result for success only, not the bool inside it. The half-written file has the
  // right name, so the byte comparison that follows is what proves it was replaced.
  ASSERT_TRUE(reconcile());
  EXPECT_EQ(colmap_test::read_file(paths.frames / kNew),
            colmap_test::read_file(bridge_folder(paths) / "frames" / kNew));
  // Publishing the same record again gives the same working set.
  const auto database = colmap_test::read_file(paths.colmap / "database.db");
  // Calls the publication directly, which works without looking at the saved status. Reconciling
  // again would stop at the completed status and prove nothing.
  ASSERT_TRUE(adopt(paths, adoption, CancellationToken()));
  EXPECT_EQ(colmap_test::read_file(paths.colmap / "database.db"), database);
}

// A lost check of the record (its worker throws) fails the roll-forward with the plain text of
// that failure; nothing is published and the record stays for the next resume.
TEST_F(JointBridgePublication, ALostPublicationCheckIsItsOwnFailure) {
  ASSERT_TRUE(write_adoption(paths, adoption));
  // The fault hook is global to the process. Clearing it in a destructor also covers an ASSERT
  // that returns early, which would otherwise leave the fault active for later tests.
  struct Lift {
    ~Lift() { pool::set_job_fault({}); }
  } lift;
  // Only the publication check throws; jobs with other names run normally.
  pool::set_job_fault([](std::string_view name) {
    if (name == kBridgePublicationCheckJob) throw std::runtime_error("worker lost");
  });
  auto done = reconcile();
  ASSERT_FALSE(done);
  ASSERT_TRUE(done.error().text()) << done.error().display();
  EXPECT_EQ(*done.error().text(), "worker lost");
  EXPECT_FALSE(stdfs::exists(paths.frames / kNew));
  EXPECT_TRUE(stdfs::exists(adoption_path(paths)));
  EXPECT_EQ(saved_state().bridge_backfill.status, media::BridgeBackfillStatus::Running);
}

TEST_F(JointBridgePublication, NothingToReconcileReadsNothing) {
  // Running without a record: the attempt's own business.
  auto none = reconcile();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A record that does not even read is left alone while folders await archiving, or once the
  // bridge is no longer running.
  colmap_test::write_file(adoption_path(paths), "{ not json");
  // The broken record stays in place for the next calls. Their success shows it was not parsed,
  // since parsing it gives the Json error seen once the bridge is running and nothing awaits
  // archiving.
  state.retry_cache_pending = {"joint-bridge"};
  ASSERT_TRUE(reconcile());
  EXPECT_FALSE(value_of(reconcile()));
  state.retry_cache_pending.clear();
  state.bridge_backfill.status = media::BridgeBackfillStatus::Completed;
  EXPECT_FALSE(value_of(reconcile()));
  state.bridge_backfill.status = media::BridgeBackfillStatus::Running;
  auto broken = reconcile();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is(Error::Kind::Json)) << broken.error().display();
  // The valid record written next replaces the broken one, so the only thing wrong now is the
  // absent checkpoint.
  state.inputs.reset();
  ASSERT_TRUE(write_adoption(paths, adoption));
  auto orphan = reconcile();
  ASSERT_FALSE(orphan);
  EXPECT_EQ(*orphan.error().text(), "Bridge publication has no saved input checkpoint");
}

TEST_F(JointBridgePublication, RefusesARecordThatDoesNotExtendTheSavedPlan) {
  struct Case {
    const char* what;
    std::function<void(Adoption&)> change;
  };
  // Each case makes one kind of change to a fresh copy of the valid adoption, so a refusal can be
  // traced to that change.
  const Case cases[] = {
      {"no additions", [](Adoption& p) { p.additions.clear(); }},
      {"an addition twice", [](Adoption& p) { p.additions.push_back(kNew); }},
      {"a changed request setting", [](Adoption& p) { p.checkpoint.expandedMatching = true; }},
      {"a changed source identity", [](Adoption& p) { p.checkpoint.sources[0].identity = "x"; }},
      {"a name missing from the bridge",
       [](Adoption& p) {
         // The count is lowered along with the name, from 3 to 2, so the count rule still holds.
         // What remains wrong is that the additions list a frame the source no longer names.
         p.checkpoint.sources[0].names.pop_back();
         p.checkpoint.sources[0].frames->extracted_frames = 2;
       }},
      {"a frame count that is not the name count",
       [](Adoption& p) { p.checkpoint.sources[0].frames->extracted_frames = 4; }},
      {"a record without its time",
       [](Adoption& p) { p.checkpoint.sources[0].panoramaRecords[2].timestamp_seconds.reset(); }},
      {"a record of another source index",
       [](Adoption& p) { p.checkpoint.sources[0].panoramaRecords[2].source_index = 6; }},
      {"a record of another batch",
       [](Adoption& p) { p.checkpoint.sources[0].panoramaRecords[2].batch_id = "w"; }},
  };
  const auto before = colmap_test::read_file(paths.state_json);
  for (const auto& c : cases) {
    Adoption changed = adoption;
    c.change(changed);
    auto checked = validate_pending_adoption(paths, saved, changed, CancellationToken());
    ASSERT_FALSE(checked) << c.what;
    EXPECT_EQ(*checked.error().text(), "Bridge publication does not match the saved input plan")
        << c.what << ": " << checked.error().display();
  }
  // The stem must carry the source's prefix and ten digits.
  for (const char* name : {"v_frame_000000005.png", "w_frame_0000000005.png"}) {
    Adoption changed = adoption;
    // The frame is copied under the bad name into both folders, so an absent file is not the cause
    // of the refusal. The first name has nine digits, the second the prefix of another source.
    stdfs::copy_file(bridge_folder(paths) / "frames" / kNew,
                     bridge_folder(paths) / "frames" / name);
    stdfs::copy_file(bridge_folder(paths) / "colmap_frames" / kNew,
                     bridge_folder(paths) / "colmap_frames" / name);
    changed.checkpoint.sources[0].names[2] = name;
    changed.checkpoint.sources[0].panoramaRecords[2].prepared_name = name;
    changed.additions = {name};
    EXPECT_FALSE(validate_pending_adoption(paths, saved, changed, CancellationToken())) << name;
  }
  // A database that lacks a name of the collection.
  {
    // The enclosing block closes this connection before the database is checked again.
    sqlite::OpenOptions rw;
    rw.mode = sqlite::OpenOptions::Mode::ReadWrite;
    auto db = sqlite::Database::open(bridge_folder(paths) / "colmap" / "database.db", rw);
    ASSERT_TRUE(db);
    // Removes an old frame, not the added one: the bridge's database must hold the whole
    // collection. From here on even the unchanged adoption is refused, which the final reconcile
    // relies on.
    ASSERT_TRUE(db->exec("DELETE FROM images WHERE name = 'v_frame_0000000010.png'"));
  }
  auto missing = validate_pending_adoption(paths, saved, adoption, CancellationToken());
  ASSERT_FALSE(missing);
  EXPECT_EQ(*missing.error().text(), "Bridge publication does not match the saved input plan");
  // A failed proof changes nothing: the pending record stays for the next resume.
  ASSERT_TRUE(write_adoption(paths, adoption));
  EXPECT_FALSE(reconcile());
  EXPECT_EQ(colmap_test::read_file(paths.state_json), before);
  EXPECT_TRUE(stdfs::exists(adoption_path(paths)));
  EXPECT_FALSE(stdfs::exists(paths.frames / kNew));
}

TEST_F(JointBridgePublication, TheModelPathStaysInTheBridgeColmapFolder) {
  const auto colmap = bridge_folder(paths) / "colmap";
  stdfs::create_directories(colmap / "a" / "b");
  // The link lies inside the colmap folder but leads out of it, so a check of the path's text
  // alone would let it pass.
  stdfs::create_directory_symlink(tmp.path(), colmap / "out");
  struct Case {
    std::string model;
    std::optional<stdfs::path> resolves;
  };
  // An absolute path from another location is accepted when it runs through work/joint-bridge, and
  // its tail is then resolved in this project's own bridge folder. Without that part it is
  // refused. A parent step is refused even where it would lead back inside.
  const Case cases[] = {
      {"colmap/a/b", colmap / "a" / "b"},
      {"colmap", colmap},
      {"colmap/./a", colmap / "a"},
      {"/elsewhere/other-project/work/joint-bridge/colmap/a", colmap / "a"},
      {"./colmap/a", std::nullopt},
      {"colmap/../colmap/a", std::nullopt},
      {"colmap/out", std::nullopt},
      {"frames", std::nullopt},
      {"/elsewhere/colmap/a", std::nullopt},
  };
  for (const auto& c : cases) {
    Adoption p = adoption;
    p.model = c.model;
    auto r = adopted_model(paths, p);
    if (c.resolves) {
      ASSERT_TRUE(r) << c.model << ": " << r.error().display();
      // The returned path has its links resolved, so the expected one must be too; the temporary
      // folder may itself be reached through a link.
      EXPECT_EQ(*r, stdfs::canonical(*c.resolves)) << c.model;
    } else {
      ASSERT_FALSE(r) << c.model;
      EXPECT_EQ(*r.error().text(), "Invalid bridge publication path") << c.model;
    }
  }
}

TEST_F(JointBridgePublication, NeverWritesThroughASymbolicLinkBelowTheProject) {
  const auto outside = tmp.path() / "outside";
  stdfs::create_directories(outside);
  // The real folder has to go first, because a link cannot be created over an existing directory.
  stdfs::remove_all(paths.colmap_frames);
  stdfs::create_directory_symlink(outside, paths.colmap_frames);
  auto r = adopt(paths, adoption, CancellationToken());
  ASSERT_FALSE(r);
  EXPECT_TRUE(stdfs::is_empty(outside));

  // A link in place of the added file itself is not followed either.
  stdfs::remove(paths.colmap_frames);
  stdfs::create_directories(paths.colmap_frames);
  // The target does not exist, so an ordinary existence check would report nothing here. Writing
  // through the link would create target.png outside, which the emptiness check would catch.
  stdfs::create_symlink(outside / "target.png", paths.colmap_frames / kNew);
  EXPECT_FALSE(adopt(paths, adoption, CancellationToken()));
  EXPECT_TRUE(stdfs::is_empty(outside));
}

TEST_F(JointBridgePublication, AnAdoptedCandidateIsPublishedAndCompleted) {
  InputCheckpoint run = saved;
  // This candidate lies in the working set's colmap folder, not the bridge's. It is refused before
  // a record is written, and the same state and run serve for the valid call below.
  auto outside = adopt_bridge_candidate(CancellationToken(), manager, paths, state, run,
                                        adoption.checkpoint, paths.colmap / "sparse", {kNew});
  ASSERT_FALSE(outside);
  EXPECT_EQ(*outside.error().text(), "Invalid bridge candidate path");
  EXPECT_FALSE(stdfs::exists(adoption_path(paths)));

  auto adopted =
      adopt_bridge_candidate(CancellationToken(), manager, paths, state, run, adoption.checkpoint,
                             bridge_folder(paths) / "colmap" / "sparse-attempt-1", {kNew});
  ASSERT_TRUE(adopted) << adopted.error().display();
  // The caller's checkpoint is replaced by the adopted one, so the run continues with three names.
  EXPECT_EQ(run, adoption.checkpoint);
  auto written = read_adoption(paths);
  ASSERT_TRUE(written);
  // The candidate was passed as a full path, but the record keeps it relative to the bridge
  // folder. The record also outlasts the publication; the completed status is what stops it from
  // being applied again.
  EXPECT_EQ(written->model, "colmap/sparse-attempt-1");
  const auto after = saved_state();
  EXPECT_EQ(after.bridge_backfill.status, media::BridgeBackfillStatus::Completed);
  EXPECT_TRUE(stdfs::exists(paths.colmap_frames / kNew));
}

TEST(JointBridgeLinkCopy, StagesOnceAndNeverReplaces) {
  TempDir tmp;
  colmap_test::write_file(tmp.path() / "a", "source");
  colmap_test::write_file(tmp.path() / "staged/existing", "other");
  // An existing destination counts as success and keeps its content, even when that differs from
  // the source. A repeated staging step can therefore pass over files already there.
  ASSERT_TRUE(link_copy(tmp.path() / "a", tmp.path() / "staged/existing"));
  EXPECT_EQ(colmap_test::read_file(tmp.path() / "staged/existing"), "other");
  // The folder "staged/deep" does not exist yet, so the copy has to create the missing parents.
  ASSERT_TRUE(link_copy(tmp.path() / "a", tmp.path() / "staged/deep/new"));
  EXPECT_EQ(colmap_test::read_file(tmp.path() / "staged/deep/new"), "source");
}

}  // namespace
}  // namespace tz::pipeline::joint_bridge
