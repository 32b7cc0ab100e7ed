/*
 * Gives each window test its own temporary folder tree and environment, opens the program on it
 * through WebDriver, and later waits for that program to exit. The root's HOME value ties the
 * steps together: it goes into the driver's environment, and the process search recognises the
 * session's program by it. The root has to be made before the window is opened, and removed only
 * after the window has ended. Setup failures are gtest assertions, which return from the helper
 * alone, so callers must check for them.
 */
#include "shell/window/session.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "core/text/utf8.h"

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
  // Appended last, after the session's own folders have been set.
  for (const auto& kv : options.extra_env) out->env.push_back(kv);
  stdfs::create_directories(out->data());
  if (options.settings) {
    auto settings = project::AppSettings::defaults();
    ASSERT_TRUE(settings);
    // Set before the callback runs, so a case can still replace the projects root.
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
  // The driver is already in the caller's hands here, so its log can be read even when the session
  // fails to open.
  auto session = (*out)->new_session(program, {"--automation"});
  ASSERT_TRUE(session) << session.error().display() << "\n" << (*out)->log_text();
  if (!wait_for_brand) return;
  auto brand = (*out)->wait_for_text("[data-testid=brand-name]",
                                     [](const std::string& t) { return t == "Quintavor"; });
  ASSERT_TRUE(brand) << brand.error().display() << "\n" << (*out)->log_text();
}

pid_t program_pid(const SessionRoot& where) {
  const std::string home = "HOME=" + (where.root / "home").string();
  // The exe links in /proc hold resolved paths, so the build paths are resolved too before
  // comparing.
  std::vector<stdfs::path> programs = {stdfs::canonical(TZ_QUINTAVOR)};
#ifdef TZ_QUINTAVOR_STUBBED
  programs.push_back(stdfs::canonical(TZ_QUINTAVOR_STUBBED));
#endif
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator("/proc", ec)) {
    std::error_code link_ec;
    const stdfs::path exe = stdfs::read_symlink(entry.path() / "exe", link_ec);
    // Entries that are not processes, or whose link cannot be read, are skipped here.
    if (link_ec || std::find(programs.begin(), programs.end(), exe) == programs.end()) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    const std::string environ((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    // Entries in environ end with a NUL. Matching the NULs on both sides keeps "HOME=/tmp/a/home"
    // from matching "HOME=/tmp/a/home2" or "OLDHOME=/tmp/a/home".
    if (environ.starts_with(home + '\0') || environ.find('\0' + home + '\0') != std::string::npos)
      return static_cast<pid_t>(std::stol(entry.path().filename().string()));
  }
  return 0;
}

Status end_window(WebDriver& driver, const SessionRoot& where, std::chrono::seconds limit) {
  (void)driver.end_session();  // the window may close before it answers
  const auto until = std::chrono::steady_clock::now() + limit;
  // The process is looked up before the deadline is tested, so even a zero limit succeeds if the
  // program has already gone.
  while (program_pid(where) != 0) {
    if (std::chrono::steady_clock::now() >= until)
      return fail_message(
          fmt::format("the program of {} did not end with its window", where.root.string()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

void remove_session_root(const SessionRoot& where) {
  if (!::testing::UnitTest::GetInstance()->Failed()) stdfs::remove_all(where.root);
}

bool has_cjk(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    // Decoding moves pos past the character, which is why the loop has no step of its own.
    const char32_t c = utf8::decode_at(text, pos);
    if ((c >= 0x3000 && c <= 0x9FFF) || (c >= 0xFF00 && c <= 0xFFEF)) return true;
  }
  return false;
}

}  // namespace tz::desktop_testing
