#pragma once
// A temporary home for tests: HOME, XDG_DATA_HOME, XDG_STATE_HOME and XDG_CONFIG_HOME point
// into a fresh folder that is removed afterwards. Also small real images for image folders.
#include <fcntl.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/files/fs.h"
#include "image/codecs/image.h"

namespace tz::project::testing {

class TempHome : public ::testing::Test {
 public:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tz-project-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    home = dir / "home";
    data = dir / "data";
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir, ec);
  }
  static void write(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    auto fd = fs::open(p, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(fs::write_all(fd->get(), text));
  }
  static std::string read(const std::filesystem::path& p) {
    auto t = fs::read_file(p);
    return t ? *t : std::string("<unreadable>");
  }
  std::filesystem::path app_data() const { return data / "Korvanthium"; }

  std::filesystem::path dir, home, data;
};

// A real PNG of the given size whose pixels depend on `seed`.
inline std::string png(uint32_t w, uint32_t h, uint16_t seed) {
  image::Image img = image::Image::blank(w, h, image::PixelLayout::Rgb8);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (unsigned c = 0; c < 3; ++c)
        img.set_sample(x, y, c, static_cast<uint16_t>((seed * 31 + x * 7 + y + c) % 256));
  return *image::encode_png_to_string(img);
}

}  // namespace tz::project::testing
