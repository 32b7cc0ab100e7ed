// The exports through the real window: each export runs from the viewer with a progress bar and
// lands in the project folder, and the independent reader (PlayCanvas' splat-transform) reads
// every model file with the right Gaussian count, FFprobe the video; long exports are cancelled
// and survive a killed web process. A window session of its own: the video export renders and
// encodes 690 full-HD frames.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "app/grounded_scene.h"
#include "app/registered_project.h"
#include "app/shell/window/session.h"
#include "app/shell/window/webdriver.h"
#include "core/files/fs.h"
#include "core/process/process.h"
#include "core/records/crypto.h"
#include "image/codecs/image.h"
#include "project/store/catalog.h"
#include "project/store/manager.h"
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
    // Red above the equator, blue below: a picture turned over shows.
    const bool top = y > 0;
    return tz::testing::GaussianRow{static_cast<float>(r * std::cos(a)),
                                    static_cast<float>(y),
                                    static_cast<float>(r * std::sin(a)),
                                    top ? 2.0f : -1.5f,
                                    -1.5f,
                                    top ? -1.5f : 2.0f,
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

void click(WebDriver& d, std::string_view testid);
bool drawn(const image::Image& picture);
std::optional<image::Image> settled_picture(WebDriver& d);

// The ball's training dataset: one photograph whose camera looks at the ball from 4 units away,
// upright in COLMAP's frame (image y down), which is the viewer's world rolled over: the viewer
// opens it with a roll of 180 degrees, as it opens most reconstructions.
void add_rolled_reference(const stdfs::path& folder) {
  const stdfs::path dataset = folder / "work" / "brush" / "dataset";
  stdfs::create_directories(dataset / "sparse" / "0");
  stdfs::create_directories(dataset / "images");
  std::ofstream(dataset / "sparse" / "0" / "cameras.txt") << "1 PINHOLE 400 300 300 300 200 150\n";
  std::ofstream(dataset / "sparse" / "0" / "images.txt") << "1 1 0 0 0 0 0 4 1 photo.png\n\n";
  EXPECT_TRUE(image::save_image(dataset / "images" / "photo.png",
                                image::Image::blank(400, 300, image::PixelLayout::Rgb8, 40)));
}

// The viewer canvas's picture as the page reads it back.
std::optional<image::Image> canvas_picture(WebDriver& d) {
  auto url = d.execute("return document.querySelector('[data-testid=viewer-canvas]').toDataURL();");
  if (!url || !url->is_string()) return std::nullopt;
  const std::string& text = url->as_string();
  const size_t comma = text.find(',');
  if (comma == std::string::npos) return std::nullopt;
  auto png = crypto::base64_decode(std::string_view(text).substr(comma + 1));
  if (!png) return std::nullopt;
  auto decoded = image::decode_memory(*png);
  if (!decoded) return std::nullopt;
  return image::convert(decoded->image, image::PixelLayout::Rgb8);
}

// The mean colour of a grid of cells over the frame (`across` x `down` cells, RGB each).
using Cells = std::vector<double>;
template <class Sample>
Cells cells_of(Sample sample, double x0, double width, double height, int across, int down) {
  Cells out;
  for (int cy = 0; cy < down; ++cy)
    for (int cx = 0; cx < across; ++cx) {
      double sum[3] = {0, 0, 0};
      int n = 0;
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx) {
          const double x = x0 + (cx + (sx + 0.5) / 4) * width / across;
          const double y = (cy + (sy + 0.5) / 4) * height / down;
          for (unsigned c = 0; c < 3; ++c) sum[c] += sample(x, y, c);
          ++n;
        }
      for (double v : sum) out.push_back(v / n);
    }
  return out;
}

double mean_difference(const Cells& a, const Cells& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(a[i] - b[i]);
  return sum / a.size();
}

// Frame `index` of a video (counted from 0), decoded by FFmpeg into RGB.
std::optional<image::Image> video_frame(const stdfs::path& video, int index,
                                        const stdfs::path& scratch) {
  const stdfs::path png = scratch / fmt::format("frame-{}.png", index);
  const std::string command =
      fmt::format("ffmpeg -v error -y -i '{}' -vf \"select=eq(n\\,{})\" -vsync 0 -frames:v 1 '{}'",
                  video.string(), index, png.string());
  if (std::system(command.c_str()) != 0) return std::nullopt;
  auto bytes = fs::read_file(png);
  if (!bytes) return std::nullopt;
  auto decoded = image::decode_memory(*bytes);
  if (!decoded) return std::nullopt;
  return image::convert(decoded->image, image::PixelLayout::Rgb8);
}

TEST(Exports, EveryExportRunsFromTheViewerAndIsReadByAnIndependentReader) {
  WebDriver& d = shared_driver();
  const stdfs::path root = shared_root();
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  const stdfs::path folder = root / "projects" / "ball";
  const std::string id =
      tz::testing::register_completed_project(folder, "/videos/ball.mp4", ball_ply());
  add_rolled_reference(folder);
  ASSERT_FALSE(::testing::Test::HasFailure());

  ASSERT_TRUE(d.navigate(fmt::format("quintavor://localhost/index.html#/viewer/{}", id)));
  ASSERT_TRUE(d.reload());
  bool loaded = false;
  for (int i = 0; i < 600 && !loaded; ++i) {
    loaded = attr(d, "viewer-status", "data-loaded") == "true";
    if (!loaded) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(loaded) << d.log_text();
  // The model as it is saved: the video's first frame must show this picture.
  const auto whole = settled_picture(d);
  ASSERT_TRUE(whole && drawn(*whole));

  // The left half of the picture is deleted and not saved: the viewer leaves it out, the video
  // (of the saved edit) does not.
  ASSERT_NO_FATAL_FAILURE(click(d, "tool-select"));
  ASSERT_TRUE(d.execute(R"(const c = document.querySelector('[data-testid=viewer-canvas]');
const b = c.getBoundingClientRect();
const ev = (type, x, y) => c.dispatchEvent(new PointerEvent(type, {bubbles: true, clientX: b.left + x, clientY: b.top + y, pointerId: 1}));
ev('pointerdown', 1, 1); ev('pointermove', b.width / 2, b.height - 1); ev('pointerup', b.width / 2, b.height - 1); return true;)"));
  ASSERT_NE(attr(d, "viewer-status", "data-selected"), "0");
  ASSERT_NO_FATAL_FAILURE(click(d, "viewer-delete"));
  ASSERT_NE(attr(d, "viewer-status", "data-deleted"), "0");
  ASSERT_NO_FATAL_FAILURE(click(d, "tool-orbit"));
  // The redraw without them.
  std::optional<image::Image> viewed;
  for (int i = 0; i < 100 && !(viewed && *viewed != *whole); ++i) viewed = settled_picture(d);
  ASSERT_TRUE(viewed && *viewed != *whole);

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

      // The first frame is the viewer's picture of the saved model: the same vertical field of
      // view, so the portrait frame shows the middle strip of the 4:3 canvas, neither turned nor
      // without the half deleted on view only.
      const auto frame = video_frame(folder / file, 0, root);
      ASSERT_TRUE(frame);
      const double w = whole->width, h = whole->height;
      const double strip = h * frame->width / frame->height;
      auto in_view = [&](double x, double y, unsigned c) {
        return double(whole->sample(std::min<uint32_t>(whole->width - 1, x),
                                    std::min<uint32_t>(whole->height - 1, y), c));
      };
      auto in_edited = [&](double x, double y, unsigned c) {
        return double(viewed->sample(std::min<uint32_t>(viewed->width - 1, x),
                                     std::min<uint32_t>(viewed->height - 1, y), c));
      };
      auto in_frame = [&](double x, double y, unsigned c) {
        return double(frame->sample(std::min<uint32_t>(frame->width - 1, x),
                                    std::min<uint32_t>(frame->height - 1, y), c));
      };
      auto in_turned = [&](double x, double y, unsigned c) {
        return in_frame(frame->width - 1 - x, frame->height - 1 - y, c);
      };
      const Cells shown = cells_of(in_view, (w - strip) / 2, strip, h, 9, 16);
      const Cells rendered = cells_of(in_frame, 0, frame->width, frame->height, 9, 16);
      const Cells turned = cells_of(in_turned, 0, frame->width, frame->height, 9, 16);
      const Cells edited = cells_of(in_edited, (w - strip) / 2, strip, h, 9, 16);
      const double same = mean_difference(shown, rendered), other = mean_difference(shown, turned);
      const double unsaved = mean_difference(edited, rendered);
      EXPECT_LT(same, 6) << "the first frame is not the saved model's picture (turned: " << other
                         << ", with the unsaved deletion: " << unsaved << ")";
      EXPECT_LT(2 * same, other) << "the first frame is the viewer's picture turned over";
      EXPECT_LT(2 * same, unsaved) << "the first frame leaves out the unsaved deletion";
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

// A model of `rows` splats with degree-3 harmonics (45 higher-order coefficients each), drawn
// around a few thousand patterns as a trained model's are.
std::string harmonics_ply(uint32_t rows) {
  std::string text = fmt::format("ply\nformat binary_little_endian 1.0\nelement vertex {}\n", rows);
  const char* names[] = {"x",       "y",       "z",       "f_dc_0", "f_dc_1", "f_dc_2", "opacity",
                         "scale_0", "scale_1", "scale_2", "rot_0",  "rot_1",  "rot_2",  "rot_3"};
  for (const char* name : names) text += fmt::format("property float {}\n", name);
  for (int k = 0; k < 45; ++k) text += fmt::format("property float f_rest_{}\n", k);
  text += "end_header\n";
  uint32_t seed = 12345;
  auto r = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed) / 4294967296.0f;
  };
  std::vector<float> patterns(4096 * 45);
  for (float& v : patterns) v = (r() - 0.5f) * 0.6f;
  std::vector<float> row(59);
  for (uint32_t i = 0; i < rows; ++i) {
    const float y = 1 - 2 * r(), a = r() * 6.2831853f, rad = std::sqrt(std::max(0.0f, 1 - y * y));
    const float head[14] = {rad * std::cos(a),
                            y,
                            rad * std::sin(a),
                            r() * 2 - 1,
                            r() * 2 - 1,
                            r() * 2 - 1,
                            2 * r(),
                            -4 - r(),
                            -4 - r(),
                            -4 - r(),
                            1,
                            0,
                            0,
                            0};
    std::copy(std::begin(head), std::end(head), row.begin());
    const size_t p = static_cast<size_t>(r() * 4096) % 4096 * 45;
    for (int k = 0; k < 45; ++k) row[14 + k] = patterns[p + k] + (r() - 0.5f) * 0.05f;
    text.append(reinterpret_cast<const char*>(row.data()), row.size() * sizeof(float));
  }
  return text;
}

double progress_of(WebDriver& d) {
  auto r = d.execute(
      "const e = document.querySelector('[data-testid=export-progress]'); return e ? e.value : "
      "-1;");
  return r && r->is_number() ? r->as_double() : -1;
}

// Waits until the running export's bar reaches `at` percent.
void wait_for_progress(WebDriver& d, double at, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (progress_of(d) < at && std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(text_of(d, "export-error").empty()) << text_of(d, "export-error");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GE(progress_of(d), at) << d.log_text();
}

void click(WebDriver& d, std::string_view testid) {
  auto button = d.find(fmt::format("[data-testid={}]", testid));
  for (int i = 0; i < 600 && !button; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    button = d.find(fmt::format("[data-testid={}]", testid));
  }
  ASSERT_TRUE(button) << testid;
  ASSERT_TRUE(d.click(*button)) << testid;
}

void open_viewer(WebDriver& d, const std::string& id) {
  ASSERT_TRUE(d.navigate(fmt::format("quintavor://localhost/index.html#/viewer/{}", id)));
  ASSERT_TRUE(d.reload());
  bool loaded = false;
  for (int i = 0; i < 3000 && !loaded; ++i) {
    loaded = attr(d, "viewer-status", "data-loaded") == "true";
    if (!loaded) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(loaded) << d.log_text();
}

// The files an export left in the project folder that are not the project's own.
std::vector<std::string> temporary_files(const stdfs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(folder))
    if (e.path().filename().string().starts_with(".quintavor-")) out.push_back(e.path().filename());
  return out;
}

// The session's web processes: WebKitWebProcess children that carry this session's cache folder.
std::vector<pid_t> web_processes(const stdfs::path& root) {
  std::vector<pid_t> out;
  const std::string mark = "XDG_CACHE_HOME=" + (root / "cache").string();
  for (const auto& e : stdfs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream comm(e.path() / "comm");
    std::string c;
    std::getline(comm, c);
    if (c != "WebKitWebProces") continue;  // the name as the kernel keeps it (15 characters)
    std::ifstream env(e.path() / "environ", std::ios::binary);
    std::stringstream all;
    all << env.rdbuf();
    const std::string text = all.str();
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\0', at);
      if (text.compare(at, (end == std::string::npos ? text.size() : end) - at, mark) == 0)
        out.push_back(std::stoi(name));
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return out;
}

// The parent of a process (0 when it is gone).
pid_t parent_of(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text;
  std::getline(stat, text);
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

std::string invoke(WebDriver& d, std::string_view command, std::string_view args) {
  auto r = d.execute_async(fmt::format(
      R"(const done = arguments[arguments.length - 1];
window.__QUINTAVOR__.invoke('{}', {})
  .then((v) => done('ok:' + JSON.stringify(v)), (e) => done('error:' + JSON.stringify(e)));)",
      command, args));
  return r && r->is_string() ? r->as_string() : "no answer";
}

// Whether a picture shows more than its background (a canvas not drawn yet is one colour).
bool drawn(const image::Image& picture) {
  for (uint32_t y = 0; y < picture.height; y += 4)
    for (uint32_t x = 0; x < picture.width; x += 4)
      for (unsigned c = 0; c < 3; ++c)
        if (std::abs(int(picture.sample(x, y, c)) - int(picture.sample(0, 0, c))) > 30) return true;
  return false;
}

// The viewer's picture once the model is drawn and the picture has settled (the splats are
// sorted in a worker).
std::optional<image::Image> settled_picture(WebDriver& d) {
  std::optional<image::Image> viewed, previous;
  for (int i = 0; i < 600 && !(viewed && previous && *viewed == *previous && drawn(*viewed)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    previous = std::move(viewed);
    viewed = canvas_picture(d);
  }
  return viewed;
}

// Runs the export `job` from the viewer's panel to its end; the path it shows. Failures are
// reported through gtest.
void export_from_viewer(WebDriver& d, std::string_view job, std::chrono::seconds limit,
                        stdfs::path* path) {
  ASSERT_NO_FATAL_FAILURE(click(d, fmt::format("export-{}", job)));
  const auto until = std::chrono::steady_clock::now() + limit;
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < until) {
    done = attr(d, "export-result", "data-job") == job;
    ASSERT_EQ(text_of(d, "export-error"), "") << job;
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(done) << job << "\n" << d.log_text();
  *path = attr(d, "export-result", "data-path");
}

// Opens an exported page in headless Chromium (page_shot.mjs, with `action` when given) and saves
// its picture to `shot`; the script's exit status.
int page_shot(const char* chromium, const stdfs::path& page, const stdfs::path& shot,
              std::string_view action = "") {
  const stdfs::path root = shared_root();
  const std::string command =
      fmt::format("node '{}' {} 'file://{}' '{}' '{}' 240000 {} >'{}' 2>&1",
                  TZ_SOURCE_DIR "/tests/app/exports/page_shot.mjs", chromium, page.string(),
                  (root / "chromium-profile").string(), shot.string(), action,
                  (root / "chromium.log").string());
  return std::system(command.c_str());
}

auto sampler(const image::Image& img) {
  return [&img](double x, double y, unsigned c) {
    return double(
        img.sample(std::min<uint32_t>(img.width - 1, x), std::min<uint32_t>(img.height - 1, y), c));
  };
}

// With a saved transform (moved, turned about two axes, scaled) the offline page, whose model has
// the transform written into it, opens on the viewer's picture. The page is opened from disk in
// headless Chromium with the network off.
TEST(Exports, TheOfflinePageOpensOnTheViewersPictureWithASavedTransform) {
  const char* chromium = "/usr/bin/chromium";
  if (!stdfs::exists(chromium)) GTEST_SKIP() << "chromium is not installed";
  WebDriver& d = shared_driver();
  const stdfs::path root = shared_root();
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  const stdfs::path folder = root / "projects" / "placed";
  const std::string id =
      tz::testing::register_completed_project(folder, "/videos/placed.mp4", ball_ply());
  add_rolled_reference(folder);
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_NO_FATAL_FAILURE(open_viewer(d, id));
  const std::string saved = invoke(
      d, "save_gaussian_transform",
      fmt::format(R"({{projectId: '{}', transform: {{position: [0, 0.2, 0], rotation: [25, 20, 0],
  scale: 1.2}}}})",
                  id));
  ASSERT_TRUE(saved.starts_with("ok:")) << saved;
  ASSERT_NO_FATAL_FAILURE(open_viewer(d, id));  // opens with the saved transform
  const auto viewed = settled_picture(d);
  ASSERT_TRUE(viewed);

  stdfs::path page;
  ASSERT_NO_FATAL_FAILURE(export_from_viewer(d, "html", std::chrono::seconds(180), &page));
  const stdfs::path shot = root / "placed-page.png";
  ASSERT_EQ(page_shot(chromium, page, shot), 0);
  auto decoded = image::decode_file(shot);
  ASSERT_TRUE(decoded);
  const image::Image shown = image::convert(decoded->image, image::PixelLayout::Rgb8);
  // Both are 4:3 with the same vertical field of view: the same picture at another size.
  const Cells in_viewer = cells_of(sampler(*viewed), 0, viewed->width, viewed->height, 8, 6);
  const Cells in_page = cells_of(sampler(shown), 0, shown.width, shown.height, 8, 6);
  // Here 8 (the two backgrounds differ by a few levels); the page's camera left as the viewer's
  // gave 22.
  EXPECT_LT(mean_difference(in_viewer, in_page), 12)
      << "the page does not open on the viewer's picture";
  ASSERT_TRUE(d.navigate("quintavor://localhost/index.html"));
}

// The camera that page_shot.mjs read from the page's canvas: its eye, target and up.
struct PageCamera {
  std::array<double, 3> eye{}, target{}, up{};
};

std::vector<PageCamera> page_cameras(const stdfs::path& file) {
  std::vector<PageCamera> out;
  auto cameras = json::parse(fs::read_file(file).value_or(""));
  if (!cameras || !cameras->is_array()) return out;
  auto vector = [](const json::Value* v) {
    std::array<double, 3> a{};
    if (!v || !v->is_string()) return a;
    std::istringstream in(v->as_string());
    char comma = 0;
    in >> a[0] >> comma >> a[1] >> comma >> a[2];
    return a;
  };
  for (const json::Value& c : cameras->items())
    out.push_back({vector(c.find("eye")), vector(c.find("target")), vector(c.find("up"))});
  return out;
}

double dot(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// A model tilted by 30° (a reconstruction whose first photograph looked down at the scene) opens
// upright, and its preview video and offline page turn about its up as the viewer does: from
// every side the box stands on the ground and what lies under the ground stays hidden. The
// ground and the box are square, so the video's frames a quarter, a half and three quarters
// round show the first frame's picture again, and so do the page's pictures dragged a quarter
// turn at a time; the page's played orbit keeps them upright too.
TEST(Exports, ATiltedModelsVideoAndOfflinePageKeepItsGroundBelowFromEverySide) {
  WebDriver& d = shared_driver();
  const stdfs::path root = shared_root();
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  const stdfs::path folder = root / "projects" / "tilted";
  const std::string id = tz::testing::register_completed_project(
      folder, "/videos/tilted.mp4", tz::fixtures::grounded_scene(tz::fixtures::Up::MinusY, 30));
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_NO_FATAL_FAILURE(open_viewer(d, id));
  const auto viewed = settled_picture(d);
  ASSERT_TRUE(viewed);
  auto upright = [](const image::Image& picture, const std::string& what) {
    const auto seen = tz::fixtures::grounded_picture(picture);
    EXPECT_GT(seen.red, 0.003) << what << ": the box is not in view";
    EXPECT_GT(seen.green, 0.03) << what << ": the ground is not in view";
    EXPECT_LT(seen.blue, 0.001) << what << ": what lies under the ground is in view";
    EXPECT_LT(seen.red_row, seen.green_row) << what << ": the box does not stand over the ground";
  };
  upright(*viewed, "the viewer");

  if (kEncodeVideo) {
    stdfs::path video;
    ASSERT_NO_FATAL_FAILURE(export_from_viewer(d, "video", std::chrono::seconds(700), &video));
    // 690 frames to one turn: frames 172, 345 and 517 are a quarter, a half and three quarters
    // round (within a third of a degree).
    std::optional<image::Image> first;
    for (const int index : {0, 172, 345, 517}) {
      const auto frame = video_frame(video, index, root);
      ASSERT_TRUE(frame) << index;
      const std::string what = fmt::format("video frame {}", index);
      upright(*frame, what);
      if (!first) {
        first = frame;
        // The first frame is the viewer's picture (its middle strip, as the portrait frame has
        // the same vertical field of view).
        const double strip = viewed->height * double(frame->width) / frame->height;
        const Cells shown =
            cells_of(sampler(*viewed), (viewed->width - strip) / 2, strip, viewed->height, 9, 16);
        EXPECT_LT(mean_difference(shown,
                                  cells_of(sampler(*frame), 0, frame->width, frame->height, 9, 16)),
                  8)
            << "the first frame is not the viewer's picture";
        continue;
      }
      const double apart =
          mean_difference(cells_of(sampler(*first), 0, first->width, first->height, 9, 16),
                          cells_of(sampler(*frame), 0, frame->width, frame->height, 9, 16));
      std::printf("%s against the first frame: %.1f\n", what.c_str(), apart);
      EXPECT_LT(apart, 8) << what << " is not the first frame's picture turned round the model";
    }
  }

  const char* chromium = "/usr/bin/chromium";
  if (!stdfs::exists(chromium)) GTEST_SKIP() << "chromium is not installed";
  stdfs::path page;
  ASSERT_NO_FATAL_FAILURE(export_from_viewer(d, "html", std::chrono::seconds(180), &page));
  const stdfs::path shot = root / "tilted-page.png";
  ASSERT_EQ(page_shot(chromium, page, shot, "turns"), 0)
      << fs::read_file(root / "chromium.log").value_or("");
  auto opened = image::decode_file(shot);
  ASSERT_TRUE(opened);
  const image::Image first = image::convert(opened->image, image::PixelLayout::Rgb8);
  upright(first, "the page");
  const Cells at_first = cells_of(sampler(first), 0, first.width, first.height, 8, 6);
  for (const std::string turn : {"turn-1", "turn-2", "turn-3", "play-1", "play-2", "play-3"}) {
    auto decoded = image::decode_file(stdfs::path(shot.string() + "." + turn + ".png"));
    ASSERT_TRUE(decoded) << turn;
    const image::Image shown = image::convert(decoded->image, image::PixelLayout::Rgb8);
    upright(shown, "the page's " + turn);
    if (turn.starts_with("turn")) {
      const double apart =
          mean_difference(at_first, cells_of(sampler(shown), 0, shown.width, shown.height, 8, 6));
      std::printf("the page's %s against its first picture: %.1f\n", turn.c_str(), apart);
      EXPECT_LT(apart, 8) << "the page's " << turn
                          << " is not its first picture turned round the model";
    }
  }
  // The camera the page placed at each picture: upright on the model's up, and the played orbit
  // went on turning.
  const std::vector<PageCamera> cameras = page_cameras(shot.string() + ".cameras.json");
  ASSERT_EQ(cameras.size(), 7u);
  const auto model_up = tz::fixtures::grounded_scene_up(tz::fixtures::Up::MinusY, 30);
  for (size_t k = 0; k < cameras.size(); ++k) {
    const PageCamera& c = cameras[k];
    std::array<double, 3> back{};
    for (int i = 0; i < 3; ++i) back[i] = c.eye[i] - c.target[i];
    const double length = std::sqrt(dot(back, back));
    ASSERT_GT(length, 0) << k;
    EXPECT_NEAR(dot(back, model_up) / length, 0.5, 0.05) << "camera " << k << " is not 30° above";
    EXPECT_GT(dot(c.up, model_up), 0.8) << "camera " << k << " is not upright";
  }
  EXPECT_NE(cameras[4].eye, cameras[6].eye) << "the played orbit did not turn";
  ASSERT_TRUE(d.navigate("quintavor://localhost/index.html"));
}

// A long SOG export (100,000 splats with degree-3 harmonics): its bar moves from inside the
// encoding, a cancel frees the slot and removes its temporary file, and a new export then runs
// to the end and is read back by splat-transform with every row; a video export is cancelled the
// same way; and a web process killed during an export takes only the page: the program lives,
// the page comes back and the export slot is free.
TEST(Exports, LongExportsCancelAndSurviveTheWebProcess) {
  WebDriver& d = shared_driver();
  const stdfs::path root = shared_root();
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  const stdfs::path folder = root / "projects" / "harmonics";
  constexpr uint32_t kBig = 100000;
  const std::string id =
      tz::testing::register_completed_project(folder, "/videos/harmonics.mp4", harmonics_ply(kBig));
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_NO_FATAL_FAILURE(open_viewer(d, id));
  const std::string begin_model = fmt::format(
      R"({{projectId: '{}', editRevision: 0, format: 'spz',
  transform: {{position: [0, 0, 0], rotation: [0, 0, 0], scale: 1}}}})",
      id);
  // A free slot: a model export begins (and is cancelled again at once).
  auto slot_is_free = [&] {
    const std::string begun = invoke(d, "begin_gaussian_model_export", begin_model);
    if (!begun.starts_with("ok:")) return begun;
    const std::string export_id = begun.substr(3);
    const std::string cancelled =
        invoke(d, "cancel_gaussian_model_export", fmt::format("{{exportId: {}}}", export_id));
    return cancelled == "ok:null" ? std::string("free") : "cancel: " + cancelled;
  };

  // Cancel a SOG export while its harmonics are encoded.
  ASSERT_NO_FATAL_FAILURE(click(d, "export-sog"));
  ASSERT_NO_FATAL_FAILURE(wait_for_progress(d, 45, std::chrono::seconds(300)));
  ASSERT_NO_FATAL_FAILURE(click(d, "export-cancel"));
  ASSERT_EQ(d.wait_for_text("[data-testid=export-cancelled]",
                            [](const std::string& t) { return !t.empty(); })
                .has_value(),
            true);
  EXPECT_EQ(slot_is_free(), "free");
  EXPECT_TRUE(temporary_files(folder).empty());

  // A new SOG export runs to the end, with a bar that moves while the harmonics are encoded.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(click(d, "export-sog"));
  std::set<int> seen;
  bool done = false;
  while (!done && std::chrono::steady_clock::now() - started < std::chrono::seconds(600)) {
    const double p = progress_of(d);
    if (p > 40 && p < 70) seen.insert(static_cast<int>(p));
    done = attr(d, "export-result", "data-job") == "sog";
    ASSERT_TRUE(text_of(d, "export-error").empty()) << text_of(d, "export-error");
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(done) << d.log_text();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("SOG export of %u degree-3 splats in the window: %.1f s\n", kBig, seconds);
  EXPECT_GT(seen.size(), 3u) << "the bar stood still while the harmonics were encoded";
  if (stdfs::exists(peer_cli())) {
    EXPECT_EQ(peer_rows(folder / "edit.sog"), kBig);
  }
  EXPECT_TRUE(temporary_files(folder).empty());

  // Cancel a video export while its frames are rendered.
  if (kEncodeVideo) {
    ASSERT_NO_FATAL_FAILURE(click(d, "export-video"));
    ASSERT_NO_FATAL_FAILURE(wait_for_progress(d, 1, std::chrono::seconds(300)));
    ASSERT_NO_FATAL_FAILURE(click(d, "export-cancel"));
    ASSERT_TRUE(d.wait_for_text("[data-testid=export-cancelled]",
                                [](const std::string& t) { return !t.empty(); }));
    const std::string again = invoke(d, "begin_gaussian_video_export",
                                     fmt::format("{{projectId: '{}', editRevision: 0}}", id));
    ASSERT_TRUE(again.starts_with("ok:")) << again;
    auto reservation = json::parse(again.substr(3));
    ASSERT_TRUE(reservation);
    invoke(d, "cancel_gaussian_video_export",
           fmt::format("{{exportId: '{}'}}", reservation->find("exportId")->as_string()));
    EXPECT_EQ(slot_is_free(), "free");
  }

  // Kill the web process during a SOG export: the program lives, the page is loaded again and
  // the slot is free.
  ASSERT_NO_FATAL_FAILURE(click(d, "export-sog"));
  ASSERT_NO_FATAL_FAILURE(wait_for_progress(d, 45, std::chrono::seconds(300)));
  const std::vector<pid_t> web = web_processes(root);
  ASSERT_FALSE(web.empty());
  const pid_t program = parent_of(web.front());
  ASSERT_GT(program, 0);
  for (pid_t pid : web) ::kill(pid, SIGKILL);
  // The program loads the page again in a new web process, ends the export (its temporary file
  // goes with the session) and lives on. WebKitWebDriver ends its session with the old web
  // process, so the rest is seen from outside the page.
  bool replaced = false;
  for (int i = 0; i < 600 && !replaced; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (pid_t pid : web_processes(root))
      replaced = replaced || std::find(web.begin(), web.end(), pid) == web.end();
  }
  EXPECT_TRUE(replaced) << d.log_text();
  bool cleaned = false;
  for (int i = 0; i < 600 && !cleaned; ++i) {
    cleaned = temporary_files(folder).empty();
    if (!cleaned) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(cleaned) << "the export's temporary file is left behind";
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(::kill(program, 0), 0) << "the program did not survive its web process";
  EXPECT_EQ(parent_of(web_processes(root).empty() ? 0 : web_processes(root).front()), program);
  EXPECT_NE(d.log_text().find("The web process of the main view crashed"), std::string::npos);
}

}  // namespace
}  // namespace tz::desktop_testing
