// Importing Gaussian models made elsewhere through the real window: paths typed on the import
// screen go through the native selection, a PLY is catalogued where it is, a compressed PLY and
// a SOG bundle and SPZ files of both kinds (gzip version 3, version 4) made by PlayCanvas'
// splat-transform, and the program's own SPZ export, are converted in the page, a SOG bundle that
// reaches out of its folder is refused on screen, the imported project previews and exports, and
// a page reload during an import frees generation starts again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "app/grounded_scene.h"
#include "app/peer_process.h"
#include "app/registered_project.h"
#include "core/files/fs.h"
#include "core/records/crypto.h"
#include "image/codecs/image.h"
#include "project/store/catalog.h"
#include "splat/ply/ply.h"
#include "webdriver.h"

namespace tz::desktop_testing {

WebDriver& shared_driver();
const stdfs::path& shared_root();

namespace {

using namespace std::chrono_literals;
using tz::fixtures::grounded_scene;
using tz::fixtures::Up;
using tz::testing::run_peer_command;

constexpr uint32_t kRows = 300;
const stdfs::path kCli =
    stdfs::path(TZ_BINARY_DIR) / "peers/node_modules/@playcanvas/splat-transform/bin/cli.mjs";

std::string model_ply() {
  return tz::testing::gaussian_ply(kRows, [](uint32_t i) {
    tz::testing::GaussianRow row{};
    row[0] = static_cast<float>(i % 20) * 0.1f - 1.0f;
    row[1] = static_cast<float>(i / 20) * 0.1f - 1.0f;
    row[3] = 1.5f;
    row[6] = 4.0f;
    row[7] = row[8] = row[9] = -3.0f;
    row[10] = 1.0f;
    return row;
  });
}

std::string js_text(WebDriver& d, std::string_view script) {
  auto r = d.execute(script);
  return r && r->is_string() ? r->as_string() : "";
}

std::string text_of(WebDriver& d, std::string_view testid) {
  return js_text(d, fmt::format("const e = document.querySelector('[data-testid={}]'); "
                                "return e ? e.textContent : '';",
                                testid));
}

// Polls `probe` every 100 ms until it answers true or `limit` has passed.
template <class Probe>
bool eventually(Probe probe, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!probe()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

Status click(WebDriver& d, std::string_view testid) {
  TZ_TRY(el, d.find(fmt::format("[data-testid={}]", testid)));
  return d.click(el);
}

// Opens the import screen afresh and types `path` into its path field, or drops it on the
// screen as a file manager would (a file URI).
void name_source(WebDriver& d, const stdfs::path& path, bool drop = false) {
  ASSERT_TRUE(d.navigate("quintavor://localhost/index.html"));
  ASSERT_TRUE(eventually([&] { return d.find("[data-testid=nav-import]").has_value(); }));
  ASSERT_TRUE(click(d, "nav-import"));
  if (drop) {
    auto dropped = d.execute(
        R"(const dt = new DataTransfer(); dt.setData('text/uri-list', arguments[0] + '\r\n');
const screen = document.querySelector('[data-testid=import-screen]');
screen.dispatchEvent(new DragEvent('dragover', {bubbles: true, cancelable: true, dataTransfer: dt}));
screen.dispatchEvent(new DragEvent('drop', {bubbles: true, cancelable: true, dataTransfer: dt}));
return true;)",
        json::Value::array({json::Value("file://" + path.string())}));
    ASSERT_TRUE(dropped) << dropped.error().display();
    return;
  }
  auto field = d.find("[data-testid=import-path]");
  ASSERT_TRUE(field) << field.error().display();
  json::Value keys = json::Value::object();
  keys.set("text", json::Value(path.string()));
  ASSERT_TRUE(d.command("POST", fmt::format("/element/{}/value", *field), keys));
  ASSERT_TRUE(click(d, "import-use-path"));
}

// Imports `path` under `name` from the screen; answers the new project's id (from the viewer
// the screen opens), once the viewer has loaded its model.
std::string import_through_screen(WebDriver& d, const stdfs::path& path, const std::string& name,
                                  bool drop = false) {
  name_source(d, path, drop);
  if (::testing::Test::HasFatalFailure()) return "";
  EXPECT_TRUE(eventually([&] { return d.find("[data-testid=import-start]").has_value(); }))
      << text_of(d, "import-error");
  auto field = d.find("[data-testid=import-name]");
  EXPECT_TRUE(field);
  if (!field) return "";
  (void)d.command("POST", fmt::format("/element/{}/clear", *field));
  json::Value keys = json::Value::object();
  keys.set("text", json::Value(name));
  EXPECT_TRUE(d.command("POST", fmt::format("/element/{}/value", *field), keys));
  EXPECT_TRUE(click(d, "import-start"));
  std::string id;
  const bool opened = eventually([&] {
    const std::string hash = js_text(d, "return location.hash;");
    if (hash.starts_with("#/viewer/")) id = hash.substr(9);
    return !id.empty() || !text_of(d, "import-error").empty();
  });
  EXPECT_TRUE(opened && !id.empty()) << path << ": " << text_of(d, "import-error");
  if (id.empty()) return "";
  EXPECT_TRUE(eventually([&] {
    return js_text(d,
                   "const e = document.querySelector('[data-testid=viewer-status]');"
                   "return e ? e.getAttribute('data-loaded') : '';") == "true";
  })) << path
      << " did not preview\n"
      << d.log_text();
  return id;
}

// The page API called from the page: {"ok": value} or {"error": value}.
json::Value page_invoke(WebDriver& d, std::string_view command, const json::Value& args) {
  auto r = d.execute_async(fmt::format(R"(const done = arguments[arguments.length - 1];
window.__QUINTAVOR__.invoke({}, {}).then(v => done({{ok: v === undefined ? null : v}}), e => done({{error: e}}));)",
                                       json::Value(std::string(command)).dump(), args.dump()));
  EXPECT_TRUE(r) << r.error().display();
  return r ? *r : json::Value();
}

json::Value ok_of(const json::Value& answer) {
  EXPECT_TRUE(answer.find("ok")) << answer.dump();
  return answer.find("ok") ? *answer.find("ok") : json::Value();
}

TEST(ImportWindow, ModelsImportFromTypedPathsPreviewExportAndAReloadEndsTheImport) {
  int status = 0;
  const std::string installed =
      run_peer_command(fmt::format("'{}/tests/splat/peer/install-splat-transform' '{}' 2>&1",
                                   TZ_SOURCE_DIR, TZ_BINARY_DIR),
                       &status);
  ASSERT_EQ(status, 0) << installed;
  if (!stdfs::exists(kCli)) GTEST_SKIP() << "splat-transform is not installed";

  WebDriver& d = shared_driver();
  const stdfs::path root = shared_root();
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);

  // The sources: a PLY, and the same model as a compressed PLY, a SOG folder, a single-file
  // SOG (a zip) and SPZ of version 3 (gzip) and 4.
  const stdfs::path src = root / "import-sources";
  stdfs::create_directories(src / "sog");
  const std::string ply = model_ply();
  std::ofstream(src / "garden.ply", std::ios::binary) << ply;
  for (const auto& [out, options] :
       {std::pair{"garden.compressed.ply", ""}, std::pair{"sog/meta.json", ""},
        std::pair{"garden.sog", ""}, std::pair{"garden-v3.spz", " --spz-version 3"},
        std::pair{"garden-v4.spz", " --spz-version 4"}}) {
    const std::string made =
        run_peer_command(fmt::format("node '{}' -q -w '{}' '{}'{} 2>&1", kCli.string(),
                                     (src / "garden.ply").string(), (src / out).string(), options),
                         &status);
    ASSERT_EQ(status, 0) << out << ": " << made;
  }
  // Version 3 is a gzip stream, version 4 is not.
  EXPECT_EQ(fs::read_file(src / "garden-v3.spz").value_or("").substr(0, 2), "\x1f\x8b");
  EXPECT_NE(fs::read_file(src / "garden-v4.spz").value_or("").substr(0, 2), "\x1f\x8b");

  // A PLY is catalogued as the project's own copy, fingerprinted with its SHA-256, previewed and
  // exported.
  const std::string plain = import_through_screen(d, src / "garden.ply", "garden");
  ASSERT_FALSE(plain.empty());
  stdfs::path own_spz;
  {
    auto loaded = project::load_registered_project(plain);
    ASSERT_TRUE(loaded) << loaded.error().display();
    const auto& [folder, metadata] = *loaded;
    ASSERT_TRUE(metadata.imported && metadata.output);
    EXPECT_EQ(metadata.imported->source_fingerprint.sha256, crypto::sha256_hex(ply));
    EXPECT_EQ(metadata.output->final_ply, folder / "cache/model.ply");
    EXPECT_EQ(fs::read_file(folder / "cache/model.ply").value_or(""), ply);
    EXPECT_EQ(metadata.output->splat_count, kRows);

    ASSERT_TRUE(click(d, "export-ply"));
    EXPECT_TRUE(eventually([&] {
      return js_text(d,
                     "const e = document.querySelector('[data-testid=export-result]');"
                     "return e ? e.getAttribute('data-job') : '';") == "ply" ||
             !text_of(d, "export-error").empty();
    })) << d.log_text();
    ASSERT_EQ(text_of(d, "export-error"), "");
    const std::string read =
        run_peer_command(fmt::format("node '{}' -q '{}' null -m 2>&1", kCli.string(),
                                     (folder / "edit.ply").string()),
                         &status);
    EXPECT_EQ(status, 0) << read;
    EXPECT_NE(read.find(fmt::format("**Row Count:** {}", kRows)), std::string::npos) << read;

    // The program's own SPZ export, imported back below.
    ASSERT_TRUE(click(d, "export-spz"));
    EXPECT_TRUE(eventually([&] {
      return js_text(d,
                     "const e = document.querySelector('[data-testid=export-result]');"
                     "return e ? e.getAttribute('data-job') : '';") == "spz" ||
             !text_of(d, "export-error").empty();
    })) << d.log_text();
    ASSERT_EQ(text_of(d, "export-error"), "");
    own_spz = folder / "edit.spz";
    ASSERT_TRUE(stdfs::exists(own_spz));
  }

  // A compressed PLY (typed), a SOG bundle's folder (dropped), a single-file SOG and the SPZ
  // files (typed) convert in the page into the project's own PLY.
  ASSERT_EQ(fs::read_file(src / "garden.sog").value_or("").substr(0, 2), "PK");
  for (const auto& [path, name, drop] :
       {std::tuple{src / "garden.compressed.ply", "compressed", false},
        std::tuple{src / "sog", "bundle", true}, std::tuple{src / "garden.sog", "single", false},
        std::tuple{src / "garden-v3.spz", "spz3", false},
        std::tuple{src / "garden-v4.spz", "spz4", false}, std::tuple{own_spz, "own", false}}) {
    const std::string id = import_through_screen(d, path, name, drop);
    ASSERT_FALSE(id.empty()) << path;
    auto loaded = project::load_registered_project(id);
    ASSERT_TRUE(loaded) << loaded.error().display();
    const auto& [folder, metadata] = *loaded;
    ASSERT_TRUE(metadata.output) << path;
    EXPECT_EQ(metadata.output->splat_count, kRows) << path;
    auto info = splat::inspect_gaussian_ply(folder / "cache/model.ply");
    ASSERT_TRUE(info) << path << ": " << info.error().display();
    EXPECT_EQ(info->splat_count, kRows) << path;
  }

  // An imported model offers no re-shoot, and a re-shoot opened by its address is refused in the
  // page's language.
  {
    ASSERT_TRUE(d.navigate("quintavor://localhost/index.html"));
    ASSERT_TRUE(eventually([&] { return d.find("[data-testid=nav-projects]").has_value(); }));
    ASSERT_TRUE(click(d, "nav-projects"));
    ASSERT_TRUE(eventually([&] {
      return d.find(fmt::format("[data-testid=project-{}] [data-testid=project-view]", plain))
          .has_value();
    }));
    EXPECT_FALSE(
        d.find(fmt::format("[data-testid=project-{}] [data-testid=project-reshoot]", plain)));
    ASSERT_TRUE(click(d, "language-switch"));
    ASSERT_TRUE(d.navigate(fmt::format("quintavor://localhost/index.html#/reshoot/{}", plain)));
    ASSERT_TRUE(eventually([&] { return !text_of(d, "reshoot-error").empty(); }));
    const std::string refused = text_of(d, "reshoot-error");
    EXPECT_NE(refused.find("The imported project has no COLMAP data to reuse"), std::string::npos)
        << refused;
    // No Chinese character or full-width sign (their UTF-8 lead bytes).
    EXPECT_FALSE(std::any_of(refused.begin(), refused.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return (b >= 0xe3 && b <= 0xe9) || b == 0xef;
    })) << refused;
    ASSERT_TRUE(click(d, "language-switch"));
  }

  // A bundle naming a file outside its folder is refused, and the screen says why.
  {
    stdfs::create_directories(src / "bad");
    std::ifstream in(src / "sog/meta.json");
    std::stringstream meta;
    meta << in.rdbuf();
    std::string text = meta.str();
    const size_t at = text.find("means_l.webp");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, 12, "../x.webp");
    std::ofstream(src / "bad/meta.json") << text;
    for (const auto& f : stdfs::directory_iterator(src / "sog"))
      if (f.path().extension() == ".webp")
        stdfs::copy_file(f.path(), src / "bad" / f.path().filename());
    std::ofstream(src / "x.webp") << "outside";
    name_source(d, src / "bad/meta.json");
    ASSERT_TRUE(eventually([&] { return !text_of(d, "import-error").empty(); }));
    EXPECT_NE(text_of(d, "import-error").find("SOG 引用了导入目录外的文件：../x.webp"),
              std::string::npos)
        << text_of(d, "import-error");
    EXPECT_FALSE(d.find("[data-testid=import-start]"));
  }

  // An import begun and left by a reload: generation starts are refused until the page loads.
  {
    json::Value select = json::Value::object();
    select.set("kind", json::Value("file"));
    select.set("path", json::Value((src / "garden.compressed.ply").string()));
    json::Value selection = ok_of(page_invoke(d, "select_gaussian_import_source", select));
    ASSERT_TRUE(selection.find("selectionId")) << selection.dump();
    json::Value probe_args = json::Value::object();
    probe_args.set("selectionId", *selection.find("selectionId"));
    json::Value probed = ok_of(page_invoke(d, "probe_gaussian_import", probe_args));
    ASSERT_TRUE(probed.find("probeId") && probed.find("defaultModelId")) << probed.dump();
    json::Value request = json::Value::object();
    request.set("probeId", *probed.find("probeId"));
    request.set("modelId", *probed.find("defaultModelId"));
    request.set("colmapId", json::Value());
    request.set("projectName", json::Value("left"));
    json::Value begin = json::Value::object();
    begin.set("request", request);
    ASSERT_TRUE(ok_of(page_invoke(d, "begin_gaussian_import", begin)).find("importId"));

    json::Value start = json::Value::object();
    start.set("taskId", json::Value(crypto::uuid_v4()));
    const std::string busy = page_invoke(d, "start_gui_task", start).dump();
    EXPECT_NE(busy.find("TASK_BUSY"), std::string::npos) << busy;
    EXPECT_NE(busy.find("已有 Gaussian 导入正在进行，请等待完成后再启动任务"), std::string::npos)
        << busy;

    ASSERT_TRUE(d.reload());
    ASSERT_TRUE(eventually([&] {
      return js_text(d,
                     "return document.querySelector('[data-testid=brand-name]') ? 'new' : '';") ==
             "new";
    }));
    const json::Value after = page_invoke(d, "start_gui_task", start);
    EXPECT_TRUE(after.find("error")) << after.dump();  // an unknown task, but no longer busy
    EXPECT_EQ(after.dump().find("TASK_BUSY"), std::string::npos) << after.dump();
  }
}

// A model with a dense part and floaters far around it (a trained scene's stray splats and
// background): the first view frames the dense part, not the whole cloud from outside it, and
// a PLY read where it lies is offered the preview videos.
TEST(ImportWindow, AnImportedModelOpensFramingItsDensePartAndOffersThePreviewVideos) {
  WebDriver& d = shared_driver();
  const stdfs::path root = shared_root();
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  const stdfs::path src = root / "framing-sources";
  stdfs::create_directories(src);
  constexpr uint32_t kRowsHere = 4000, kCore = 3000;
  std::ofstream(src / "yard.ply", std::ios::binary)
      << tz::testing::gaussian_ply(kRowsHere, [](uint32_t i) {
           const bool floater = i >= kCore;
           const double golden = 2.399963229728653, n = floater ? kRowsHere - kCore : kCore;
           const double k = floater ? i - kCore : i;
           const double y = 1.0 - 2.0 * (k + 0.5) / n, r = std::sqrt(1 - y * y), a = golden * k;
           // A ball of radius 0.5 about (3, 1, -2); the floaters on a sphere of radius 40.
           const double reach = floater ? 40.0 : 0.5 * std::cbrt((k + 0.5) / n);
           tz::testing::GaussianRow row{};
           row[0] = static_cast<float>(3 + reach * r * std::cos(a));
           row[1] = static_cast<float>(1 + reach * y);
           row[2] = static_cast<float>(-2 + reach * r * std::sin(a));
           row[3] = row[4] = row[5] = 2.5f;
           row[6] = 6.0f;
           row[7] = row[8] = row[9] = floater ? -3.0f : -3.5f;
           row[10] = 1.0f;
           return row;
         });
  const std::string id = import_through_screen(d, src / "yard.ply", "yard");
  ASSERT_FALSE(id.empty());

  // The share of the canvas the model lights, once a sorted frame is drawn.
  auto lit = [&] {
    auto v = d.execute(R"(const c = document.querySelector('[data-testid=viewer-canvas]');
const o = document.createElement('canvas'); o.width = c.width; o.height = c.height;
const g = o.getContext('2d'); g.drawImage(c, 0, 0);
const p = g.getImageData(0, 0, o.width, o.height).data;
let n = 0; for (let i = 0; i < p.length; i += 4) if (p[i] > 90) n++;
return n / (o.width * o.height);)");
    return v && v->is_number() ? v->as_double() : 0.0;
  };
  double share = 0;
  EXPECT_TRUE(eventually([&] { return (share = lit()) > 0.1; }, 60s))
      << "the first view shows " << share * 100 << " % of model";
  EXPECT_TRUE(eventually([&] { return d.find("[data-testid=export-video]").has_value(); }))
      << "a PLY read where it lies is offered no preview video";
  EXPECT_TRUE(d.find("[data-testid=export-videoLandscape]"));
  ASSERT_TRUE(d.navigate("quintavor://localhost/index.html"));
}

// Reads a comma-separated vector the viewer's canvas exposes (its camera).
std::array<double, 3> canvas_vector(WebDriver& d, std::string_view name) {
  const std::string text =
      js_text(d, fmt::format("const c = document.querySelector('[data-testid=viewer-canvas]');"
                             "return c ? (c.dataset.{} || '') : '';",
                             name));
  std::array<double, 3> v{};
  std::istringstream in(text);
  char comma = 0;
  in >> v[0] >> comma >> v[1] >> comma >> v[2];
  return v;
}

// A trained model imported without a camera to open it from (the program's own final.ply lies
// in its reconstruction's frame, whose y points down) opens upright and from above its ground,
// whichever way its frame has up (a reconstruction's frame tilted by 30° too), in the window's
// first size and at 1280 × 720: its first picture shows the box standing on the ground and none
// of what lies under it.
TEST(ImportWindow, AnImportedModelOpensUprightFromAboveItsGround) {
  WebDriver& d = shared_driver();
  const stdfs::path root = shared_root();
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  const stdfs::path src = root / "upright-sources";
  stdfs::create_directories(src);
  struct Case {
    std::string name;
    Up up;
    int width, height;
    double tilt = 0;
  };
  const Case cases[] = {{"reconstruction", Up::MinusY, 1500, 850},
                        {"reconstruction-small", Up::MinusY, 1280, 720},
                        {"yup", Up::PlusY, 1280, 720},
                        {"zup", Up::PlusZ, 1500, 850},
                        {"tilted", Up::MinusY, 1500, 850, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value rect = json::Value::object();
    rect.set("width", c.width);
    rect.set("height", c.height);
    ASSERT_TRUE(d.command("POST", "/window/rect", rect));
    ASSERT_TRUE(eventually([&] {
      return js_text(d, "return String(window.innerWidth) + 'x' + String(window.innerHeight);") ==
             fmt::format("{}x{}", c.width, c.height);
    })) << js_text(d, "return String(window.innerWidth) + 'x' + String(window.innerHeight);");
    std::ofstream(src / (c.name + ".ply"), std::ios::binary) << grounded_scene(c.up, c.tilt);
    const std::string id = import_through_screen(d, src / (c.name + ".ply"), c.name);
    ASSERT_FALSE(id.empty());

    // The first picture once it stands still: the share of red, green and blue pixels, and the
    // mean row of the red and the green ones.
    struct Seen : tz::fixtures::GroundedPicture {
      std::string data;
    } seen;
    auto look = [&] {
      Seen s;
      auto url =
          d.execute("return document.querySelector('[data-testid=viewer-canvas]').toDataURL();");
      if (!url || !url->is_string()) return s;
      s.data = url->as_string();
      auto png = crypto::base64_decode(std::string_view(s.data).substr(s.data.find(',') + 1));
      if (!png) return s;
      auto decoded = image::decode_memory(*png);
      if (!decoded) return s;
      static_cast<tz::fixtures::GroundedPicture&>(s) =
          tz::fixtures::grounded_picture(decoded->image);
      return s;
    };
    std::string before;
    ASSERT_TRUE(eventually([&] {
      seen = look();
      const bool still = seen.green > 0.05 && seen.data == before;
      before = seen.data;
      return still;
    })) << "no settled picture: green "
        << seen.green;
    if (auto shot = d.screenshot_png())
      std::ofstream(fmt::format("{}/quintavor-upright-{}.png", TZ_BINARY_DIR, c.name),
                    std::ios::binary)
          << *shot;
    EXPECT_GT(seen.red, 0.01) << "the box on the ground is not in view";
    EXPECT_LT(seen.blue, 0.001) << "what lies under the ground is in view";
    EXPECT_LT(seen.red_row, seen.green_row) << "the box does not stand over the ground";

    // The camera the page exposes: above the ground, its up the model's up.
    const std::array<double, 3> model_up = tz::fixtures::grounded_scene_up(c.up, c.tilt);
    const auto eye = canvas_vector(d, "cameraEye"), target = canvas_vector(d, "cameraTarget"),
               camera_up = canvas_vector(d, "cameraUp");
    std::array<double, 3> back{};
    for (int k = 0; k < 3; ++k) back[k] = eye[k] - target[k];
    const double length = std::hypot(back[0], back[1], back[2]);
    ASSERT_GT(length, 0);
    const double height = (back[0] * model_up[0] + back[1] * model_up[1] + back[2] * model_up[2]);
    EXPECT_GT(height / length, 0.3) << "the eye is not above the ground";
    EXPECT_GT(camera_up[0] * model_up[0] + camera_up[1] * model_up[1] + camera_up[2] * model_up[2],
              0.5)
        << "the picture is not upright";
  }
  json::Value rect = json::Value::object();
  rect.set("width", 1500);
  rect.set("height", 850);
  (void)d.command("POST", "/window/rect", rect);
  ASSERT_TRUE(d.navigate("quintavor://localhost/index.html"));
  // The next case of the session starts from the page's navigation, once it is drawn.
  ASSERT_TRUE(d.wait_for_text("[data-testid=nav-settings]",
                              [](const std::string& t) { return !t.empty(); }));
}

}  // namespace
}  // namespace tz::desktop_testing
