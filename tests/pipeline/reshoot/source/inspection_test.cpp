/*
 * Checks what an inspection reports about a source project and which locations the authorisation
 * step asks about beforehand. InspectionServices pairs an optional access with the fixture's asset
 * services; with no access, nothing is asked. The code under test receives a project id and reads
 * the records from disk, so a test that edits metadata or state in memory must call save() before
 * the call. RecordingAccess supplies the access callbacks and keeps the order of the questions.
 */
#include "pipeline/reshoot/source/inspection.h"

#include <gtest/gtest.h>

#include "core/result_checks.h"
#include "pipeline/reshoot/source/source_fixture.h"

namespace tz::pipeline::reshoot_source {
namespace {

namespace stdfs = std::filesystem;
using testing::message;
using InspectionTest = testing::SourceProject;

// An access that records every location it is asked about and refuses those in `refused`.
struct RecordingAccess {
  // One entry per question in call order, written as the kind, a space and the path, such as "path
  // /x/model.ply".
  std::vector<std::string> asked;
  std::vector<stdfs::path> refused;

  // The callbacks hold a pointer to this object, so it must stay in place for as long as the
  // returned access is used.
  SourceAccess access() {
    auto check = [this](std::string kind) {
      return [this, kind](const stdfs::path& p) -> Status {
        // The question is noted before the refusal is decided, so a refused location is the last
        // entry when the caller stops there.
        asked.push_back(kind + " " + p.string());
        // Paths are compared whole: refusing a folder does not refuse the files below it.
        for (const auto& r : refused)
          if (r == p)
            return fail(Error::message("PATH_NOT_AUTHORIZED: 素材路径不在设置中授权的目录内"));
        return {};
      };
    };
    return {check("path"), check("model"), check("images")};
  }
};

TEST_F(InspectionTest, ReportsTheVerifiedSource) {
  // Hashes taken here are compared at the end, to show that inspecting leaves the source's files
  // as they were.
  auto before = file_hashes();
  InspectionServices s{std::nullopt, services()};
  auto info = inspect_reshoot_source_v2(metadata.id, s);
  ASSERT_TRUE(info) << info.error().display();
  auto assets = source_assets(metadata.id, services());
  ASSERT_TRUE(assets);
  EXPECT_EQ(info->source_identity, value_of(source_identity(*assets)));
  EXPECT_EQ(info->projection, media::VideoProjection::Perspective);
  EXPECT_TRUE(info->warm_available);
  EXPECT_EQ(info->project_id, metadata.id);
  EXPECT_EQ(info->project_name, "原项目");
  EXPECT_TRUE(info->planner_enabled);
  EXPECT_EQ(info->camera_id, 1u);
  EXPECT_EQ(info->camera_model, "PINHOLE");
  EXPECT_EQ(info->width, kWidth);
  EXPECT_EQ(info->height, kHeight);
  EXPECT_EQ(info->source_image_count, 3u);
  EXPECT_TRUE(info->eligible);
  EXPECT_FALSE(info->imported);
  // The 18 characters are exactly the opening brace, the quoted key and its colon, which pins
  // sourceIdentity as the first key.
  EXPECT_EQ(info->to_json().dump().substr(0, 18), R"({"sourceIdentity":)");
  EXPECT_NE(info->to_json().dump().find(R"("quality":"high","plannerEnabled":true,)"),
            std::string::npos);
  // The closing brace in the expected text pins imported as the last key.
  EXPECT_NE(info->to_json().dump().find(R"("eligible":true,"reason":"","imported":false})"),
            std::string::npos);
  EXPECT_EQ(file_hashes(), before);
}

TEST_F(InspectionTest, PanoramaCamerasGiveEquirectangular) {
  make_equirectangular();
  state.panorama = media::PanoramaCheckpoint{};
  save();
  InspectionServices s{std::nullopt, services()};
  auto info = inspect_reshoot_source_v2(metadata.id, s);
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->projection, media::VideoProjection::Equirectangular);
  EXPECT_EQ(info->camera_model, "EQUIRECTANGULAR");
}

TEST_F(InspectionTest, WithoutAccessNothingIsAskedAndUnknownIdFailsLater) {
  InspectionServices s{std::nullopt, services()};
  // The id is in no index, yet authorisation succeeds because there is no access to ask; the
  // inspection that follows is what reports the unknown project.
  EXPECT_TRUE(authorize_reshoot_source(project::new_uuid(), s));
  auto info = inspect_reshoot_source_v2(project::new_uuid(), s);
  ASSERT_FALSE(info);
  EXPECT_EQ(message(info.error()), "项目索引中不存在该项目");
}

TEST_F(InspectionTest, PublishedModelInsideTheFolderNeedsNoAccess) {
  RecordingAccess rec;
  InspectionServices s{rec.access(), services()};
  ASSERT_TRUE(authorize_reshoot_source(metadata.id, s));
  EXPECT_TRUE(rec.asked.empty());  // the model lies inside the project
}

TEST_F(InspectionTest, ImportedSourceAuthorisesItsRecordedLocations) {
  stdfs::path external = dir / "colmap";
  // Only two of the external locations are recorded at first, and only those two are asked about.
  // Nothing is created under the external folder, so the questions concern paths, not existing
  // files.
  metadata.imported = project::ImportedProjectProvenance{};
  metadata.imported->source_model_path = external / "model.ply";
  metadata.imported->colmap = project::ImportedColmapProvenance{};
  metadata.imported->colmap->sparse_model_path = external / "sparse/0";
  save();

  RecordingAccess rec;
  InspectionServices s{rec.access(), services()};
  ASSERT_TRUE(authorize_reshoot_source(metadata.id, s));
  EXPECT_EQ(rec.asked, (std::vector<std::string>{"path " + (external / "model.ply").string(),
                                                 "model " + (external / "sparse/0").string()}));

  metadata.imported->colmap->database_path = external / "database.db";
  metadata.imported->colmap->images_path = external / "images";
  save();
  rec.asked.clear();
  rec.refused = {external / "database.db"};
  auto r = authorize_reshoot_source(metadata.id, s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("PATH_NOT_AUTHORIZED"), std::string::npos)
      << r.error().display();
  // The first refusal ends the checks: the images folder is never asked about.
  EXPECT_EQ(rec.asked.back(), "path " + (external / "database.db").string());
}

}  // namespace
}  // namespace tz::pipeline::reshoot_source
