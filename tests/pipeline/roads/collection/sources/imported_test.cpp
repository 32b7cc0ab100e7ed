// An imported COLMAP model prepared for real: images copied under their model names, the model
// written as the authoritative model, and the checkpoint that sends the run past features,
// matching, mapping and the bridge.
#include <gtest/gtest.h>

#include "pipeline/roads/collection/fixture.h"
#include "pipeline/roads/collection/sources/imported.h"
#include "sfm/colmap_test_support.h"
#include "sfm/model/colmap_model.h"

namespace tz::pipeline::collection {
namespace {

class CollectionImported : public testing::CollectionProject {};

TEST_F(CollectionImported, ModelImagesAndPlanArePreparedFromTheImport) {
  auto model = colmap_test::sample_model(3, 4, 2);
  model.cameras[0].width = 64;
  model.cameras[0].height = 48;
  model.images[0].name = "sub/z.png";  // names may hold folders; the list is sorted by bytes
  const stdfs::path in = dir / "import";
  ASSERT_TRUE(model.write(in / "sparse"));
  for (const auto& im : model.images)
    ASSERT_TRUE(colmap_test::make_png(in / "images" / im.name, 64, 48));
  inputs = InputCheckpoint::make(
      GenerationInputs::colmap({in / "sparse", in / "images", std::nullopt, std::nullopt}));
  auto ctx = context();
  auto r = prepare_imported_model(ctx);
  ASSERT_TRUE(r) << r.error().display();
  runner->events().flush();

  for (const auto& im : model.images) {
    EXPECT_TRUE(stdfs::is_regular_file(paths.frames / im.name)) << im.name;
    EXPECT_TRUE(stdfs::is_regular_file(paths.colmap_frames / im.name)) << im.name;
  }
  auto written = sfm::read_model(ctx.authoritative_model());
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_TRUE(sfm::same_model(*written, model));

  ASSERT_EQ(inputs.sources.size(), 1u);
  const auto& s = inputs.sources[0];
  EXPECT_EQ(s.id, "imported");
  EXPECT_TRUE(std::is_sorted(s.names.begin(), s.names.end()));
  EXPECT_EQ(s.names.size(), 3u);
  EXPECT_EQ(s.projection, media::VideoProjection::Perspective);
  EXPECT_EQ(s.cameraIds, (std::vector<uint32_t>{1}));
  EXPECT_TRUE(inputs.importedReconstruction);
  ASSERT_TRUE(inputs.executionPlan);
  EXPECT_EQ(inputs.executionPlan->matching, project::MatchPlan::Imported);
  EXPECT_FALSE(inputs.executionPlan->bridge.enabled);
  EXPECT_EQ(inputs.executionPlan->sourceModel->relativePath, "colmap/authoritative");
  EXPECT_EQ(inputs.executionPlan->sourceModel->sha256, s.identity);
  EXPECT_TRUE(state.reconstruction_complete);
  bool announced = false;
  for (const auto& e : events) announced = announced || e.message == kImportedAnnouncement;
  EXPECT_TRUE(announced);
}

}  // namespace
}  // namespace tz::pipeline::collection
