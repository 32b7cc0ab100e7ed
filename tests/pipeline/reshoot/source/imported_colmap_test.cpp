// The check of an outside COLMAP reconstruction an imported project relies on, over a real text
// sparse model, a real SQLite database and real PNG images.
#include "pipeline/reshoot/source/imported_colmap.h"

#include <sqlite3.h>

#include <cstring>

#include "source_fixture.h"

namespace tz::pipeline::reshoot_source {
namespace {

namespace stdfs = std::filesystem;

// Points an imported project's provenance at the fixture's own text model and COLMAP frames, but
// at a separate database: the fixture's database.db holds a camera row with NULL parameters and
// has no images table. SetUp leaves everything in agreement, and each test then spoils one part
// and compares the refusal text.
class ImportedColmapCheck : public testing::SourceProject {
 protected:
  void SetUp() override {
    // The base must run first, because it fills folder, model and names, which the lines below
    // read.
    SourceProject::SetUp();
    colmap.root_path = folder;
    colmap.sparse_model_path = model_dir();
    colmap.database_path = folder / "outside.db";
    colmap.images_path = folder / "work/colmap_frames";
    write_outside_database(model.cameras[0].params);
  }

  // A database with the model's camera (its parameters as given) and every image.
  void write_outside_database(const std::vector<double>& params, int camera_rows = 1) {
    // A test may call this several times; without the removal the second CREATE TABLE would fail
    // on the tables already there.
    stdfs::remove(*colmap.database_path);
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(colmap.database_path->c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h,
                           "CREATE TABLE cameras (camera_id INTEGER PRIMARY KEY, model INTEGER, "
                           "width INTEGER, height INTEGER, params BLOB);"
                           "CREATE TABLE images (image_id INTEGER PRIMARY KEY, name TEXT, "
                           "camera_id INTEGER);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The parameters are stored as the raw bytes of the doubles, 8 per value, so four parameters
    // make a blob of 32 bytes.
    std::string blob(params.size() * 8, '\0');
    std::memcpy(blob.data(), params.data(), blob.size());
    for (int row = 0; row < camera_rows; ++row) {
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(
          sqlite3_prepare_v2(h, "INSERT INTO cameras VALUES (?, ?, ?, ?, ?)", -1, &st, nullptr),
          SQLITE_OK);
      const auto& c = model.cameras[0];
      // Row 0 carries the model's own camera id and row 1 the next one, so camera_rows = 2 gives
      // the same camera twice under different primary keys.
      sqlite3_bind_int64(st, 1, c.id + row);
      sqlite3_bind_int64(st, 2, c.model_id);
      sqlite3_bind_int64(st, 3, static_cast<int64_t>(c.width));
      sqlite3_bind_int64(st, 4, static_cast<int64_t>(c.height));
      sqlite3_bind_blob(st, 5, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
      sqlite3_finalize(st);
    }
    // image_id is left out, so SQLite numbers the rows from 1 in the model's order; a later UPDATE
    // with image_id = 2 relies on this to reach the second image. Names go into the SQL text
    // unescaped, so they must not contain a single quote.
    for (const auto& im : model.images) {
      const std::string sql = fmt::format("INSERT INTO images (name, camera_id) VALUES ('{}', {})",
                                          im.name, im.camera_id);
      ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3_close(h);
  }
  // Runs the check where a failure is expected and returns its message. An unexpected success is
  // recorded as a test failure and gives an empty string, so the caller's text comparison fails as
  // well.
  std::string refusal() {
    auto r = revalidate_imported_colmap(colmap);
    EXPECT_FALSE(r);
    return r ? std::string() : testing::message(r.error());
  }

  project::ImportedColmapProvenance colmap;
};

TEST_F(ImportedColmapCheck, AnIntactReconstructionGivesItsCameraAndImages) {
  auto r = revalidate_imported_colmap(colmap);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->camera, model.cameras[0]);
  ASSERT_EQ(r->images.size(), 3u);
  EXPECT_EQ(r->images[0].name, names[0]);
  // A registered image that is a link to a file inside the folder is accepted.
  const stdfs::path image = *colmap.images_path / names[1];
  // The link target is relative and so resolves beside the link. The folder now also holds
  // real.png, which the model does not register, and the check still passes.
  stdfs::rename(image, *colmap.images_path / "real.png");
  stdfs::create_symlink("real.png", image);
  EXPECT_TRUE(revalidate_imported_colmap(colmap));
}

TEST_F(ImportedColmapCheck, MissingPartsAreNamedInOrder) {
  // Each case is a copy of the intact provenance with one location spoiled: the database path is
  // unset, while the other two point at a folder that does not exist.
  auto without_db = colmap;
  without_db.database_path.reset();
  auto without_images = colmap;
  without_images.images_path = folder / "nowhere";
  auto without_model = colmap;
  without_model.sparse_model_path = folder / "nowhere";
  const std::pair<project::ImportedColmapProvenance, std::string> cases[] = {
      {without_db, "外部 COLMAP 项目缺少 database.db"},
      {without_images, "外部 COLMAP 项目缺少原始图片"},
      {without_model, "外部 COLMAP 项目缺少稀疏模型"},
  };
  for (const auto& [given, text] : cases) {
    auto r = revalidate_imported_colmap(given);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(testing::message(r.error()), text);
  }
}

TEST_F(ImportedColmapCheck, TheDatabaseMustAgreeWithTheModel) {
  const std::string camera = "database.db 的相机记录与稀疏模型不一致";
  auto params = model.cameras[0].params;
  // Changes the first parameter by a relative amount: with 1e-6, a value of 50 becomes 50.00005.
  // The check accepts 1e-10 and refuses 1e-6, so its tolerance lies between the two.
  auto scaled = [&](double by) {
    auto p = params;
    p[0] *= 1 + by;
    return p;
  };
  write_outside_database(scaled(1e-10));
  EXPECT_TRUE(revalidate_imported_colmap(colmap));
  write_outside_database(scaled(1e-6));
  EXPECT_EQ(refusal(), camera);
  write_outside_database(params, 2);  // one row matches, but there are two
  EXPECT_EQ(refusal(), camera);
  // One double fewer makes the blob 8 bytes shorter than the model's parameters need.
  write_outside_database({params.begin(), params.end() - 1});
  EXPECT_EQ(refusal(), camera);

  // The camera is written correctly again, so the next refusal can only come from the images
  // table.
  write_outside_database(params);
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(colmap.database_path->c_str(), &h), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(h, "UPDATE images SET camera_id = 2 WHERE image_id = 2", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(h);
  EXPECT_EQ(refusal(), "database.db 的图像名称或相机记录与稀疏模型不一致");

  // SQLite recognises a database by its header, which this text lacks. Only the start of the
  // message is compared, leaving the text after the colon open.
  write(*colmap.database_path, "not a database at all, but long enough to be read as one......");
  EXPECT_TRUE(refusal().starts_with("无法校验导入项目的 COLMAP 数据库：")) << refusal();
}

TEST_F(ImportedColmapCheck, EveryRegisteredImageMustBeInsideWithTheCamerasSize) {
  const stdfs::path images = *colmap.images_path;
  // The picture is 33 pixels wide while the camera says 32.
  write(images / names[0], project::testing::png(kWidth + 1, kHeight, 1));
  EXPECT_EQ(refusal(), fmt::format("已注册图像 {} 的尺寸与相机记录不一致", names[0]));
  // Twelve bytes cover the 8-byte PNG signature and the length of the first chunk, so the file
  // ends before the width and height.
  write(images / names[0], project::testing::png(kWidth, kHeight, 1).substr(0, 12));
  EXPECT_TRUE(refusal().starts_with(fmt::format("无法读取已注册图像 {}：", names[0]))) << refusal();
  // The first image is put right again, so that the missing third one is what gets reported.
  write(images / names[0], project::testing::png(kWidth, kHeight, 1));
  stdfs::remove(images / names[2]);
  EXPECT_EQ(refusal(), fmt::format("原始图片目录缺少已注册图像：{}", names[2]));

  // A name that leaves the folder: the file exists outside, still refused.
  write(folder / "outside.png", project::testing::png(kWidth, kHeight, 3));
  // From work/colmap_frames, ../../outside.png leads to the file just written, which exists and
  // has the right size, so the refusal rests on the path alone.
  auto r = validate_registered_image_files(images, kWidth, kHeight, {{1, 1, "../../outside.png"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(testing::message(r.error()), "已注册图像路径无效：../../outside.png");
  // 2^32 is one more than a 32-bit width can hold. The image list is empty, so the refusal does
  // not depend on any file.
  auto wide = validate_registered_image_files(images, uint64_t{1} << 32, kHeight, {});
  ASSERT_FALSE(wide);
  EXPECT_EQ(testing::message(wide.error()), "COLMAP 相机宽度超出图片格式范围");
}

TEST_F(ImportedColmapCheck, APanoramaCameraIsRefused) {
  // This rewrites the fixture's model but not outside.db, which still holds the old camera. The
  // expected text therefore also shows that the panorama refusal comes ahead of the camera
  // mismatch.
  make_equirectangular();
  EXPECT_EQ(refusal(), "全景项目暂不支持高清补拍。");
}

}  // namespace
}  // namespace tz::pipeline::reshoot_source
