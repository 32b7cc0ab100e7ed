// The real quintavor window under WebDriver: one window session shared by every case.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "app/shell/window/page.h"
#include "core/version.h"
#include "project/settings/settings.h"
#include "shell/window/session.h"
#include "shell/window/webdriver.h"

namespace tz::desktop_testing {
namespace {

// A page server on 127.0.0.1 standing in for any outside site; it counts what it served.
struct OutsideSite {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  // Raised on the server's side and read by the test thread, hence atomic. It is not reset between
  // cases, and those that read it expect 0, so one request that gets through fails the later check
  // too.
  std::atomic<int> hits{0};

  void start() {
    // Answers a GET for any path. The page it serves tries a program command as soon as it runs,
    // so loading it anywhere would also attempt a call from an outside origin.
    server.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content(
          "<html><body><script>fetch('ipc://localhost/check_engines',{method:'POST'})"
          "</script>outside</body></html>",
          "text/html");
    });
    // The port is bound here, before the thread starts, so url() gives the right address as soon
    // as start returns.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  // Stopping makes the listen call return, which lets the join finish. The joinable check covers a
  // site that was never started.
  void stop() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port, path);
  }
};

struct Session {
  stdfs::path root;
  std::unique_ptr<WebDriver> driver;
  OutsideSite outside;
  process::Environment env;
  uint16_t mcp_port = 0;
};
// Set by SetUp and null again after TearDown. The helpers below use it without a check, so they
// may be called from running cases but not from static initialisers.
Session* g = nullptr;

class WindowSession : public ::testing::Environment {
 public:
  void SetUp() override {
    // Assigned before anything can fail, so that TearDown finds and frees whatever SetUp managed
    // to create.
    g = new Session();
    SessionOptions options;
    // Settings that turn the MCP server on: the start-up task then prepares the projects root.
    // A port the kernel found free, so that window sessions of other builds do not meet.
    g->mcp_port = static_cast<uint16_t>(free_loopback_port());
    ASSERT_NE(g->mcp_port, 0) << "no free loopback port for the MCP server";
    options.settings = [port = g->mcp_port](project::AppSettings& s) {
      s.mcp.enabled = true;
      s.mcp.port = port;
    };
    SessionRoot where;
    // A fatal failure inside a helper returns from that helper alone; this wrapper makes SetUp
    // stop as well instead of going on with a half-made root.
    ASSERT_NO_FATAL_FAILURE(make_session_root("window", options, &where));
    g->root = where.root;
    g->env = where.env;
    g->outside.start();
    ASSERT_NO_FATAL_FAILURE(open_window(where, TZ_QUINTAVOR, true, &g->driver));
  }
  void TearDown() override {
    if (!g) return;
    // The driver goes first: its destructor ends the session and the driver process while the
    // session's folder and the outside site still exist. Removing the root earlier would take the
    // files away from a running program.
    g->driver.reset();
    g->outside.stop();
    remove_session_root({g->root, g->env});
    delete g;
    g = nullptr;
  }
};

// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// environment and deletes it, so nothing here may.
const auto* const kSession = ::testing::AddGlobalTestEnvironment(new WindowSession);

WebDriver& driver() {
  return *g->driver;
}

// Calls the page API from the page and gives back {"ok": value} or {"error": value}.
json::Value page_invoke(std::string_view command, std::string_view args_json = "{}") {
  // The command name is written as a JSON string, which escapes it for the script, but `args_json`
  // goes in as source text and must itself be valid JSON. An undefined result is turned into null
  // because JSON leaves out undefined members, and callers tell success by the presence of "ok".
  auto r = driver().execute_async(fmt::format(R"(const done = arguments[arguments.length - 1];
window.__QUINTAVOR__.invoke({}, {}).then(v => done({{ok: v === undefined ? null : v}}), e => done({{error: e}}));)",
                                              json::Value(std::string(command)).dump(), args_json));
  EXPECT_TRUE(r) << r.error().display();
  return r ? *r : json::Value();
}

// For calls that must be refused. A call that succeeded has no "error", so this records a failure
// and gives back an empty string for the caller's comparison.
std::string error_of(const json::Value& answer) {
  const json::Value* e = answer.find("error");
  EXPECT_TRUE(e && e->is_string()) << answer.dump();
  return e && e->is_string() ? e->as_string() : "";
}

TEST(Window, OneWindowTitledQuintavorOfItsSizeShowingTheInterface) {
  auto title = driver().command("GET", "/title");
  ASSERT_TRUE(title);
  EXPECT_EQ(title->as_string(), "Quintavor");
  auto handles = driver().window_handles();
  ASSERT_TRUE(handles);
  EXPECT_EQ(handles->size(), 1u);
  json::Value size = page_invoke("plugin:window|inner_size");
  ASSERT_TRUE(size.find("ok")) << size.dump();
  // The cases share one window, so the ones that resize it ask for 1500 × 850 again at their end.
  // A new case that changes the size should do the same.
  EXPECT_EQ(size.find("ok")->find("width")->as_uint(), 1500);
  EXPECT_EQ(size.find("ok")->find("height")->as_uint(), 850);
  auto url = driver().url();
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "quintavor://localhost/index.html");
  // The page's style sheet and its theme script were served as what they are and applied.
  auto look = driver().execute(
      "return [document.documentElement.getAttribute('data-theme'), "
      "getComputedStyle(document.body).backgroundColor];");
  ASSERT_TRUE(look) << look.error().display();
  EXPECT_EQ(look->items().at(0).as_string(), "light");
  EXPECT_EQ(look->items().at(1).as_string(), "rgb(244, 246, 251)");
}

TEST(Window, CannotBeMadeSmallerThanItsMinimum) {
  json::Value rect = json::Value::object();
  // Both sides are below the minimum of 1100 × 680 checked further down. The reply is ignored,
  // since what counts is the size the page reports afterwards.
  rect.set("width", 800);
  rect.set("height", 500);
  (void)driver().command("POST", "/window/rect", rect);
  // The window system applies a new size in its own time, so the page is asked a little later.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  json::Value size = page_invoke("plugin:window|inner_size");
  ASSERT_TRUE(size.find("ok")) << size.dump();
  EXPECT_GE(size.find("ok")->find("width")->as_uint(), 1100u);
  EXPECT_GE(size.find("ok")->find("height")->as_uint(), 680u);
  rect.set("width", 1500);
  rect.set("height", 850);
  (void)driver().command("POST", "/window/rect", rect);
}

TEST(Window, TheSavedThemeIsAppliedBeforeThePageRuns) {
  auto theme = driver().find("[data-testid=theme-switch]");
  ASSERT_TRUE(theme);
  ASSERT_TRUE(driver().click(*theme));
  // The refresh builds a new document, which knows nothing of the click. If it comes up dark, the
  // theme was read from what had been saved.
  ASSERT_TRUE(driver().command("POST", "/refresh"));
  // Waiting for the brand name makes sure the interface has been drawn again before the theme is
  // read and the switch is looked up.
  auto brand = driver().wait_for_text("[data-testid=brand-name]",
                                      [](const std::string& t) { return t == "Quintavor"; });
  ASSERT_TRUE(brand);
  auto dark = driver().execute("return document.documentElement.getAttribute('data-theme');");
  ASSERT_TRUE(dark);
  EXPECT_EQ(dark->as_string(), "dark");
  // The id found before the refresh belongs to the old document and no longer works, so the switch
  // is looked up again. The click returns to the light theme, from which the next case needs
  // exactly one click to reach dark.
  auto again = driver().find("[data-testid=theme-switch]");
  ASSERT_TRUE(again);
  ASSERT_TRUE(driver().click(*again));
}

// In the dark theme every field is drawn in the theme's field colour (the navy surface, as the
// text boxes are): the MCP roots' text area and the selects too, not in the toolkit's light
// grey. At 1280 × 720, the smaller of the sizes a new user's screen is likely to give.
TEST(Window, InTheDarkThemeEveryFieldIsNavy) {
  json::Value rect = json::Value::object();
  rect.set("width", 1280);
  rect.set("height", 720);
  ASSERT_TRUE(driver().command("POST", "/window/rect", rect));
  auto theme = driver().find("[data-testid=theme-switch]");
  ASSERT_TRUE(theme);
  ASSERT_TRUE(driver().click(*theme));
  auto dark = driver().execute("return document.documentElement.getAttribute('data-theme');");
  ASSERT_TRUE(dark && dark->is_string());
  // Guards the assumption that the session was in the light theme: had an earlier case left it
  // dark, the click would have switched it to light and each colour check would mislead.
  ASSERT_EQ(dark->as_string(), "dark");
  // The dark theme's surface, #1d2233.
  const std::array<int, 3> navy{0x1d, 0x22, 0x33};
  // `screen` is the end of the navigation button's test id, and `css` selects the field on that
  // screen.
  struct Field {
    std::string screen, css;
  };
  for (const Field& f : {Field{"settings", "[data-testid=settings-root]"},
                         Field{"settings", "[data-testid=mcp-roots]"},
                         Field{"settings", "[data-testid=settings-gpu-default]"},
                         Field{"generate", "[data-testid=generate-path]"},
                         Field{"generate", "[data-testid=generate-quality]"}}) {
    auto nav = driver().find(fmt::format("[data-testid=nav-{}]", f.screen));
    ASSERT_TRUE(nav);
    ASSERT_TRUE(driver().click(*nav));
    // Accepts any text, even an empty one, because an input's value is not part of its text. The
    // wait is thus only for the element to exist.
    auto shown = driver().wait_for_text(f.css, [](const std::string&) { return true; });
    ASSERT_TRUE(shown) << f.css << " is not on the " << f.screen << " screen";
    std::optional<std::array<int, 3>> colour;
    for (int i = 0; i < 200; ++i) {  // the theme's colours are applied on the next frame
      // The distance is the sum of the three channel differences, and up to 6 passes. Navy is (29,
      // 34, 51), so (30, 34, 53) is 3 away and passes, while a light grey of (240, 240, 240) is
      // 211 + 206 + 189 = 606 away.
      colour = colour_inside(driver(), f.css);
      if (colour && std::abs((*colour)[0] - navy[0]) + std::abs((*colour)[1] - navy[1]) +
                            std::abs((*colour)[2] - navy[2]) <=
                        6)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The loop also ends when its tries run out, so the last reading is judged here: no colour at
    // all means that the element or the screenshot was missing, and a wrong colour is reported
    // with its values.
    ASSERT_TRUE(colour) << f.css;
    EXPECT_LE(std::abs((*colour)[0] - navy[0]) + std::abs((*colour)[1] - navy[1]) +
                  std::abs((*colour)[2] - navy[2]),
              6)
        << f.css << " is drawn rgb(" << (*colour)[0] << ", " << (*colour)[1] << ", " << (*colour)[2]
        << ")";
    // Keeps a picture of the settings screen in the build folder for people to look at. No check
    // depends on it, so a failed screenshot is passed over.
    if (f.css == "[data-testid=mcp-roots]") {
      auto shot = driver().screenshot_png();
      if (shot)
        std::ofstream(TZ_BINARY_DIR "/quintavor-dark-settings.png", std::ios::binary) << *shot;
    }
  }
  // Back to the light theme and the usual size, which the other cases of the shared session start
  // from.
  ASSERT_TRUE(driver().click(*driver().find("[data-testid=theme-switch]")));
  rect.set("width", 1500);
  rect.set("height", 850);
  (void)driver().command("POST", "/window/rect", rect);
}

// The settings screen's failures read in the interface's language: in English the program's
// refusal in English whole (a system message kept as it came) and what to do next; in zh-CN as
// the program sent it.
TEST(Window, ASettingsFailureReadsInTheWindowsLanguage) {
  auto nav = driver().find("[data-testid=nav-settings]");
  ASSERT_TRUE(nav);
  ASSERT_TRUE(driver().click(*nav));
  ASSERT_TRUE(driver().wait_for_text("[data-testid=settings-root]",
                                     [](const std::string&) { return true; }));
  // Types a root and presses save from within the page. The prototype's setter writes the value
  // past any setter a page framework has put on the element itself, so that the bubbling input
  // event is taken as a real change.
  auto save_root = [](const std::string& root) {
    auto typed =
        driver().execute(R"(const el = document.querySelector('[data-testid=settings-root]');
Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, arguments[0]);
el.dispatchEvent(new Event('input', {bubbles: true}));
document.querySelector('[data-testid=settings-root-save]').click(); return true;)",
                         json::Value::array({json::Value(root)}));
    ASSERT_TRUE(typed) << typed.error().display();
  };
  const stdfs::path file = g->root / "not-a-folder";
  std::ofstream(file) << "x";
  auto language = driver().find("[data-testid=language-switch]");
  ASSERT_TRUE(language);
  // The interface starts in Chinese, so this click switches to English. The second click further
  // down switches back.
  ASSERT_TRUE(driver().click(*language));
  save_root("relative/projects");
  // The wait looks for a word of the expected message rather than for any text, because the same
  // element may still show an earlier error.
  auto relative = driver().wait_for_text("[data-testid=settings-error]", [](const std::string& t) {
    return t.find("absolute") != std::string::npos;
  });
  ASSERT_TRUE(relative) << relative.error().display();
  EXPECT_FALSE(has_cjk(*relative)) << *relative;
  EXPECT_NE(relative->find("Check the settings and try again."), std::string::npos) << *relative;
  // A plain file where the root should be: the system's message, kept as it came.
  save_root(file.string());
  // The previous refusal is still on the screen when this wait starts. "os error" belongs to the
  // new message, so the old text does not end the wait too early.
  auto taken = driver().wait_for_text("[data-testid=settings-error]", [](const std::string& t) {
    return t.find("os error") != std::string::npos;
  });
  ASSERT_TRUE(taken) << taken.error().display();
  // 17 is the Linux number for "File exists": the path is taken by a plain file, so no folder can
  // be made there.
  EXPECT_TRUE(taken->starts_with("Reading or writing a file failed: File exists (os error 17)"))
      << *taken;
  EXPECT_FALSE(has_cjk(*taken)) << *taken;
  ASSERT_TRUE(driver().click(*language));
  // Nothing is saved again after the language switch: the failure already on the screen has to
  // change its language. The system's own part stays in English inside the Chinese sentence.
  auto zh = driver().wait_for_text("[data-testid=settings-error]",
                                   [](const std::string& t) { return has_cjk(t); });
  ASSERT_TRUE(zh) << zh.error().display();
  EXPECT_TRUE(zh->starts_with("文件读写失败：File exists (os error 17)")) << *zh;
  stdfs::remove(file);
}

TEST(Window, TheEngineCheckShowsTheRealEnginesAndTheAccelerationStatus) {
  // An engine's fields count as filled in once they have text; the checks after each wait then
  // judge what that text says.
  auto ready = [](const std::string& t) { return !t.empty(); };
  auto nav = driver().find("[data-testid=nav-engines]");
  ASSERT_TRUE(nav) << nav.error().display();
  ASSERT_TRUE(driver().click(*nav));
  for (std::string_view kind : {"ffmpeg", "ffprobe", "colmap", "brush"}) {
    auto status =
        driver().wait_for_text(fmt::format("[data-testid=engine-status-{}]", kind), ready);
    ASSERT_TRUE(status) << status.error().display();
    // The interface is in Chinese at this point, and the expected word means "available".
    EXPECT_EQ(*status, "可用") << kind;
  }
  auto ffmpeg = driver().wait_for_text("[data-testid=engine-version-ffmpeg]", ready);
  ASSERT_TRUE(ffmpeg);
  EXPECT_TRUE(ffmpeg->starts_with("ffmpeg version")) << *ffmpeg;
  auto colmap = driver().wait_for_text("[data-testid=engine-path-colmap]", ready);
  ASSERT_TRUE(colmap);
  // The engine must come from the build's own engines folder, so a COLMAP installed elsewhere on
  // the machine fails this check.
  EXPECT_TRUE(colmap->starts_with(TZ_BINARY_DIR "/engines/")) << *colmap;
  auto backend = driver().wait_for_text("[data-testid=acceleration-backend]", ready);
  ASSERT_TRUE(backend);
  // The expected text means "CPU only". The reason shown beside it is only required not to be
  // empty.
  EXPECT_EQ(*backend, "仅 CPU");
  auto reason = driver().wait_for_text("[data-testid=acceleration-reason]", ready);
  ASSERT_TRUE(reason);

  auto shot = driver().screenshot_png();
  ASSERT_TRUE(shot);
  ASSERT_GT(shot->size(), 8u);
  // A PNG file starts with the byte 0x89 followed by the letters "PNG", so the letters are at
  // positions 1 to 3. The size check before it keeps substr within the data.
  EXPECT_EQ(shot->substr(1, 3), "PNG");
  std::ofstream(TZ_BINARY_DIR "/quintavor-window.png", std::ios::binary) << *shot;

  // The English switch, then back; the check runs again on request.
  auto language = driver().find("[data-testid=language-switch]");
  ASSERT_TRUE(language);
  ASSERT_TRUE(driver().click(*language));
  // The English heading shows that the switch has taken effect. Reading the whole text without
  // this wait could still catch the Chinese version.
  auto heading = driver().wait_for_text("[data-testid=engine-check] h1",
                                        [](const std::string& t) { return t == "Engine check"; });
  EXPECT_TRUE(heading) << heading.error().display();
  // Everything the check shows is in English: the engines' details and COLMAP's acceleration
  // reason too.
  auto shown = driver().execute(
      "const e = document.querySelector('[data-testid=engine-check]'); return e ? e.innerText : "
      "'';");
  ASSERT_TRUE(shown && shown->is_string());
  EXPECT_NE(shown->as_string().find("Engine check"), std::string::npos);
  EXPECT_NE(shown->as_string().find("The three required commands start; COLMAP 4.x CLI;"),
            std::string::npos)
      << shown->as_string();
  // A CJK character or full-width punctuation: U+3000-U+9FFF, U+FF00-U+FFEF.
  auto cjk = [](const std::string& t) {
    // Both ranges take three bytes in UTF-8, so only lead bytes of the form 1110xxxx are decoded;
    // continuation bytes and other lengths are skipped. "可" is E5 8F AF, which gives 0x5000 +
    // 0x3C0 + 0x2F = U+53EF, inside the first range. Writing the bound as i + 2 keeps it right for
    // texts shorter than two bytes, where size() - 2 would wrap around.
    for (size_t i = 0; i + 2 < t.size(); ++i) {
      const auto b = static_cast<unsigned char>(t[i]);
      if ((b & 0xF0) != 0xE0) continue;
      const char32_t c = ((b & 0x0F) << 12) | ((static_cast<unsigned char>(t[i + 1]) & 0x3F) << 6) |
                         (static_cast<unsigned char>(t[i + 2]) & 0x3F);
      if ((c >= 0x3000 && c <= 0x9FFF) || (c >= 0xFF00 && c <= 0xFFEF)) return true;
    }
    return false;
  };
  EXPECT_FALSE(cjk(shown->as_string())) << shown->as_string();
  // Back to Chinese before the check is run again, since the status below is compared with the
  // Chinese word.
  ASSERT_TRUE(driver().click(*language));
  auto recheck = driver().find("[data-testid=engine-recheck]");
  ASSERT_TRUE(recheck);
  ASSERT_TRUE(driver().click(*recheck));
  auto again = driver().wait_for_text("[data-testid=engine-status-ffprobe]", ready);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "可用");
}

TEST(Window, CommandsAnswerInTheirFormsExactlyOnce) {
  struct Case {
    std::string command;
    std::string args;
    std::string error;
  };
  // Three kinds of refusal: an unknown name, a missing argument and a plugin operation outside the
  // capability. Names are case-sensitive, and an empty name leaves two spaces in its message. The
  // wording, down to the capital letter of "Command", is compared exactly.
  const Case cases[] = {
      {"nope", "{}", "Command nope not found"},
      {"Check_Engines", "{}", "Command Check_Engines not found"},
      {"", "{}", "Command  not found"},
      {"get_shared_task", "{}", "command get_shared_task missing required key taskId"},
      {"phone_link_cutout", "{}", "command phone_link_cutout missing required key sessionId"},
      {"plugin:clipboard-manager|read_text", "{}",
       "Command plugin:clipboard-manager|read_text not allowed by ACL"},
      {"plugin:window|hide", "{}", "Command plugin:window|hide not allowed by ACL"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(page_invoke(c.command, c.args)), c.error) << c.command;

  // The key is there but holds a number. Just the start of the message is compared, so the
  // explanation after the colon may change freely.
  std::string wrong = error_of(page_invoke("get_shared_task", R"({"taskId": 5})"));
  EXPECT_TRUE(wrong.starts_with("invalid args `taskId` for command `get_shared_task`: ")) << wrong;

  json::Value title = page_invoke("plugin:window|title");
  ASSERT_TRUE(title.find("ok")) << title.dump();
  EXPECT_EQ(title.find("ok")->as_string(), "Quintavor");
  EXPECT_TRUE(page_invoke("plugin:clipboard-manager|write_text", R"({"text":"splat"})").find("ok"));

  // Many requests at once: each settles once, in its own form.
  auto many = driver().execute_async(R"(const done = arguments[arguments.length - 1];
const api = window.__QUINTAVOR__;
const calls = [];
for (let i = 0; i < 12; i++) calls.push(api.invoke("get_shared_tasks"), api.invoke("nope" + i));
let settled = 0;
Promise.allSettled(calls.map(p => p.finally(() => settled++))).then(r => done({
  settled, fulfilled: r.filter(x => x.status === "fulfilled").length,
  rejected: r.filter(x => x.status === "rejected" && String(x.reason).endsWith("not found")).length}));)");
  ASSERT_TRUE(many) << many.error().display();
  // Twelve rounds make two calls each, one valid and one to an unknown name from nope0 to nope11:
  // 24 settled, 12 fulfilled and 12 rejected. A call that got no answer would keep allSettled
  // waiting and the script would not finish.
  EXPECT_EQ(many->find("settled")->as_uint(), 24);
  EXPECT_EQ(many->find("fulfilled")->as_uint(), 12);
  EXPECT_EQ(many->find("rejected")->as_uint(), 12);
}

// The capability lets the page call its listed operations and nothing else: no near name of a
// group passes on its prefix. A listed operation this build has no body for is allowed and says
// so.
TEST(Window, TheCapabilityAllowsExactlyItsListedOperations) {
  std::map<std::string, int> groups;
  std::set<std::string> names;
  for (const char* op : app::shell::allowed_plugin_operations()) {
    const std::string name(op);
    // insert reports false for a name already in the set. The group is the part before the bar, so
    // "window|title" counts towards "window".
    EXPECT_TRUE(names.insert(name).second) << name << " is listed twice";
    ++groups[name.substr(0, name.find('|'))];
  }
  // The group counts below add up to this total, so adding or removing an operation means changing
  // both.
  EXPECT_EQ(names.size(), 99u);
  const std::map<std::string, int> expected = {
      {"app", 8},       {"event", 4},  {"window", 30}, {"webview", 5},
      {"path", 8},      {"image", 5},  {"menu", 20},   {"tray", 12},
      {"resources", 1}, {"dialog", 3}, {"opener", 2},  {"clipboard-manager", 1}};
  EXPECT_EQ(groups, expected);

  // Near misses on purpose: unlisted operations of groups that do exist, and a group with nothing
  // after the bar. A check that compared only the group's name would let them through.
  for (std::string_view refused :
       {"plugin:window|is_visible", "plugin:menu|no_such_op", "plugin:tray|no_such_op",
        "plugin:menu|", "plugin:window|set_size", "plugin:clipboard-manager|write_image",
        "plugin:opener|open_path"}) {
    EXPECT_EQ(error_of(page_invoke(refused)),
              fmt::format("Command {} not allowed by ACL", refused));
  }
  // These pass the capability check and fail later for want of a body, which is why their message
  // differs from the refusals above.
  for (std::string_view listed : {"plugin:menu|append", "plugin:tray|set_tooltip"}) {
    EXPECT_EQ(error_of(page_invoke(listed)),
              fmt::format("Command {} is not available in this build", listed));
  }
}

TEST(Window, EventsReachThePageListeners) {
  // The listener is registered before the event is sent, in the same script, so the event cannot
  // be missed. It removes itself on the first event and hands the payload back as the script's
  // result.
  auto r = driver().execute_async(R"(const done = arguments[arguments.length - 1];
const stop = window.__QUINTAVOR__.listen("probe", p => { stop(); done(p); });
window.__QUINTAVOR__.plugin("event|emit", {event: "probe", payload: {n: 7, s: "ü"}});)");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->find("n")->as_uint(), 7);
  // The letter outside ASCII shows that text keeps its encoding on the way from the page through
  // the program and back.
  EXPECT_EQ(r->find("s")->as_string(), "ü");
}

TEST(Window, ThePagePolicyBlocksInlineScriptsEvalAndWebAddresses) {
  // The script is a format string, so its own braces are doubled and the single {} takes the
  // outside address as a quoted string. Each attempt notes its outcome instead of throwing: a
  // blocked eval or fetch lands in its catch and leaves the starting value in place. The 200 ms
  // pause gives the inline script time to run if it were allowed to.
  auto r = driver().execute_async(fmt::format(R"(const done = arguments[arguments.length - 1];
(async () => {{
  const policy = (await fetch("/index.html")).headers.get("content-security-policy");
  const s = document.createElement("script");
  s.textContent = "window.__inlineRan = true";
  document.body.appendChild(s);
  let evalRan = false;
  try {{ evalRan = eval("true"); }} catch (e) {{}}
  let fetched = "blocked";
  try {{ await fetch({}); fetched = "reached"; }} catch (e) {{}}
  await new Promise(r => setTimeout(r, 200));
  done({{policy, inline: window.__inlineRan === true, evalRan, fetched}});
}})();)",
                                              json::Value(g->outside.url("/data")).dump()));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->find("policy")->as_string(), app::shell::content_security_policy());
  EXPECT_FALSE(r->find("inline")->as_bool());
  EXPECT_FALSE(r->find("evalRan")->as_bool());
  EXPECT_EQ(r->find("fetched")->as_string(), "blocked");
  // A fetch can also fail in the page after the server has answered, for instance for lack of CORS
  // headers. The count of 0 shows that the request did not reach the site at all.
  EXPECT_EQ(g->outside.hits.load(), 0);
}

TEST(Window, NoOtherOriginCanCallACommand) {
  // A frame of our own page without its origin (sandboxed): its requests carry origin "null".
  auto made = driver().execute_async(R"(const done = arguments[arguments.length - 1];
const f = document.createElement("iframe");
f.id = "foreign"; f.setAttribute("sandbox", "allow-scripts");
f.src = "/editor/index.html"; f.onload = () => done(true);
document.body.appendChild(f);
window.__probeHeard = 0;
window.__QUINTAVOR__.listen("foreign-probe", () => window.__probeHeard++);)");
  ASSERT_TRUE(made) << made.error().display();
  auto frame = driver().find("#foreign");
  ASSERT_TRUE(frame);
  json::Value switch_to = json::Value::object();
  json::Value ref = json::Value::object();
  // An element handed to the driver has to be wrapped under the standard's element key; the bare
  // id would not be taken as a frame.
  ref.set("element-6066-11e4-a52e-4f735466cecf", *frame);
  switch_to.set("id", std::move(ref));
  // From here on scripts run inside the frame, until the switch with a null id further down
  // returns to the top page.
  ASSERT_TRUE(driver().command("POST", "/frame", switch_to));
  // The encoded address reads plugin:event|emit. The page itself may call that operation, as the
  // events case shows, so a refusal here is due to the origin and not to the command's name. Any
  // answer, whatever its status, would give "answered" and fail the check.
  auto inside = driver().execute_async(R"(const done = arguments[arguments.length - 1];
fetch("ipc://localhost/plugin%3Aevent%7Cemit", {method: "POST", headers: {"Content-Type": "application/json"},
  body: JSON.stringify({event: "foreign-probe", payload: 1})}).then(r => done("answered " + r.status), e => done("refused"));)");
  ASSERT_TRUE(inside) << inside.error().display();
  EXPECT_EQ(inside->as_string(), "refused");
  json::Value top = json::Value::object();
  top.set("id", json::Value());
  ASSERT_TRUE(driver().command("POST", "/frame", top));

  // A frame of an outside page is not even loaded.
  ASSERT_TRUE(driver().execute(fmt::format(
      R"(const f = document.createElement("iframe"); f.src = {}; document.body.appendChild(f);)",
      json::Value(g->outside.url("/frame.html")).dump())));

  // Nor is a navigation away from the embedded page carried out (the driver would wait for its
  // load until its page-load limit).
  json::Value limits = json::Value::object();
  // In milliseconds. The limit stays set for the session, so a later case that loads a page runs
  // under it as well.
  limits.set("pageLoad", 3000);
  ASSERT_TRUE(driver().command("POST", "/timeouts", limits));
  (void)driver().navigate(g->outside.url("/page.html"));
  // Gives a navigation that was wrongly let through time to show in the address and in the site's
  // count.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto url = driver().url();
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "quintavor://localhost/index.html");
  // Covers both attempts above, the frame with an outside address and the navigation.
  EXPECT_EQ(g->outside.hits.load(), 0);

  auto heard = driver().execute("return window.__probeHeard;");
  ASSERT_TRUE(heard);
  // The listener on the top page would have counted the event if the frame's request had been
  // carried out despite the failed fetch.
  EXPECT_EQ(heard->as_uint(), 0);
  const std::string log = driver().log_text();
  // The log shows who refused: the program itself turned the request down because of its origin,
  // and the fetch did not fail for some unrelated reason.
  EXPECT_NE(log.find("Refused IPC request plugin:event|emit from origin null"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Refused navigation to " + g->outside.url("/page.html")), std::string::npos)
      << log;
  // The page itself still works.
  EXPECT_TRUE(page_invoke("plugin:app|name").find("ok"));
}

TEST(Window, ThePageIsToldTheProgramsOneVersion) {
  const json::Value version = page_invoke("plugin:app|version");
  ASSERT_TRUE(version.find("ok")) << version.dump();
  // Compared with the constant built into the test, so the page and the program cannot show
  // different versions.
  EXPECT_EQ(version.find("ok")->as_string(), kVersion);
}

TEST(Window, TheStartUpTaskRanBesideTheWindow) {
  // Settings enable the MCP server, so the start-up task prepared the projects root.
  const stdfs::path inputs = g->root / "projects" / "Inputs";
  // The task runs beside the window and may still be busy, so the folder is polled for about 10 s
  // at most.
  for (int i = 0; i < 100 && !stdfs::is_directory(inputs); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(stdfs::is_directory(inputs));
  EXPECT_TRUE(stdfs::is_regular_file(g->root / "data" / "applications" / "quintavor.desktop"));
  EXPECT_TRUE(stdfs::is_regular_file(g->root / "data" / "app.quintavor.desktop" / "quintavor.png"));
}

TEST(Window, ASecondLaunchBringsTheWindowForwardAndExits) {
  process::ProcessManager processes;
  process::ProcessSpec spec;
  // Started with the same environment as the first launch, so that both see the same session and
  // the second can find the first.
  spec.program = TZ_QUINTAVOR;
  spec.args = {"/some/path/given/to/the/second/launch"};
  // A second launch that opened a window of its own would go on running; the time limit keeps the
  // case from waiting for it without end.
  spec.timeout = std::chrono::seconds(60);
  auto second = processes.run_with_environment(spec, g->env);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_TRUE(second->success) << second->stderr_text;
  auto handles = driver().window_handles();
  ASSERT_TRUE(handles);
  EXPECT_EQ(handles->size(), 1u);
  const std::string log = driver().log_text();
  // The driver's log also holds the first program's output, so this line shows that the running
  // window got the message from the second launch.
  EXPECT_NE(log.find("Another launch brought the main window forward"), std::string::npos) << log;
  json::Value minimized = page_invoke("plugin:window|is_minimized");
  ASSERT_TRUE(minimized.find("ok")) << minimized.dump();
  EXPECT_FALSE(minimized.find("ok")->as_bool());
}

}  // namespace

// The shared window session for the window tests of other files.
WebDriver& shared_driver() {
  // The helpers above have internal linkage, so other test files come in through these functions.
  // They are usable only while the environment is set up, that is, from inside a running case.
  return driver();
}
const stdfs::path& shared_root() {
  return g->root;
}
uint16_t shared_mcp_port() {
  return g->mcp_port;
}
}  // namespace tz::desktop_testing
