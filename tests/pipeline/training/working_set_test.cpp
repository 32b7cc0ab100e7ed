/*
 * Tests the checks that decide whether a saved reconstruction and its dataset may be reused, and
 * the checkpoint built from them. The fixture writes frames, their copies, a SQLite database and a
 * model that all agree; a test then breaks one thing and expects a refusal. validate_working_set
 * compares the files with the model and gives a table of camera and size per frame, the kind of
 * table source_checkpoint takes its cameras and dimensions from. The other tests cover pose
 * comparison, the identity of a saved dataset against its source model, and frame files against
 * the hashes recorded in a snapshot.
 */
#include "pipeline/training/working_set.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/result_checks.h"
#include "pipeline/training/input_dataset.h"
#include "pipeline/training/support.h"
#include "sfm/database/sqlite.h"

namespace tz::pipeline {
namespace {

using namespace testing;

// Both validate_working_set and verify_frozen_source_pixels refuse with this exact text, and the
// tests compare it whole, which tells a disagreement from an I/O error.
const std::string kInvalid =
    "Saved legacy reconstruction cannot be safely adopted by the shared executor";

// Packs the floats as raw bytes in the machine's own order, 4 per value, so a row of four columns
// becomes a 16-byte blob.
std::string blob_of(const std::vector<float>& v) {
  std::string b(v.size() * 4, '\0');
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// Frames, their reconstruction copies, a working database and the model agreeing on two images.
class WorkingSet : public ::testing::Test {
 protected:
  TempDir tmp;
  project::ProjectPaths paths = project::ProjectPaths::existing("p", tmp.path());
  sfm::Model model;
  CancellationToken token;
  // One keypoint row, written for both images despite the name. Its first two values are the
  // position that is compared with the model.
  std::vector<float> keypoints_a = {1.0f, 1.0f, 0.5f, 0.0f};

  // A test may call this again to get back to an agreeing set, so each step overwrites or
  // recreates what it made before. It does not touch the masks or reset keypoints_a.
  void SetUp() override {
    for (const char* n : {"a.png", "b.png"}) {
      write_rgb_png(paths.frames / n, 8, 6);
      write_rgb_png(paths.colmap_frames / n, 8, 6);
    }
    model.cameras = {pinhole(1, 8, 6, 4, 4, 3)};
    model.images = {model_image(1, 1, "a.png", {1}), model_image(2, 1, "b.png", {1})};
    model.points = {point(1, {{1, 0}, {2, 0}})};
    write_database();
  }

  // The defaults agree with the model, so a caller that changes one argument creates exactly one
  // disagreement. cols must not exceed the size of keypoints_a, because that many values are read
  // from its start.
  void write_database(int cols = 4, int64_t camera_model = 1, int64_t camera_width = 8) {
    stdfs::create_directories(paths.colmap);
    // Starting from no file lets the CREATE TABLE statements succeed on a second call. Removing a
    // file that does not exist is not an error.
    stdfs::remove(paths.colmap / "database.db");
    sqlite::OpenOptions o;
    o.mode = sqlite::OpenOptions::Mode::ReadWrite;
    o.create = true;
    o.uri = false;
    auto db = sqlite::Database::open(paths.colmap / "database.db", o);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec("CREATE TABLE cameras(camera_id INTEGER PRIMARY KEY, model INTEGER, "
                         "width INTEGER, height INTEGER);"
                         "CREATE TABLE images(image_id INTEGER PRIMARY KEY, name TEXT, "
                         "camera_id INTEGER);"
                         "CREATE TABLE keypoints(image_id INTEGER PRIMARY KEY, rows INTEGER, "
                         "cols INTEGER, data BLOB);")
                    .has_value());
    ASSERT_TRUE(db->exec(fmt::format("INSERT INTO cameras VALUES(1,{},{},6),(5,0,99,99);"
                                     "INSERT INTO images VALUES(1,'a.png',1),(2,'b.png',1);",
                                     camera_model, camera_width))
                    .has_value());
    auto kp = db->prepare("INSERT INTO keypoints VALUES(?1,1,?2,?3)");
    ASSERT_TRUE(kp.has_value());
    // One prepared statement serves both rows, so it is reset before new values are bound. The
    // blob's bytes live in b, which stays in scope until run() has written the row.
    for (int64_t id : {1, 2}) {
      std::vector<float> row(keypoints_a.begin(), keypoints_a.begin() + cols);
      const std::string b = blob_of(row);
      ASSERT_TRUE(kp->reset().has_value());
      ASSERT_TRUE(kp->bind(1, id).has_value());
      ASSERT_TRUE(kp->bind(2, int64_t{cols}).has_value());
      ASSERT_TRUE(
          kp->bind_blob(3, {reinterpret_cast<const uint8_t*>(b.data()), b.size()}).has_value());
      ASSERT_TRUE(kp->run().has_value());
    }
  }

  Result<WorkingSetTable> validate(std::vector<std::string> names = {"a.png", "b.png"}) {
    return validate_working_set(paths, model, names, token);
  }
  // Expects a refusal with the shared message. The text pointer is checked before it is read,
  // because an error of another kind, such as an I/O error, may carry no text.
  void expect_refused(const char* what) {
    auto r = validate();
    ASSERT_FALSE(r.has_value()) << what;
    ASSERT_NE(r.error().text(), nullptr) << what << ": " << r.error().display();
    EXPECT_EQ(*r.error().text(), kInvalid) << what;
  }
};

TEST_F(WorkingSet, AgreeingSetGivesItsFrameTable) {
  auto r = validate();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // Each name maps to its camera id, width and height.
  EXPECT_EQ(*r, (WorkingSetTable{{"a.png", {1, 8, 6}}, {"b.png", {1, 8, 6}}}));
  // A database camera the model lacks (camera 5) is accepted; a missing mask too.
  write_rgb_png(paths.masks / "a.png.png", 8, 6);
  EXPECT_TRUE(validate().has_value());
}

TEST_F(WorkingSet, RefusesEveryDisagreement) {
  // The names must be the model's two images, each once: an empty list, a repeated name and a
  // missing name are all refused.
  for (auto names : std::vector<std::vector<std::string>>{{}, {"a.png", "a.png"}, {"a.png"}}) {
    auto r = validate(names);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(*r.error().text(), kInvalid);
  }
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"keypoint off by 0.0011",
       [&] {
         // The model has 1.0 here, so this is just outside the tolerance; the end of the test
         // shows that 1.0009 is still accepted.
         keypoints_a[0] = 1.0011f;
         write_database();
       }},
      {"NaN keypoint",
       [&] {
         // Comparisons with NaN are false, so a check that only asks whether the difference is too
         // large would let this value pass.
         keypoints_a[1] = std::nanf("");
         write_database();
       }},
      {"three columns",
       [&] {
         // The vector shrinks together with the column count, so the row is consistent in itself
         // and is refused for having three columns.
         keypoints_a.resize(3);
         write_database(3);
       }},
      {"camera of another model", [&] { write_database(4, 0); }},
      {"camera of another width", [&] { write_database(4, 1, 9); }},
      {"mask of another size", [&] { write_rgb_png(paths.masks / "b.png.png", 4, 6); }},
      {"copy of another size",
       [&] {
         stdfs::remove(paths.colmap_frames / "a.png");
         write_rgb_png(paths.colmap_frames / "a.png", 8, 5);
       }},
  };
  for (const auto& c : cases) {
    // The order matters: SetUp writes the database from keypoints_a, so the values are restored
    // first. Masks are removed here because SetUp leaves them, and one from an earlier case would
    // cause a refusal of its own.
    keypoints_a = {1.0f, 1.0f, 0.5f, 0.0f};
    stdfs::remove_all(paths.masks);
    SetUp();
    c.change();
    expect_refused(c.what);
  }
  // The last case left a copy of 8 × 5 behind, so the agreeing state is rebuilt by hand, apart
  // from the small keypoint shift.
  keypoints_a = {1.0009f, 1.0f, 0.5f, 0.0f};
  write_database();
  stdfs::remove_all(paths.masks);
  stdfs::remove(paths.colmap_frames / "a.png");
  write_rgb_png(paths.colmap_frames / "a.png", 8, 6);
  EXPECT_TRUE(validate().has_value()) << "0.0009 lies within the tolerance";
}

// A quaternion and its negation describe the same rotation, so the opposite signs must not count
// as a difference.
TEST(SamePose, TolerancesAndNegatedQuaternions) {
  sfm::ModelImage a, b;
  a.qvec = {0.5, 0.5, 0.5, 0.5};
  b.qvec = {-0.5, -0.5, -0.5, -0.5};
  a.tvec = b.tvec = {1000.0, 0, 0};
  EXPECT_TRUE(same_pose(a, b));
  // The translation tolerance grows with its size: a shift of 0.00005 passes at 1000, while the
  // far smaller 1.1e-7 fails near zero.
  b.tvec[0] = 1000.00005;
  EXPECT_TRUE(same_pose(a, b));
  b.tvec = {0, 0, 1.1e-7};
  a.tvec = {0, 0, 0};
  EXPECT_FALSE(same_pose(a, b));
}

TEST_F(WorkingSet, SavedDatasetIdentityFollowsTheSourceModel) {
  const stdfs::path sparse = paths.colmap / "sparse/0";
  ASSERT_TRUE(model.write(sparse).has_value());
  DatasetRequest r;
  r.sparse_folder = sparse;
  r.reference_candidates = {"a.png"};
  r.paths = paths;
  process::ProcessManager pm;
  // The dataset has to be built first, from the same sparse model, as the identity is checked
  // against what this call saved.
  ASSERT_TRUE(input_dataset_with_native_runtime(r, true, pm, token, {}).has_value());
  const stdfs::path dataset = paths.brush / "dataset";

  auto id = saved_dataset_identity(dataset, sparse, token);
  ASSERT_TRUE(id.has_value()) << id.error().display();
  EXPECT_EQ(id->size(), 64u);
  EXPECT_EQ(value_of(saved_dataset_identity(dataset, sparse, token)), *id);

  struct Case {
    const char* what;
    std::function<void(sfm::Model&)> change;
  };
  const std::vector<Case> cases = {
      {"moved pose", [](sfm::Model& m) { m.images[0].tvec[0] += 0.01; }},
      {"moved point", [](sfm::Model& m) { m.points[0].xyz[2] += 0.001; }},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy of the fixture's model, so the single change is the only
    // difference from the model the dataset was built from.
    sfm::Model m = model;
    c.change(m);
    ASSERT_TRUE(m.write(tmp / "source").has_value());
    auto refused = saved_dataset_identity(dataset, tmp / "source", token);
    ASSERT_FALSE(refused.has_value()) << c.what;
    EXPECT_EQ(*refused.error().text(), *unrestorable().text()) << c.what;
  }
}

TEST_F(WorkingSet, FrozenSourcePixelsMustBeTheSnapshotsBytes) {
  write_rgb_png(paths.masks / "a.png.png", 8, 6);
  sfm::ReshootSnapshotV3 snapshot;
  // The order counts: the mask is at index 2 and is erased by that position further down. The last
  // entry lies outside the frame, copy and mask folders and has no file, so it keeps an empty
  // record and must not be checked.
  for (const char* rel : {"frames/a.png", "colmap_frames/a.png", "masks/a.png.png", "frames/b.png",
                          "colmap_frames/b.png", "other/x.bin"}) {
    sfm::SnapshotAsset asset;
    asset.relative_path = rel;
    const stdfs::path file = paths.work / rel;
    if (stdfs::exists(file)) asset.sha256 = value_of(hash_file(file, token));
    snapshot.assets.push_back(asset);
  }
  const std::vector<std::string> names{"a.png", "b.png"};
  EXPECT_TRUE(verify_frozen_source_pixels(paths, names, snapshot, token).has_value());
  EXPECT_TRUE(verify_frozen_source_pixels(paths, {}, sfm::ReshootSnapshotV3{}, token).has_value());

  // True only for a refusal with the shared message; success and I/O errors both give false.
  auto refused = [&](const std::vector<std::string>& n) {
    auto r = verify_frozen_source_pixels(paths, n, snapshot, token);
    return !r && r.error().text() && *r.error().text() == kInvalid;
  };
  EXPECT_TRUE(refused({"a.png"}));  // names other than the snapshot's frames
  // A changed mask, and a changed COLMAP copy, are each refused.
  write_rgb_png(paths.masks / "a.png.png", 8, 7);
  EXPECT_TRUE(refused(names));
  stdfs::remove(paths.masks / "a.png.png");
  // The snapshot still records the mask but the file is gone, so the check fails while reading it.
  // The lambda would not recognise that error, hence the direct call.
  EXPECT_FALSE(verify_frozen_source_pixels(paths, names, snapshot, token));  // I/O error
  snapshot.assets.erase(snapshot.assets.begin() + 2);  // no mask recorded: not checked
  EXPECT_TRUE(verify_frozen_source_pixels(paths, names, snapshot, token).has_value());
  // Swapping width and height keeps the pixel count at 48, but the file's bytes no longer match
  // the recorded hash.
  write_rgb_png(paths.colmap_frames / "b.png", 6, 8);
  EXPECT_TRUE(refused(names));
}

TEST(SourceCheckpoint, CamerasSizesAndProjection) {
  const WorkingSetTable table{{"a", {1, 8, 6}}, {"b", {3, 4, 2}}, {"c", {1, 8, 6}}};
  std::vector<sfm::ColmapCamera> cameras(2);
  cameras[0].id = 1;
  // Camera 1 is equirectangular (17) and camera 3 perspective, so the names chosen below decide
  // the projection: a mix gives Auto, a single kind gives that kind.
  cameras[0].model_id = 17;
  cameras[1].id = 3;
  cameras[1].model_id = 1;
  auto c = source_checkpoint("legacy-input", "id", {"c", "missing", "b", "a"}, table, cameras, {});
  EXPECT_EQ(c.id, "legacy-input");
  EXPECT_EQ(c.identity, "id");
  EXPECT_EQ(c.names, (std::vector<std::string>{"c", "missing", "b", "a"}));
  // c and a share camera 1, which is listed once. The name without a table entry stays in names
  // but adds no camera or size, so dimensions has three entries for four names and the two lists
  // do not line up by index.
  EXPECT_EQ(c.cameraIds, (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(c.dimensions, (std::vector<Dimensions>{{8, 6}, {4, 2}, {8, 6}}));
  EXPECT_EQ(c.projection, media::VideoProjection::Auto);
  EXPECT_EQ(source_checkpoint("s", "i", {"a"}, table, cameras, {}).projection,
            media::VideoProjection::Equirectangular);
  EXPECT_EQ(source_checkpoint("s", "i", {"b"}, table, cameras, {}).projection,
            media::VideoProjection::Perspective);
  EXPECT_TRUE(c.originals.empty() && c.bridgeFrames.empty());
}

// Of the panorama records given (a re-shoot's recipe lists those of the source's and of the new
// images), a checkpoint keeps those of its own names, in their order, each whole, a repeated
// one too; with none of its names it keeps none.
TEST(SourceCheckpoint, KeepsThePanoramaRecordsOfItsOwnNames) {
  auto record = [](std::string name, uint64_t index) {
    media::PanoramaFrameRecord r;
    r.prepared_name = std::move(name);
    r.batch_id = "batch";
    r.source_name = "pano.mp4";
    r.source_index = index;
    r.timestamp_seconds = 0.5 * static_cast<double>(index);
    return r;
  };
  const std::vector<media::PanoramaFrameRecord> records = {record("old_b", 0), record("new_a", 1),
                                                           record("old_a", 2), record("old_b", 3)};
  // Table and cameras stay empty because records are matched by name alone.
  const WorkingSetTable table;
  const std::vector<sfm::ColmapCamera> cameras;
  // The two old_b records differ in source_index, and both are kept. The result follows the order
  // of the records, not that of the names, which would put old_a first.
  EXPECT_EQ(source_checkpoint("__source", "i", {"old_a", "old_b"}, table, cameras, records)
                .panoramaRecords,
            (std::vector<media::PanoramaFrameRecord>{records[0], records[2], records[3]}));
  EXPECT_EQ(
      source_checkpoint("legacy-input", "i", {"new_a"}, table, cameras, records).panoramaRecords,
      (std::vector<media::PanoramaFrameRecord>{records[1]}));
  EXPECT_TRUE(
      source_checkpoint("s", "i", {"other"}, table, cameras, records).panoramaRecords.empty());
}

}  // namespace
}  // namespace tz::pipeline
