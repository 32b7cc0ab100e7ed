/*
 * These tests pin the behaviour of the SQLite layer on real files: how a path becomes a name, what
 * each open mode permits, and how transactions, statements and column getters report success or
 * failure. Databases live in a TempDir declared before them, so they are closed before the folder
 * is removed. The getters return results that must be checked before they are dereferenced, and
 * type or range mismatches are errors rather than conversions.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "sfm/colmap_test_support.h"
#include "core/result_checks.h"
#include "sfm/database/sqlite.h"

namespace tz::sqlite {
namespace {

using colmap_test::TempDir;
namespace stdfs = std::filesystem;

OpenOptions rw(bool create, bool uri = true) {
  OpenOptions o;
  o.mode = OpenOptions::Mode::ReadWrite;
  o.create = create;
  o.uri = uri;
  return o;
}

TEST(Sqlite, UriPathsArePercentEncoded) {
  // A raw ? or # would begin the query or fragment of the URI and a raw % an escape. The accented
  // letter is two UTF-8 bytes and so becomes two escapes.
  EXPECT_EQ(encode_uri_path("/a b/c?mode=rwc#x%41/é.db"),
            "file:/a%20b/c%3Fmode%3Drwc%23x%2541/%C3%A9.db");
  EXPECT_EQ(encode_uri_path("/A-z_0.9~/x:y"), "file:/A-z_0.9~/x:y");
}

TEST(Sqlite, OpenModes) {
  TempDir d;
  // Without create a missing file is NotFound and nothing is created, in both naming modes.
  for (bool uri : {true, false}) {
    auto missing = Database::open(d / "none.db", rw(false, uri));
    ASSERT_FALSE(missing);
    ASSERT_TRUE(missing.error().io_error());
    EXPECT_TRUE(missing.error().io_error()->not_found());
    EXPECT_FALSE(stdfs::exists(d / "none.db"));
  }
  // A name that looks like a URI is still one plain file when URI parsing is off.
  stdfs::path odd = d / "file:x.db?mode=memory";
  {
    // The inner scope closes the writing connection before the read-only opens below.
    auto db = Database::open(odd, rw(true, false));
    ASSERT_TRUE(db) << db.error().display();
    ASSERT_TRUE(
        db->exec("CREATE TABLE t(a INTEGER, b TEXT, c BLOB); INSERT INTO t VALUES(1,'x',NULL)"));
  }
  // The regular file shows that the question mark and what follows stayed part of the name.
  EXPECT_TRUE(stdfs::is_regular_file(odd));
  // Read-only opens are read-only, immutable or not.
  for (bool immutable : {false, true}) {
    OpenOptions o;
    o.immutable = immutable;
    auto ro = Database::open(odd, o);
    ASSERT_TRUE(ro) << ro.error().display();
    EXPECT_TRUE(ro->is_read_only());
    auto w = ro->exec("INSERT INTO t VALUES(2,'y',NULL)");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().io_error()->code, EACCES);
  }
}

// A database handed over by a user cannot rewrite its own schema text or load code.
TEST(Sqlite, ConnectionsAreDefensiveAndLoadNoExtension) {
  TempDir d;
  auto db = Database::open(d / "user.db", rw(true));
  ASSERT_TRUE(db) << db.error().display();
  ASSERT_TRUE(db->exec("CREATE TABLE t(a INTEGER)"));
  ASSERT_TRUE(db->exec("PRAGMA writable_schema=ON"));
  EXPECT_FALSE(db->exec("UPDATE sqlite_schema SET sql='CREATE TABLE t(b TEXT)' WHERE name='t'"));
  EXPECT_FALSE(db->exec("SELECT load_extension('/nonexistent/ext')"));
  int on = -1;
  // A value of -1 asks for the current setting without changing it.
  sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_DEFENSIVE, -1, &on);
  EXPECT_EQ(on, 1);
}

TEST(Sqlite, StatementsTransactionsAndCheckedColumns) {
  TempDir d;
  auto db = Database::open(d / "t.db", rw(true));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t(a INTEGER, b TEXT, c BLOB)"));
  {
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES(1,'x',NULL)"));
  }  // rolled back
  auto count = db->prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count);
  ASSERT_TRUE(count->step_row());
  EXPECT_EQ(*count->get_i64(0), 0);
  {
    auto tx = Transaction::begin(*db);
    auto ins = db->prepare("INSERT INTO t VALUES(?1,?2,?3)");
    ASSERT_TRUE(ins);
    Statement moved = std::move(*ins);  // a moved statement stays usable
    // 2^40 needs more than 32 bits, so the same column later serves both the 64-bit read and the
    // failing get_u32.
    ASSERT_TRUE(moved.bind(1, int64_t{1} << 40));
    ASSERT_TRUE(moved.bind_text(2, "héllo"));
    const uint8_t blob[3] = {1, 2, 3};
    ASSERT_TRUE(moved.bind_blob(3, blob));
    ASSERT_TRUE(moved.run());
    ASSERT_TRUE(tx->commit());
  }
  auto q = db->prepare("SELECT a,b,c FROM t WHERE a=?1");
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->bind(1, int64_t{1} << 40));
  ASSERT_TRUE(q->step_row());
  EXPECT_EQ(*q->get_i64(0), int64_t{1} << 40);
  EXPECT_EQ(error_of(q->get_u32(0)).display(),
            "文件读写失败：SQLite: Integer 1099511627776 out of range at index 0");
  EXPECT_EQ(*q->get_text(1), "héllo");
  // SQLite itself would convert the text to a number; the checked getter reports an error.
  EXPECT_FALSE(q->get_i64(1));
  auto b = q->get_opt_blob(2);
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->size(), 3u);
  // step reports the end of the rows as a plain false, while step_row below treats a missing row
  // as an error.
  EXPECT_FALSE(*q->step());
  // SQLite refuses new bindings on a statement that has been stepped and not reset.
  ASSERT_TRUE(q->reset());
  ASSERT_TRUE(q->bind(1, int64_t{5}));
  auto none = q->step_row();
  ASSERT_FALSE(none);
  // A custom mapper sees the layer's own codes.
  OpenOptions o;
  int seen = 0;
  // The mapper decides which Error a failure becomes. It stores the code by reference, so seen has
  // to outlive the connection.
  o.mapper = [&](const Failure& f) {
    seen = f.code;
    return Error::message(f.message);
  };
  auto ro = Database::open(d / "t.db", o);
  ASSERT_TRUE(ro);
  auto s = ro->prepare("SELECT b FROM t");
  ASSERT_TRUE(s && s->step_row());
  EXPECT_FALSE(s->get_u32(0));
  EXPECT_EQ(seen, Failure::kWrongType);
  EXPECT_FALSE(ro->prepare("SELECT nope FROM t"));
  // A failure inside SQLite reaches the mapper with SQLite's own code.
  EXPECT_EQ(seen, SQLITE_ERROR);
}

}  // namespace
}  // namespace tz::sqlite
