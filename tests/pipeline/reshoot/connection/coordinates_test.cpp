/*
 * Checks two operations on models stored in folders: comparing the coordinate frames of two
 * models, and copying refined camera parameters into an SQLite database. The comparison tests
 * build models in memory, write them as text files and pass only the folders, so reading the files
 * is part of what is tested. The database tests start from a table with one camera row and read it
 * back through a separate connection after the call. In both groups a call can fail instead of
 * answering, so a failed result and a negative answer are checked separately.
 */
#include "pipeline/reshoot/connection/coordinates.h"

#include <sqlite3.h>

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "project/test_env.h"
#include "sfm/colmap_test_support.h"

namespace tz::pipeline::reshoot_runner {
namespace {

namespace stdfs = std::filesystem;

class CoordinateFrame : public project::testing::TempHome {
 protected:
  stdfs::path write(const sfm::Model& m, const std::string& name) {
    stdfs::path folder = dir / name;
    stdfs::create_directories(folder);
    colmap_test::write_text_set(m, folder);
    return folder;
  }
  // Writes both models to fixed folders, so a later call in the same test replaces the earlier
  // pair. A comparison that fails outright also returns false here, but the expectation before it
  // has already recorded a test failure, so an error cannot pass for an expected mismatch.
  bool match(const sfm::Model& reference, const sfm::Model& candidate) {
    auto r = coordinates_match(write(reference, "ref"), write(candidate, "cand"));
    EXPECT_TRUE(r) << r.error().display();
    return r.value_or(false);
  }
};

TEST_F(CoordinateFrame, CandidateMayGrowButMustKeepEveryReferenceCameraAndPose) {
  const sfm::Model base = colmap_test::sample_model(3);
  sfm::Model grown = base;
  grown.cameras.push_back({2, 1, "PINHOLE", 320, 240, {250.0, 250.0, 160.0, 120.0}});
  sfm::ModelImage extra = grown.images[0];
  extra.id = 9;
  extra.camera_id = 2;
  extra.name = "reshoot_x_0000000000.png";
  extra.tvec = {5, 5, 5};
  // The added image observes one pixel position tied to no 3D point; together with its new camera
  // and distant pose it must not disturb the match.
  extra.observations = {{1.0, 1.0, std::nullopt}};
  grown.images.push_back(extra);
  EXPECT_TRUE(match(base, grown));
  sfm::Model no_images = base;
  // The cameras stay equal in this candidate, so equal cameras alone are not enough for a match.
  no_images.images.clear();
  no_images.points.clear();
  EXPECT_FALSE(match(base, no_images));

  struct Case {
    const char* what;
    std::function<void(sfm::Model&)> change;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"q and -q are one rotation",
       [](sfm::Model& m) {
         for (double& v : m.images[1].qvec) v = -v;
       },
       true},
      {"one parameter off by its last bit",
       [](sfm::Model& m) { m.cameras[0].params[0] = std::nextafter(m.cameras[0].params[0], 1e9); },
       false},
      {"camera listed under another id",
       [](sfm::Model& m) {
         // Parameters and poses stay equal and the images follow the camera to id 7, so only the
         // id differs: cameras are matched by id, not by content.
         m.cameras[0].id = 7;
         for (auto& im : m.images) im.camera_id = 7;
       },
       false},
      {"image under another camera",
       [](sfm::Model& m) {
         // Camera 2 is an exact copy of camera 1, and an extra camera is allowed. The mismatch
         // comes from image index 2 naming another camera id, even though the parameters are the
         // same.
         m.cameras.push_back(m.cameras[0]);
         m.cameras.back().id = 2;
         m.images[2].camera_id = 2;
       },
       false},
      {"translation 1000 vs 1000.00001 is inside the tolerance",
       [](sfm::Model& m) { m.images[0].tvec[0] = 1000.00001; }, true},
      {"translation 1000 vs 1000.000011 is outside it",
       [](sfm::Model& m) { m.images[0].tvec[0] = 1000.000011; }, false},
  };
  // The cases compare at a translation of 1000, where a difference of 0.00001 passes and 0.000011
  // does not. The limit therefore lies near 1e-8 of the value.
  sfm::Model thousand = base;
  thousand.images[0].tvec[0] = 1000;
  for (const Case& c : cases) {
    sfm::Model candidate = thousand;
    c.change(candidate);
    EXPECT_EQ(match(thousand, candidate), c.matches) << c.what;
  }
}

TEST_F(CoordinateFrame, RotationToleranceIsOnTheQuaternionDotProduct) {
  sfm::Model base = colmap_test::sample_model(1);
  base.images[0].qvec = {1, 0, 0, 0};
  sfm::Model turned = base;
  // dot = cos(a/2) = 1 - 2e-10 for a small turn about x.
  const double half = std::acos(1.0 - 2e-10);
  // The reference is the identity quaternion, so the dot product is just the first component,
  // cos(half). Here half is about 2e-5 rad, a turn of about 4e-5 rad, and is refused; the next
  // one, about 1.3e-5 rad, is accepted.
  turned.images[0].qvec = {std::cos(half), std::sin(half), 0, 0};
  EXPECT_FALSE(match(base, turned));
  const double tiny = std::acos(1.0 - 2e-11);
  turned.images[0].qvec = {std::cos(tiny), std::sin(tiny), 0, 0};
  EXPECT_TRUE(match(base, turned));
}

TEST_F(CoordinateFrame, UnreadableModelIsAnError) {
  const stdfs::path ref = write(colmap_test::sample_model(2), "ref");
  // This tests the result itself, not the answer inside it: a missing folder must give an error,
  // whereas two readable but different models give a successful false.
  EXPECT_FALSE(coordinates_match(ref, dir / "missing"));
}

class CameraSync : public project::testing::TempHome {
 protected:
  // Row 1 starts with a one-byte blob, which no encoded list of doubles can equal, so a test can
  // tell an untouched row from an updated one by its size.
  void SetUp() override {
    TempHome::SetUp();
    database = dir / "database.db";
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h,
                           "CREATE TABLE cameras (camera_id INTEGER PRIMARY KEY, model INTEGER, "
                           "width INTEGER, height INTEGER, params BLOB, prior_focal_length "
                           "INTEGER); INSERT INTO cameras VALUES (1, 1, 640, 480, x'00', 0);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(h);
  }
  // camera_id -> params blob
  std::map<int64_t, std::string> rows() {
    sqlite3* h = nullptr;
    EXPECT_EQ(sqlite3_open_v2(database.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, "SELECT camera_id, params FROM cameras", -1, &st, nullptr);
    std::map<int64_t, std::string> out;
    // The blob pointer is valid only until the next step or finalize, so the bytes are copied into
    // a string inside the loop.
    while (sqlite3_step(st) == SQLITE_ROW)
      out[sqlite3_column_int64(st, 0)] =
          std::string(static_cast<const char*>(sqlite3_column_blob(st, 1)),
                      static_cast<size_t>(sqlite3_column_bytes(st, 1)));
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
  }
  stdfs::path database;
};

TEST_F(CameraSync, WritesLittleEndianParamsOfCamerasThatHaveARow) {
  sfm::Model m = colmap_test::sample_model(1);
  m.cameras.push_back({2, 0, "SIMPLE_PINHOLE", 10, 10, {5.0, 5.0, 5.0}});
  const stdfs::path model = dir / "model";
  stdfs::create_directories(model);
  colmap_test::write_text_set(m, model);
  ASSERT_TRUE(sync_refined_cameras(database, model));
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);  // camera 2 has no row and is not added
  ASSERT_EQ(r[1].size(), 32u);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(r[1].data());
  for (size_t i = 0; i < 4; ++i) {
    uint64_t bits = 0;
    // Builds the integer from the highest byte down, so the check does not depend on the byte
    // order of the host. For 1.0, stored as six zero bytes, F0, 3F, it takes 3F first, then F0,
    // and ends at 0x3FF0000000000000.
    for (int k = 7; k >= 0; --k) bits = bits << 8 | b[i * 8 + static_cast<size_t>(k)];
    double v;
    std::memcpy(&v, &bits, 8);
    EXPECT_EQ(v, m.cameras[0].params[i]);
  }
}

TEST_F(CameraSync, NeverCreatesADatabaseAndLeavesItWholeOnFailure) {
  const stdfs::path model = dir / "model";
  stdfs::create_directories(model);
  colmap_test::write_text_set(colmap_test::sample_model(1), model);
  auto missing = sync_refined_cameras(dir / "none.db", model);
  EXPECT_FALSE(missing);
  // SQLite creates a missing file on a default open, so the error alone would not show that the
  // disk was left untouched.
  EXPECT_FALSE(stdfs::exists(dir / "none.db"));

  // A trigger refuses the second camera's update: the first one must be rolled back with it.
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &h), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(h,
                         "INSERT INTO cameras VALUES (2, 1, 640, 480, x'00', 0);"
                         "CREATE TRIGGER refuse BEFORE UPDATE ON cameras WHEN NEW.camera_id = 2 "
                         "BEGIN SELECT RAISE(ABORT, 'camera 2 is locked'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(h);
  sfm::Model two = colmap_test::sample_model(1);
  two.cameras.push_back(two.cameras[0]);
  two.cameras[1].id = 2;
  colmap_test::write_text_set(two, model);
  auto refused = sync_refined_cameras(database, model);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("camera 2 is locked"), std::string::npos)
      << refused.error().display();
  // Still the one-byte blob from SetUp: had the update of camera 1 been committed, the row would
  // hold its encoded parameters.
  EXPECT_EQ(rows()[1], std::string(1, '\0'));
}

}  // namespace
}  // namespace tz::pipeline::reshoot_runner
