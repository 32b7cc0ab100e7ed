// The maker's services in the real window, against a loopback TLS stub that plays the maker's
// website and statistics service: the usage-statistics question asked while no answer is
// recorded, each answer kept in telemetry.json across a restart, and the update notice with its
// version and link (none when the program is up to date). One window session of its own; the
// program is quintavor with its hosts sent to the stub.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "core/files/fs.h"
#include "core/records/json.h"
#include "shell/window/session.h"
#include "shell/window/webdriver.h"
#include "tls_stub.h"

namespace tz::desktop_testing {
namespace {

using namespace std::chrono_literals;
using testing::http_reply;
using testing::StubRequest;
using testing::StubRoutes;
using testing::TlsStub;

constexpr const char* kServiceHost = "service.maker.test";
constexpr const char* kWebsiteHost = "maker.test";

std::string manifest(std::string_view version) {
  return fmt::format(
      R"({{"schemaVersion":1,"releases":{{"linux-x86_64":{{"version":"{}","publishedAt":"2026-12-01T00:00:00Z","notes":{{"zh-CN":["新版本"],"en":["New"]}},"downloads":{{"website":"https://maker.test/download/linux","quark":null,"quarkCode":null}}}}}}}})",
      version);
}

struct Session {
  stdfs::path root;
  StubRoutes website;
  std::unique_ptr<TlsStub> stub;
  std::unique_ptr<WebDriver> driver;

  stdfs::path data() const { return root / "data" / "Korvanthium"; }
  // The statistics events the stub received, by name.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& r : stub->requests())
      if (r.target == "/api/telemetry/event")
        if (auto body = json::parse(r.body); body && body->find("event"))
          out.push_back(body->find("event")->as_string());
    return out;
  }
  size_t manifest_requests() const {
    size_t n = 0;
    for (const auto& r : stub->requests()) n += r.target == "/updates/latest.json";
    return n;
  }
};
Session* g = nullptr;

// A telemetry.json that records no answer (as an earlier version could leave it).
void write_undecided() {
  std::ofstream(g->data() / "telemetry.json")
      << R"({"schemaVersion":4,"installId":"6f1c2a4e-8b3d-4c5e-9f70-1a2b3c4d5e6f",)"
         R"("analyticsEnabled":false,"consentDecided":false})";
}

Status start_window() {
  if (auto s = g->driver->new_session(TZ_QUINTAVOR_STUBBED, {"--automation"}); !s) return s;
  auto brand = g->driver->wait_for_text("[data-testid=brand-name]",
                                        [](const std::string& t) { return t == "Quintavor"; });
  if (!brand) return std::unexpected(brand.error());
  return {};
}

// A new program once the old one has ended.
Status restart_window() {
  if (auto ended = end_window(*g->driver, {g->root, {}}); !ended) return ended;
  return start_window();
}

class ServicesWindowSession : public ::testing::Environment {
 public:
  void SetUp() override {
    g = new Session();
    g->website.set("/updates/latest.json", http_reply(200, manifest("0.9.2")));
    auto routes = g->website.handler();
    g->stub = std::make_unique<TlsStub>(
        std::vector<std::string>{kServiceHost, kWebsiteHost, std::string("www.") + kWebsiteHost},
        [routes](const StubRequest& r) mutable {
          return r.target == "/api/telemetry/event" ? http_reply(204) : routes(r);
        });
    SessionOptions options;
    options.extra_env = {{"TZ_STUB_SERVICE_HOST", kServiceHost},
                         {"TZ_STUB_WEBSITE_HOST", kWebsiteHost},
                         {"TZ_STUB_CA_FILE", g->stub->ca_file().string()},
                         {"TZ_STUB_PORT", std::to_string(g->stub->port())}};
    SessionRoot where;
    ASSERT_NO_FATAL_FAILURE(make_session_root("services-window", options, &where));
    g->root = where.root;
    write_undecided();
    ASSERT_NO_FATAL_FAILURE(open_window(where, TZ_QUINTAVOR_STUBBED, true, &g->driver));
  }
  void TearDown() override {
    if (!g) return;
    g->driver.reset();
    g->stub.reset();
    remove_session_root({g->root, {}});
    delete g;
    g = nullptr;
  }
};

const auto* const kSession = ::testing::AddGlobalTestEnvironment(new ServicesWindowSession);

WebDriver& driver() {
  return *g->driver;
}

bool eventually(const std::function<bool()>& f, std::chrono::seconds limit = 20s) {
  for (const auto end = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms))
    if (f()) return true;
  return f();
}

bool shown(std::string_view css) {
  auto v = driver().execute("return document.querySelector(arguments[0]) !== null;",
                            json::Value::array({json::Value(std::string(css))}));
  return v && v->is_bool() && v->as_bool();
}

// "analyticsEnabled" and "consentDecided" of telemetry.json.
std::optional<std::pair<bool, bool>> recorded() {
  auto text = fs::read_file(g->data() / "telemetry.json");
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v || !v->find("analyticsEnabled") || !v->find("consentDecided")) return std::nullopt;
  return std::pair{v->find("analyticsEnabled")->as_bool(), v->find("consentDecided")->as_bool()};
}

// Whether telemetry.json records the day's heartbeat as sent: the program writes it once the
// service has answered, after the stub has seen the event.
bool heartbeat_recorded() {
  auto text = fs::read_file(g->data() / "telemetry.json");
  if (!text) return false;
  auto v = json::parse(*text);
  const json::Value* date = v ? v->find("lastHeartbeatDate") : nullptr;
  return date && date->is_string() && !date->as_string().empty();
}

// Opens the settings and waits until the switch holds the loaded consent; its state.
std::optional<bool> settings_switch() {
  auto nav = driver().find("[data-testid=nav-settings]");
  if (!nav || !driver().click(*nav)) return std::nullopt;
  std::optional<bool> state;
  eventually([&] {
    auto v = driver().execute(
        "const e = document.querySelector('[data-testid=telemetry-enabled]');"
        "return e && !e.disabled ? (e.checked ? 'on' : 'off') : '';");
    if (v && v->is_string() && !v->as_string().empty()) state = v->as_string() == "on";
    return state.has_value();
  });
  return state;
}

#define ASSERT_RESTARTED()                                                                \
  do {                                                                                    \
    auto restarted = restart_window();                                                    \
    ASSERT_TRUE(restarted) << restarted.error().display() << "\n" << driver().log_text(); \
  } while (0)

// True when `script` returns true.
bool holds(std::string_view script) {
  auto v = driver().execute(script);
  return v && v->is_bool() && v->as_bool();
}

// Clicks `css` once the page is ready for it (`ready`: its screen has loaded and the control
// takes clicks) and stands still (its place the same at two looks apart: a card that loads above
// it moves it, and a click aimed at the old place lands elsewhere). `taken`, when given, says
// that the page shows the click (the control waits for its answer, or shows the new state); only
// a click the page does not show within a few seconds is repeated.
void click(std::string_view css, std::string_view ready, std::string_view taken = {}) {
  const std::string place = fmt::format(
      "const e = document.querySelector({}); if (!e) return ''; const r = "
      "e.getBoundingClientRect(); return r.x + ',' + r.y + ',' + r.width + ',' + r.height;",
      json::Value(std::string(css)).dump());
  auto where = [&] {
    auto v = driver().execute(place);
    return v && v->is_string() ? v->as_string() : std::string();
  };
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string before;
    ASSERT_TRUE(eventually([&] {
      if (!holds(ready)) return false;
      std::string now = where();
      const bool still = !now.empty() && now == before;
      before = std::move(now);
      return still;
    })) << css
        << " never stood ready:\n"
        << driver().log_text();
    auto e = driver().find(css);
    ASSERT_TRUE(e) << css << ": " << e.error().display();
    ASSERT_TRUE(driver().click(*e)) << css;
    if (taken.empty() || eventually([&] { return holds(taken); }, 10s)) return;
  }
  FAIL() << css << ": the page never showed the click";
}

// A script: the settings screen has loaded and the control `css` is enabled.
std::string settings_ready(std::string_view css) {
  return fmt::format(
      "const s = document.querySelector('[data-testid=settings]'); const e = "
      "document.querySelector({}); return !!s && s.getAttribute('data-ready') === 'true' && "
      "!!e && !e.disabled;",
      json::Value(std::string(css)).dump());
}

// The settings' usage-statistics switch, on the settings screen.
void click_switch() {
  constexpr std::string_view css = "[data-testid=telemetry-enabled]";
  const bool was =
      holds("return document.querySelector('[data-testid=telemetry-enabled]').checked;");
  click(css, settings_ready(css),
        fmt::format("const e = document.querySelector('{}'); return !e || e.disabled || "
                    "e.checked !== {};",
                    css, was));
}

// One answer of the first-start question.
void answer_consent(bool yes) {
  click(yes ? "[data-testid=telemetry-consent-yes]" : "[data-testid=telemetry-consent-no]",
        "const q = document.querySelector('[data-testid=telemetry-consent]'); return !!q && "
        "[...q.querySelectorAll('button')].every(b => !b.disabled);",
        "const q = document.querySelector('[data-testid=telemetry-consent]'); return !q || "
        "[...q.querySelectorAll('button')].some(b => b.disabled);");
}

TEST(MakerServices, AnAvailableUpdateIsNoticedWithItsVersionAndLink) {
  auto notice = driver().wait_for_text("[data-testid=update-notice] strong",
                                       [](const std::string& t) { return !t.empty(); });
  ASSERT_TRUE(notice) << notice.error().display() << "\n" << driver().log_text();
  EXPECT_NE(notice->find("0.9.2"), std::string::npos) << *notice;
  auto link = driver().execute(
      "return document.querySelector('[data-testid=update-website]').getAttribute('href');");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->as_string(), "https://maker.test/download/linux");
  EXPECT_EQ(g->manifest_requests(), 1u);
}

TEST(MakerServices, TheConsentQuestionIsAskedUntilAnsweredAndEachAnswerIsKept) {
  // No answer recorded: the question shows, and nothing has been sent.
  ASSERT_TRUE(eventually([] { return shown("[data-testid=telemetry-consent]"); }))
      << driver().log_text();
  EXPECT_TRUE(g->events().empty());

  // Yes: recorded, the question goes, the day's heartbeat is sent; a restart does not ask again
  // and the settings show the choice.
  answer_consent(true);
  EXPECT_TRUE(eventually([] { return !shown("[data-testid=telemetry-consent]"); }));
  EXPECT_TRUE(eventually([] { return recorded() == std::pair{true, true}; }));
  EXPECT_TRUE(eventually([] { return g->events() == std::vector<std::string>{"daily_active"}; }))
      << fmt::format("{}", fmt::join(g->events(), ","));
  // A restart before the program has noted the heartbeat would send the day's heartbeat again.
  EXPECT_TRUE(eventually(heartbeat_recorded))
      << fs::read_file(g->data() / "telemetry.json").value_or("");
  ASSERT_RESTARTED();
  EXPECT_EQ(settings_switch(), true);
  EXPECT_FALSE(shown("[data-testid=telemetry-consent]"));

  // The settings' switch turns it off again.
  click_switch();
  EXPECT_TRUE(eventually([] { return recorded() == std::pair{false, true}; }));

  // No, from the question of an undecided file: recorded, not asked again, nothing more sent.
  write_undecided();
  ASSERT_RESTARTED();
  ASSERT_TRUE(eventually([] { return shown("[data-testid=telemetry-consent]"); }));
  answer_consent(false);
  EXPECT_TRUE(eventually([] { return !shown("[data-testid=telemetry-consent]"); }));
  EXPECT_TRUE(eventually([] { return recorded() == std::pair{false, true}; }));
  ASSERT_RESTARTED();
  EXPECT_EQ(settings_switch(), false);
  EXPECT_FALSE(shown("[data-testid=telemetry-consent]"));
  EXPECT_EQ(g->events(), std::vector<std::string>{"daily_active"});
}

TEST(MakerServices, AnUpToDateProgramShowsNoNotice) {
  g->website.set("/updates/latest.json", http_reply(200, manifest("0.9.1")));
  stdfs::remove(g->data() / "update-notice.json");
  const size_t before = g->manifest_requests();
  ASSERT_RESTARTED();
  // The window's own check has reached the stub and been answered.
  ASSERT_TRUE(eventually([&] { return g->manifest_requests() > before; }));
  auto answer = driver().execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__QUINTAVOR__.invoke('check_app_update', {force: false}).then(v => done(v.status), "
      "e => done('error'));");
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer->as_string(), "upToDate");
  EXPECT_FALSE(shown("[data-testid=update-notice]"));
}

// A listening socket on a port of the kernel's choice; closed with the object.
struct HeldPort {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  HeldPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd); }
};

bool connects(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Types into a field of the page as a user does (the page sees an input event).
void type_into(std::string_view css, const std::string& text) {
  auto done = driver().execute(
      "const e = document.querySelector(arguments[0]); if (!e) return false;"
      "const proto = Object.getPrototypeOf(e);"
      "Object.getOwnPropertyDescriptor(proto, 'value').set.call(e, arguments[1]);"
      "e.dispatchEvent(new Event('input', {bubbles: true})); return true;",
      json::Value::array({json::Value(std::string(css)), json::Value(text)}));
  ASSERT_TRUE(done && done->is_bool() && done->as_bool()) << css;
}

std::string text_of(std::string_view css) {
  auto v = driver().execute(
      "const e = document.querySelector(arguments[0]);"
      "return e ? (e.value !== undefined ? e.value : e.textContent) : '';",
      json::Value::array({json::Value(std::string(css))}));
  return v && v->is_string() ? v->as_string() : std::string();
}

void save_mcp(uint16_t port, const std::string& roots, bool enabled) {
  type_into("[data-testid=mcp-port]", std::to_string(port));
  type_into("[data-testid=mcp-roots]", roots);
  auto checked =
      driver().execute("return document.querySelector('[data-testid=mcp-enabled]').checked;");
  ASSERT_TRUE(checked && checked->is_bool());
  if (checked->as_bool() != enabled)
    click("[data-testid=mcp-enabled]", settings_ready("[data-testid=mcp-enabled]"),
          fmt::format("return document.querySelector('[data-testid=mcp-enabled]').checked === {};",
                      enabled));
  click("[data-testid=mcp-save]", settings_ready("[data-testid=mcp-save]"));
}

TEST(MakerServices, TheMcpScreenEnablesMovesReportsATakenPortAndKeepsALinkedRoot) {
  auto nav = driver().find("[data-testid=nav-settings]");
  ASSERT_TRUE(nav && driver().click(*nav));
  ASSERT_TRUE(eventually([] { return shown("[data-testid=mcp-stopped]"); })) << driver().log_text();
  stdfs::create_directories(g->root / "inputs-real");
  stdfs::create_directory_symlink(g->root / "inputs-real", g->root / "inputs-link");
  const std::string real = stdfs::canonical(g->root / "inputs-real").string();

  const uint16_t first = HeldPort().port;
  ASSERT_NO_FATAL_FAILURE(save_mcp(first, (g->root / "inputs-link").string(), true));
  const std::string address = fmt::format("http://127.0.0.1:{}/mcp", first);
  EXPECT_TRUE(eventually([&] { return text_of("[data-testid=mcp-address]").ends_with(address); }))
      << text_of("[data-testid=mcp-address]") << "\n"
      << text_of("[data-testid=mcp-failure]");
  EXPECT_TRUE(connects(first));
  // The link is shown, and kept, as the folder it leads to.
  EXPECT_EQ(text_of("[data-testid=mcp-roots]"), real);

  const uint16_t moved = HeldPort().port;
  ASSERT_NO_FATAL_FAILURE(save_mcp(moved, real, true));
  EXPECT_TRUE(eventually([&] {
    return text_of("[data-testid=mcp-address]").ends_with(fmt::format("127.0.0.1:{}/mcp", moved));
  }));
  EXPECT_FALSE(connects(first));

  HeldPort taken;
  ASSERT_NO_FATAL_FAILURE(save_mcp(taken.port, real, true));
  const std::string refusal = fmt::format("无法监听 127.0.0.1:{}，端口可能已被占用", taken.port);
  EXPECT_TRUE(eventually([&] { return text_of("[data-testid=mcp-error]") == refusal; }))
      << text_of("[data-testid=mcp-error]");
  EXPECT_FALSE(shown("[data-testid=mcp-address]"));

  ASSERT_NO_FATAL_FAILURE(save_mcp(moved, real, false));
  EXPECT_TRUE(eventually([] { return shown("[data-testid=mcp-stopped]"); }));
  EXPECT_FALSE(connects(moved));
}

}  // namespace
}  // namespace tz::desktop_testing
