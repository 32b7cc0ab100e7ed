/*
 * Tests the recovery of a re-shoot project's working database: restoring a private copy of the
 * snapshot's database and model, refusing unexpected targets, validating the saved state and
 * running a whole rebuild. The fixture builds a real snapshot and a state bound to its identity;
 * tests then change files or state and compare messages, contents and inode data. Rebuild tests go
 * through Runner, whose services record what the rebuild calls. The last two tests belong
 * together: the kill loop starts WorkingDatabaseKillChild.Run as a child process over the
 * fixture's project and checks what is left on disk.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/records/crypto.h"
#include "core/result_checks.h"
#include "core/threads/job.h"
#include "pipeline/recovery/retry_archive/archive.h"
#include "pipeline/recovery/working_database/kill_loop.h"
#include "pipeline/recovery/working_database/private_base.h"
#include "pipeline/recovery/working_database/rebuild.h"
#include "project/store/manager.h"
#include "sfm/colmap_test_support.h"
#include "sfm/gps/gps.h"
#include "sfm/inputs/reshoot_snapshot.h"

namespace tz::pipeline::working_database {
namespace {

namespace stdfs = std::filesystem;
using colmap_test::read_file;
using colmap_test::write_file;

// Takes the plain message of an I/O error first, then the error's own text, then the display form,
// so that tests can compare exact wording whichever kind of error came back.
std::string message(const Error& e) {
  if (e.io_error()) return e.io_error()->message;
  return e.text() ? *e.text() : e.display();
}

struct stat stat_of(const stdfs::path& p) {
  struct stat st {};
  // lstat does not follow a symbolic link, so the link count and inode belong to the name itself.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

std::vector<std::string> entries(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // directory_iterator promises no order; sorting lets callers compare the result with a literal
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

bool has_staging(const stdfs::path& colmap) {
  // A missing folder counts as having no staging, because directory_iterator would throw on it.
  if (!stdfs::exists(colmap)) return false;
  for (const auto& name : entries(colmap))
    if (name.starts_with(kStagingPrefix)) return true;
  return false;
}

// A project of a collection re-shoot bound to a real snapshot of a sample model and database.
class CollectionBase : public ::testing::Test {
 public:
  void SetUp() override { make_project(dir / "project"); }

  // Can run again after the root was removed: it builds the source folder afresh and assigns paths
  // and the re-shoot state anew, so the path helpers and identity() follow the new project. With
  // with_database false the snapshot holds the model alone.
  void make_project(const stdfs::path& root, bool with_database = true) {
    paths = project::ProjectPaths::existing(project::Uuid{}, root);
    const stdfs::path src = dir / "source";
    stdfs::remove_all(src);
    stdfs::create_directories(src / "sparse");
    sfm::Model m = colmap_test::sample_model(3, 4, 2);
    ASSERT_TRUE(m.write(src / "sparse"));
    ASSERT_EQ(colmap_test::make_colmap4_database(src / "database.db", m), "");
    sfm::ReshootSnapshotBuilder b;
    b.model(src / "sparse").coordinate_frame_id("frame");
    if (with_database) b.database(src / "database.db");
    auto s = sfm::build_observed(b, paths.work / sfm::kSnapshotFolderName, {}, {});
    ASSERT_TRUE(s) << s.error().display();
    stdfs::create_directories(paths.colmap);
    state.inputs = json::Value::object();
    json::Value plan = json::Value::object();
    plan.set("matching", json::Value("reshootCrossSource"));
    state.inputs->set("executionPlan", std::move(plan));
    state.reshoot = project::ReshootState{};
    // These two fields bind the state to the snapshot: its content identity, and the mark that it
    // is ready. The refusal tests spoil one of them at a time.
    state.reshoot->snapshot_v3_identity = s->content_identity;
    state.reshoot->snapshot_v3_ready = true;
  }

  stdfs::path snapshot_db() const {
    return paths.work / sfm::kSnapshotFolderName / "colmap/database.db";
  }
  stdfs::path base_db() const { return paths.colmap / kBaseDatabaseName; }
  stdfs::path base_model() const { return paths.colmap / kBaseModelName; }
  // Read at the time of the call, so a test that changes the stored identity also changes what
  // restore() asks for. The optional must hold a value.
  const std::string& identity() const { return *state.reshoot->snapshot_v3_identity; }

  Status restore() { return restore_private_collection_base(paths, identity(), token); }

  // The base is in place, private, and equal to the snapshot's files.
  void expect_base() {
    ASSERT_TRUE(stdfs::exists(base_db()));
    EXPECT_EQ(read_file(base_db()), read_file(snapshot_db()));
    // A link count of 1 shows that the base is a copy. With a hard link, a later write to the
    // working base would change the snapshot as well.
    EXPECT_EQ(stat_of(base_db()).st_nlink, 1u);
    EXPECT_EQ(entries(base_model()),
              (std::vector<std::string>{"cameras.bin", "images.bin", "points3D.bin"}));
    for (const auto& name : entries(base_model()))
      EXPECT_EQ(stat_of(base_model() / name).st_nlink, 1u);
    auto model = sfm::read_model(base_model());
    ASSERT_TRUE(model) << model.error().display();
    // The arguments 3, 4, 2 repeat those in make_project; changing them in one place alone breaks
    // this comparison.
    EXPECT_TRUE(sfm::same_model(*model, colmap_test::sample_model(3, 4, 2)));
    EXPECT_FALSE(has_staging(paths.colmap));
  }

  colmap_test::TempDir dir;
  project::ProjectPaths paths;
  project::PipelineStateFile state;
  CancellationToken token;
};

TEST_F(CollectionBase, RestoresTheBaseAndAcceptsItUntouchedTheSecondTime) {
  ASSERT_TRUE(restore()) << error_of(restore()).display();
  expect_base();
  // Taken before the second restore, because a base replaced by an equal copy would still pass
  // expect_base(); the inode and the time stamp are there to tell the two apart.
  const struct stat db = stat_of(base_db());
  const struct stat cams = stat_of(base_model() / "cameras.bin");

  auto again = restore();
  ASSERT_TRUE(again) << again.error().display();
  expect_base();
  EXPECT_EQ(stat_of(base_db()).st_ino, db.st_ino);
  EXPECT_EQ(stat_of(base_model() / "cameras.bin").st_ino, cams.st_ino);
  EXPECT_EQ(stat_of(base_model() / "cameras.bin").st_mtim.tv_nsec, cams.st_mtim.tv_nsec);
}

TEST_F(CollectionBase, RefusesTargetsItMayNotTrustAndLeavesThemAsTheyWere) {
  // arrange runs on the fixture after a fresh make_project and may call restore() first to start
  // from a good base. expected must equal the whole message.
  struct Case {
    const char* name;
    std::function<void(CollectionBase&)> arrange;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"database linked to the snapshot",
       [](CollectionBase& t) { stdfs::create_hard_link(t.snapshot_db(), t.base_db()); },
       std::string(kSharedTargetText)},
      {"leftover write-ahead log",
       [](CollectionBase& t) {
         stdfs::copy_file(t.snapshot_db(), t.base_db());
         // The log is empty and the database beside it is an exact copy, so the mere presence of
         // the name must cause the refusal.
         write_file(t.paths.colmap / "base-database.db-wal", "");
       },
       "Reshoot base database has an unexpected sidecar"},
      {"different database", [](CollectionBase& t) { write_file(t.base_db(), "not the snapshot"); },
       "Reshoot database recovery target has unexpected content"},
      {"database is a symbolic link",
       [](CollectionBase& t) { stdfs::create_symlink(t.snapshot_db(), t.base_db()); },
       "Unsafe reshoot database recovery target"},
      {"model holds a fourth file",
       [](CollectionBase& t) {
         // A good base is restored first, which leaves the extra file as the only difference.
         ASSERT_TRUE(t.restore());
         write_file(t.base_model() / "extra.txt", "x");
       },
       "Reshoot model recovery target has unexpected content"},
      {"model file changed",
       [](CollectionBase& t) {
         ASSERT_TRUE(t.restore());
         stdfs::remove(t.base_model() / "points3D.bin");
         // The set of names is still right here and only the bytes differ. A wrong set of names
         // gives the model message, as in the case before, while wrong bytes in an expected file
         // give the same message as a different database.
         write_file(t.base_model() / "points3D.bin", "changed");
       },
       "Reshoot database recovery target has unexpected content"},
      {"model is a file", [](CollectionBase& t) { write_file(t.base_model(), "file"); },
       "Unsafe reshoot model recovery target"},
      {"unexpected identity",
       [](CollectionBase& t) { t.state.reshoot->snapshot_v3_identity = std::string(64, '0'); },
       "Reshoot source snapshot identity changed"},
  };
  // Kept by value, since make_project assigns paths again in every round while the root stays the
  // same.
  const stdfs::path root = paths.root;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts from a new project, so damage left by the case before cannot cause the
    // refusal.
    stdfs::remove_all(root);
    make_project(root);
    c.arrange(*this);
    // Lists the regular files under the colmap folder with their contents, so a refusal that
    // removed, added or rewrote one of them shows up as a difference.
    auto before = [&] {
      std::vector<std::pair<std::string, std::string>> files;
      for (const auto& e : stdfs::recursive_directory_iterator(paths.colmap))
        if (!e.is_directory() && !e.is_symlink())
          files.emplace_back(e.path().string(), read_file(e.path()));
      return files;
    };
    const auto saved = before();
    auto r = restore();
    ASSERT_FALSE(r);
    EXPECT_EQ(message(r.error()), c.expected);
    EXPECT_EQ(before(), saved);
    EXPECT_FALSE(has_staging(paths.colmap));
  }
}

TEST_F(CollectionBase, HardLinkedTargetIsAPermissionDeniedIoError) {
  stdfs::create_hard_link(snapshot_db(), base_db());
  auto r = restore();
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().io_error(), nullptr);
  // The code lets a caller recognise this refusal without comparing text.
  EXPECT_EQ(r.error().io_error()->code, EACCES);
  // The two names are the snapshot's own and the base target: the refusal removed neither of them.
  EXPECT_EQ(stat_of(snapshot_db()).st_nlink, 2u);
}

TEST_F(CollectionBase, CancelledCopyAndMissingDatabaseLeaveNoBase) {
  // Cancelled before the call, so the restore has to give up without leaving a database, a model
  // or a staging folder.
  token.cancel();
  auto r = restore();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_FALSE(stdfs::exists(base_db()));
  EXPECT_FALSE(stdfs::exists(base_model()));
  EXPECT_FALSE(has_staging(paths.colmap));

  stdfs::remove_all(paths.root);
  make_project(paths.root, false);
  // The first token is already cancelled, and with it the restore could end as cancelled instead
  // of reporting the missing database.
  token = CancellationToken();
  r = restore();
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()), "Reshoot source snapshot has no database");
  EXPECT_TRUE(entries(paths.colmap).empty());
}

TEST_F(CollectionBase, InstallRefusesAnExistingTarget) {
  write_file(dir / "staged", "new");
  write_file(dir / "target", "old");
  // A refused install must leave both files alone, so that the old target survives and the staged
  // file can still be installed later, as happens below.
  EXPECT_FALSE(install_private_base_file(dir / "staged", dir / "target"));
  EXPECT_EQ(read_file(dir / "target"), "old");
  EXPECT_EQ(read_file(dir / "staged"), "new");
  stdfs::remove(dir / "target");
  ASSERT_TRUE(install_private_base_file(dir / "staged", dir / "target"));
  EXPECT_FALSE(stdfs::exists(dir / "staged"));
  // The staging name is gone and one link remains, which is the finished form of an install that
  // links the file first and then removes the old name.
  EXPECT_EQ(stat_of(dir / "target").st_nlink, 1u);
}

// A kill between the link and the removal of the staging name leaves the installed database with
// a second name in our staging folder; the next restore finishes that install instead of
// refusing the project for ever.
TEST_F(CollectionBase, FinishesAnInstallInterruptedAfterTheLink) {
  // The prefix is what marks the folder as staging; the random part keeps separate attempts from
  // meeting in one folder.
  const stdfs::path staging = paths.colmap / (std::string(kStagingPrefix) + crypto::uuid_v4());
  stdfs::create_directories(staging);
  stdfs::copy_file(snapshot_db(), staging / kBaseDatabaseName);
  // Both names now share one inode, so the base has a link count of 2, just as in the refused case
  // of a link to the snapshot. What differs is where the second name lies: here it is in a staging
  // folder.
  stdfs::create_hard_link(staging / kBaseDatabaseName, base_db());
  ASSERT_TRUE(restore()) << error_of(restore()).display();
  EXPECT_EQ(stat_of(base_db()).st_nlink, 1u);
  EXPECT_FALSE(stdfs::exists(staging / kBaseDatabaseName));
}

TEST_F(CollectionBase, ValidationOfTheRebuildBase) {
  // change edits a copy of the fixture's valid state, and an empty expected means that validation
  // must succeed.
  struct Case {
    const char* name;
    std::function<void(project::PipelineStateFile&)> change;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"bound and verified", [](auto&) {}, std::nullopt},
      {"normal run without re-shoot state",
       [](auto& s) {
         // Both edits are needed to make this a normal run. With the re-shoot state gone but the
         // matching left as it was, the state becomes the next case and is refused.
         s.reshoot.reset();
         s.inputs->find("executionPlan")->set("matching", json::Value("normal"));
       },
       std::nullopt},
      {"collection re-shoot without re-shoot state", [](auto& s) { s.reshoot.reset(); },
       std::string(kIncompleteHistory)},
      {"snapshot not ready, normal matching",
       [](auto& s) {
         // Normal matching does not excuse a snapshot that is not ready: once a re-shoot record
         // exists, its snapshot has to be usable.
         s.reshoot->snapshot_v3_ready = false;
         s.inputs->find("executionPlan")->set("matching", json::Value("normal"));
       },
       std::string(kIncompleteHistory)},
      {"no identity", [](auto& s) { s.reshoot->snapshot_v3_identity.reset(); },
       std::string(kIncompleteHistory)},
      {"another identity", [](auto& s) { s.reshoot->snapshot_v3_identity = std::string(64, 'a'); },
       "Reshoot source snapshot identity changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy for each case, so that the changes do not add up.
    project::PipelineStateFile s = state;
    c.change(s);
    auto r = validate_database_rebuild_base(paths, s);
    if (!c.expected) {
      EXPECT_TRUE(r) << r.error().display();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(message(r.error()), *c.expected);
    }
  }
  // A normal run does nothing in the restore.
  project::PipelineStateFile normal;
  ASSERT_TRUE(restore_collection_database_base(paths, normal, {}, token));
  EXPECT_TRUE(entries(paths.colmap).empty());
}

TEST_F(CollectionBase, GpsManifestMustMatchTheCheckpoint) {
  sfm::gps::Manifest manifest;
  sfm::gps::Record rec;
  rec.name = "a.png";
  rec.source = "/images/a.png";
  rec.source_identity = "id";
  manifest.records = {rec};
  project::GpsCheckpoint gps = sfm::gps::Checkpoint::pending();
  // The checkpoint describes the manifest twice: the fingerprint covers the records and the
  // manifest identity covers the manifest as a whole. The changed checkpoints below show that each
  // of them is compared.
  gps.fingerprint = value_of(sfm::gps::fingerprint(manifest.records));
  gps.manifest_identity = value_of(sfm::gps::manifest_identity(manifest));
  const stdfs::path file = paths.work / "gps" / "manifest.json";

  EXPECT_TRUE(validate_recovery_gps_manifest(paths, gps)) << "a missing manifest is accepted";
  stdfs::create_directories(file.parent_path());
  write_file(dir / "elsewhere.json", manifest.to_json().pretty());
  // The link leads to the right content, so the refusal can only be about the kind of file.
  stdfs::create_symlink(dir / "elsewhere.json", file);
  EXPECT_EQ(message(error_of(validate_recovery_gps_manifest(paths, gps))),
            "GPS recovery manifest is not a regular file");
  stdfs::remove(file);
  write_file(file, manifest.to_json().pretty());
  EXPECT_TRUE(validate_recovery_gps_manifest(paths, gps));
  // Without a checkpoint there is nothing to compare the manifest with, and it is accepted.
  EXPECT_TRUE(validate_recovery_gps_manifest(paths, std::nullopt));

  // Each change spoils one field of a fresh copy, so a single wrong value, or an absent manifest
  // identity, must be enough for the refusal.
  for (auto change : std::vector<std::function<void(project::GpsCheckpoint&)>>{
           [](auto& g) { g.manifest_identity.reset(); },
           [](auto& g) { g.manifest_identity = std::string(64, 'b'); },
           [](auto& g) { g.fingerprint = "other"; },
       }) {
    project::GpsCheckpoint g = gps;
    change(g);
    EXPECT_EQ(message(error_of(validate_recovery_gps_manifest(paths, g))),
              "GPS recovery manifest does not match saved input identity");
  }
  // Text that breaks off is reported as a JSON error, which keeps a damaged file apart from a
  // readable one that does not match.
  write_file(file, "{\"version\":");
  EXPECT_TRUE(error_of(validate_recovery_gps_manifest(paths, gps)).is(Error::Kind::Json));
  // The rebuild's validation stops at the manifest.
  write_file(file, "{}");
  // The state is otherwise the one that passes validation in the test above, so the manifest is
  // the only reason left to fail.
  state.gps = gps;
  EXPECT_FALSE(validate_database_rebuild_base(paths, state));
}

// The run's services as the runner wires them: the step wrapper records its steps, the state is
// written by the project manager, and the continuation preparation validates the base again,
// writes the state and archives the pending caches.
struct Runner {
  // The services capture this, so a Runner has to stay where it was built: in a copied or moved
  // one they would still point at the old object.
  explicit Runner(const project::ProjectPaths& paths) : manager(paths.root.parent_path()) {
    // The state has no "prepared" manifest, so the rebinding has nothing to capture again.
    services.rebind_focal_base = [this](const project::ProjectPaths&, project::PipelineStateFile& s,
                                        const CancellationToken&) {
      ++rebinds;
      // Serves as a mark. The rebuild test looks for it in the caller's state and on disk to see
      // that the state changed here is the one that is kept.
      s.planner_enabled = true;
      return Status{};
    };
    services.write_state = [this](const stdfs::path& p, const project::PipelineStateFile& s) {
      // Counted before the write is tried, so a count of 0 means that no write was even attempted.
      ++state_writes;
      return manager.write_state_for_preparation(p, s);
    };
    services.step = [this](std::string_view op, std::string_view role,
                           std::optional<std::string_view> cache,
                           const std::function<Status()>& body) {
      // Recorded before the body runs, so a failing step is in the list too and back() is the last
      // step started. A step without a cache ends in "-", as in "write_retry_reuse_barrier
      // project_state -".
      steps.push_back(fmt::format("{} {} {}", op, role, cache.value_or("-")));
      return body();
    };
    services.prepare_continuation = [this](const project::ProjectPaths& p,
                                           project::PipelineStateFile& s) -> Status {
      // With no cache pending there is nothing to archive, so neither the validation nor a write
      // takes place.
      if (s.retry_cache_pending.empty()) return {};
      TZ_CHECK(validate_database_rebuild_base(p, s));
      // The state that names the pending caches reaches the disk before the archive starts. A kill
      // during the archive then leaves a record from which the next resume can go on.
      TZ_CHECK(services.step("write_retry_reuse_barrier", "project_state", std::nullopt,
                             [&] { return services.write_state(p.state_json, s); }));
      retry_archive::ArchiveServices archive;
      archive.step = services.step;
      // The references captured here stay valid because archive is local and is used only until
      // the call below returns.
      archive.write_state = [&](const project::PipelineStateFile& x) {
        return services.write_state(p.state_json, x);
      };
      archive.observe = [](std::string_view, const retry_archive::ArchiveIoObservation&) {};
      return retry_archive::archive_retry_cache(p, s, archive, CancellationToken());
    };
  }
  project::ProjectManager manager;
  RebuildServices services;
  std::vector<std::string> steps;
  int state_writes = 0;
  int rebinds = 0;
};

TEST_F(CollectionBase, RebuildMovesTheCachesAsideRestoresTheBaseAndClearsThePendingReason) {
  // The stale database and the attempt folder give the rebuild something to move away; both must
  // be gone from their places at the end.
  write_file(paths.colmap / "database.db", "stale working database");
  stdfs::create_directories(paths.brush / "attempt");
  Runner runner(paths);

  // Nothing pending: nothing happens.
  ASSERT_TRUE(finish_database_rebuild(paths, state, runner.services, token));
  EXPECT_EQ(runner.state_writes, 0);
  EXPECT_FALSE(stdfs::exists(paths.state_json));

  // A failed validation changes nothing, in memory or on disk.
  project::PipelineStateFile unready = state;
  unready.reshoot->snapshot_v3_ready = false;
  const project::PipelineStateFile unready_before = unready;
  EXPECT_FALSE(begin_database_rebuild(paths, unready, "incomplete_feature_database",
                                      runner.services, token));
  EXPECT_EQ(unready, unready_before);
  EXPECT_EQ(runner.state_writes, 0);

  auto r =
      begin_database_rebuild(paths, state, "incomplete_feature_database", runner.services, token);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(state.database_recovery_pending);
  EXPECT_TRUE(state.retry_cache_pending.empty());
  expect_base();
  EXPECT_FALSE(stdfs::exists(paths.colmap / "database.db"));
  // The brush folder itself has to exist again, but without the earlier attempt.
  EXPECT_TRUE(stdfs::is_directory(paths.brush));
  EXPECT_TRUE(stdfs::is_empty(paths.brush));
  ASSERT_FALSE(runner.steps.empty());
  // The archive's progress write for colmap must be the last step to go through the wrapper; the
  // lost-job test relies on the same name to see that a rebuild did not get that far.
  EXPECT_EQ(runner.steps.back(), "write_retry_archive_progress project_state colmap");
  // The rebound state replaces the caller's and is what the final write saves.
  EXPECT_EQ(runner.rebinds, 1);
  EXPECT_TRUE(state.planner_enabled);

  // Read back from disk, because a resume after a restart sees only this file and not the caller's
  // state.
  auto saved = project::ProjectManager::read_state(paths.state_json);
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(*saved, state);
}

// Every blocking job of a rebuild that ends without an answer fails the rebuild in the job
// failure's own words, and the pending reason is not cleared.
TEST_F(CollectionBase, ALostJobFailsTheRebuildInItsOwnWords) {
  for (std::string_view job :
       {kGpsManifestJob, kSnapshotJob, kFoldersJob, kRestoreBaseJob, kRebindJob}) {
    SCOPED_TRACE(std::string(job));
    Runner runner(paths);
    // The state in memory starts clean for each job, while the project folder keeps whatever the
    // round before left on disk.
    project::PipelineStateFile s = state;
    pool::set_job_fault([job](std::string_view name) {
      if (name == job) throw std::runtime_error("lost");
    });
    auto r =
        begin_database_rebuild(paths, s, "incomplete_feature_database", runner.services, token);
    // Cleared before the assertions, since a failed ASSERT returns at once and would leave the
    // fault in place for later tests.
    pool::set_job_fault({});
    ASSERT_FALSE(r);
    EXPECT_EQ(message(r.error()), "lost");
    // The manifest and snapshot jobs belong to the validation, which runs before the reason is
    // recorded. From the folders job on, the reason is already in the state and has to stay there,
    // so that a later resume picks the rebuild up.
    if (job == kGpsManifestJob || job == kSnapshotJob)
      EXPECT_EQ(s, state);  // the first validation: nothing changed
    else
      EXPECT_EQ(s.database_recovery_pending, "incomplete_feature_database");
    EXPECT_TRUE(runner.steps.empty() ||
                runner.steps.back() != "write_retry_archive_progress project_state colmap");
  }
}

// The child side of the kill loop: resumes or starts a rebuild of the project, as the dispatcher
// would.
TEST(WorkingDatabaseKillChild, Run) {
  const auto root = tz::testing::kill_loop_project();
  if (!root) GTEST_SKIP() << "run by the kill loop only";
  const auto paths = project::ProjectPaths::existing(project::Uuid{}, *root);
  // The child shares no memory with the test that started it, so state.json is its only source for
  // where the last rebuild stopped.
  auto state = project::ProjectManager::read_state(paths.state_json);
  ASSERT_TRUE(state) << state.error().display();
  Runner runner(paths);
  CancellationToken token;
  // Sent after the state is read and the runner is built, which keeps program start and loading
  // out of both the measured time and the range of kills.
  tz::testing::kill_loop_ready();
  auto r = state->database_recovery_pending
               ? finish_database_rebuild(paths, *state, runner.services, token)
               : begin_database_rebuild(paths, *state, "incomplete_feature_database",
                                        runner.services, token);
  // A failed assertion makes the test program exit with a status other than 0, and that is how the
  // parent learns of it.
  ASSERT_TRUE(r) << r.error().display();
}

// A rebuild killed at any point leaves a project that says either that the rebuild is pending
// (and the next resume finishes it) or that none is, with the base of the last finished rebuild
// whole and private. Every child is killed inside its rebuild, at a point drawn over the time a
// whole rebuild takes; one of them begins a new rebuild over a finished one now and then.
TEST_F(CollectionBase, KilledRebuildsAlwaysResumeToAConsistentProject) {
  Runner runner(paths);
  // The child begins by reading this file, so it has to exist before the first run.
  ASSERT_TRUE(runner.manager.write_state_for_preparation(paths.state_json, state));
  tz::testing::KillLoop loop("WorkingDatabaseKillChild.Run", paths.root);
  // The length of a whole rebuild: the shortest of three, the first being slowed by cold caches.
  auto whole = std::chrono::microseconds::max();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(loop.run(std::chrono::microseconds(-1)), 0);
    // The floor of 1000 microseconds keeps a spread of delays even when a rebuild is very short.
    // Runs of 9000, 6000 and 7000 microseconds give 6000.
    whole = std::min(whole, std::max(loop.last_run(), std::chrono::microseconds(1000)));
  }

  auto base_is_whole = [&]() -> bool {
    struct stat db {};
    // A link count of 2 would be an install caught between the link and the removal of the staging
    // name, which is acceptable only while a rebuild is pending.
    if (::lstat(base_db().c_str(), &db) != 0 || db.st_nlink != 1) return false;
    if (read_file(base_db()) != read_file(snapshot_db())) return false;
    if (!stdfs::is_directory(base_model())) return false;
    return entries(base_model()) ==
           std::vector<std::string>{"cameras.bin", "images.bin", "points3D.bin"};
  };

  // The fixed seed repeats the same random numbers in every run, though where a kill lands still
  // depends on the machine's timing.
  std::mt19937 random(20261231);
  int killed = 0;
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    // Adding 1 makes the full length a possible delay: with whole at 6000 the delay lies between 0
    // and 6000 microseconds.
    const auto delay = std::chrono::microseconds(random() % (whole.count() + 1));
    const int status = loop.run(delay);
    if (status == -1)
      ++killed;
    else
      ASSERT_EQ(status, 0);
    // A state file torn by the kill would fail to load here, so every round also checks that the
    // state stays readable.
    auto saved = project::ProjectManager::read_state(paths.state_json);
    ASSERT_TRUE(saved) << saved.error().display();
    // While a reason is pending the base may be absent or half installed, so it is not checked;
    // the next child sees the reason and finishes that rebuild instead of beginning another.
    if (!saved->database_recovery_pending) {
      ASSERT_TRUE(base_is_whole()) << "no rebuild pending, yet the base is not whole";
      EXPECT_TRUE(saved->retry_cache_pending.empty());
    }
  }
  // A loaded machine stretches some rebuilds past the measured length, so not every round kills;
  // a quarter of them still must.
  EXPECT_GE(killed, 10);

  // The next resume finishes whatever is pending.
  auto resumed = project::ProjectManager::read_state(paths.state_json);
  ASSERT_TRUE(resumed);
  // Finishing succeeds without doing anything when no reason is pending, so this call fits however
  // the last round ended.
  ASSERT_TRUE(finish_database_rebuild(paths, *resumed, runner.services, token));
  EXPECT_FALSE(resumed->database_recovery_pending);
  EXPECT_TRUE(resumed->retry_cache_pending.empty());
  EXPECT_TRUE(base_is_whole());
  EXPECT_EQ(value_of(project::ProjectManager::read_state(paths.state_json)), *resumed);
  // The snapshot was only read.
  EXPECT_TRUE(sfm::verify_snapshot(paths.work / sfm::kSnapshotFolderName));
}

}  // namespace
}  // namespace tz::pipeline::working_database
