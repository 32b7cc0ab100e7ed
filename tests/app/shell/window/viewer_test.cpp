// The model viewer in the real window: a finished project's model is drawn, orbit changes the
// view, a rectangle selection deleted and saved is the bitmap the project keeps, and a transform
// typed into the window is the one project.json records. A scene whose training photograph is
// known opens from that photograph's camera (its picture close to the photograph), the wheel
// zooms, a selection is tinted, the whole view fits the window, and the published model is
// exported as it is.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "app/registered_project.h"
#include "core/records/crypto.h"
#include "image/codecs/image.h"
#include "project/store/catalog.h"
#include "project/store/manager.h"
#include "shell/window/session.h"
#include "splat/edits/deletion_mask.h"
#include "splat/edits/editing.h"
#include "webdriver.h"

namespace tz::desktop_testing {

WebDriver& shared_driver();
const stdfs::path& shared_root();

namespace {

// A 20 x 20 grid of Gaussians in the plane z = 0, coloured, opaque, small.
std::string grid_ply() {
  return tz::testing::gaussian_ply(400, [](uint32_t i) {
    return tz::testing::GaussianRow{(i % 20) * 0.1f - 1.0f,
                                    (i / 20) * 0.1f - 1.0f,
                                    0,
                                    1.5f,
                                    (i % 20) * 0.1f,
                                    -1.0f,
                                    4.0f,
                                    -3.0f,
                                    -3.0f,
                                    -3.0f,
                                    1,
                                    0,
                                    0,
                                    0};
  });
}

// The fraction of canvas pixels that differ from the clear colour (read in the page).
double drawn_fraction(WebDriver& d) {
  auto r = d.execute(R"(const c = document.querySelector('[data-testid=viewer-canvas]');
const o = document.createElement('canvas'); o.width = c.width; o.height = c.height;
const g = o.getContext('2d'); g.drawImage(c, 0, 0);
const px = g.getImageData(0, 0, o.width, o.height).data; let n = 0;
for (let i = 0; i < px.length; i += 4) if (Math.abs(px[i] - 20) + Math.abs(px[i + 1] - 23) + Math.abs(px[i + 2] - 28) > 30) n++;
return n / (px.length / 4);)");
  EXPECT_TRUE(r) << r.error().display();
  return r && r->is_number() ? r->as_double() : 0;
}

// The drawn fraction once `ok` holds of it, or the last one seen after a minute: on a loaded
// machine a sort and its frame can take a while after the page says it has loaded.
template <class Ok>
double drawn_when(WebDriver& d, Ok ok) {
  double f = drawn_fraction(d);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ok(f) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    f = drawn_fraction(d);
  }
  return f;
}

// The canvas as a data URL once it differs from `other`, or after a minute.
std::string canvas_unlike(WebDriver& d, const std::string& other) {
  std::string seen;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    auto v = d.execute("return document.querySelector('[data-testid=viewer-canvas]').toDataURL();");
    seen = v && v->is_string() ? v->as_string() : "";
    if (!seen.empty() && seen != other) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  } while (std::chrono::steady_clock::now() < end);
  return seen;
}

std::string status_attr(WebDriver& d, std::string_view name) {
  auto r = d.execute(fmt::format(
      "return document.querySelector('[data-testid=viewer-status]').getAttribute('data-{}');",
      name));
  return r && r->is_string() ? r->as_string() : "";
}

bool wait_attr(WebDriver& d, std::string_view name, std::string_view value) {
  for (int i = 0; i < 600; ++i) {
    if (status_attr(d, name) == value) return true;
    if (i > 20 && status_attr(d, name).empty()) return false;  // no viewer: it failed
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void pointer_drag(WebDriver& d, int x0, int y0, int x1, int y1) {
  auto r = d.execute(fmt::format(R"(const c = document.querySelector('[data-testid=viewer-canvas]');
const b = c.getBoundingClientRect();
const ev = (type, x, y) => c.dispatchEvent(new PointerEvent(type, {{bubbles: true, clientX: b.left + x, clientY: b.top + y, pointerId: 1}}));
ev('pointerdown', {0}, {1}); ev('pointermove', {2}, {3}); ev('pointerup', {2}, {3}); return true;)",
                                 x0, y0, x1, y1));
  ASSERT_TRUE(r) << r.error().display();
}

Status click(WebDriver& d, std::string_view testid) {
  TZ_TRY(el, d.find(fmt::format("[data-testid={}]", testid)));
  return d.click(el);
}

TEST(Viewer, ShowsTheModelAndSavesTheDeletionBitmapAndTheTransform) {
  WebDriver& d = shared_driver();
  // The project lives in the window's own catalogue.
  const stdfs::path root = shared_root();
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  const stdfs::path folder = root / "projects" / "grid";
  const std::string id =
      tz::testing::register_completed_project(folder, "/videos/grid.mp4", grid_ply());
  ASSERT_FALSE(::testing::Test::HasFailure());

  ASSERT_TRUE(d.navigate(fmt::format("quintavor://localhost/index.html#/viewer/{}", id)));
  ASSERT_TRUE(d.reload());
  ASSERT_TRUE(wait_attr(d, "loaded", "true")) << d.log_text();
  const double drawn = drawn_when(d, [](double f) { return f > 0.01; });  // the first sorted frame
  EXPECT_GT(drawn, 0.01);
  auto png = d.screenshot_png();
  ASSERT_TRUE(png);
  std::ofstream(root / "viewer.png", std::ios::binary) << *png;
  if (const char* out = std::getenv("TZ_VIEWER_SCREENSHOT"))
    std::ofstream(out, std::ios::binary) << *png;

  // Orbit: a drag turns the camera and changes the picture.
  auto before =
      d.execute("return document.querySelector('[data-testid=viewer-canvas]').toDataURL();");
  pointer_drag(d, 400, 300, 520, 330);
  ASSERT_TRUE(before && before->is_string());
  EXPECT_NE(canvas_unlike(d, before->as_string()), before->as_string());

  // Select a rectangle over the whole view, delete, save.
  ASSERT_TRUE(click(d, "tool-select"));
  pointer_drag(d, 0, 0, 800, 600);
  const std::string selected = status_attr(d, "selected");
  ASSERT_NE(selected, "0");
  ASSERT_TRUE(click(d, "viewer-delete"));
  EXPECT_EQ(status_attr(d, "deleted"), selected);
  // Deleted splats are not drawn.
  EXPECT_LT(drawn_when(d, [&](double f) { return f < drawn / 4; }), drawn / 4);
  ASSERT_TRUE(click(d, "viewer-save"));
  ASSERT_TRUE(wait_attr(d, "revision", "1")) << d.log_text();
  auto saved = project::ProjectManager::read_metadata(folder / "project.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(std::to_string(saved->editing.deleted_count), selected);
  auto mask = splat::read_mask(folder, saved->editing);
  ASSERT_TRUE(mask) << mask.error().display();
  auto bits = splat::count_deleted(*mask, 400);
  ASSERT_TRUE(bits);
  EXPECT_EQ(std::to_string(*bits), selected);

  // A transform typed into the fields and saved is the one project.json records, and the model
  // is seen to move (undo first, so that there is something to see).
  ASSERT_TRUE(click(d, "viewer-undo"));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto unmoved =
      d.execute("return document.querySelector('[data-testid=viewer-canvas]').toDataURL();");
  ASSERT_TRUE(d.execute(R"(const el = document.querySelector('[data-testid=transform-position-0]');
Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, '0.5');
el.dispatchEvent(new Event('input', {bubbles: true})); return true;)"));
  ASSERT_TRUE(click(d, "transform-save"));
  bool stored = false;
  for (int i = 0; i < 100 && !stored; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto now = project::ProjectManager::read_metadata(folder / "project.json");
    stored = now && now->transform.position[0] == 0.5;
  }
  EXPECT_TRUE(stored);
  ASSERT_TRUE(unmoved && unmoved->is_string());
  EXPECT_NE(canvas_unlike(d, unmoved->as_string()), unmoved->as_string());

  // A reload during an edit save leaves no reservation: the reopened viewer saves again.
  ASSERT_TRUE(d.execute_async(fmt::format(R"(const done = arguments[arguments.length - 1];
window.__QUINTAVOR__.invoke('begin_gaussian_edit_save', {{projectId: '{}', editState: {{baseRevision: 1}}}}).then(done, done);)",
                                          id)));
  ASSERT_TRUE(d.reload());
  ASSERT_TRUE(wait_attr(d, "loaded", "true"));
  ASSERT_TRUE(wait_attr(d, "deleted", selected));  // the saved deletions come back
  ASSERT_TRUE(click(d, "viewer-undo"));  // nothing to undo after a reopen: still saved state
  ASSERT_TRUE(click(d, "viewer-save"));
  EXPECT_TRUE(wait_attr(d, "revision", "2")) << d.log_text();
  // Reopened, the deleted splats stay gone; reset brings them back.
  EXPECT_LT(drawn_when(d, [&](double f) { return f < drawn / 4; }), drawn / 4);
  ASSERT_TRUE(click(d, "viewer-reset"));
  ASSERT_TRUE(wait_attr(d, "revision", "0")) << d.log_text();
  EXPECT_EQ(status_attr(d, "deleted"), "0");
  EXPECT_GT(drawn_when(d, [&](double f) { return f > drawn / 2; }), drawn / 2);
  EXPECT_FALSE(stdfs::exists(folder / "edits"));

  // The cleanup writes a new revision whose bitmap is the one the window shows.
  ASSERT_TRUE(click(d, "cleanup-strong"));
  ASSERT_TRUE(wait_attr(d, "revision", "1")) << d.log_text();
  auto cleaned = project::ProjectManager::read_metadata(folder / "project.json");
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(cleaned->editing.cleanup, splat::CleanupStrength::Strong);
  EXPECT_EQ(std::to_string(cleaned->editing.deleted_count), status_attr(d, "deleted"));
  auto cleaned_mask = splat::read_mask(folder, cleaned->editing);
  EXPECT_TRUE(cleaned_mask) << cleaned_mask.error().display();
  // It says what it removed, in the page's language, and follows a switch of the language.
  const std::string removed = status_attr(d, "deleted");
  auto message_becomes = [&](const std::string& want) {
    std::string seen;
    for (int i = 0; i < 100 && seen != want; ++i) {
      auto v = d.execute(
          "const e = document.querySelector('[data-testid=viewer-message]'); return e ? "
          "e.textContent : '';");
      seen = v && v->is_string() ? v->as_string() : "";
      if (seen != want) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return seen;
  };
  const std::string zh = fmt::format("已清理 {} 个漂浮点，已保存", removed);
  EXPECT_EQ(message_becomes(zh), zh);
  ASSERT_TRUE(click(d, "language-switch"));
  const std::string en = fmt::format("Cleaned {} floating splats; saved", removed);
  EXPECT_EQ(message_becomes(en), en);
  ASSERT_TRUE(click(d, "language-switch"));

  // Leaving the viewer ends the preview: its linked copy is gone.
  ASSERT_TRUE(stdfs::exists(folder / "work" / "preview"));
  ASSERT_TRUE(d.execute("location.hash = ''; return true;"));
  bool released = false;
  for (int i = 0; i < 100 && !released; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    released = !stdfs::exists(folder / "work" / "preview");
  }
  EXPECT_TRUE(released);
  ASSERT_TRUE(d.navigate("quintavor://localhost/index.html"));
}

// A project deleted while its viewer is open (with an edit save of it pending) takes its
// preview and reservation with it: another project opened next, without a reload, saves its
// edits.
TEST(Viewer, AProjectDeletedWhileOnViewLeavesTheNextProjectEditable) {
  WebDriver& d = shared_driver();
  const stdfs::path root = shared_root();
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  const stdfs::path gone = root / "projects" / "deleted-grid";
  const stdfs::path next = root / "projects" / "next-grid";
  const std::string gone_id =
      tz::testing::register_completed_project(gone, "/videos/grid.mp4", grid_ply());
  const std::string next_id =
      tz::testing::register_completed_project(next, "/videos/grid.mp4", grid_ply());
  ASSERT_FALSE(::testing::Test::HasFailure());

  ASSERT_TRUE(d.navigate(fmt::format("quintavor://localhost/index.html#/viewer/{}", gone_id)));
  ASSERT_TRUE(d.reload());
  ASSERT_TRUE(wait_attr(d, "loaded", "true")) << d.log_text();
  auto invoke = [&](std::string_view command, std::string_view args) {
    auto r = d.execute_async(fmt::format(R"(const done = arguments[arguments.length - 1];
window.__QUINTAVOR__.invoke('{}', {}).then(() => done('ok'), (e) => done(String(e)));)",
                                         command, args));
    return r && r->is_string() ? r->as_string() : std::string("<no answer>");
  };
  // The project on preview, as the program reports it.
  auto previewed = [&] {
    auto r = d.execute_async(R"(const done = arguments[arguments.length - 1];
window.__QUINTAVOR__.invoke('get_app_runtime_status', {}).then((s) => done(s.previewProjectId || ''), () => done('<failed>'));)");
    return r && r->is_string() ? r->as_string() : std::string("<no answer>");
  };
  EXPECT_EQ(previewed(), gone_id);
  EXPECT_EQ(invoke("begin_gaussian_edit_save",
                   fmt::format("{{projectId: '{}', editState: {{baseRevision: 0}}}}", gone_id)),
            "ok");
  EXPECT_EQ(invoke("delete_project", fmt::format("{{projectId: '{}'}}", gone_id)), "ok");
  EXPECT_FALSE(stdfs::exists(gone));

  // The program holds no preview of it, even with its viewer still on the page.
  EXPECT_EQ(previewed(), "");

  // The next project, opened in the same page.
  ASSERT_TRUE(d.execute(fmt::format("location.hash = '#/viewer/{}'; return true;", next_id)));
  bool opened = false;
  for (int i = 0; i < 600 && !opened; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    opened = previewed() == next_id && status_attr(d, "loaded") == "true";
  }
  ASSERT_TRUE(opened) << d.log_text();
  ASSERT_TRUE(click(d, "tool-select"));
  pointer_drag(d, 0, 0, 800, 600);
  const std::string selected = status_attr(d, "selected");
  ASSERT_NE(selected, "0");
  ASSERT_TRUE(click(d, "viewer-delete"));
  ASSERT_TRUE(click(d, "viewer-save"));
  ASSERT_TRUE(wait_attr(d, "revision", "1")) << d.log_text();
  auto saved = project::ProjectManager::read_metadata(next / "project.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(std::to_string(saved->editing.deleted_count), selected);
  ASSERT_TRUE(d.navigate("quintavor://localhost/index.html"));
}

// A reload of the page keeps the open preview and its file, and ends the edit save the earlier
// page left reserved; a release then ends the preview.
TEST(Viewer, APreviewOutlivesAReloadAndItsAbandonedEditSaveDoesNot) {
  WebDriver& d = shared_driver();
  const stdfs::path root = shared_root();
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  const stdfs::path folder = root / "projects" / "reloaded-grid";
  const std::string id =
      tz::testing::register_completed_project(folder, "/videos/grid.mp4", grid_ply());
  ASSERT_FALSE(::testing::Test::HasFailure());
  // The command's answer as JSON text, or "error:" and its error.
  auto invoke = [&](std::string_view command, std::string_view args) {
    for (int i = 0; i < 600; ++i) {
      auto ready = d.execute("return typeof window.__QUINTAVOR__ === 'object';");
      if (ready && ready->is_bool() && ready->as_bool()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto r = d.execute_async(fmt::format(R"(const done = arguments[arguments.length - 1];
window.__QUINTAVOR__.invoke('{}', {}).then((v) => done(JSON.stringify(v)), (e) => done('error:' + String(e)));)",
                                         command, args));
    return r && r->is_string() ? r->as_string() : std::string("<no answer>");
  };
  const std::string project = fmt::format("{{projectId: '{}'}}", id);
  const std::string edit = fmt::format("{{projectId: '{}', editState: {{baseRevision: 0}}}}", id);
  auto previewed = [&] {
    auto status = json::parse(invoke("get_app_runtime_status", "{}"));
    const json::Value* p =
        status && status->is_object() ? status->find("previewProjectId") : nullptr;
    return p && p->is_string() ? p->as_string() : std::string();
  };

  ASSERT_TRUE(d.navigate("quintavor://localhost/index.html"));
  auto opened = json::parse(invoke("prepare_gaussian_preview", project));
  ASSERT_TRUE(opened && opened->is_object() && opened->find("assetPath"));
  const stdfs::path asset = opened->find("assetPath")->as_string();
  ASSERT_TRUE(stdfs::exists(asset));
  ASSERT_FALSE(invoke("begin_gaussian_edit_save", edit).starts_with("error:"));

  ASSERT_TRUE(d.reload());
  EXPECT_EQ(previewed(), id);
  EXPECT_TRUE(stdfs::exists(asset));
  const std::string again = invoke("begin_gaussian_edit_save", edit);
  EXPECT_FALSE(again.starts_with("error:")) << again;

  EXPECT_EQ(invoke("release_gaussian_preview", project), "null");
  EXPECT_EQ(previewed(), "");
  EXPECT_FALSE(stdfs::exists(asset));
}

// An imported model that is still the outside file is never in the asset scope: the viewer reads
// it through chunk reads and draws it.
TEST(Viewer, DrawsAnOutsideModelReadInChunks) {
  WebDriver& d = shared_driver();
  const stdfs::path root = shared_root();
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  const stdfs::path folder = root / "projects" / "outside";
  const stdfs::path outside = root / "outside-model.ply";
  stdfs::create_directories(folder);
  // TZ_VIEWER_SCREENSHOT_MODEL=file.ply draws that model here (and the screenshot shows it).
  const char* shown = std::getenv("TZ_VIEWER_SCREENSHOT_MODEL");
  if (shown)
    stdfs::copy_file(shown, outside, stdfs::copy_options::overwrite_existing);
  else
    std::ofstream(outside, std::ios::binary) << grid_ply();
  struct stat st {};
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  project::ProjectMetadata m;
  m.id = crypto::uuid_v4();
  m.name = "outside";
  m.created_at = std::chrono::system_clock::now();
  m.status = project::ProjectStatus::Completed;
  m.source_path = outside;
  m.project_path = folder;
  project::ImportedProjectProvenance imported;
  imported.source_model_path = outside;
  imported.source_fingerprint.sha256 = std::string(64, '0');
  imported.source_fingerprint.file_size = static_cast<uint64_t>(st.st_size);
  imported.source_fingerprint.modified_ms =
      static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  m.imported = imported;
  ASSERT_TRUE(project::ProjectManager::write_metadata(folder / "project.json", m));
  std::ofstream(folder / "state.json")
      << project::PipelineStateFile::created_for(project::Quality::High,
                                                 project::ProjectInputType::Video)
             .to_json()
             .pretty();
  ASSERT_TRUE(project::register_project(m.id, folder));

  // Drawn by each splat pass in turn (the window picks one by timing both): the same model
  // covers the same share of the view.
  std::map<std::string, double> covered;
  for (const std::string pass : {"tiles", "quads"}) {
    SCOPED_TRACE(pass);
    ASSERT_TRUE(d.navigate(
        fmt::format("quintavor://localhost/index.html?splatPass={}#/viewer/{}", pass, m.id)));
    ASSERT_TRUE(d.reload());
    ASSERT_TRUE(wait_attr(d, "loaded", "true"))
        << d.execute("return document.body.innerText;").value_or(json::Value()).dump();
    EXPECT_FALSE(stdfs::exists(folder / "work" / "preview"));
    auto kind = d.execute(
        "return document.querySelector('[data-testid=viewer-canvas]').dataset.splatPass;");
    ASSERT_TRUE(kind && kind->is_string());
    EXPECT_EQ(kind->as_string(), pass);
    EXPECT_GT(drawn_when(d, [](double f) { return f > 0.01; }), 0.01);
    // The full-resolution frame that follows the first ones.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    covered[pass] = drawn_fraction(d);
    const char* out = std::getenv("TZ_VIEWER_SCREENSHOT");
    if (shown && out && pass == "tiles") {
      auto png = d.screenshot_png();
      ASSERT_TRUE(png);
      std::ofstream(out, std::ios::binary) << *png;
    }
  }
  EXPECT_NEAR(covered["tiles"], covered["quads"], 0.1 * covered["tiles"]);
  ASSERT_TRUE(d.navigate("quintavor://localhost/index.html"));
}

// The room of the reference-view cases: a wall at z = 4 in front of a training camera at the
// origin (COLMAP's axes: it looks along +z, image rows go along +y), painted in squares of one
// unit whose edges fall between two rows of splats, and a shell of grey splats 12 units out all
// around, the background that a camera placed outside the scene looks through.
constexpr float kWall = 4.0f;
constexpr float kSh0 = 0.28209479f;

std::array<double, 3> wall_colour(double x, double y) {
  const bool odd = (static_cast<int64_t>(std::floor(x)) + static_cast<int64_t>(std::floor(y))) & 1;
  if (odd) return {0.8, 0.45, 0.3};
  return {0.3, 0.45, 0.75};
}

std::string room_ply() {
  constexpr int kAcross = 220, kDown = 168, kShell = 2000;
  return tz::testing::gaussian_ply(kAcross * kDown + kShell, [](uint32_t i) {
    auto dc = [](double c) { return static_cast<float>((c - 0.5) / kSh0); };
    if (i < kAcross * kDown) {
      const float x = -3.285f + 0.03f * static_cast<float>(i % kAcross);
      const float y = -2.505f + 0.03f * static_cast<float>(i / kAcross);
      const auto c = wall_colour(x, y);
      return tz::testing::GaussianRow{x,     y,     kWall, dc(c[0]), dc(c[1]), dc(c[2]), 6.0f,
                                      -3.9f, -3.9f, -5.3f, 1,        0,        0,        0};
    }
    // A golden-angle spiral over the sphere.
    const double k = i - kAcross * kDown, z = 1 - 2 * (k + 0.5) / kShell;
    const double r = std::sqrt(1 - z * z), a = k * 2.399963229728653;
    return tz::testing::GaussianRow{static_cast<float>(12 * r * std::cos(a)),
                                    static_cast<float>(12 * r * std::sin(a)),
                                    static_cast<float>(12 * z),
                                    0,
                                    0,
                                    0,
                                    0.0f,
                                    -1.2f,
                                    -1.2f,
                                    -1.2f,
                                    1,
                                    0,
                                    0,
                                    0};
  });
}

// What the training camera sees at `width` x `height` (vertical field of view 2·atan(1/2), the
// principal point in the middle): the wall's squares, pixel by pixel.
image::Image room_photo(uint32_t width, uint32_t height) {
  image::Image img = image::Image::blank(width, height, image::PixelLayout::Rgb8);
  const double f = height;  // half the height over tan(fov / 2) = 1/2
  for (uint32_t v = 0; v < height; ++v)
    for (uint32_t u = 0; u < width; ++u) {
      const double x = (u + 0.5 - width / 2.0) / f * kWall,
                   y = (v + 0.5 - height / 2.0) / f * kWall;
      const auto c = wall_colour(x, y);
      for (unsigned ch = 0; ch < 3; ++ch)
        img.set_sample(u, v, ch, static_cast<uint16_t>(std::lround(c[ch] * 255)));
    }
  return img;
}

// A completed project of the room with its training dataset: the camera, the photograph's
// record and the photograph itself.
std::string register_room(const stdfs::path& folder) {
  const std::string id =
      tz::testing::register_completed_project(folder, "/videos/room.mp4", room_ply());
  const stdfs::path dataset = folder / "work" / "brush" / "dataset";
  stdfs::create_directories(dataset / "sparse" / "0");
  stdfs::create_directories(dataset / "images");
  std::ofstream(dataset / "sparse" / "0" / "cameras.txt") << "1 PINHOLE 400 300 300 300 200 150\n";
  std::ofstream(dataset / "sparse" / "0" / "images.txt") << "1 1 0 0 0 0 0 0 1 photo.png\n\n";
  EXPECT_TRUE(image::save_image(dataset / "images" / "photo.png", room_photo(400, 300)));
  return id;
}

// The canvas's picture as the page reads it back.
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

// PSNR of the canvas against the photograph rendered at the canvas's own size (dB).
double psnr_against_photo(const image::Image& shown) {
  const image::Image want = room_photo(shown.width, shown.height);
  double sum = 0;
  for (uint32_t v = 0; v < shown.height; ++v)
    for (uint32_t u = 0; u < shown.width; ++u)
      for (unsigned c = 0; c < 3; ++c) {
        const double e = double(shown.sample(u, v, c)) - double(want.sample(u, v, c));
        sum += e * e;
      }
  const double mse = sum / (3.0 * shown.width * shown.height);
  return mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
}

// The PSNR once it reaches `floor` (the sorted frame may come a little after the first one), or
// the last one seen after a minute.
double psnr_when(WebDriver& d, double floor) {
  double best = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    if (auto shown = canvas_picture(d)) best = psnr_against_photo(*shown);
    if (best >= floor) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  } while (std::chrono::steady_clock::now() < end);
  return best;
}

void open_room(WebDriver& d, std::string* id) {
  const stdfs::path root = shared_root();
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  static std::string room;
  if (room.empty()) room = register_room(root / "projects" / "room");
  ASSERT_FALSE(::testing::Test::HasFailure());
  *id = room;
  ASSERT_TRUE(d.navigate(fmt::format("quintavor://localhost/index.html#/viewer/{}", room)));
  ASSERT_TRUE(d.reload());
  ASSERT_TRUE(wait_attr(d, "loaded", "true")) << d.log_text();
}

void set_window(WebDriver& d, int width, int height) {
  json::Value rect = json::Value::object();
  rect.set("width", width);
  rect.set("height", height);
  (void)d.command("POST", "/window/rect", rect);
  for (int i = 0; i < 300; ++i) {
    auto inner = d.execute("return [window.innerWidth, window.innerHeight];");
    if (inner && inner->is_array() && inner->items().at(0).as_double() == width &&
        inner->items().at(1).as_double() == height)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the layout and the redraw
}

TEST(Viewer, OpensFromTheReferenceCameraZoomsAndTintsASelection) {
  WebDriver& d = shared_driver();
  set_window(d, 1600, 1000);
  std::string id;
  ASSERT_NO_FATAL_FAILURE(open_room(d, &id));

  // The first frame is the photograph's view: the wall's squares where the photograph has them.
  const double opened = psnr_when(d, 20);
  EXPECT_GE(opened, 20) << "the first frame is not the reference photograph's view";
  if (auto png = d.screenshot_png())
    std::ofstream(shared_root() / "room.png", std::ios::binary) << *png;

  // The wheel zooms: the picture changes, away from the photograph.
  const auto before = canvas_picture(d);
  ASSERT_TRUE(before);
  ASSERT_TRUE(d.execute(R"(const c = document.querySelector('[data-testid=viewer-canvas]');
const b = c.getBoundingClientRect();
c.dispatchEvent(new WheelEvent('wheel', {bubbles: true, cancelable: true, deltaY: -300, clientX: b.left + 100, clientY: b.top + 100}));
return true;)"));
  std::optional<image::Image> zoomed;
  for (int i = 0; i < 240 && !(zoomed && *zoomed != *before); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    zoomed = canvas_picture(d);
  }
  ASSERT_TRUE(zoomed);
  EXPECT_FALSE(*zoomed == *before) << "the wheel did not change the picture";
  EXPECT_LT(psnr_against_photo(*zoomed), opened - 3);

  // The button brings the photograph's view back.
  ASSERT_TRUE(click(d, "viewer-reference-view"));
  EXPECT_GE(psnr_when(d, 20), 20);

  // A selection is tinted while it is selected, and nothing is deleted for it.
  const auto unselected = canvas_picture(d);
  ASSERT_TRUE(unselected);
  ASSERT_TRUE(click(d, "tool-select"));
  pointer_drag(d, 10, 10, 200, 200);
  ASSERT_NE(status_attr(d, "selected"), "0");
  EXPECT_EQ(status_attr(d, "deleted"), "0");
  std::optional<image::Image> tinted;
  for (int i = 0; i < 240 && !(tinted && *tinted != *unselected); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    tinted = canvas_picture(d);
  }
  ASSERT_TRUE(tinted);
  EXPECT_FALSE(*tinted == *unselected) << "the selection does not show";
  ASSERT_TRUE(click(d, "tool-orbit"));
  ASSERT_TRUE(d.navigate("quintavor://localhost/index.html"));
}

// Before any export and after one, whose path the panel then shows: the project's folder is
// named as a long unbroken word.
TEST(Viewer, TheWholeViewFitsTheWindowAtEverySize) {
  WebDriver& d = shared_driver();
  std::string id;
  ASSERT_NO_FATAL_FAILURE(open_room(d, &id));
  const std::string long_named = register_room(
      shared_root() / "projects" / "20270102_122243_the_garden_behind_the_house_609931cd");
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_TRUE(d.navigate(fmt::format("quintavor://localhost/index.html#/viewer/{}", long_named)));
  ASSERT_TRUE(d.reload());
  ASSERT_TRUE(wait_attr(d, "loaded", "true")) << d.log_text();
  for (const bool exported : {false, true}) {
    if (exported) {
      ASSERT_TRUE(click(d, "export-ply"));
      auto shown = d.wait_for_text("[data-testid=export-result]", [](const std::string& t) {
        return t.find("edit.ply") != std::string::npos;
      });
      ASSERT_TRUE(shown) << shown.error().display();
    }
    for (const auto& [w, h, widest] :
         {std::tuple{1600, 1000, true}, std::tuple{1500, 850, false}, std::tuple{1280, 720, false},
          std::tuple{1100, 680, false}}) {
      SCOPED_TRACE(fmt::format("{}x{}{}", w, h, exported ? " after an export" : ""));
      set_window(d, w, h);
      auto box = d.execute(R"(const c = document.querySelector('[data-testid=viewer-canvas]');
const s = document.querySelector('[data-testid=viewer-stage]').getBoundingClientRect();
const r = c.getBoundingClientRect();
return [r.left, r.top, r.right, r.bottom, s.left, s.top, s.right, s.bottom, innerWidth, innerHeight, c.width, c.height];)");
      ASSERT_TRUE(box && box->is_array()) << (box ? box->dump() : box.error().display());
      std::vector<double> v;
      for (const auto& x : box->items()) v.push_back(x.as_double());
      const double left = v[0], top = v[1], right = v[2], bottom = v[3];
      // Inside the stage, which cuts nothing off, and inside the window.
      EXPECT_GE(left, v[4] - 0.5);
      EXPECT_GE(top, v[5] - 0.5);
      EXPECT_LE(right, v[6] + 0.5);
      EXPECT_LE(bottom, v[7] + 0.5);
      EXPECT_GE(left, 0);
      EXPECT_LE(right, v[8]);
      EXPECT_LE(bottom, v[9]);
      // The picture is drawn at the size it is shown, in the view's proportions.
      EXPECT_NEAR(v[10], right - left, 1.5);
      EXPECT_NEAR(v[11], bottom - top, 1.5);
      EXPECT_NEAR((right - left) / (bottom - top), 4.0 / 3.0, 0.02);
      if (widest) {
        EXPECT_GE(right - left, 799) << "the window leaves room for the whole canvas";
      }
      EXPECT_GE(right - left, 400);
      // Every tool and every export is in sight: the page does not scroll.
      auto page = d.execute(
          R"(const p = document.querySelector('[data-testid=exports-panel]').getBoundingClientRect();
const c = document.querySelector('[data-testid=viewer-exports]').getBoundingClientRect();
const e = document.scrollingElement;
return [p.bottom, p.right, e.scrollHeight, e.scrollWidth, innerHeight, innerWidth, c.right];)");
      ASSERT_TRUE(page && page->is_array()) << (page ? page->dump() : page.error().display());
      std::vector<double> p;
      for (const auto& x : page->items()) p.push_back(x.as_double());
      EXPECT_LE(p[0], p[4]) << "the exports end below the window";
      EXPECT_LE(p[1], p[5]) << "the exports end right of the window";
      EXPECT_LE(p[2], p[4]) << "the page scrolls down";
      EXPECT_LE(p[3], p[5]) << "the page scrolls sideways";
      // A long path wraps inside the panel: the panel stays in its column.
      EXPECT_LE(p[1], p[6] + 0.5) << "the exports panel is wider than its column";
      // The exports read at a glance, in either language: every button's label on one line
      // inside its group, and the path field wide enough for its whole placeholder.
      for (const bool english : {false, true}) {
        SCOPED_TRACE(english ? "en" : "zh-CN");
        if (english) {
          ASSERT_TRUE(click(d, "language-switch"));
        }
        auto read = d.execute(R"(const out = [];
for (const b of document.querySelectorAll('[data-testid=viewer-exports] button')) {
  const r = document.createRange();
  r.selectNodeContents(b);
  const lines = new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size;
  const group = b.closest('fieldset').getBoundingClientRect();
  const box = b.getBoundingClientRect();
  const inside = box.left >= group.left - 0.5 && box.right <= group.right + 0.5 && b.scrollWidth <= b.clientWidth + 1;
  out.push([b.textContent, lines, inside]);
}
const f = document.querySelector('[data-testid=published-ply-path]');
if (!f) return [out, 0, 0];
const s = getComputedStyle(f);
const ctx = document.createElement('canvas').getContext('2d');
ctx.font = s.font;
return [out, ctx.measureText(f.placeholder).width, f.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight)];)");
        ASSERT_TRUE(read && read->is_array()) << (read ? read->dump() : read.error().display());
        const auto& buttons = read->items().at(0).items();
        EXPECT_GE(buttons.size(), 7u) << read->dump();
        for (const json::Value& b : buttons) {
          EXPECT_EQ(b.items().at(1).as_uint(), 1u) << b.items().at(0).as_string() << " wraps";
          EXPECT_TRUE(b.items().at(2).as_bool()) << b.items().at(0).as_string() << " is cut off";
        }
        const double placeholder = read->items().at(1).as_double();
        EXPECT_GT(placeholder, 0) << "no path field for the published model";
        EXPECT_LE(placeholder, read->items().at(2).as_double())
            << "the path field cuts its placeholder";
        if (english) {
          ASSERT_TRUE(click(d, "language-switch"));
        }
      }
    }
  }
  set_window(d, 1500, 850);
  ASSERT_TRUE(d.navigate("quintavor://localhost/index.html"));
}

// The tool in use shows as on: it is filled and pressed, the other two stand outlined (not the
// same button with a ring round it); and in the dark theme the viewer's groups are framed in the
// theme's border colour, one pixel wide, as the rest of the window's groups are.
TEST(Viewer, TheToolInUseShowsAsOnAndTheDarkViewersGroupsTakeTheThemesBorders) {
  WebDriver& d = shared_driver();
  set_window(d, 1500, 850);
  std::string id;
  ASSERT_NO_FATAL_FAILURE(open_room(d, &id));
  auto distance = [](const std::array<int, 3>& a, const std::array<int, 3>& b) {
    return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]);
  };
  const char* tools[] = {"orbit", "select", "brush"};
  for (const bool dark : {false, true}) {
    if (dark) {
      ASSERT_TRUE(click(d, "theme-switch"));
      ASSERT_TRUE(d.wait_for_text("html[data-theme=dark] [data-testid=viewer-status]",
                                  [](const std::string&) { return true; }));
    }
    // The theme's accent (#e8573c, #ff7a5c in the dark theme).
    auto accent_text = d.execute(
        "return getComputedStyle(document.documentElement).getPropertyValue('--accent').trim();");
    ASSERT_TRUE(accent_text && accent_text->is_string());
    const std::string hex = accent_text->as_string();
    ASSERT_EQ(hex.size(), 7u) << hex;
    const std::array<int, 3> accent{std::stoi(hex.substr(1, 2), nullptr, 16),
                                    std::stoi(hex.substr(3, 2), nullptr, 16),
                                    std::stoi(hex.substr(5, 2), nullptr, 16)};
    for (const char* on : tools) {
      SCOPED_TRACE(fmt::format("{}{}", on, dark ? " (dark)" : ""));
      ASSERT_TRUE(click(d, fmt::format("tool-{}", on)));
      // The accent fills the tool in use alone (once the change is on screen).
      for (const char* k : tools) {
        const std::string css = fmt::format("[data-testid=tool-{}]", k);
        const bool in_use = std::string(k) == on;
        std::optional<std::array<int, 3>> colour;
        for (int i = 0; i < 200; ++i) {
          colour = colour_inside(d, css);
          if (colour && (distance(*colour, accent) < 30) == in_use) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(colour) << k;
        if (in_use) {
          EXPECT_LT(distance(*colour, accent), 30) << "the tool in use is not filled";
        } else {
          EXPECT_GT(distance(*colour, accent), 150) << k << " looks as the tool in use does";
        }
        auto pressed = d.execute(
            fmt::format("return document.querySelector('{}').getAttribute('aria-pressed');", css));
        ASSERT_TRUE(pressed && pressed->is_string());
        EXPECT_EQ(pressed->as_string(), in_use ? "true" : "false") << k;
      }
    }
  }
  if (auto png = d.screenshot_png())
    std::ofstream(TZ_BINARY_DIR "/quintavor-viewer-tools-dark.png", std::ios::binary) << *png;

  // Every group of the tools is framed by the dark theme's border (#2f3750), one pixel wide.
  auto frames = d.execute(
      R"(return Array.from(document.querySelectorAll('.viewer-tools fieldset')).map((f) => {
const s = getComputedStyle(f);
return [f.querySelector('legend') ? f.querySelector('legend').textContent : '', s.borderTopColor, s.borderTopWidth, s.borderTopStyle, s.borderLeftColor, s.borderLeftWidth];
});)");
  ASSERT_TRUE(frames && frames->is_array()) << (frames ? frames->dump() : frames.error().display());
  ASSERT_GE(frames->items().size(), 2u) << frames->dump();  // the transform and the exports
  for (const json::Value& f : frames->items()) {
    const auto& v = f.items();
    SCOPED_TRACE(v.at(0).as_string());
    EXPECT_EQ(v.at(1).as_string(), "rgb(47, 55, 80)");
    EXPECT_EQ(v.at(2).as_string(), "1px");
    EXPECT_EQ(v.at(3).as_string(), "solid");
    EXPECT_EQ(v.at(4).as_string(), "rgb(47, 55, 80)");
    EXPECT_EQ(v.at(5).as_string(), "1px");
  }
  ASSERT_TRUE(click(d, "theme-switch"));
  ASSERT_TRUE(click(d, "tool-orbit"));
  ASSERT_TRUE(d.navigate("quintavor://localhost/index.html"));
}

// The published model leaves as it is, to the file the user names; another kind of file name is
// refused with nothing written.
TEST(Viewer, ExportsThePublishedModelAsItIs) {
  WebDriver& d = shared_driver();
  std::string id;
  ASSERT_NO_FATAL_FAILURE(open_room(d, &id));
  const stdfs::path root = shared_root();
  auto export_to = [&](const stdfs::path& to) {
    auto typed = d.execute(R"(const el = document.querySelector('[data-testid=published-ply-path]');
Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, arguments[0]);
el.dispatchEvent(new Event('input', {bubbles: true})); return true;)",
                           json::Value::array({json::Value(to.string())}));
    ASSERT_TRUE(typed) << typed.error().display();
    ASSERT_TRUE(click(d, "export-published-ply"));
  };
  auto shown = [&](std::string_view testid) {
    auto t = d.wait_for_text(fmt::format("[data-testid={}]", testid),
                             [](const std::string& x) { return !x.empty(); });
    return t ? *t : std::string();
  };

  export_to(root / "copy.txt");
  EXPECT_FALSE(shown("published-ply-error").empty());
  EXPECT_FALSE(stdfs::exists(root / "copy.txt"));

  // In the English window a failure reads in English whole: the program's sentence translated,
  // the system's own message kept as it came, and what to do next.
  ASSERT_TRUE(click(d, "language-switch"));
  export_to(root / "no-such-folder" / "copy.ply");
  auto missing = d.wait_for_text("[data-testid=published-ply-error]", [](const std::string& x) {
    return x.find("os error 2") != std::string::npos;
  });
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_EQ(*missing,
            "Export failed: Reading or writing a file failed: No such file or directory (os error "
            "2) Check that the folder you save into exists and can be written to, then try again.");
  EXPECT_FALSE(has_cjk(*missing)) << *missing;
  export_to(root / "copy.txt");
  auto refused = d.wait_for_text("[data-testid=published-ply-error]", [](const std::string& x) {
    return x.find("copy.txt") != std::string::npos;
  });
  ASSERT_TRUE(refused) << refused.error().display();
  EXPECT_TRUE(refused->starts_with("Export failed: Unsupported file path: ")) << *refused;
  EXPECT_FALSE(has_cjk(*refused)) << *refused;
  ASSERT_TRUE(click(d, "language-switch"));
  // The zh-CN window shows the program's text as it was sent.
  export_to(root / "no-such-folder" / "copy.ply");
  auto zh = d.wait_for_text("[data-testid=published-ply-error]", [](const std::string& x) {
    return x.find("os error 2") != std::string::npos;
  });
  ASSERT_TRUE(zh) << zh.error().display();
  EXPECT_TRUE(zh->starts_with("导出失败：文件读写失败：No such file or directory (os error 2)"))
      << *zh;

  export_to(root / "copy.ply");
  EXPECT_NE(shown("published-ply-result").find("copy.ply"), std::string::npos);
  auto read = [](const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(read(root / "copy.ply"), read(root / "projects" / "room" / "final.ply"));
  ASSERT_TRUE(d.navigate("quintavor://localhost/index.html"));
}

}  // namespace
}  // namespace tz::desktop_testing
