// The phone link in the real quintavor window: the link started from its screen, a capture
// uploaded by the phone (Node's http2 client pinning the link's certificate), the capture shown
// as it arrives, and "generate from this capture" running it to a completed project with the
// stand-in engines; a photo capture offers the background cut-out. One window session of its
// own.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "app/phone_link/state/store.h"
#include "core/process/process.h"
#include "core/records/crypto.h"
#include "core/unprivileged.h"
#include "image/test_support.h"
#include "project/settings/settings.h"
#include "shell/window/session.h"
#include "shell/window/webdriver.h"

namespace tz::desktop_testing {
namespace {

using namespace std::chrono_literals;

struct Session {
  stdfs::path root;
  std::unique_ptr<WebDriver> driver;
};
Session* g = nullptr;

// The device key another user put into an open state of an earlier build.
const std::string kHerKey = std::string(43, 'h');

void mode(const stdfs::path& p, mode_t m) {
  ASSERT_EQ(::chmod(p.c_str(), m), 0) << p;
}

// What an earlier build run at umask 000 left: the application's data folder, the link's folder
// and its state (holding a device key another user put there) 0777 / 0666; "Quintavor", "Phone
// captures" and an old capture 0777, its photo and record 0666. And a link where the web view's
// cache goes, to a folder of the user's (a site of 0755 / 0644), as another user put it there
// while the cache home was open.
void plant_older_layout(const stdfs::path& root) {
  const stdfs::path app = root / "data" / "app.quintavor.desktop";
  app::phone_link::Store store(app / "phone-link", root / "unused");
  app::phone_link::LinkState state{crypto::uuid_v4(), "pc", {}};
  state.devices.push_back({"hers", "Hers", crypto::sha256_hex(kHerKey), 1});
  ASSERT_TRUE(store.save_state(state));
  mode(app, 0777);
  mode(app / "phone-link", 0777);
  mode(app / "phone-link" / "state.json", 0666);
  const stdfs::path old =
      root / "home" / "Documents" / "Quintavor" / "Phone captures" / "20260101-120000_Old_0a1b2c3d";
  stdfs::create_directories(old);
  std::ofstream(old / "old.jpg") << "an old photo";
  std::ofstream(old / ".quintavor-session.json") << "{}";
  for (const stdfs::path& p : {old.parent_path().parent_path(), old.parent_path(), old})
    mode(p, 0777);
  mode(old / "old.jpg", 0666);
  mode(old / ".quintavor-session.json", 0666);
  stdfs::create_directories(root / "site");
  std::ofstream(root / "site" / "index.html") << "<p>site</p>";
  mode(root / "site", 0755);
  mode(root / "site" / "index.html", 0644);
  stdfs::create_directories(root / "cache");
  stdfs::create_directory_symlink(root / "site", root / "cache" / "quintavor");
}

class PhoneWindowSession : public ::testing::Environment {
 public:
  void SetUp() override {
    g = new Session();
    SessionOptions options;
    options.own_engines = true;
    options.settings = [](project::AppSettings&) {};
    SessionRoot where;
    // The program is started under umask 000, and all it writes must still be the user's alone;
    // what this test writes itself is private.
    ::umask(077);
    ASSERT_NO_FATAL_FAILURE(make_session_root("phone-window", options, &where));
    g->root = where.root;
    ASSERT_NO_FATAL_FAILURE(plant_older_layout(where.root));
    ::umask(0);
    open_window(where, TZ_QUINTAVOR, false, &g->driver);
    ::umask(077);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
  void TearDown() override {
    if (!g) return;
    g->driver.reset();
    remove_session_root({g->root, {}});
    delete g;
    g = nullptr;
  }
};

const auto* const kSession = ::testing::AddGlobalTestEnvironment(new PhoneWindowSession);

WebDriver& driver() {
  return *g->driver;
}

void click(std::string_view css) {
  auto e = driver().find(css);
  ASSERT_TRUE(e) << css << ": " << e.error().display();
  ASSERT_TRUE(driver().click(*e)) << css;
}

std::string text_of(std::string_view css) {
  auto v = driver().execute(
      "const e = document.querySelector(arguments[0]); return e ? e.textContent : '';",
      json::Value::array({json::Value(std::string(css))}));
  return v && v->is_string() ? v->as_string() : "";
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char buf[4096];
  size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) ::pclose(p);
  return out;
}

// One request of the phone; the JSON line it printed.
json::Value phone(const std::string& port, const std::string& pin, const std::string& method,
                  const std::string& path, const std::vector<std::string>& args) {
  std::string cmd = fmt::format("node {}/tests/app/phone_link/peer/phone.mjs h2 {} {} {} '{}'",
                                TZ_SOURCE_DIR, port, pin, method, path);
  for (const auto& a : args) cmd += " '" + a + "'";
  const std::string out = run(cmd + " 2>&1");
  auto v = json::parse(out.substr(0, out.find('\n')));
  EXPECT_TRUE(v) << out;
  return v ? *v : json::Value();
}

json::Value body_of(const json::Value& reply) {
  const json::Value* b = reply.find("body");
  auto v = json::parse(b && b->is_string() ? b->as_string() : "");
  return v ? *v : json::Value();
}

// Uploads one file as a capture of its own and completes it; the capture's id.
std::string upload(const std::string& port, const std::string& pin, const std::string& auth,
                   const std::string& title, const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  json::Value file = json::Value::object();
  file.set("name", path.filename().string());
  file.set("size", static_cast<uint64_t>(bytes.size()));
  file.set("sha256", crypto::sha256_hex(bytes));
  json::Value announce = json::Value::object();
  announce.set("title", title);
  announce.set("mode", "walkaround");
  announce.set("files", json::Value::array({file}));
  auto created =
      phone(port, pin, "POST", "/v1/sessions", {"--header", auth, "--json", announce.dump()});
  const json::Value created_body = body_of(created);
  EXPECT_TRUE(created_body.find("sessionId")) << created.dump();
  if (!created_body.find("sessionId")) return "";
  const std::string id = created_body.find("sessionId")->as_string();
  auto sent =
      phone(port, pin, "PUT", "/v1/sessions/" + id + "/files/0",
            {"--header", auth, "--header",
             fmt::format("content-range:bytes 0-{}/{}", bytes.size() - 1, bytes.size()), "--file",
             path.string(), "--offset", "0", "--length", std::to_string(bytes.size())});
  EXPECT_EQ(body_of(sent).dump(), fmt::format("{{\"received\":{}}}", bytes.size())) << sent.dump();
  auto done = phone(port, pin, "POST", "/v1/sessions/" + id + "/complete", {"--header", auth});
  EXPECT_EQ(body_of(done).dump(), "{\"projectId\":\"" + id + "\",\"status\":\"imported\"}");
  return id;
}

TEST(PhoneWindow, AnUploadedCaptureShowsAndGenerates) {
  auto loaded = driver().wait_for_text("[data-testid=nav-phone]",
                                       [](const std::string& t) { return !t.empty(); });
  ASSERT_TRUE(loaded) << loaded.error().display() << "\n" << driver().log_text();
  click("[data-testid=nav-phone]");
  auto stopped = driver().wait_for_text("[data-testid=phone-start]",
                                        [](const std::string& t) { return !t.empty(); });
  ASSERT_TRUE(stopped) << stopped.error().display() << text_of("[data-testid=phone-error]");
  click("[data-testid=phone-start]");
  auto port = driver().wait_for_text("[data-testid=phone-port]",
                                     [](const std::string& t) { return !t.empty(); });
  ASSERT_TRUE(port) << port.error().display() << text_of("[data-testid=phone-error]");

  // The older layout was mended before the link used it: its folders are closed, the state
  // another user could write was set aside (her key opens nothing), and the site the cache's
  // link named was never written into or re-moded.
  const stdfs::path app = g->root / "data" / "app.quintavor.desktop";
  const stdfs::path quintavor = g->root / "home" / "Documents" / "Quintavor";
  for (const stdfs::path& p : {app, app / "phone-link", quintavor, quintavor / "Phone captures",
                               quintavor / "Phone captures" / "20260101-120000_Old_0a1b2c3d",
                               g->root / "cache" / "quintavor"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  {
    struct stat st {};
    ASSERT_EQ(::lstat((g->root / "site").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(::lstat((g->root / "site" / "index.html").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(g->root / "site"))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"index.html"});
  }

  // A phone paired earlier: its device entry in the link's state (pairing itself is tested
  // with the link alone).
  const stdfs::path link = g->root / "data" / "app.quintavor.desktop" / "phone-link";
  app::phone_link::Store store(link, g->root / "unused");
  auto state = store.load_state();
  ASSERT_TRUE(state);
  const std::string key = *app::phone_link::random_token();
  state->devices.push_back({"window-phone", "Phone", crypto::sha256_hex(key), 0});
  ASSERT_TRUE(store.save_state(*state));
  auto pair = store.certificate();
  ASSERT_TRUE(pair);
  const std::string pin = crypto::sha256_hex(pair->certificate);
  const std::string auth = "authorization:Bearer " + key;
  const json::Value hers = phone(*port, pin, "POST", "/v1/sessions",
                                 {"--header", "authorization:Bearer " + kHerKey, "--json", "{}"});
  const json::Value* answered = hers.find("status");
  EXPECT_TRUE(answered && answered->dump() == "401") << hers.dump();

  const stdfs::path video = g->root / "walk.mp4";
  ASSERT_TRUE(tz::testing::make_lavfi_video(video, "testsrc=size=160x120:rate=10", 3.0, "libx264",
                                            "yuv420p"));
  const std::string id = upload(*port, pin, auth, "Window walk", video);
  ASSERT_FALSE(id.empty());
  // The capture event redraws the list.
  const std::string row = "[data-testid=phone-capture-" + id + "]";
  auto shown = driver().wait_for_text(row, [](const std::string& t) { return !t.empty(); });
  ASSERT_TRUE(shown) << shown.error().display();
  EXPECT_NE(shown->find("Window walk"), std::string::npos) << *shown;
  auto shot = driver().screenshot_png();
  ASSERT_TRUE(shot);
  std::ofstream(TZ_BINARY_DIR "/quintavor-phone-link.png", std::ios::binary) << *shot;

  // A photo capture offers the background cut-out; this build locks no model address, so the
  // run ends at once with the download's failure, shown beside the capture.
  const stdfs::path photo = g->root / "desk.png";
  ASSERT_TRUE(tz::testing::make_lavfi_image(photo, "color=white:s=32x24", "rgb24"));
  const std::string photo_id = upload(*port, pin, auth, "Window desk", photo);
  ASSERT_FALSE(photo_id.empty());
  EXPECT_EQ(text_of("[data-testid=phone-cutout-" + id + "]"), "");
  auto offered = driver().wait_for_text("[data-testid=phone-cutout-start-" + photo_id + "]",
                                        [](const std::string& t) { return !t.empty(); });
  ASSERT_TRUE(offered) << offered.error().display();
  EXPECT_EQ(*offered, "去除背景");
  click("[data-testid=phone-cutout-start-" + photo_id + "]");
  auto failed = driver().wait_for_text("[data-testid=phone-cutout-failure-" + photo_id + "]",
                                       [](const std::string& t) { return !t.empty(); });
  ASSERT_TRUE(failed) << failed.error().display();
  EXPECT_NE(failed->find("Could not download the background model."), std::string::npos) << *failed;

  click("[data-testid=phone-generate-" + id + "]");
  auto generating = driver().wait_for_text("[data-testid=phone-generating]",
                                           [](const std::string& t) { return !t.empty(); });
  ASSERT_TRUE(generating) << text_of("[data-testid=phone-error]");
  click("[data-testid=nav-projects]");
  auto status = driver().wait_for_text(
      "[data-testid=project-status]", [](const std::string& t) { return t == "已完成"; }, 240s);
  ASSERT_TRUE(status) << status.error().display();

  // Started under umask 000, nothing the window, the phone link or the engines wrote (the link's
  // state and certificate, the capture folders and photos, the project, the records, the web
  // view's data and caches) is open to another user.
  std::vector<stdfs::path> written;
  for (const char* folder : {"home", "data", "cache", "projects"}) {
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(g->root / folder, ec);
         !ec && it != stdfs::end(it); it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode) || S_ISSOCK(st.st_mode))
        continue;
      EXPECT_EQ(st.st_mode & 077, 0u) << it->path() << fmt::format(" {:o}", st.st_mode & 0777);
      written.push_back(it->path());
    }
  }
  EXPECT_TRUE(stdfs::exists(g->root / "home" / "Documents" / "Quintavor" / "Phone captures"));
  ASSERT_GT(written.size(), 20u);
  ASSERT_EQ(::chmod(g->root.c_str(), 0755), 0);
  EXPECT_EQ(unprivileged::run([&] {
              std::string reached;
              for (const auto& p : written) {
                const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
                if (fd < 0) continue;
                reached += p.string() + " ";
                ::close(fd);
              }
              return reached;
            }),
            "");
}

}  // namespace
}  // namespace tz::desktop_testing
