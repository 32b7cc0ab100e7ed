/*
 * Recovers a COLMAP working database whose last writer left files beside it, and checks whether
 * earlier results may be kept. The fixture first records the artifact identities of the untouched
 * project; a child process then leaves pending writes, and the recovery settles them and compares
 * the database with those identities. Recovered, not needed and rebuild required are ordinary
 * results, while redirected or shared files, a held lock and cancellation come back as errors.
 */
#include "pipeline/recovery/sqlite_recovery/recovery.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/result_checks.h"
#include "pipeline/artifacts/project_fixture.h"
#include "pipeline/artifacts/recorder.h"
#include "sfm/inputs/direct_input.h"

namespace tz::pipeline {
namespace {

using colmap_test::write_file;
using Outcome = WorkingDatabaseRecovery::Outcome;
namespace stdfs = std::filesystem;

class RecoveryTest : public testing::ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    // A skip in the base set-up only leaves that function, so it has to be checked here before the
    // project is used.
    if (IsSkipped()) return;
    db_ = paths_.colmap / "database.db";
    // These manifests are the baseline for later comparisons and must be recorded before a test
    // changes the database.
    auto set = ArtifactRecorder().record(paths_, state_, std::nullopt, CancellationToken());
    ASSERT_TRUE(set) << set.error().display();
    state_.artifact_manifests = *set;
  }

  // A COLMAP that was killed after writing `sql` in write-ahead-log mode: a child process
  // writes and ends without closing the connection, so the log keeps the frames.
  void killed_writer(const std::string& sql) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      sqlite3* db = nullptr;
      if (sqlite3_open(db_.c_str(), &db) != SQLITE_OK) ::_exit(2);
      // With automatic checkpoints off, SQLite does not fold the log into the database at a
      // commit, so the writes stay pending.
      const std::string all = "PRAGMA journal_mode=WAL;PRAGMA wal_autocheckpoint=0;" + sql;
      ::_exit(sqlite3_exec(db, all.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Exit code 2 means the database could not be opened and 3 that the SQL failed; either would
    // leave nothing useful to recover.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_GT(stdfs::file_size(db_.native() + "-wal"), 0u);
  }

  Result<WorkingDatabaseRecovery> recover() {
    return recover_working_database(paths_, state_, CancellationToken());
  }
  void expect(Outcome outcome, const std::string& reason = "") {
    auto r = recover();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->outcome, outcome);
    EXPECT_EQ(r->reason, reason);
  }
  // Looks for the text anywhere in the display form, so the rest of the message may vary.
  void expect_refused(const std::string& text) {
    auto r = recover();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display().find(text) != std::string::npos, true) << r.error().display();
  }

  stdfs::path db_;
};

TEST_F(RecoveryTest, NothingToRecover) {
  expect(Outcome::NotNeeded);  // no sidecars
  // An empty log and an empty journal hold no pending writes, and the -shm file is only an index
  // for the log, so its 32768 bytes do not count.
  write_file(db_.native() + "-wal", "");
  write_file(db_.native() + "-journal", "");
  write_file(db_.native() + "-shm", std::string(32768, '\1'));
  expect(Outcome::NotNeeded);
  stdfs::remove(db_);
  expect(Outcome::NotNeeded);
  CancellationToken cancelled;
  // Cancellation is reported even though the database is gone and there is nothing to recover.
  cancelled.cancel();
  EXPECT_TRUE(error_of(recover_working_database(paths_, state_, cancelled)).is_cancelled());
}

TEST_F(RecoveryTest, SettlesPendingWritesAndKeepsUnchangedResults) {
  // An extra table changes the database file but neither features nor matches, so the recorded
  // results remain valid.
  killed_writer("CREATE TABLE notes(x);INSERT INTO notes VALUES(1);");
  expect(Outcome::Recovered);
  // The log was merged into the database.
  const stdfs::path wal = db_.native() + "-wal";
  EXPECT_TRUE(!stdfs::exists(wal) || stdfs::file_size(wal) == 0);
  auto db = sfm::open_immutable_database(db_);
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->exec("SELECT x FROM notes"));
}

TEST_F(RecoveryTest, ChangedRowsRequireARebuild) {
  struct Case {
    const char* name;
    const char* sql;
    std::function<void(project::PipelineStateFile&)> edit;
    const char* reason;  // empty: recovered
  };
  // A changed geometry counts only where matching was finished. The same UPDATE needs a rebuild in
  // the first case, is accepted once matching_complete is false, and needs a rebuild again when
  // the re-shoot's own flag is set.
  const Case cases[] = {
      {"changed geometry",
       "UPDATE two_view_geometries SET config=3;",
       {},
       "sqlite_recovery_matching_changed"},
      {"features without a semantic identity", "CREATE TABLE notes(x);",
       [](auto& s) { s.artifact_manifests.entries["features"].semantic_identity.reset(); },
       "sqlite_recovery_features_changed"},
      {"changed keypoints",
       "UPDATE keypoints SET data=X'00000000000000000000000000000000';",
       {},
       "sqlite_recovery_features_changed"},
      {"matching incomplete", "UPDATE two_view_geometries SET config=3;",
       [](auto& s) { s.matching_complete = false; }, ""},
      {"re-shoot matching complete", "UPDATE two_view_geometries SET config=3;",
       [](auto& s) {
         s.matching_complete = false;
         s.reshoot.emplace();
         s.reshoot->incremental_matching_complete = true;
       },
       "sqlite_recovery_matching_changed"},
      {"legacy matching", "CREATE TABLE notes(x);",
       [](auto& s) { s.artifact_manifests.entries.erase("matching"); },
       "sqlite_recovery_legacy_identity_unproven"},
  };
  const project::PipelineStateFile saved = state_;
  const std::string original = colmap_test::read_file(db_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the original bytes. The old log and its index must go as well, or
    // SQLite could apply the previous case's writes to the restored file.
    write_file(db_, original);
    stdfs::remove(db_.native() + "-wal");
    stdfs::remove(db_.native() + "-shm");
    state_ = saved;
    if (c.edit) c.edit(state_);
    killed_writer(c.sql);
    // An empty reason stands for a recovered database; any other text is the reason expected with
    // a rebuild.
    expect(*c.reason ? Outcome::RebuildRequired : Outcome::Recovered, c.reason);
  }
}

TEST_F(RecoveryTest, LegacyDatabaseLeftByteIdenticalIsRecovered) {
  // Without a matching entry only unchanged bytes can prove the old results, which is why the
  // legacy case with an added table above needs a rebuild. The 512 zero bytes make the journal
  // non-empty, so the recovery does run.
  state_.artifact_manifests.entries.erase("matching");
  write_file(db_.native() + "-journal", std::string(512, '\0'));  // cold: nothing to roll back
  expect(Outcome::Recovered);
}

TEST_F(RecoveryTest, ImportedReconstructionIsNotRecovered) {
  killed_writer("CREATE TABLE notes(x);");
  // The log is pending, yet the imported flag alone is enough to leave the database as it is.
  state_.inputs->set("importedReconstruction", true);
  expect(Outcome::NotNeeded);
}

TEST_F(RecoveryTest, CorruptDatabaseIsRebuilt) {
  killed_writer("CREATE TABLE notes(x);");
  // This overwrites the database header while the log stays. Unreadable content leads to a
  // rebuild, not to an error that ends the run.
  write_file(db_, std::string(4096, 'x'));
  expect(Outcome::RebuildRequired, "sqlite_recovery_invalid");
}

TEST_F(RecoveryTest, RedirectedAndSharedFilesAreNeverOpened) {
  killed_writer("CREATE TABLE notes(x);");
  // Kept for comparison: opening and settling the database would alter the log, so equal bytes
  // show it was left alone.
  const std::string wal = colmap_test::read_file(db_.native() + "-wal");
  const stdfs::path elsewhere = t_ / "elsewhere";
  stdfs::create_directories(elsewhere);

  // A second hard link: refused before SQLite touches the pending log.
  stdfs::create_hard_link(db_, elsewhere / "snapshot.db");
  expect_refused("requires a private file");
  EXPECT_EQ(colmap_test::read_file(db_.native() + "-wal"), wal);
  stdfs::remove(elsewhere / "snapshot.db");

  // A sidecar that is a folder.
  stdfs::rename(db_.native() + "-wal", elsewhere / "wal");
  stdfs::create_directory(db_.native() + "-wal");
  expect_refused("Unsafe COLMAP database sidecar recovery path");
  stdfs::remove(db_.native() + "-wal");
  stdfs::rename(elsewhere / "wal", db_.native() + "-wal");

  // The database reached through a link, or inside a linked folder.
  stdfs::rename(db_, elsewhere / "database.db");
  stdfs::create_symlink(elsewhere / "database.db", db_);
  expect_refused("Redirected COLMAP database recovery path");
  stdfs::remove(db_);
  stdfs::rename(elsewhere / "database.db", db_);
  // Here the database is a regular file again and only its parent folder is a link, so checking
  // the last path component would not be enough.
  stdfs::rename(paths_.colmap, t_ / "colmap");
  stdfs::create_directory_symlink(t_ / "colmap", paths_.colmap);
  expect_refused("Redirected COLMAP database recovery path");

  EXPECT_FALSE(validate_recovery_path(paths_.root, t_ / "colmap" / "database.db"));
  // A path with a parent step is refused too, not just one that lies outside the root.
  EXPECT_FALSE(validate_recovery_path(paths_.root, paths_.root / ".." / "p" / "work"));
}

TEST_F(RecoveryTest, LockedDatabaseStopsTheRun) {
  killed_writer("CREATE TABLE notes(x);");
  // The child reports through this pipe once it has tried to take the lock, so the recovery cannot
  // start too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    sqlite3* db = nullptr;
    sqlite3_open(db_.c_str(), &db);
    // The exclusive transaction is held until the parent kills the child, which waits in pause.
    const int rc = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    const char byte = rc == SQLITE_OK ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  // The result is checked only after the child has been killed and reaped, so a failed assertion
  // on it leaves no process holding the lock.
  auto r = recover();
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().io_error()) << r.error().display();
  // A lock held elsewhere says nothing about the content, so it surfaces as an I/O error and not
  // as a rebuild.
  EXPECT_EQ(r.error().io_error()->code, EWOULDBLOCK) << r.error().display();
}

}  // namespace
}  // namespace tz::pipeline
