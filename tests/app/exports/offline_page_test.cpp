// The exported offline page opened from disk in headless Chromium with the network off (driven
// through the DevTools protocol by page_shot.mjs): once the page says it has drawn a sorted frame
// it must show the model (not a blank page, not the background alone), and its play button must
// turn the camera.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <vector>

#include "app/exports/controller.h"
#include "app/registered_project.h"
#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "image/codecs/image.h"
#include "project/store/catalog.h"
#include "project/store/manager.h"
#include "project/test_env.h"

namespace tz::app::exports {
namespace {

namespace stdfs = std::filesystem;

// A ball bright on the side of positive x and dark on the other: a turn around it shows.
std::string two_tone_ball(uint32_t rows) {
  return tz::testing::gaussian_ply(rows, [rows](uint32_t i) {
    const double golden = 2.399963229728653;
    const double y = 1.0 - 2.0 * (i + 0.5) / rows, r = std::sqrt(1 - y * y), a = golden * i;
    const float x = static_cast<float>(r * std::cos(a)), dc = x > 0 ? 2.5f : -1.7f;
    return tz::testing::GaussianRow{x,
                                    static_cast<float>(y),
                                    static_cast<float>(r * std::sin(a)),
                                    dc,
                                    dc,
                                    dc,
                                    6.0f,
                                    -2.5f,
                                    -2.5f,
                                    -2.5f,
                                    1.0f,
                                    0,
                                    0,
                                    0};
  });
}

uint64_t lit_pixels(const image::Image& img) {
  // The page background is #0e1117; count pixels clearly brighter than it.
  uint64_t lit = 0;
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < img.width; ++x)
      if (img.sample(x, y, 0) > 60) ++lit;
  return lit;
}

class OfflinePage : public project::testing::TempHome {};

// Also: its buttons are labelled and enabled, and play turns the camera around the model.
TEST_F(OfflinePage, OpensFromDiskWithoutNetworkAndShowsTheModel) {
  const stdfs::path runtime_dir = stdfs::path(TZ_BINARY_DIR) / "src" / "bin" / "quintavor";
  if (!stdfs::exists(runtime_dir / "html-viewer" / "runtime.js"))
    GTEST_SKIP() << "the offline viewer runtime is not built";
  const char* chromium = "/usr/bin/chromium";
  if (!stdfs::exists(chromium)) GTEST_SKIP() << "chromium is not installed";

  const stdfs::path folder = home / "Documents" / "Quintavor" / "ball";
  const std::string id =
      tz::testing::register_completed_project(folder, "/videos/ball.mp4", two_tone_ball(4000));
  ASSERT_FALSE(::testing::Test::HasFailure());

  editor::AssetScope scope;
  editor::PreviewController preview(scope);
  ExportController exports(preview);
  exports.set_resource_dir(runtime_dir);
  ASSERT_TRUE(preview.prepare_preview(id));
  auto view = HtmlView::from_json(*json::parse(
      R"({"target":[0,0,0],"yaw":30,"pitch":20,"distance":4,"horizontalFrameOffset":0,)"
      R"("projection":0,"orthoHeight":2,"fov":60,"nearClip":0.05,"farClip":100})"));
  ASSERT_TRUE(view);
  auto begun = exports.begin_html(id, 0, *view, "en");
  ASSERT_TRUE(begun) << begun.error().display();
  auto done = exports.commit_html(begun->find("exportId")->as_string());
  ASSERT_TRUE(done) << done.error().display();
  const stdfs::path page = done->find("path")->as_string();

  // The page says itself when a frame drawn from a sorted order is on screen (the splats are
  // sorted in a worker, so no fixed wait is enough on a loaded machine): the screenshot is taken
  // once it does, with a generous deadline.
  const stdfs::path shot = dir / "page.png";
  const std::string command =
      fmt::format("node '{}' {} 'file://{}' '{}' '{}' 240000 play >{} 2>&1",
                  TZ_SOURCE_DIR "/tests/app/exports/page_shot.mjs", chromium, page.string(),
                  (dir / "profile").string(), shot.string(), (dir / "chromium.log").string());
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  auto decoded = image::decode_file(shot);
  ASSERT_TRUE(decoded);
  const image::Image& img = decoded->image;
  EXPECT_GT(lit_pixels(img), uint64_t{img.width} * img.height / 50) << "the model is not drawn";

  auto buttons = json::parse(fs::read_file(stdfs::path(shot.string() + ".json")).value_or(""));
  ASSERT_TRUE(buttons && buttons->is_array());
  std::vector<std::string> ids;
  for (const json::Value& b : buttons->items()) {
    ids.push_back(b.find("id")->as_string());
    EXPECT_FALSE(b.find("text")->as_string().empty()) << ids.back();
    EXPECT_FALSE(b.find("title")->as_string().empty()) << ids.back();
    EXPECT_FALSE(b.find("disabled")->as_bool()) << ids.back();
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"play", "replay", "reset"}));

  auto played = image::decode_file(stdfs::path(shot.string() + ".played.png"));
  ASSERT_TRUE(played);
  const image::Image& after = played->image;
  ASSERT_EQ(after.width, img.width);
  ASSERT_EQ(after.height, img.height);
  uint64_t changed = 0;
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < img.width; ++x)
      if (std::abs(int(after.sample(x, y, 0)) - int(img.sample(x, y, 0))) > 40) ++changed;
  EXPECT_GT(changed, uint64_t{img.width} * img.height / 100) << "play did not turn the camera";
}

}  // namespace
}  // namespace tz::app::exports
