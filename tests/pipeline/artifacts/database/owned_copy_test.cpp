/*
 * Tests reading, settling, copying and validating COLMAP databases, using real files made with the
 * colmap and sqlite3 programs. Databases are compared by a summary of their rows, which is how the
 * tests tell a faithful copy from a changed one. A copy is written to a temporary sibling and
 * takes the destination's name at the end; step callbacks let the tests fail or cancel it at
 * chosen points. The remaining tests cover locked databases, leftover sidecar files, and paths
 * that a copy must refuse.
 */
#include "pipeline/artifacts/database/owned_copy.h"

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "core/result_checks.h"
#include "pipeline/artifacts/checks/database_validation.h"
#include "sfm/colmap_test_support.h"
#include "sfm/database/database_summary.h"
#include "sfm/inputs/direct_input.h"

namespace tz::pipeline {
namespace {

using colmap_test::read_file;
using colmap_test::TempDir;
using colmap_test::write_file;
namespace stdfs = std::filesystem;

// Zero means the command ran and succeeded. Callers put paths in single quotes, so a temporary
// path that itself contains one would break the command.
int sh(const std::string& cmd) {
  return std::system(cmd.c_str());
}

// Two images of one camera with two keypoints each and one match between them, in a database
// whose schema Debian's COLMAP 3.8 writes ("colmap database_creator").
constexpr const char* kRows =
    "INSERT INTO cameras VALUES(1,1,640,480,X'00',0);"
    "INSERT INTO images(image_id,name,camera_id) VALUES(1,'a.png',1),(2,'b.png',1);"
    "INSERT INTO keypoints VALUES(1,2,2,X'0000803F000000400000404000008040'),"
    "(2,2,2,X'0000803F000000400000404000008040');"
    "INSERT INTO descriptors VALUES(1,2,128,zeroblob(256)),(2,2,128,zeroblob(256));"
    "INSERT INTO matches VALUES(2147483649,1,2,X'0000000001000000');"
    "INSERT INTO two_view_geometries VALUES(2147483649,1,2,X'0000000001000000',2,NULL,NULL,NULL,"
    "NULL,NULL);";

// The extra SQL runs after kRows and can therefore alter its rows. In kRows the pair id follows
// COLMAP's formula, 2147483647 x 1 + 2 = 2147483649 for images 1 and 2, and each keypoint blob has
// 2 rows x 2 columns x 4 bytes = 16 bytes.
void make_database(const stdfs::path& p, const std::string& extra = "") {
  ASSERT_EQ(sh("colmap database_creator --database_path '" + p.string() + "' >/dev/null 2>&1"), 0);
  ASSERT_EQ(sh("sqlite3 '" + p.string() + "' \"" + kRows + extra + "\""), 0);
}

// A failure to open and a failure to read both come back as the result's error, so callers need
// not tell them apart.
Result<sfm::DatabaseSummary> summary_of(const stdfs::path& p) {
  TZ_TRY(db, sfm::open_immutable_database(p));
  return sfm::read_database_summary(db, CancellationToken());
}

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so machines without these programs
    // report a skip instead of failures.
    if (sh("command -v colmap >/dev/null && command -v sqlite3 >/dev/null") != 0) {
      GTEST_SKIP() << "Debian's colmap and sqlite3 are needed";
    }
    stdfs::create_directories(t_ / "work" / "db");
    // The work root is a subfolder of the temporary one, which leaves room for files that lie
    // outside it.
    root_ = t_ / "work";
  }
  TempDir t_;
  stdfs::path root_;
};

TEST_F(DatabaseTest, SummaryIsEqualForSqliteOwnCopiesAndFollowsTheRows) {
  const auto db = root_ / "db" / "database.db";
  make_database(db);
  // A backup copies the database page by page, while VACUUM INTO builds a new file from the rows.
  // Equal summaries for both show that the summary depends on content and not on file layout.
  ASSERT_EQ(sh("sqlite3 '" + db.string() + "' \".backup '" + (root_ / "b.db").string() + "'\""), 0);
  ASSERT_EQ(sh("sqlite3 '" + db.string() + "' \"VACUUM INTO '" + (root_ / "v.db").string() + "'\""),
            0);
  auto a = summary_of(db);
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->images.size(), 2u);
  EXPECT_EQ(a->match_rows, 1u);
  EXPECT_TRUE(a->matching_identity.starts_with("artifact-matches-v2:"));
  // The prefix is 20 characters long, which leaves 64 for the digest.
  EXPECT_EQ(a->matching_identity.size(), 84u);
  EXPECT_EQ(value_of(summary_of(root_ / "b.db")), *a);
  EXPECT_EQ(value_of(summary_of(root_ / "v.db")), *a);

  // Changing a keypoint changes the features digest; a new empty "rigs" table only the matching
  // identity.
  ASSERT_EQ(sh("sqlite3 '" + (root_ / "b.db").string() +
               "' \"UPDATE keypoints SET data=X'0000A03F000000400000404000008040' WHERE "
               "image_id=2\""),
            0);
  // The first coordinate of image 2 went from 1.0 to 1.25; a single changed float is enough.
  EXPECT_NE(summary_of(root_ / "b.db")->features_digest, a->features_digest);
  ASSERT_EQ(sh("sqlite3 '" + (root_ / "v.db").string() + "' \"CREATE TABLE rigs(rig_id INTEGER)\""),
            0);
  auto rigs = summary_of(root_ / "v.db");
  EXPECT_EQ(rigs->features_digest, a->features_digest);
  EXPECT_NE(rigs->matching_identity, a->matching_identity);
}

TEST_F(DatabaseTest, SummaryRefusesBadDatabases) {
  const std::string untrusted = "Generation artifact is missing, changed, or inconsistent";
  struct Case {
    const char* name;
    std::string extra;
    // True where the refusal must carry the message above; false where failing is enough, as with
    // a missing table, whose error comes from elsewhere.
    bool untrusted;
  };
  // Each case breaks one thing in an otherwise good database. The match index 2 is out of range
  // because two keypoints have indices 0 and 1.
  const Case cases[] = {
      {"keypoint width 3", "UPDATE keypoints SET cols=3 WHERE image_id=1;", true},
      {"match index beyond keypoints", "UPDATE two_view_geometries SET data=X'0000000002000000';",
       true},
      {"geometry with width 3", "UPDATE two_view_geometries SET cols=3;", true},
      // SQLite itself stores a NaN as NULL, so an infinite real stands for the non-finite ones.
      {"infinite prior", "UPDATE images SET prior_qw=9e999 WHERE image_id=1;", true},
      {"missing table", "DROP TABLE matches;", false},
  };
  for (const auto& c : cases) {
    // One file per case, since the database is created anew each time and must not meet an earlier
    // one.
    const auto p = root_ / (std::string(c.name) + ".db");
    make_database(p, c.extra);
    auto s = summary_of(p);
    ASSERT_FALSE(s) << c.name;
    if (c.untrusted) {
      EXPECT_NE(s.error().display().find(untrusted), std::string::npos) << c.name;
    }
  }
  // Widths 4 and 6 are stored by COLMAP and accepted.
  make_database(root_ / "w6.db",
                "UPDATE keypoints SET cols=6, rows=2, data=zeroblob(48) WHERE image_id=1;");
  // The blob was resized along with the width, 2 rows x 6 columns x 4 bytes = 48, so the row is
  // consistent.
  EXPECT_TRUE(summary_of(root_ / "w6.db")) << error_of(summary_of(root_ / "w6.db")).display();

  write_file(root_ / "not.db", "this is not a database, only text that is long enough........");
  EXPECT_FALSE(summary_of(root_ / "not.db"));
}

TEST_F(DatabaseTest, SettleWaitsForALockAndGivesUpAfterTwoSeconds) {
  const auto db = root_ / "db" / "database.db";
  make_database(db);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  // An exclusive transaction keeps other connections from using the database until it ends.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The steady clock cannot be set back, so the measured wait stays valid if the system time
  // changes.
  const auto start = std::chrono::steady_clock::now();
  auto locked = settle_database(db, CancellationToken());
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(locked);
  ASSERT_TRUE(locked.error().io_error());
  EXPECT_EQ(locked.error().io_error()->code, EWOULDBLOCK);
  // Only a lower bound is checked; an upper one would make the test fail on a slow machine.
  EXPECT_GE(waited, std::chrono::seconds(2));
  // Nothing was written: the copy refuses too, and leaves no sibling behind.
  auto copy = copy_owned_database(root_, db, root_ / "db" / "copy.db", CancellationToken());
  ASSERT_FALSE(copy);
  ASSERT_NE(copy.error().io_error(), nullptr) << copy.error().display();
  // On Linux EAGAIN and EWOULDBLOCK are the same number, so this is the same lock error as above.
  EXPECT_EQ(copy.error().io_error()->code, EAGAIN) << copy.error().display();
  EXPECT_FALSE(stdfs::exists(root_ / "db" / "copy.db"));
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  // The same file settles once the lock is released, so the earlier refusal was due to the lock
  // alone.
  EXPECT_TRUE(settle_database(db, CancellationToken()));
}

TEST_F(DatabaseTest, OwnedCopyFillsAFreshDestinationAndProvesIt) {
  const auto src = root_ / "db" / "database.db";
  make_database(src);
  const auto dst = root_ / "db" / "copy.db";
  auto r = copy_owned_database(root_, src, dst, CancellationToken());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(value_of(summary_of(dst)), value_of(summary_of(src)));
  // Temporary siblings carry ".copy-" in their names; after a successful copy none may remain.
  for (const auto& e : stdfs::directory_iterator(root_ / "db")) {
    EXPECT_EQ(e.path().filename().string().find(".copy-"), std::string::npos) << e.path();
  }
  // The work root itself is a private folder the copy may be written into.
  auto top = copy_owned_database(root_, src, root_ / "top.db", CancellationToken());
  ASSERT_TRUE(top) << top.error().display();
  EXPECT_EQ(value_of(summary_of(root_ / "top.db")), value_of(summary_of(src)));
}

// A failure or cancel at any step leaves the earlier destination byte for byte, and removes the
// sibling the copy wrote into.
TEST_F(DatabaseTest, OwnedCopyNeverLeavesAGoodDestinationHalfOverwritten) {
  const auto src = root_ / "db" / "database.db";
  make_database(src);
  const auto dst = root_ / "db" / "copy.db";
  // The earlier destination is a valid database that differs from the source in one name, so
  // replacing it would show in its bytes.
  make_database(dst, "UPDATE images SET name='c.png' WHERE image_id=2;");
  const std::string before = read_file(dst);
  // Seven steps, each once with an error and once with a cancel, give 14 runs against the same
  // destination. A run that damaged it would also fail the runs after it.
  for (auto failing : {CopyStep::SettleSource, CopyStep::CreateSibling, CopyStep::Backup,
                       CopyStep::Verify, CopyStep::Checkpoint, CopyStep::Sync, CopyStep::Rename}) {
    for (bool cancel_it : {false, true}) {
      // Made anew for each run, because a token stays cancelled.
      CancellationToken cancel;
      // The callback is told which step has been reached, and an error it returns ends the copy.
      auto r = copy_owned_database(root_, src, dst, cancel, [&](CopyStep s) -> Status {
        if (s != failing) return {};
        if (cancel_it) {
          // Cancelling still returns success, so the copy has to notice the token by itself.
          cancel.cancel();
          return {};
        }
        return fail_errno(EIO);
      });
      ASSERT_FALSE(r) << static_cast<int>(failing);
      EXPECT_EQ(r.error().is_cancelled(), cancel_it);
      if (!cancel_it) {
        ASSERT_NE(r.error().io_error(), nullptr) << r.error().display();
        EXPECT_EQ(r.error().io_error()->code, EIO) << static_cast<int>(failing);
      }
      // This holds for the Rename step too, so its callback must run before the rename happens.
      EXPECT_EQ(read_file(dst), before) << static_cast<int>(failing);
      size_t entries = 0;
      for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(root_ / "db")) ++entries;
      // The two entries are database.db and copy.db. Counting everything also catches leftovers
      // that do not look like a sibling.
      EXPECT_EQ(entries, 2u) << static_cast<int>(failing);
    }
  }
  // With no callback the same copy succeeds and replaces the existing destination, so the failures
  // above came from the injected steps.
  ASSERT_TRUE(copy_owned_database(root_, src, dst, CancellationToken()));
  EXPECT_EQ(value_of(summary_of(dst)), value_of(summary_of(src)));
}

// The replaced database's log is gone before the new file takes its name: a copy that stops
// (a crash) just before the rename leaves no old "-wal" to be paired with either file.
TEST_F(DatabaseTest, OwnedCopyRemovesTheOldSidecarsBeforeTheRename) {
  const auto src = root_ / "db" / "database.db";
  make_database(src);
  const auto dst = root_ / "db" / "copy.db";
  make_database(dst, "UPDATE images SET name='c.png' WHERE image_id=2;");
  const std::string before = read_file(dst);
  const auto wal = stdfs::path(dst.native() + "-wal");
  // The log is created at Sync and the copy is stopped at Rename, so it can only be gone if it was
  // removed between these two points. Moving the removal after the rename would fail this test.
  auto r = copy_owned_database(root_, src, dst, CancellationToken(), [&](CopyStep s) -> Status {
    // A log of the old file, as a killed writer leaves it, appears once the copy is synced.
    if (s == CopyStep::Sync) write_file(wal, std::string(4096, 'w'));
    if (s == CopyStep::Rename) return fail_errno(EIO);
    return {};
  });
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().io_error(), nullptr) << r.error().display();
  EXPECT_EQ(r.error().io_error()->code, EIO);
  EXPECT_FALSE(stdfs::exists(wal));
  // Only the log was removed; the old database itself is still whole.
  EXPECT_EQ(read_file(dst), before);
}

// The copy is proved by its rows, not by the backup's word: a copy whose rows differ from the
// source's (one row changed here once the backup is done) is refused, and neither the
// destination nor the sibling is left.
TEST_F(DatabaseTest, OwnedCopyWhoseRowsDifferFromTheSourceIsRefused) {
  const auto src = root_ / "db" / "database.db";
  make_database(src);
  const auto dst = root_ / "db" / "copy.db";
  auto r =
      copy_owned_database(root_, src, dst, CancellationToken(), {}, [](sqlite::Database& copy) {
        // The change is valid SQL on the open copy, so the file stays well formed and only a
        // comparison of rows with the source can reveal it.
        EXPECT_TRUE(copy.exec("UPDATE images SET name='c.png' WHERE image_id=2"));
      });
  EXPECT_EQ(message_of(r), "SQLite database copy failed semantic verification");
  EXPECT_FALSE(stdfs::exists(dst));
  // The source is the one file allowed to remain, which rules out sidecars of the sibling as well.
  for (const auto& e : stdfs::directory_iterator(root_ / "db"))
    EXPECT_EQ(e.path().filename(), "database.db") << e.path();
}

TEST_F(DatabaseTest, OwnedCopyRefusesPathsItDoesNotOwn) {
  const auto src = root_ / "db" / "database.db";
  make_database(src);
  stdfs::create_directories(root_ / "reshoot-snapshot-v3");
  make_database(root_ / "reshoot-snapshot-v3" / "database.db");
  stdfs::create_directory_symlink(root_ / "db", root_ / "link");
  make_database(root_ / "linked.db");
  // Gives linked.db a second name, so its link count is 2 and writing through one name would
  // change the other.
  ASSERT_EQ(::link((root_ / "linked.db").c_str(), (root_ / "second.db").c_str()), 0);
  // The log exists without its database. Even though it is empty, a new ghost.db would be paired
  // with it.
  write_file(root_ / "db" / "ghost.db-wal", "");
  make_database(t_ / "outside.db");

  struct Case {
    stdfs::path source, destination;
    std::string text;
  };
  // The snapshot folder is refused both as destination and as source. The last two cases name the
  // source file twice: the identical spelling gets the message about equal paths, while the one
  // with "." in it gets another, so a change to how paths are compared or normalized can show up
  // here.
  const Case cases[] = {
      {t_ / "outside.db", root_ / "db" / "x.db",
       "Database copy is outside the task's private work directory"},
      {src, root_ / "reshoot-snapshot-v3" / "database.db",
       "Immutable source snapshots cannot be opened for database copy"},
      {root_ / "reshoot-snapshot-v3" / "database.db", root_ / "db" / "x.db",
       "Immutable source snapshots cannot be opened for database copy"},
      {root_ / "link" / "database.db", root_ / "db" / "x.db",
       "Redirected COLMAP database recovery path"},
      {root_ / "linked.db", root_ / "db" / "x.db",
       "COLMAP database recovery requires a private file, not a hard-linked source snapshot"},
      {src, root_ / "db" / "ghost.db", "Unsafe database copy sidecar"},
      {src, src, "Database copy source and target are identical"},
      {src, root_ / "db" / "." / "database.db",
       "Immutable source snapshots cannot be opened for database copy"},
  };
  for (const auto& c : cases) {
    auto r = copy_owned_database(root_, c.source, c.destination, CancellationToken());
    ASSERT_FALSE(r) << c.source << " -> " << c.destination;
    // Looks for the text within the displayed error, which may hold more than the message.
    EXPECT_NE(r.error().display().find(c.text), std::string::npos) << r.error().display();
  }
  // Neither destination existed before, so a refused copy must not have created it.
  EXPECT_FALSE(stdfs::exists(root_ / "db" / "x.db"));
  EXPECT_FALSE(stdfs::exists(root_ / "db" / "ghost.db"));
}

TEST_F(DatabaseTest, ValidationRefusesPendingSidecarsAndSharedFiles) {
  const auto db = root_ / "db" / "database.db";
  make_database(db);
  const std::string wal = db.string() + "-wal", journal = db.string() + "-journal";
  CancellationToken cancel;
  // Taken without sidecars, as the reference for the accepted cases below.
  auto clean = validate_database_cancellable(db, cancel);
  ASSERT_TRUE(clean) << clean.error().display();

  struct Case {
    const char* name;
    std::function<void()> make;
    bool accepted;
  };
  // An empty log holds no pending writes and passes, while one byte in it is enough for a refusal,
  // as is a link in its place. A journal is judged by its content: 512 zero bytes pass, the
  // non-zero ones do not.
  const Case cases[] = {
      {"empty wal", [&] { write_file(wal, ""); }, true},
      {"one-byte wal", [&] { write_file(wal, "x"); }, false},
      {"wal as a link", [&] { stdfs::create_symlink(db, wal); }, false},
      {"cold journal", [&] { write_file(journal, std::string(512, '\0')); }, true},
      {"hot journal", [&] { write_file(journal, "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7"); }, false},
  };
  for (const auto& c : cases) {
    c.make();
    auto r = validate_database_cancellable(db, cancel);
    EXPECT_EQ(r.has_value(), c.accepted) << c.name;
    if (r) {
      // An accepted sidecar must not alter the result of the validation.
      EXPECT_EQ(*r, *clean) << c.name;
    } else {
      EXPECT_EQ(r.error().display().find("pending sidecar writes") != std::string::npos, true)
          << c.name << ": " << r.error().display();
    }
    // A case makes only one of the two files; removing a missing one is not an error. For the link
    // case this removes the link and not the database it points to.
    stdfs::remove(wal);
    stdfs::remove(journal);
  }

  // A symbolic link is judged by its target; a second hard link refuses.
  stdfs::create_symlink(db, root_ / "alias.db");
  EXPECT_TRUE(reject_shared_recovery_file(root_ / "alias.db"));
  ASSERT_EQ(::link(db.c_str(), (root_ / "snapshot.db").c_str()), 0);
  // The alias is unchanged, but its target now has two hard links, and that is what counts.
  EXPECT_FALSE(reject_shared_recovery_file(root_ / "alias.db"));

  ArtifactFile described;
  described.sha256 = std::string(64, 'a');
  EXPECT_TRUE(ensure_recovered_file_identity(std::string(64, 'a'), described));
  EXPECT_FALSE(ensure_recovered_file_identity(std::string(64, 'b'), described));
  // Without a recorded hash there is nothing to prove the identity by, so this is refused like a
  // mismatch.
  described.sha256.reset();
  EXPECT_FALSE(ensure_recovered_file_identity(std::string(64, 'a'), described));
}

}  // namespace
}  // namespace tz::pipeline
