// The GPS records of a re-shoot's photos: the kept source images take the fixes of the source's
// manifest while its GPS decision still vouches for it (its origin only when that decision
// trusted it), else they are read again from the prepared frames; the new photographs are read
// from the capture, which must still hold as many as the plan named.
#include "pipeline/roads/video/gps/reshoot_records.h"

#include <gtest/gtest.h>

#include "core/files/atomic_write.h"
#include "pipeline/roads/video/fixture.h"
#include "project/records/identity.h"
#include "project/store/manager.h"

namespace tz::pipeline::video_road {
namespace {

namespace gps = sfm::gps;
namespace stdfs = std::filesystem;

class ReshootRecords : public testing::VideoRoadTest {
 protected:
  void SetUp() override {
    VideoRoadTest::SetUp();
    source = tmp.path() / "source";
    capture = tmp.path() / "capture";
    testing::make_photos(capture, 2, true);
    paths = project::ProjectPaths::existing(project::new_uuid(), tmp.path() / "reshoot");
    stdfs::create_directories(paths.frames);
    // The kept source frames carry no fix of their own.
    testing::make_photos(paths.frames, 2, false);
    metadata.source_path = capture;
    metadata.reshoot = project::ReshootProvenance{};
    metadata.reshoot->source_project_path = source;
    manifest.origin = gps::GpsFix{40, -3, 600, 1, 2};
    for (const char* name : {"photo_01.jpg", "photo_02.jpg", "dropped.jpg"})
      manifest.records.push_back(gps::Record{name, gps::GpsFix{40.0001, -3, 600, 1, 2},
                                             source / "originals" / name, std::string(64, 'b')});
  }

  void write_source(const std::string& status, bool reference_valid) {
    stdfs::create_directories(source / "work" / "gps");
    ASSERT_TRUE(
        fs::atomic_write_json(source / "work" / "gps" / "manifest.json", manifest.to_json()));
    auto state = project::PipelineStateFile::created_for(presets::Quality::Fast,
                                                         project::ProjectInputType::Images);
    gps::Checkpoint checkpoint;
    checkpoint.status = status;
    checkpoint.reference_valid = reference_valid;
    checkpoint.fingerprint = *gps::fingerprint(manifest.records);
    checkpoint.manifest_identity = *gps::manifest_identity(manifest);
    state.gps = checkpoint;
    ASSERT_TRUE(project::ProjectManager(tmp.path()).write_state(source / "state.json", state));
  }

  Result<ReshootGpsRecords> records() {
    return reshoot_records(metadata, paths, {"photo_01.jpg", "photo_02.jpg"},
                           {"reshoot_a_0.jpg", "reshoot_a_1.jpg"}, CancellationToken{});
  }

  stdfs::path source, capture;
  project::ProjectPaths paths;
  project::ProjectMetadata metadata;
  gps::Manifest manifest;
};

TEST_F(ReshootRecords, TheSourcesVouchedManifestGivesTheKeptImagesTheirFixes) {
  write_source("complete", false);
  auto r = records();
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->records.size(), 4u);
  EXPECT_EQ(r->records[0].source, source / "originals" / "photo_01.jpg");
  EXPECT_EQ(r->records[1].name, "photo_02.jpg");
  EXPECT_EQ(r->records[2].name, "reshoot_a_0.jpg");
  EXPECT_EQ(r->records[3].source, capture / "photo_02.jpg");
  EXPECT_EQ(r->origin, manifest.origin);

  // A fallback decision that did not trust its reference keeps the records, not the origin.
  write_source("fallback", false);
  r = records();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->records.size(), 4u);
  EXPECT_FALSE(r->origin);
}

TEST_F(ReshootRecords, AManifestTheDecisionNoLongerVouchesForIsReadAgainFromTheFrames) {
  write_source("complete", false);
  manifest.records.pop_back();  // the manifest changed after the decision
  ASSERT_TRUE(fs::atomic_write_json(source / "work" / "gps" / "manifest.json", manifest.to_json()));
  auto r = records();
  ASSERT_TRUE(r) << r.error().display();
  // The prepared source frames carry no fix; only the new photographs have records.
  ASSERT_EQ(r->records.size(), 2u);
  EXPECT_EQ(r->records[0].name, "reshoot_a_0.jpg");
  EXPECT_FALSE(r->origin);
}

TEST_F(ReshootRecords, ACaptureThatGainedAPhotographIsAChangedInput) {
  write_source("complete", false);
  stdfs::copy_file(capture / "photo_01.jpg", capture / "photo_03.jpg");
  auto r = records();
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().text());
  EXPECT_EQ(*r.error().text(), "素材文件已发生变化，请重新分析后再生成");
}

}  // namespace
}  // namespace tz::pipeline::video_road
