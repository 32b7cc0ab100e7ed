// The exports through the real window: each export runs from the viewer with a progress bar and
// lands in the project folder, and the independent reader (PlayCanvas' splat-transform) reads
// every model file with the right Gaussian count, FFprobe the video. A window session of its
// own: the video export renders and encodes 690 full-HD frames.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "app/registered_project.h"
#include "app/shell/window/session.h"
#include "app/shell/window/webdriver.h"
#include "core/crypto.h"
#include "core/fs.h"
#include "core/process.h"
#include "project/catalog.h"
#include "project/manager.h"
#include "splat/peer/reader.h"

namespace tz::desktop_testing {
namespace {

struct Session {
  stdfs::path root;
  std::unique_ptr<WebDriver> driver;
};
Session* g = nullptr;

class ExportsWindowSession : public ::testing::Environment {
 public:
  void SetUp() override {
    g = new Session();
    SessionOptions options;
    SessionRoot where;
    ASSERT_NO_FATAL_FAILURE(make_session_root("exports-window", options, &where));
    g->root = where.root;
    ASSERT_NO_FATAL_FAILURE(open_window(where, TZ_QUINTAVOR, true, &g->driver));
  }
  void TearDown() override {
    if (!g) return;
    g->driver.reset();
    remove_session_root({g->root, {}});
    delete g;
    g = nullptr;
  }
};

const auto* const kSession = ::testing::AddGlobalTestEnvironment(new ExportsWindowSession);

WebDriver& shared_driver() {
  return *g->driver;
}
const stdfs::path& shared_root() {
  return g->root;
}

constexpr uint32_t kRows = 2000;

std::string ball_ply() {
  return tz::testing::gaussian_ply(kRows, [](uint32_t i) {
    const double y = 1.0 - 2.0 * (i + 0.5) / kRows, r = std::sqrt(1 - y * y), a = 2.39996 * i;
    return tz::testing::GaussianRow{static_cast<float>(r * std::cos(a)),
                                    static_cast<float>(y),
                                    static_cast<float>(r * std::sin(a)),
                                    2.0f,
                                    0.5f,
                                    -1.0f,
                                    5.0f,
                                    -3.0f,
                                    -3.0f,
                                    -3.0f,
                                    1,
                                    0,
                                    0,
                                    0};
  });
}

using tz::testing::peer::peer_cli;

// The row count splat-transform reads from a model file (0 when it cannot read it).
uint64_t peer_rows(const stdfs::path& file) {
  return tz::testing::peer::peer_read(file).rows;
}

std::string attr(WebDriver& d, std::string_view testid, std::string_view name) {
  auto r = d.execute(fmt::format(
      "const e = document.querySelector('[data-testid={}]'); return e ? e.getAttribute('{}') : "
      "'';",
      testid, name));
  return r && r->is_string() ? r->as_string() : "";
}

std::string text_of(WebDriver& d, std::string_view testid) {
  auto r = d.execute(fmt::format(
      "const e = document.querySelector('[data-testid={}]'); return e ? e.textContent : '';",
      testid));
  return r && r->is_string() ? r->as_string() : "";
}

#if defined(__SANITIZE_ADDRESS__)
// Under the sanitizers the video's native side (begin, chunks, commit) is covered by the IPC
// tests; the page's software encode is the same WebAssembly either way and would add minutes.
constexpr bool kEncodeVideo = false;
#else
constexpr bool kEncodeVideo = true;
#endif

TEST(Exports, EveryExportRunsFromTheViewerAndIsReadByAnIndependentReader) {
  WebDriver& d = shared_driver();
  const stdfs::path root = shared_root();
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  const stdfs::path folder = root / "projects" / "ball";
  const std::string id =
      tz::testing::register_completed_project(folder, "/videos/ball.mp4", ball_ply());
  ASSERT_FALSE(::testing::Test::HasFailure());

  ASSERT_TRUE(d.navigate(fmt::format("quintavor://localhost/index.html#/viewer/{}", id)));
  ASSERT_TRUE(d.reload());
  bool loaded = false;
  for (int i = 0; i < 600 && !loaded; ++i) {
    loaded = attr(d, "viewer-status", "data-loaded") == "true";
    if (!loaded) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(loaded) << d.log_text();

  const std::pair<const char*, const char*> jobs[] = {
      {"ply", "edit.ply"},      {"html", "preview.html"},
      {"video", "preview.mp4"}, {"compressedPly", "edit.compressed.ply"},
      {"spz", "edit.spz"},      {"sog", "edit.sog"}};
  for (const auto& [job, file] : jobs) {
    if (std::string(job) == "video" && !kEncodeVideo) continue;
    // The viewer can be loaded before the reload above takes the page: wait for the panel.
    auto button = d.find(fmt::format("[data-testid=export-{}]", job));
    for (int i = 0; i < 600 && !button; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      button = d.find(fmt::format("[data-testid=export-{}]", job));
    }
    ASSERT_TRUE(button) << job;
    ASSERT_TRUE(d.click(*button)) << job;
    bool progress_seen = false, done = false;
    // The video renders and encodes 690 frames in software: minutes on a loaded machine.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::seconds(std::string(job) == "video" ? 700 : 180);
    while (!done && std::chrono::steady_clock::now() < until) {
      progress_seen = progress_seen || !attr(d, "export-progress", "max").empty();
      done = attr(d, "export-result", "data-job") == job;
      const std::string failed = text_of(d, "export-error");
      ASSERT_TRUE(failed.empty()) << job << ": " << failed;
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(done) << job << "\n" << d.log_text();
    if (std::string(job) == "video") {
      EXPECT_TRUE(progress_seen);  // the others can end before a look at the page
    }
    EXPECT_EQ(stdfs::path(attr(d, "export-result", "data-path")), folder / file) << job;
    EXPECT_TRUE(stdfs::exists(folder / file)) << job;
    if (std::string(job) == "video") {
      const std::string probe = fmt::format(
          "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
          "stream=codec_name,width,height,nb_read_frames:format=duration -of "
          "default=noprint_wrappers=1 '{}' > '{}'",
          (folder / file).string(), (root / "probe.txt").string());
      ASSERT_EQ(std::system(probe.c_str()), 0);
      std::ifstream in(root / "probe.txt");
      std::stringstream text;
      text << in.rdbuf();
      const std::string report = text.str();
      EXPECT_NE(report.find("codec_name=h264"), std::string::npos) << report;
      EXPECT_NE(report.find("width=1080"), std::string::npos) << report;
      EXPECT_NE(report.find("height=1920"), std::string::npos) << report;
      EXPECT_NE(report.find("nb_read_frames=690"), std::string::npos) << report;
      const size_t at = report.find("duration=");
      ASSERT_NE(at, std::string::npos) << report;
      EXPECT_NEAR(std::strtod(report.c_str() + at + 9, nullptr), 23.0, 0.1) << report;
    } else if (std::string(job) != "html" && stdfs::exists(peer_cli())) {
      EXPECT_EQ(peer_rows(folder / file), kRows) << job;
    }
  }

  // A page reload during a model export frees the export lock: a new export begins.
  const std::string begin = fmt::format(
      R"(const done = arguments[arguments.length - 1];
window.__QUINTAVOR__.invoke('begin_gaussian_model_export', {{projectId: '{}', editRevision: 0,
  format: 'spz', transform: {{position: [0, 0, 0], rotation: [0, 0, 0], scale: 1}}}})
  .then((id) => done('ok:' + id), (e) => done('error:' + JSON.stringify(e)));)",
      id);
  auto first = d.execute_async(begin);
  ASSERT_TRUE(first && first->is_string());
  ASSERT_TRUE(first->as_string().starts_with("ok:")) << first->as_string();
  ASSERT_TRUE(d.reload());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto second = d.execute_async(begin);
  ASSERT_TRUE(second && second->is_string());
  EXPECT_TRUE(second->as_string().starts_with("ok:")) << second->as_string();
  ASSERT_TRUE(d.navigate("quintavor://localhost/index.html"));
}

}  // namespace
}  // namespace tz::desktop_testing
