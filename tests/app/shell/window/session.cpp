#include "shell/window/session.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace tz::desktop_testing {

void make_session_root(std::string_view name, const SessionOptions& options, SessionRoot* out) {
  out->root = stdfs::temp_directory_path() / fmt::format("quintavor-{}-{}", name, ::getpid());
  stdfs::remove_all(out->root);
  stdfs::create_directories(out->root / "home");
  stdfs::path engines = TZ_BINARY_DIR "/engines";
  if (options.own_engines) {
    stdfs::copy(engines, out->root / "engines",
                stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
    engines = out->root / "engines";
  }
  out->env = {{"HOME", (out->root / "home").string()},
              {"XDG_DATA_HOME", (out->root / "data").string()},
              {"XDG_CONFIG_HOME", (out->root / "config").string()},
              {"XDG_CACHE_HOME", (out->root / "cache").string()},
              {"TREMOZIN_ENGINE_DIR", engines.string()}};
  for (const auto& kv : options.extra_env) out->env.push_back(kv);
  stdfs::create_directories(out->data());
  if (options.settings) {
    auto settings = project::AppSettings::defaults();
    ASSERT_TRUE(settings);
    settings->projects_root = out->root / "projects";
    options.settings(*settings);
    ASSERT_TRUE(project::save_settings_to(out->data() / "settings.json", *settings));
  }
}

void open_window(const SessionRoot& where, const stdfs::path& program, bool wait_for_brand,
                 std::unique_ptr<WebDriver>* out) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "no display: run the window tests under xvfb-run";
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
      << "no session bus: run the window tests under dbus-run-session";
  auto driver = WebDriver::start(where.root / "driver.log", where.env);
  ASSERT_TRUE(driver) << driver.error().display();
  *out = std::move(*driver);
  auto session = (*out)->new_session(program, {"--automation"});
  ASSERT_TRUE(session) << session.error().display() << "\n" << (*out)->log_text();
  if (!wait_for_brand) return;
  auto brand = (*out)->wait_for_text("[data-testid=brand-name]",
                                     [](const std::string& t) { return t == "Quintavor"; });
  ASSERT_TRUE(brand) << brand.error().display() << "\n" << (*out)->log_text();
}

void remove_session_root(const SessionRoot& where) {
  if (!::testing::UnitTest::GetInstance()->Failed()) stdfs::remove_all(where.root);
}

}  // namespace tz::desktop_testing
