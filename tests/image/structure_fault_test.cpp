// A damaged ordinary image is reported as an image fault; only panorama inspection, which judges
// its input as a panorama, answers with the panorama refusal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "image/codecs/header.h"
#include "image/metadata/inspect.h"

namespace tz {
namespace {

TEST(ImageStructureFault, OrdinaryReadsSayImageFaultPanoramaInspectionSaysPanorama) {
  auto dir = std::filesystem::temp_directory_path() / ("tz-structure-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "broken.jpg";
  {
    std::ofstream f(path, std::ios::binary);
    // A JPEG whose first segment declares a length below 2, then padding.
    f << std::string("\xFF\xD8\xFF\xE0\x00\x01", 6) << std::string(64, '\0');
  }
  auto plain = image::read_header_file(path);
  ASSERT_FALSE(plain);
  ASSERT_TRUE(plain.error().text()) << plain.error().display();
  EXPECT_EQ(*plain.error().text(), "图片文件已损坏或不是 JPEG/PNG 图片");

  auto pano = image::inspect(path);
  ASSERT_FALSE(pano);
  EXPECT_TRUE(image::is_unsupported_panorama(pano.error())) << pano.error().display();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tz
