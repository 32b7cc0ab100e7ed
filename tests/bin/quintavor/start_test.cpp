// The desktop program started as a user starts it: its version, and a start that cannot build
// its window.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bin/korvanthium/run_program.h"
#include "core/records/json.h"
#include "core/version.h"

namespace tz {
namespace {

using testing::run_program;

TEST(ProgramVersion, EveryProgramAndThePageSayTheOneVersion) {
  EXPECT_STREQ(kVersion, "0.9.1");
  auto desktop = run_program(TZ_QUINTAVOR, {"--version"});
  EXPECT_EQ(desktop.status, 0) << desktop.err;
  EXPECT_EQ(desktop.out, std::string("quintavor ") + kVersion + "\n");
  auto cli = run_program(TZ_KORVANTHIUM, {"--version"});
  EXPECT_EQ(cli.status, 0) << cli.err;
  EXPECT_EQ(cli.out, std::string("korvanthium ") + kVersion + "\n");
  // The web build's package says the same (the page itself asks the window, which answers the
  // program's version).
  std::ifstream in(std::filesystem::path(TZ_SOURCE_DIR) / "ui" / "package.json");
  std::stringstream text;
  text << in.rdbuf();
  auto package = json::parse(text.str());
  ASSERT_TRUE(package);
  EXPECT_EQ(package->find("version")->as_string(), kVersion);
}

TEST(DesktopStart, WithoutADisplayItEndsWithAFatalErrorNamingIt) {
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("tz-no-display-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  auto r = run_program(TZ_QUINTAVOR, {}, {},
                       {{"HOME", home.string()},
                        {"XDG_DATA_HOME", (home / "data").string()},
                        {"XDG_CONFIG_HOME", (home / "config").string()}},
                       false, {"DISPLAY", "WAYLAND_DISPLAY"});
  EXPECT_EQ(r.status, 101) << r.err;
  EXPECT_TRUE(r.err.starts_with("failed to run Quintavor: cannot open display")) << r.err;
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace tz
