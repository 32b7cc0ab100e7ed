/*
 * The tests fill a small images table with literal rows and read it back through the three
 * readers: the list of rows, the list of names and the visitor. They pin the order of the results,
 * the failure of a whole read on one bad row, and the way a visitor's error ends the walk. The
 * helper always uses the same file name, so each database needs its own TempDir.
 */
#include "sfm/database/database_images.h"

#include <gtest/gtest.h>

#include "sfm/colmap_test_support.h"

namespace tz::sfm {
namespace {

using colmap_test::TempDir;

// The rows are pasted in as SQL value lists. The name column allows NULL so that a test can store
// a row without one. EXPECT is used because ASSERT needs a function returning void.
sqlite::Database images_database(const TempDir& d, std::string_view rows) {
  sqlite::OpenOptions o;
  o.mode = sqlite::OpenOptions::Mode::ReadWrite;
  o.create = true;
  auto db = sqlite::Database::open(d / "database.db", o);
  EXPECT_TRUE(db) << colmap_test::message_of(db.error());
  EXPECT_TRUE(
      db->exec("CREATE TABLE images(image_id INTEGER PRIMARY KEY, name TEXT, "
               "camera_id INTEGER)"));
  EXPECT_TRUE(db->exec(std::string("INSERT INTO images VALUES ") + std::string(rows)));
  return std::move(*db);
}

std::vector<std::string> names_of(const std::vector<DatabaseImage>& images) {
  std::vector<std::string> out;
  for (const auto& i : images) out.push_back(i.name);
  return out;
}

TEST(DatabaseImages, RowsAndNamesInTheOrderAskedFor) {
  TempDir d;
  auto db = images_database(d, "(3,'a.png',1),(1,'c.png',2),(2,'b.png',1)");
  auto by_id = read_database_images(db);
  ASSERT_TRUE(by_id) << colmap_test::message_of(by_id.error());
  EXPECT_EQ(names_of(*by_id), (std::vector<std::string>{"c.png", "b.png", "a.png"}));
  EXPECT_EQ((*by_id)[0].image_id, 1);
  EXPECT_EQ((*by_id)[0].camera_id, 2);
  auto by_name = read_database_images(db, {.order = ImageOrder::Name});
  ASSERT_TRUE(by_name);
  EXPECT_EQ(names_of(*by_name), (std::vector<std::string>{"a.png", "b.png", "c.png"}));
  auto names = read_database_image_names(db, ImageOrder::Name);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a.png", "b.png", "c.png"}));
  auto stored = read_database_images(db, {.order = ImageOrder::Stored});
  ASSERT_TRUE(stored);
  // Only the count is checked, since this test fixes no particular stored order.
  EXPECT_EQ(stored->size(), 3u);
}

TEST(DatabaseImages, BadRowsFailAndTheVisitorStopsTheWalk) {
  TempDir d;
  // A 64-bit camera id passes the plain read and fails the 32-bit one.
  auto db = images_database(d, "(1,'a.png',4294967296),(2,'b.png',1)");
  ASSERT_TRUE(read_database_images(db));
  // 4294967296 is 2^32, one past the largest unsigned 32-bit value; the fitting second row does
  // not rescue the read.
  auto narrow = read_database_images(db, {.ids_32_bit = true});
  ASSERT_FALSE(narrow);
  EXPECT_NE(colmap_test::message_of(narrow.error()).find("out of range"), std::string::npos)
      << colmap_test::message_of(narrow.error());

  int seen = 0;
  auto stopped = for_each_database_image(db, {}, [&](DatabaseImage&&) -> Status {
    ++seen;
    // The visitor's error comes back as the result of the walk, and the second row is not visited.
    return fail_message("enough");
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(colmap_test::message_of(stopped.error()), "enough");
  EXPECT_EQ(seen, 1);

  TempDir e;
  auto untyped = images_database(e, "(1,NULL,1)");
  auto missing_name = read_database_images(untyped);
  ASSERT_FALSE(missing_name);
  EXPECT_NE(colmap_test::message_of(missing_name.error()).find("Invalid column type"),
            std::string::npos);
}

}  // namespace
}  // namespace tz::sfm
