// Usage-statistics consent in the real window: off on a new install, switched on and off in the
// settings, recorded in telemetry.json; with no statistics service built in the settings say that
// nothing is sent, and no update notice shows.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/files/fs.h"
#include "core/records/json.h"
#include "shell/window/webdriver.h"

namespace tz::desktop_testing {

WebDriver& shared_driver();
const std::filesystem::path& shared_root();

namespace {

bool checked(WebDriver& d) {
  auto v = d.execute("return document.querySelector('[data-testid=telemetry-enabled]').checked;");
  return v && v->is_bool() && v->as_bool();
}

// The switch takes clicks: the settings are loaded and no earlier answer is awaited.
bool takes_clicks(WebDriver& d) {
  auto v = d.execute(
      "const e = document.querySelector('[data-testid=telemetry-enabled]'); return !!e && "
      "!e.disabled;");
  return v && v->is_bool() && v->as_bool();
}

std::optional<bool> enabled_in_file() {
  auto text = fs::read_file(shared_root() / "data" / "Korvanthium" / "telemetry.json");
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v || !v->find("analyticsEnabled")) return std::nullopt;
  return v->find("analyticsEnabled")->as_bool();
}

bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 400; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(WindowTelemetry, ConsentIsOffUntilTheUserSwitchesItOn) {
  WebDriver& d = shared_driver();
  // The page an earlier case left may still be drawing after its last navigation.
  ASSERT_TRUE(d.wait_for_text("[data-testid=nav-settings]",
                              [](const std::string& t) { return !t.empty(); }));
  auto nav = d.find("[data-testid=nav-settings]");
  ASSERT_TRUE(nav) << nav.error().display();
  ASSERT_TRUE(d.click(*nav));
  auto note = d.wait_for_text("[data-testid=telemetry-not-configured]",
                              [](const std::string& t) { return !t.empty(); });
  ASSERT_TRUE(note) << note.error().display();
  EXPECT_FALSE(checked(d));
  EXPECT_TRUE(eventually([] { return enabled_in_file() == false; }));
  EXPECT_FALSE(d.find("[data-testid=telemetry-consent]"));  // a new install has decided: off
  EXPECT_FALSE(d.find("[data-testid=update-notice]"));

  auto box = d.find("[data-testid=telemetry-enabled]");
  ASSERT_TRUE(box);
  ASSERT_TRUE(eventually([&] { return takes_clicks(d); }));
  ASSERT_TRUE(d.click(*box));
  EXPECT_TRUE(eventually([&] { return checked(d); }));
  EXPECT_TRUE(eventually([] { return enabled_in_file() == true; }));
  // The file is written before the page has the answer: the switch waits for it.
  ASSERT_TRUE(eventually([&] { return takes_clicks(d); }));
  ASSERT_TRUE(d.click(*box));
  EXPECT_TRUE(eventually([&] { return !checked(d); }));
  EXPECT_TRUE(eventually([] { return enabled_in_file() == false; }));
}

}  // namespace
}  // namespace tz::desktop_testing
