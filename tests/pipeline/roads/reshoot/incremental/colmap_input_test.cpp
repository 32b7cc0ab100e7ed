// Which image folder of a finished source project COLMAP was fed, on the records and folders of a
// real source project on disk: the current layout with its snapshot check, the legacy shared
// frames with their preconditions and counts, and the source left byte-identical on every path.
#include <gtest/gtest.h>

#include "pipeline/reshoot/source/source_fixture.h"
#include "pipeline/roads/reshoot/incremental/colmap_input.h"
#include "sfm/colmap_test_support.h"

namespace tz::pipeline::reshoot_incremental {
namespace {

namespace stdfs = std::filesystem;
using reshoot_source::testing::SourceProject;

class ColmapInputResolution : public SourceProject {
 protected:
  Result<reshoot_source::ColmapInputResolution> resolve() {
    auto hashes = file_hashes();
    auto r = resolve_reshoot_colmap_input(folder, model_dir(), folder / "work/colmap/database.db",
                                          metadata, state);
    EXPECT_EQ(file_hashes(), hashes);
    return r;
  }
  std::string failure() {
    auto r = resolve();
    return r ? std::string("resolved") : colmap_test::message_of(r.error());
  }
};

TEST_F(ColmapInputResolution, CurrentProjectsUseTheirColmapCopies) {
  state.frames->colmap_input_version = 2;
  auto checked = resolve();
  ASSERT_TRUE(checked) << colmap_test::message_of(checked.error());
  EXPECT_EQ(checked->image_root, folder / "work/colmap_frames");
  EXPECT_FALSE(checked->legacy_shared_frames);
  EXPECT_FALSE(checked->legacy_identity);

  // A COLMAP copy that differs from its frame fails the snapshot check ...
  write(folder / "work/colmap_frames" / names[0], project::testing::png(kWidth, kHeight, 9));
  EXPECT_NE(failure(), "resolved");
  // ... which a material-inputs project does not run.
  state.inputs = json::Value::object();
  EXPECT_EQ(failure(), "resolved");
}

TEST_F(ColmapInputResolution, CurrentRecordsThatDisagreeAreRefused) {
  struct Case {
    const char* name;
    std::function<void(project::PipelineStateFile&)> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no frame checkpoint", [](auto& s) { s.frames.reset(); }, "项目缺少已准备图片的检查点记录"},
      {"version 1", [](auto& s) { s.frames->colmap_input_version = 1; },
       "原项目使用旧版或未知的 COLMAP 图片处理语义"},
      {"no frame count",
       [](auto& s) {
         s.frames->colmap_input_version = 2;
         s.frames->extracted_frames = 0;
       },
       "项目缺少已准备图片数量"},
      {"re-shoot source whose counts do not add up",
       [](auto& s) {
         s.frames->colmap_input_version = 2;
         s.frames->extracted_frames = 16;
         project::ReshootState r;
         r.recipe = project::ReshootRecipe{};
         for (int i = 0; i < 10; ++i) r.recipe->source_names.push_back(fmt::format("s{}.png", i));
         for (int i = 0; i < 5; ++i) r.recipe->new_names.push_back(fmt::format("n{}.png", i));
         r.source_snapshot_complete = r.supplemental_frames_complete = true;
         r.colmap_input_version = 2;
         r.source_image_count = 10;
         r.reshoot_frame_count = 5;
         s.reshoot = r;
       },
       "原项目的输入图片记录与已准备图片数量不一致"},
  };
  const project::PipelineStateFile original = state;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state = original;
    c.arrange(state);
    EXPECT_EQ(failure(), c.message);
  }
}

TEST_F(ColmapInputResolution, LegacySharedFramesNeedAPlainPerspectiveProject) {
  const std::string refused =
      "原项目的 COLMAP 专用图片不完整或与原始帧不一致，无法安全进行增量补拍";
  // A COLMAP-frames folder, even an empty one, means COLMAP was not fed the frames.
  EXPECT_EQ(failure(), refused);
  stdfs::remove_all(folder / "work/colmap_frames");
  stdfs::create_directories(folder / "work/colmap_frames");
  EXPECT_EQ(failure(), refused);
  stdfs::remove_all(folder / "work/colmap_frames");

  // An empty masks folder passes the preconditions (the next check is the published record).
  stdfs::create_directories(folder / "work/masks");
  EXPECT_EQ(failure(), "原项目缺少已发布结果的统计记录");
  write(folder / "work/masks/a.png.png", "m");
  EXPECT_EQ(failure(), refused);
  stdfs::remove_all(folder / "work/masks");

  state.video_projection = media::VideoProjection::Auto;
  EXPECT_EQ(failure(), refused);
  state.video_projection = media::VideoProjection::Perspective;
  metadata.reshoot = project::ReshootProvenance{};
  EXPECT_EQ(failure(), refused);
  metadata.reshoot.reset();

  metadata.output = project::ProjectOutput{};
  metadata.output->input_images = 4;
  EXPECT_EQ(failure(), "原项目的输入图片记录与已准备图片数量不一致");
  // With the counts right the frames are checked against the database and the model, which this
  // project's cameras-only database cannot pass.
  metadata.output->input_images = 3;
  EXPECT_NE(failure(), "resolved");
}

}  // namespace
}  // namespace tz::pipeline::reshoot_incremental
