// The editor page end to end: open_editor_in_browser over the program's embedded web build starts
// a real headless Chromium (through a stand-in "chromium" on PATH that passes the address on),
// which follows the one-time address to the editor page, fetches the model through the keyed
// file address, draws it, and selects and deletes its splats.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "app/ball_ply.h"
#include "app/editor/browser_launch.h"
#include "app/shell/editor_commands.h"
#include "app/shell/window/assets.h"
#include "core/files/fs.h"
#include "image/codecs/image.h"

namespace tz::app::editor {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class EditorPage : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() / ("tz-editor-page-" + std::to_string(::getpid()));
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_ / "bin");
    if (const char* p = std::getenv("PATH")) old_path_ = p;
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    stdfs::remove_all(dir_);
  }
  stdfs::path dir_;
  std::string old_path_;
};

TEST_F(EditorPage, OpensInHeadlessChromiumWithTheModelDrawn) {
  const char* chromium = "/usr/bin/chromium";
  if (!stdfs::exists(chromium)) GTEST_SKIP() << "chromium is not installed";
  const WebRoot root = shell::embedded_web_root(shell::ui_assets());

  // The stand-in records its arguments, then shows the --app address in headless Chromium and
  // takes a screenshot once the page says it has drawn the model. Names of outside hosts do not
  // resolve; the loopback server stays reachable.
  const stdfs::path shot = dir_ / "editor.png";
  const std::string wrapper = fmt::format(
      R"(#!/bin/sh
export PATH=/usr/bin:/bin
printf '%s\n' "$@" > "{0}/args.txt"
for a in "$@"; do case "$a" in --app=*) url="${{a#--app=}}";; esac; done
timeout 600 python3 "{1}/tests/app/editor/headless_screenshot.py" {2} "{0}/profile" "{3}" "$url" "{0}/edits.txt" \
  > "{0}/chromium.log" 2>&1
echo $? > "{0}/done"
)",
      dir_.string(), TZ_SOURCE_DIR, chromium, shot.string());
  std::ofstream(dir_ / "bin/chromium") << wrapper;
  ::chmod((dir_ / "bin/chromium").c_str(), 0755);
  ::setenv("PATH", (dir_ / "bin").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  const stdfs::path model = dir_ / "project" / "final model.ply";
  stdfs::create_directories(model.parent_path());
  std::ofstream(model, std::ios::binary) << fixtures::ball_ply(4000);

  auto pid = open_editor_in_browser({model.string(), {}, dir_ / "local"}, root);
  ASSERT_TRUE(pid) << pid.error();
  // The wrapper's own limit ends the browser first.
  auto deadline = std::chrono::steady_clock::now() + 620s;
  while (!stdfs::exists(dir_ / "done") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(stdfs::exists(dir_ / "done")) << "the browser did not finish";
  auto read_log = fs::read_file(dir_ / "chromium.log");
  const std::string log = read_log ? *read_log : std::string("(no browser log)");
  auto decoded = image::decode_file(shot);
  ASSERT_TRUE(decoded) << log;
  const image::Image& img = decoded->image;
  // The model is a yellow ball on a dark grey background; the page's own controls hold no such
  // colour. Count the model's pixels.
  uint64_t lit = 0;
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < img.width; ++x)
      if (img.sample(x, y, 0) > 150 && img.sample(x, y, 2) < 120) ++lit;
  EXPECT_GT(lit, uint64_t{img.width} * img.height / 50) << "the model is not drawn\n" << log;

  // A rectangle over the whole view selects every splat, and the delete removes them all.
  auto edits = fs::read_file(dir_ / "edits.txt");
  ASSERT_TRUE(edits) << log;
  EXPECT_EQ(*edits,
            "4000 splats · 0 selected · 0 deleted\n4000 splats · 4000 selected · 0 deleted\n"
            "4000 splats · 0 selected · 4000 deleted\n")
      << log;
  // After the undo every splat is saved again, as a PLY of its own.
  auto saved = fs::read_file(dir_ / "final model-edited.ply");
  ASSERT_TRUE(saved) << log;
  EXPECT_TRUE(saved->starts_with("ply\n"));
  EXPECT_NE(saved->find("element vertex 4000\n"), std::string::npos);

  // The page itself and its script come from the embedded build under /editor/, never cached.
  auto args = fs::read_file(dir_ / "args.txt");
  ASSERT_TRUE(args);
  std::smatch port;
  ASSERT_TRUE(std::regex_search(*args, port, std::regex(R"(--app=http://127\.0\.0\.1:(\d+)/)")));
  httplib::Client client("127.0.0.1", std::stoi(port[1]));
  auto page = client.Get("/editor/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html");
  std::smatch script;
  ASSERT_TRUE(
      std::regex_search(page->body, script, std::regex(R"re(src="(/editor/assets/[^"]+\.js)")re")))
      << page->body;
  auto code = client.Get(script[1].str());
  ASSERT_TRUE(code);
  EXPECT_EQ(code->status, 200);
  EXPECT_EQ(code->get_header_value("Content-Type"), "text/javascript");
  for (const char* refused : {"/editor/../index.html", "/editor/%2e%2e/index.html",
                              "/00000000000000000000000000000000/file/x/final.ply"}) {
    auto r = client.Get(refused);
    ASSERT_TRUE(r) << refused;
    EXPECT_EQ(r->status, 404) << refused;
  }
}

}  // namespace
}  // namespace tz::app::editor
