// The model viewer in the real window: a finished project's model is drawn, orbit changes the
// view, a rectangle selection deleted and saved is the bitmap the project keeps, and a transform
// typed into the window is the one project.json records.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "app/registered_project.h"
#include "core/crypto.h"
#include "project/catalog.h"
#include "project/manager.h"
#include "splat/deletion_mask.h"
#include "splat/editing.h"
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

}  // namespace
}  // namespace tz::desktop_testing
