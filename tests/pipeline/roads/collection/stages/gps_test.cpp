#include "pipeline/roads/collection/stages/gps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

#include "core/files/atomic_write.h"
#include "core/result_checks.h"
#include "core/threads/job.h"
#include "fixture.h"
#include "sfm/model/colmap_model.h"
#include "splat/ply_test_support.h"

namespace tz::pipeline::collection::testing {
namespace {

class CollectionGpsTest : public CollectionTest {
 protected:
  void SetUp() override {
    CollectionTest::SetUp();
    if (HasFatalFailure()) return;
    authoritative = paths.colmap / "authoritative";  // the project paths are set by SetUp
    stdfs::create_directories(paths.work / "gps");
    add_source("photos", {"p1.png", "p2.png"});
    add_source("clip", {"v1.png"}).video = media::VideoInfo{};
    std::vector<sfm::ModelImage> images;
    uint32_t id = 0;
    for (const char* name : {"p1.png", "p2.png", "v1.png"}) {
      sfm::ModelImage image;
      image.id = ++id;
      image.camera_id = 1;
      image.name = name;
      images.push_back(image);
    }
    write_model(authoritative, images);
  }
  // A saved manifest with one fix for p1.png.
  void save_manifest() {
    sfm::gps::Manifest manifest;
    sfm::gps::Record record;
    record.name = "p1.png";
    record.fix.latitude = 48.1;
    record.fix.longitude = 11.5;
    record.source = tmp.path() / "p1.jpg";
    record.source_identity = "identity";
    manifest.records.push_back(record);
    ASSERT_TRUE(fs::atomic_write_json(paths.work / "gps" / "manifest.json", manifest.to_json()));
  }
  // An alignment that records what it was given and keeps the model.
  ApplyGps recording(std::string status) {
    return [this, status](const StageRun&, const GpsAlignmentRequest& request,
                          project::PipelineStateFile& s) -> Result<std::optional<stdfs::path>> {
      requests.push_back(request);
      s.gps->status = status;
      return std::optional<stdfs::path>();
    };
  }

  stdfs::path authoritative;
  std::vector<GpsAlignmentRequest> requests;
};

TEST_F(CollectionGpsTest, ImportedAndVisualOnlyFallbackKeepTheModelUntouched) {
  checkpoint.importedReconstruction = true;
  auto imported = run_collection_gps(*run, {}, state, checkpoint, authoritative, recording("x"));
  ASSERT_TRUE(imported);
  EXPECT_EQ(*imported, authoritative);
  EXPECT_FALSE(stdfs::exists(paths.state_json));

  checkpoint.importedReconstruction = false;
  state.gps = sfm::gps::Checkpoint::pending();
  state.gps->status = "fallback";
  state.gps->database_recovery_visual_only = true;
  std::vector<std::string> logs;
  road.on_log = [&](project::PipelineStage, std::string_view line) { logs.emplace_back(line); };
  auto fallback = run_collection_gps(*run, {}, state, checkpoint, authoritative, recording("x"));
  ASSERT_TRUE(fallback);
  EXPECT_EQ(logs, std::vector<std::string>{std::string(kGpsFallbackLine)});
  EXPECT_TRUE(requests.empty());
  EXPECT_FALSE(stdfs::exists(paths.state_json));
}

TEST_F(CollectionGpsTest, SavedManifestIsReusedUnlessTheCheckpointIsPending) {
  save_manifest();
  // Complete: the manifest's records go to the alignment and p1's source took part.
  state.gps = sfm::gps::Checkpoint::pending();
  state.gps->status = "complete";
  auto done = run_collection_gps(*run, {}, state, checkpoint, authoritative, recording("complete"));
  ASSERT_TRUE(done) << done.error().display();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].records.size(), 1u);
  EXPECT_EQ(requests[0].records[0].name, "p1.png");
  EXPECT_FALSE(requests[0].base_model);
  auto saved = input_checkpoint_of(read_state());
  ASSERT_TRUE(saved && *saved && (*saved)->gpsAssistance);
  EXPECT_EQ((*saved)->gpsAssistance->detectedSourceIds, std::vector<std::string>{"photos"});
  EXPECT_EQ((*saved)->gpsAssistance->status, "enabled");

  // Pending: the photos are read again (these PNGs carry no fix), so no source takes part. The
  // image source's files must pass the run's path check first; the video adds none.
  state.gps->status = "pending";
  checkpoint.gpsAssistance.reset();
  checkpoint.sources[0].originals = {paths.frames / "p1.png", paths.frames / "p2.png"};
  checkpoint.sources[1].originals = {tmp.path() / "never-read.mp4"};
  std::vector<stdfs::path> authorized;
  road.authorize = [&](const stdfs::path& p) -> Result<stdfs::path> {
    authorized.push_back(p);
    return p;
  };
  auto fresh = run_collection_gps(*run, {}, state, checkpoint, authoritative, recording("pending"));
  ASSERT_TRUE(fresh) << fresh.error().display();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[1].records.empty());
  EXPECT_EQ(authorized, checkpoint.sources[0].originals);
  saved = input_checkpoint_of(read_state());
  EXPECT_FALSE((*saved)->gpsAssistance);

  // A refused path ends the stage before anything is read.
  road.authorize = [](const stdfs::path&) -> Result<stdfs::path> {
    return fail(Error::unsupported_path("refused"));
  };
  EXPECT_FALSE(run_collection_gps(*run, {}, state, checkpoint, authoritative, recording("x")));
  EXPECT_EQ(requests.size(), 2u);
}

TEST_F(CollectionGpsTest, UnreadableSavedManifestIsAParseError) {
  ASSERT_TRUE(fs::write_file_atomic(paths.work / "gps" / "manifest.json", "{not json"));
  state.gps = sfm::gps::Checkpoint::pending();
  state.gps->status = "complete";
  auto broken = run_collection_gps(*run, {}, state, checkpoint, authoritative, recording("x"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), Error::Kind::Json);
}

// The stage's reads and writes are jobs of the blocking pool, and a lost job fails the stage
// with that job's own failure, state.json as it was: the GPS read of the photos, the registered
// images of the result, the state write; and the saved manifest of a later pass.
TEST_F(CollectionGpsTest, ALostJobFailsTheStageWithItsOwnFailure) {
  struct Lift {
    ~Lift() { pool::set_job_fault({}); }
  } lift;
  checkpoint.sources[0].originals = {paths.frames / "p1.png", paths.frames / "p2.png"};
  road.authorize = [](const stdfs::path& p) -> Result<stdfs::path> { return p; };
  auto on_disk = [&] {
    std::ifstream in(paths.state_json, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto run_losing = [&](int lost) {
    std::atomic<int> seen = 0;
    pool::set_job_fault([&seen, lost](std::string_view) {
      if (++seen == lost) throw std::runtime_error("worker lost");
    });
    auto r = run_collection_gps(*run, {}, state, checkpoint, authoritative, recording("x"));
    pool::set_job_fault({});
    return r;
  };
  state.gps = sfm::gps::Checkpoint::pending();
  ASSERT_TRUE(manager->write_state(paths.state_json, state));
  // A failed run may leave its in-memory state changed; every case starts from the saved one.
  const auto pending = state;
  for (int lost = 1; lost <= 3; ++lost) {
    SCOPED_TRACE(lost);
    state = pending;
    const std::string before = on_disk();
    auto r = run_losing(lost);
    EXPECT_EQ(message_of(r), "worker lost");
    EXPECT_EQ(on_disk(), before);
  }
  save_manifest();
  state = pending;
  state.gps->status = "complete";
  EXPECT_EQ(message_of(run_losing(1)), "worker lost");
}

TEST(GpsModelTransformExport, MovesTheSplatsByTheSimilarity) {
  TempDir tmp;
  const auto model = splat::testing::gaussian_model(3);
  splat::testing::write_bytes(tmp / "source.ply", model.bytes());
  sfm::gps::Similarity similarity;
  similarity.translation = {1, 2, 3};
  auto written = export_gps_transformed_ply(tmp / "source.ply", tmp / "moved.ply", similarity,
                                            CancellationToken());
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(written->splat_count, 3u);
  const std::string before = model.bytes();
  const std::string after = splat::testing::read_bytes(tmp / "moved.ply");
  const size_t stride = model.props.size() * 4;
  const size_t from = before.find("end_header\n") + 11, to = after.find("end_header\n") + 11;
  for (uint64_t row = 0; row < 3; ++row)
    for (size_t axis = 0; axis < 3; ++axis)
      EXPECT_NEAR(splat::testing::row_value(after, to, stride, row, axis),
                  splat::testing::row_value(before, from, stride, row, axis) + 1.0 + axis, 1e-5)
          << row << " " << axis;

  CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_FALSE(
      export_gps_transformed_ply(tmp / "source.ply", tmp / "never.ply", similarity, cancelled));
  EXPECT_FALSE(stdfs::exists(tmp / "never.ply"));
}

}  // namespace
}  // namespace tz::pipeline::collection::testing
