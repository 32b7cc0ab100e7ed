// The COLMAP input checks see the panorama metadata of their images through the panorama
// module's inspection, and a damaged image as an image fault.
#include <gtest/gtest.h>

#include "media/panorama/pano_support.h"
#include "sfm/inputs/direct_input.h"

namespace tz {
namespace {

TEST(ColmapInputInspector, SeesPanoramaMetadataAndReportsDamageAsAnImageFault) {
  testing::TempDir dir;
  auto erp = dir.path() / "erp.jpg";
  testing::write_jpeg(
      erp, 128, 64,
      {testing::xmp_app1(testing::gpano_attributes(testing::full_erp_props(128, 64)))});
  auto facts = sfm::inspect_image_header(erp);
  ASSERT_TRUE(facts) << facts.error().display();
  EXPECT_TRUE(facts->full_equirectangular);
  EXPECT_FALSE(facts->unsupported_panorama);
  EXPECT_EQ(facts->width, 128u);

  auto broken = dir.path() / "broken.jpg";
  testing::write_bytes(broken, std::string("\xFF\xD8\xFF\xE0\x00\x01", 6) + std::string(64, '\0'));
  auto bad = sfm::inspect_image_header(broken);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "视频无效：图片文件已损坏或不是 JPEG/PNG 图片：" + broken.string());
}

}  // namespace
}  // namespace tz
