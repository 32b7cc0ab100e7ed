// The exported offline page opened from disk in headless Chromium with the network off: it
// must show the model (not a blank page, not the background alone).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>

#include "app/ball_ply.h"
#include "app/exports/controller.h"
#include "app/registered_project.h"
#include "core/crypto.h"
#include "image/image.h"
#include "project/catalog.h"
#include "project/manager.h"
#include "project/test_env.h"

namespace tz::app::exports {
namespace {

namespace stdfs = std::filesystem;

using tz::fixtures::ball_ply;

class OfflinePage : public project::testing::TempHome {};

TEST_F(OfflinePage, OpensFromDiskWithoutNetworkAndShowsTheModel) {
  const stdfs::path runtime_dir = stdfs::path(TZ_BINARY_DIR) / "src" / "bin" / "quintavor";
  if (!stdfs::exists(runtime_dir / "html-viewer" / "runtime.js"))
    GTEST_SKIP() << "the offline viewer runtime is not built";
  const char* chromium = "/usr/bin/chromium";
  if (!stdfs::exists(chromium)) GTEST_SKIP() << "chromium is not installed";

  const stdfs::path folder = home / "Documents" / "Quintavor" / "ball";
  const std::string id =
      tz::testing::register_completed_project(folder, "/videos/ball.mp4", ball_ply(4000));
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
  const std::string command = fmt::format(
      "node '{}' {} 'file://{}' '{}' '{}' 240000 >{} 2>&1", TZ_SOURCE_DIR
      "/tests/app/exports/page_shot.mjs",
      chromium, page.string(), (dir / "profile").string(), shot.string(),
      (dir / "chromium.log").string());
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  auto decoded = image::decode_file(shot);
  ASSERT_TRUE(decoded);
  const image::Image& img = decoded->image;
  // The page background is #0e1117; count pixels clearly brighter than it.
  uint64_t lit = 0;
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < img.width; ++x)
      if (img.sample(x, y, 0) > 60) ++lit;
  EXPECT_GT(lit, uint64_t{img.width} * img.height / 50) << "the model is not drawn";
}

}  // namespace
}  // namespace tz::app::exports
