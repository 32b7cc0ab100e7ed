// The "reshoot_" folder operations on real folders, the size check of new images and the exact
// comparison of a real SQLite camera row with the source model's camera.
#include <sqlite3.h>

#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/files/fs.h"
#include "core/result_checks.h"
#include "engines/fixture.h"
#include "pipeline/roads/reshoot/incremental/image_sets.h"
#include "pipeline/run/blocking/steps.h"
#include "project/test_env.h"
#include "sfm/colmap_test_support.h"

namespace tz::pipeline::reshoot_incremental {
namespace {

using engines::testing::TempDir;
using engines::testing::write_text;

// The folder mixes four kinds of entry: an image with the prefix, an image without it, a text file
// with the prefix and a directory named like an image. Listing, counting, copying and removing
// each draw the line at a different place, and the assertions pin down where.
TEST(ReshootImageSets, PrefixOperationsTouchOnlyNewImages) {
  TempDir tmp;
  const auto folder = tmp.path() / "frames";
  write_text(folder / "reshoot_000001.png", project::testing::png(4, 3, 1));
  write_text(folder / "frame_000001.png", project::testing::png(4, 3, 2));
  write_text(folder / "reshoot_notes.txt", "x");
  stdfs::create_directories(folder / "reshoot_dir.png");
  write_text(folder / "reshoot_dir.png" / "inner.png", project::testing::png(4, 3, 3));

  auto names = image_names_with_prefix(folder, kReshootPrefix);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"reshoot_000001.png"});
  // The count takes both top-level PNG files whatever their prefix. It stays at 2 because the text
  // file is no image and inner.png lies one level down, inside a directory that is not descended
  // into.
  EXPECT_EQ(value_of(count_image_files(folder)), 2u);

  // Neither "copy" nor "deep" exists yet, so the copy has to create the whole destination path
  // itself.
  ASSERT_TRUE(copy_image_files(folder, tmp.path() / "copy" / "deep", CancellationToken()));
  EXPECT_EQ(value_of(count_image_files(tmp.path() / "copy" / "deep")), 2u);
  // A link planted under an image's name in the destination does not carry the copy elsewhere.
  write_text(tmp.path() / "precious", "keep");
  stdfs::create_directories(tmp.path() / "planted");
  stdfs::create_symlink(tmp.path() / "precious", tmp.path() / "planted" / "frame_000001.png");
  // The call must report failure as well as leave the target alone, since a silent skip would hand
  // back a folder that lacks one image.
  EXPECT_FALSE(copy_image_files(folder, tmp.path() / "planted", CancellationToken()));
  EXPECT_EQ(value_of(fs::read_file(tmp.path() / "precious")), "keep");

  // Removal is wider than listing: it goes by the prefix alone, so the text file disappears too,
  // but directories with the prefix stay together with their contents.
  ASSERT_TRUE(remove_reshoot_images(folder));
  EXPECT_FALSE(stdfs::exists(folder / "reshoot_000001.png"));
  EXPECT_FALSE(stdfs::exists(folder / "reshoot_notes.txt"));
  EXPECT_TRUE(stdfs::exists(folder / "frame_000001.png"));
  EXPECT_TRUE(stdfs::exists(folder / "reshoot_dir.png" / "inner.png"));

  // An empty source copies nothing; a missing folder is nothing to remove.
  stdfs::create_directories(tmp.path() / "empty");
  ASSERT_TRUE(copy_image_files(tmp.path() / "empty", tmp.path() / "out", CancellationToken()));
  EXPECT_TRUE(stdfs::is_directory(tmp.path() / "out"));
  EXPECT_EQ(value_of(count_image_files(tmp.path() / "out")), 0u);
  ASSERT_TRUE(remove_reshoot_images(tmp.path() / "missing"));
  EXPECT_FALSE(stdfs::exists(tmp.path() / "missing"));
}

// Only names with the prefix are measured, and width and height are compared each with its own
// counterpart. The 24×32 source frame therefore does no harm, while a 24×32 new image is refused
// against 32×24.
TEST(ReshootImageSets, NewImagesMustHaveTheSourceSizeAsAPair) {
  TempDir tmp;
  const auto folder = tmp.path() / "frames";
  write_text(folder / "frame_000001.png", project::testing::png(24, 32, 1));  // not checked
  write_text(folder / "reshoot_000001.png", project::testing::png(32, 24, 1));
  EXPECT_TRUE(validate_image_dimensions(folder, kReshootPrefix, 32, 24));

  // The transposed size has the same product and the same sides; it is still wrong.
  write_text(folder / "reshoot_000002.png", project::testing::png(24, 32, 2));
  auto transposed = validate_image_dimensions(folder, kReshootPrefix, 32, 24);
  ASSERT_FALSE(transposed);
  EXPECT_EQ(
      colmap_test::message_of(transposed.error()),
      fmt::format("补拍画面 {} 的分辨率为 24×32，需要与原项目保持 32×24", "reshoot_000002.png"));

  // The wrongly sized image goes first, so the next failure can only come from the file that
  // cannot be recognised.
  stdfs::remove(folder / "reshoot_000002.png");
  write_text(folder / "reshoot_000003.png", "not an image at all");
  auto unknown = validate_image_dimensions(folder, kReshootPrefix, 32, 24);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(colmap_test::message_of(unknown.error()).starts_with("无法识别补拍画面 "))
      << colmap_test::message_of(unknown.error());
}

// Packs the doubles as raw 8-byte values in host byte order, the form in which COLMAP keeps camera
// parameters in its params column. Four values give 32 bytes.
std::string blob(const std::vector<double>& values) {
  std::string out(values.size() * 8, '\0');
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Builds a database with a single camera row, always under id 3, and stores the parameter bytes
// unchecked so that malformed blobs can be tested. An ASSERT in here only leaves this helper, not
// the test that called it.
void write_camera_db(const stdfs::path& db, int model, int64_t w, int64_t h,
                     const std::string& params) {
  // SQLite would open a file left by the previous case, and CREATE TABLE would then fail because
  // the table exists.
  stdfs::remove(db);
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(handle,
                         "CREATE TABLE cameras (camera_id INTEGER PRIMARY KEY, model INTEGER, "
                         "width INTEGER, height INTEGER, params BLOB, prior_focal_length INTEGER)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(handle, "INSERT INTO cameras VALUES (3, ?1, ?2, ?3, ?4, 0)", -1, &st,
                               nullptr),
            SQLITE_OK);
  sqlite3_bind_int(st, 1, model);
  sqlite3_bind_int64(st, 2, w);
  sqlite3_bind_int64(st, 3, h);
  sqlite3_bind_blob(st, 4, params.data(), static_cast<int>(params.size()), SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
  // The statement must be finalized before the close, because sqlite3_close refuses with
  // SQLITE_BUSY while a prepared statement is still open.
  sqlite3_finalize(st);
  sqlite3_close(handle);
}

TEST(ReshootImageSets, DatabaseCameraMustEqualTheModelCameraExactly) {
  TempDir tmp;
  const auto db = tmp.path() / "database.db";
  // The id matches the row that write_camera_db inserts. The last parameter is negative zero,
  // which equals 0.0 as a number but differs in its bytes, so a bytewise comparison would fail the
  // first case.
  sfm::ColmapCamera camera{3, 2, "SIMPLE_RADIAL", 160, 120, {192.0, 80.0, 60.0, -0.0}};
  // The nearest double above 192.0: a comparison with any tolerance would accept it and fail that
  // case.
  const double next = std::nextafter(192.0, 1000.0);
  const std::string mismatch = "原项目 COLMAP 数据库与最终稀疏模型的相机信息不一致";
  struct Case {
    const char* name;
    int model;
    int64_t width;
    std::string params;
    bool ok;
  };
  // Four doubles make 32 bytes and the extra character makes 33, which is no multiple of 8. The
  // first 32 bytes match the model, so the length itself has to be checked.
  std::string ragged = blob({192.0, 80.0, 60.0, 0.0}) + "x";  // 33 bytes
  const std::vector<Case> cases = {
      {"same values, 0.0 against -0.0", 2, 160, blob({192.0, 80.0, 60.0, 0.0}), true},
      {"33-byte blob", 2, 160, ragged, false},
      {"one parameter more", 2, 160, blob({192.0, 80.0, 60.0, 0.0, 0.0}), false},
      {"last bit of the focal length", 2, 160, blob({next, 80.0, 60.0, 0.0}), false},
      {"NaN never matches", 2, 160, blob({192.0, 80.0, 60.0, std::nan("")}), false},
      {"other model", 1, 160, blob({192.0, 80.0, 60.0, 0.0}), false},
      {"other width", 2, 161, blob({192.0, 80.0, 60.0, 0.0}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_camera_db(db, c.model, c.width, 120, c.params);
    auto checked = validate_database_camera(db, camera);
    EXPECT_EQ(checked.has_value(), c.ok);
    if (!c.ok && !checked) {
      EXPECT_EQ(colmap_test::message_of(checked.error()), mismatch);
    }
  }
  // NaN now stands on both sides with the same value written, and the check must still refuse,
  // since NaN is not equal to itself.
  camera.params[3] = std::nan("");
  write_camera_db(db, 2, 160, 120, blob({192.0, 80.0, 60.0, std::nan("")}));
  EXPECT_FALSE(validate_database_camera(db, camera));

  // A camera id without a row is named; the immutable open leaves no sidecar behind.
  camera.id = 9;
  // The row under id 3 still holds NaN, so the message about id 9 shows that the lookup is by
  // camera id and reports a missing row separately from a mismatch.
  auto missing = validate_database_camera(db, camera);
  ASSERT_FALSE(missing);
  EXPECT_EQ(colmap_test::message_of(missing.error()), "原项目 COLMAP 数据库缺少相机 ID 9");
  EXPECT_FALSE(stdfs::exists(db.string() + "-journal"));
  EXPECT_FALSE(stdfs::exists(db.string() + "-wal"));
}

}  // namespace
}  // namespace tz::pipeline::reshoot_incremental
