#include "sfm/database/database_summary.h"
#include "core/result_checks.h"

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace tz::sfm {
namespace {

namespace stdfs = std::filesystem;

// The expected value is sha256sum over the field sequence written out by hand: the tag and the
// legacy digest, the one present table with its column list and its two rows in key order (each
// value as its type byte and payload), then every absent table.
TEST(MatchingIdentity, FieldSequenceIsByteExact) {
  std::string tmpl = (stdfs::temp_directory_path() / "tz-identity-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const stdfs::path dir = tmpl;
  sqlite::OpenOptions o;
  o.mode = sqlite::OpenOptions::Mode::ReadWrite;
  o.create = true;
  auto db = sqlite::Database::open(dir / "m.db", o);
  ASSERT_TRUE(db) << db.error().display();
  ASSERT_TRUE(db->exec(
      "CREATE TABLE cameras(camera_id INTEGER PRIMARY KEY, w REAL DEFAULT 0.5, n TEXT NOT NULL, "
      "b BLOB, z);"
      "INSERT INTO cameras VALUES(2,-2.0,'',X'',7);"
      "INSERT INTO cameras VALUES(1,1.5,'x',X'0102',NULL);"));
  CancellationToken cancel;
  auto id = complete_matching_identity(*db, "L", {}, cancel);
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(*id,
            "artifact-matches-v2:"
            "31e14c85e5f898277794804e5a99671a512c322f2f5c2f826bdc97b6d2ab6a80");

  // A changed declared default changes it; a cancel ends it without a partial value.
  ASSERT_TRUE(db->exec("CREATE TABLE images(image_id INTEGER PRIMARY KEY)"));
  EXPECT_NE(value_of(complete_matching_identity(*db, "L", {}, cancel)), *id);
  cancel.cancel();
  EXPECT_TRUE(error_of(complete_matching_identity(*db, "L", {}, cancel)).is_cancelled());
  db->close();
  stdfs::remove_all(dir);
}

}  // namespace
}  // namespace tz::sfm
