#include <gtest/gtest.h>
#include <sys/time.h>

#include <fmt/format.h>

#include "core/result_checks.h"
#include "sfm/colmap_test_support.h"
#include "sfm/inputs/direct_input.h"

namespace tz::sfm {
namespace {

using colmap_test::make_colmap4_database;
using colmap_test::make_png;
using colmap_test::sample_model;
using colmap_test::TempDir;
using colmap_test::write_file;

using colmap_test::message_of;

// A small COLMAP input: model with 64x48 PINHOLE camera, its images as PNG files.
struct Fixture {
  TempDir dir;
  Model model = sample_model(3, 4, 2);
  ColmapInput input;
  bool ok = true;
  Fixture() {
    model.cameras[0].width = 64;
    model.cameras[0].height = 48;
    ok = static_cast<bool>(model.write(dir / "sparse"));
    for (const auto& im : model.images) ok = ok && make_png(dir / "images" / im.name, 64, 48);
    input = {dir / "sparse", dir / "images", std::nullopt, std::nullopt};
  }
};

TEST(ColmapInspect, InspectsCachesAndNoticesChanges) {
  Fixture f;
  ASSERT_TRUE(f.ok);
  auto a = inspect(f.input);
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->image_count, 3u);
  EXPECT_EQ(a->points, 4u);
  EXPECT_EQ(a->camera_count, 1u);
  EXPECT_FALSE(a->has_erp);
  EXPECT_FALSE(a->reshoot_eligible);
  EXPECT_EQ(a->to_json().dump(),
            "{\"identity\":\"" + a->identity +
                "\",\"imageCount\":3,\"points\":4,\"cameraCount\":1,\"hasErp\":false,"
                "\"reshootEligible\":false}");
  auto b = inspect(f.input);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);

  // A missing database is no error and adds nothing to the identity.
  ColmapInput with_db = f.input;
  with_db.database = f.dir / "nothing.db";
  auto c = inspect(with_db);
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->identity, a->identity);
  EXPECT_FALSE(c->reshoot_eligible);

  // Touching one image gives a new identity; the old identity then fails, cached or not.
  struct timeval tv[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(utimes((f.dir / "images" / f.model.images[0].name).c_str(), tv), 0);
  ColmapInput saved = f.input;
  saved.identity = a->identity;
  auto changed = inspect(saved);
  ASSERT_FALSE(changed);
  EXPECT_EQ(message_of(changed.error()), "INPUT_CHANGED");
  auto fresh = inspect(f.input);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->identity, a->identity);
  EXPECT_EQ(message_of(error_of(inspect(saved))), "INPUT_CHANGED");
}

// The cache is seen through the image inspector: a full inspection looks at every registered
// image, a hit at none. Nine inputs that differ only in their (absent) database path fill the
// cache first in first out: the ninth evicts the first even right after the first was hit, and a
// hit never moves an entry.
// The model part of the identity is what a run's copies are proved by: a copy of the folder gives
// the inspection's digest, another model does not, and a link at a model file is never read.
TEST(ColmapInspect, TheModelDigestIsTheInspectionsModelPartAndFollowsNoLink) {
  Fixture f;
  ASSERT_TRUE(f.ok);
  auto a = inspect(f.input);
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_FALSE(a->model_digest.empty());
  stdfs::copy(f.dir / "sparse", f.dir / "copy");
  auto copied = model_digest(f.dir / "copy");
  ASSERT_TRUE(copied) << copied.error().display();
  EXPECT_EQ(*copied, a->model_digest);

  Model other = f.model;
  other.images[0].tvec[0] += 0.5;
  ASSERT_TRUE(other.write(f.dir / "other"));
  auto different = model_digest(f.dir / "other");
  ASSERT_TRUE(different);
  EXPECT_NE(*different, a->model_digest);

  stdfs::rename(f.dir / "sparse" / "images.bin", f.dir / "elsewhere.bin");
  stdfs::create_symlink(f.dir / "elsewhere.bin", f.dir / "sparse" / "images.bin");
  EXPECT_FALSE(model_digest(f.dir / "sparse"));
  EXPECT_FALSE(inspect(f.input));
}

TEST(ColmapInspect, CacheHitsSkipTheFilesAndEvictsTheOldestOfNine) {
  Fixture f;
  ASSERT_TRUE(f.ok);
  size_t looked = 0;
  const ImageInspector counting = [&](const stdfs::path& p) {
    ++looked;
    return inspect_image_header(p);
  };
  auto input = [&](int i) {
    ColmapInput in = f.input;
    in.database = f.dir / fmt::format("absent-{}.db", i);
    return in;
  };
  auto looks = [&](int i) {
    looked = 0;
    auto r = inspect(input(i), counting);
    EXPECT_TRUE(r) << i << ": " << r.error().display();
    return looked;
  };
  const size_t full = f.model.images.size();
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(looks(i), full) << "first inspection of input " << i;
  EXPECT_EQ(looks(1), 0u) << "input 1 is cached";
  EXPECT_EQ(looks(8), 0u) << "input 8 is cached";
  EXPECT_EQ(looks(9), full);
  EXPECT_EQ(looks(1), full) << "input 1 was the oldest entry, hit or not";
  EXPECT_EQ(looks(3), 0u) << "input 3 outlived the evictions of 1 and 2";
  EXPECT_EQ(looks(2), full);

  // A changed model file misses the cache and is read again.
  auto model = f.model;
  model.points[0].error = 0.25;
  ASSERT_TRUE(model.write(f.dir / "sparse"));
  EXPECT_EQ(looks(3), full);
}

TEST(ColmapInspect, RefusesModelsThatCannotBeTrainedDirectly) {
  Fixture f;
  ASSERT_TRUE(f.ok);
  {
    Model one = f.model;  // a single registered image
    one.images.resize(1);
    for (auto& p : one.points)
      p.track.erase(
          std::remove_if(p.track.begin(), p.track.end(), [](auto& t) { return t.image_id != 1; }),
          p.track.end());
    for (auto& o : one.images[0].observations) {
      bool kept = false;
      for (auto& p : one.points) {
        if (o.point3d_id == p.id && !p.track.empty()) kept = true;
      }
      if (!kept) o.point3d_id.reset();
    }
    ASSERT_TRUE(one.write(f.dir / "one"));
    ColmapInput in = f.input;
    in.model = f.dir / "one";
    EXPECT_TRUE(is_incomplete_model(error_of(inspect(in))));
  }
  // An image whose pixel size differs from its camera's.
  ASSERT_TRUE(make_png(f.dir / "images" / f.model.images[1].name, 64, 50));
  auto r = inspect(f.input);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_incomplete_model(r.error())) << r.error().display();
}

TEST(ColmapInspect, CameraRules) {
  auto cam = [](int32_t model, uint64_t w, uint64_t h, std::vector<double> p) {
    return ColmapCamera{1, model, "", w, h, std::move(p)};
  };
  EXPECT_TRUE(camera_trainable(cam(2, 640, 480, {500, 320, 240, 0})));
  EXPECT_FALSE(camera_trainable(cam(2, 640, 480, {0, 320, 240, 0})));
  EXPECT_FALSE(camera_trainable(cam(4, 640, 480, {500, 0, 320, 240, 0, 0, 0, 0})));
  EXPECT_FALSE(camera_trainable(cam(5, 640, 480, {500, 500, 320, 240, 0, 0, 0, 0})));
  EXPECT_FALSE(camera_trainable(cam(0, 20000, 10000, {500, 320, 240})));
  EXPECT_FALSE(camera_trainable(cam(0, UINT64_MAX, 3, {500, 320, 240})));
  EXPECT_TRUE(camera_trainable(cam(17, 4096, 2048, {4096, 2048})));
  EXPECT_FALSE(camera_trainable(cam(17, 4096, 2048, {4096, 2047})));
  EXPECT_FALSE(camera_trainable(cam(17, 4096, 2049, {4096, 2049})));
}

TEST(ColmapInspect, DatabaseMatchingWithinTolerance) {
  Fixture f;
  ASSERT_TRUE(f.ok);
  // Folder names with URI-special characters must not change how the database opens.
  struct Case {
    const char* folder;
    double offset;
    int cols;
    bool eligible;
  } cases[] = {{"db dir ?mode=rwc#x%41", 0.0005, 6, true},
               {"plain", 0.002, 6, false},
               {"four", 0.0, 4, true},
               {"seven", 0.0, 7, false}};
  for (const auto& c : cases) {
    stdfs::path db = f.dir / c.folder / "database.db";
    stdfs::create_directories(db.parent_path());
    ASSERT_EQ(make_colmap4_database(db, f.model, c.offset, c.cols), "");
    auto conn = open_immutable_database(db);
    ASSERT_TRUE(conn) << conn.error().display();
    EXPECT_TRUE(conn->is_read_only());
    auto m = database_matches(f.model, *conn);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, c.eligible) << c.folder;
    ColmapInput in = f.input;
    in.database = db;
    auto r = inspect(in);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->reshoot_eligible, c.eligible) << c.folder;
    // The URI parameters in the folder name were not applied: no file was created beside it.
    EXPECT_FALSE(stdfs::exists(f.dir / "db dir "));
  }
}

TEST(ColmapInspect, DatabaseErrorsAreMapped) {
  TempDir d;
  write_file(d / "garbage.db", std::string(4096, 'x'));
  auto db = open_immutable_database(d / "garbage.db");
  Error e = db ? error_of(db->prepare("SELECT 1 FROM cameras")) : db.error();
  EXPECT_TRUE(is_incomplete_model(e));
  EXPECT_TRUE(error_of(open_immutable_database(d / "missing.db")).io_error()->not_found());

  Model m = sample_model();
  ASSERT_EQ(make_colmap4_database(d / "ok.db", m), "");
  auto ro = open_immutable_database(d / "ok.db");
  ASSERT_TRUE(ro);
  auto w = ro->exec("CREATE TABLE x(a)");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().io_error()->code, EACCES);

  sqlite::Failure busy{5, 5, "database is locked"};
  EXPECT_EQ(database_read_error(busy).io_error()->code, EWOULDBLOCK);
  sqlite::Failure norow{sqlite::Failure::kNoRow, 0, "Query returned no rows"};
  EXPECT_TRUE(is_incomplete_model(database_read_error(norow)));
}

}  // namespace
}  // namespace tz::sfm
