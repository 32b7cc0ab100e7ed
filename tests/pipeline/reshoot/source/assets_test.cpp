/*
 * Checks that a completed project can serve as the source of a re-shoot, and that a damaged or
 * inconsistent one is refused with a specific message. A shared fixture writes a valid project to
 * disk; each refusal case alters it and then looks it up by id. File hashes taken around the call
 * show that checking a source changes none of the hashed files, whether it succeeds or not.
 */
#include "pipeline/reshoot/source/assets.h"

#include <gtest/gtest.h>

#include "pipeline/materials/inputs/checkpoint.h"
#include "pipeline/reshoot/source/source_fixture.h"

namespace tz::pipeline::reshoot_source {
namespace {

using testing::message;
using SourceAssetsTest = testing::SourceProject;

TEST_F(SourceAssetsTest, VerifiedProjectGivesItsAssets) {
  auto before = file_hashes();
  auto a = source_assets(metadata.id, services());
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->names, names);
  EXPECT_EQ(a->project_dir, folder);
  EXPECT_EQ(a->frames_dir, folder / "work/frames");
  EXPECT_EQ(a->colmap_frames_dir, folder / "work/colmap_frames");
  EXPECT_EQ(a->masks_dir, folder / "work/masks");
  EXPECT_EQ(a->database, folder / "work/colmap/database.db");
  EXPECT_EQ(a->model_dir, model_dir());
  ASSERT_TRUE(a->state);
  EXPECT_EQ(a->metadata.name, metadata.name);
  EXPECT_TRUE(source_identity(*a));
  EXPECT_EQ(file_hashes(), before);
}

TEST_F(SourceAssetsTest, Refusals) {
  const std::string colmap_frames = "原项目缺少 COLMAP 专用图片，无法安全进行增量补拍。";
  struct Case {
    const char* name;
    std::function<void(SourceAssetsTest&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"not completed",
       [](auto& t) {
         // The lookup receives only an id and the services, so changes to metadata or state must
         // be saved to take effect.
         t.metadata.status = project::ProjectStatus::Running;
         t.save();
       },
       "只有已完成且结果完整的项目可以进行高清补拍"},
      {"frame count missing",
       [](auto& t) {
         t.state.frames->extracted_frames.reset();
         t.save();
       },
       "项目缺少已准备图片数量"},
      {"extra frame",
       [](auto& t) { t.write(t.folder / "work/frames/extra.png", project::testing::png(4, 4, 9)); },
       "原项目的 COLMAP 专用图片不完整或与原始帧不一致，无法安全进行增量补拍"},
      {"input checkpoint not eligible",
       [](auto& t) {
         set_input_checkpoint(t.state, InputCheckpoint{});
         t.save();
       },
       "外部项目没有可复用的 COLMAP 数据"},
      {"georeference model changed",
       [](auto& t) {
         t.state.gps = sfm::gps::Checkpoint::pending();
         t.state.gps->status = "complete";
         t.state.gps->output_identity = "recorded";
         t.save();
       },
       "Source georeference model identity changed"},
      {"COLMAP frame of another size",
       [&](auto& t) {
         // Only the copy in colmap_frames changes, so it no longer agrees with the original frame,
         // although the file is present and readable.
         t.write(t.folder / "work/colmap_frames" / t.names[1], project::testing::png(31, 24, 1));
       },
       colmap_frames},
      {"panorama camera without a panorama record", [](auto& t) { t.make_equirectangular(); },
       "Invalid source projection/camera mapping"},
      {"database camera one pixel wider", [](auto& t) { t.write_database(kWidth + 1); },
       "Source database/model camera identity differs"},
      {"frame of another size than its camera",
       [](auto& t) {
         std::string small = project::testing::png(16, 12, 0);
         // The small image goes into both folders so that they agree with each other; otherwise
         // the comparison between the folders could refuse first, and the camera's size would not
         // be tested.
         t.write(t.folder / "work/frames" / t.names[0], small);
         t.write(t.folder / "work/colmap_frames" / t.names[0], small);
       },
       "Source image/camera dimensions differ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the project so that no case inherits an earlier change. The calls stay paired,
    // because gtest runs SetUp before the first round and TearDown after the last.
    TearDown();
    SetUp();
    c.change(*this);
    // Taken after the change, so the comparison covers only what the refused call does.
    auto before = file_hashes();
    auto a = source_assets(metadata.id, services());
    ASSERT_FALSE(a);
    EXPECT_EQ(message(a.error()), c.expected);
    EXPECT_EQ(file_hashes(), before);
  }
}

TEST_F(SourceAssetsTest, UnknownId) {
  auto unknown = source_assets(project::new_uuid(), services());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(message(unknown.error()), "项目索引中不存在该项目");
}

}  // namespace
}  // namespace tz::pipeline::reshoot_source
