#include "app/shell/startup_task.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "app/registered_project.h"
#include "project/settings/settings.h"
#include "project/store/roots.h"

namespace tz::app::shell {
namespace {

namespace stdfs = std::filesystem;

// A data home of its own (the application-data folder below it) and a log that the test reads.
class StartupTask : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = stdfs::temp_directory_path() / fmt::format("startup-task-{}", ::getpid());
    stdfs::remove_all(home_);
    stdfs::create_directories(home_);
    old_xdg_ = getenv("XDG_DATA_HOME") ? std::optional<std::string>(getenv("XDG_DATA_HOME"))
                                       : std::nullopt;
    setenv("XDG_DATA_HOME", home_.c_str(), 1);
    auto root = project::app_data_root();
    ASSERT_TRUE(root);
    data_ = *root;
    stdfs::create_directories(data_);
    previous_ = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>(
        "capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)));
  }
  void TearDown() override {
    spdlog::set_default_logger(previous_);
    if (old_xdg_)
      setenv("XDG_DATA_HOME", old_xdg_->c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
    stdfs::remove_all(home_);
  }
  void write_settings(bool mcp_enabled) {
    auto settings = project::AppSettings::defaults();
    ASSERT_TRUE(settings);
    settings->projects_root = home_ / "projects";
    settings->mcp.enabled = mcp_enabled;
    ASSERT_TRUE(project::save_settings_to(data_ / "settings.json", *settings));
  }
  size_t count(std::string_view text) {
    const std::string all = log_.str();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  stdfs::path home_, data_;
  std::optional<std::string> old_xdg_;
  std::ostringstream log_;
  std::shared_ptr<spdlog::logger> previous_;
};

TEST_F(StartupTask, AnUnreadableRegistryIsLoggedOnceAndTheRestStillRuns) {
  stdfs::create_directories(home_ / "tasks" / "tasks.json");  // a folder: cannot be read
  write_settings(true);
  mcp::McpController controller;
  run_startup_task(tasks::TaskService::at(home_ / "tasks"), controller);
  EXPECT_EQ(count("Task registry initialization failed code=IO_ERROR"), 1u) << log_.str();
  // The MCP configuration still ran: it prepared the projects root and its inputs folder.
  EXPECT_TRUE(stdfs::is_directory(home_ / "projects" / "Inputs"));
  EXPECT_TRUE(controller.status().settings.enabled);
}

TEST_F(StartupTask, WithTheMcpServerOffNoFolderIsCreated) {
  write_settings(false);
  mcp::McpController controller;
  run_startup_task(tasks::TaskService::at(home_ / "tasks"), controller);
  EXPECT_FALSE(stdfs::exists(home_ / "projects"));
  EXPECT_EQ(log_.str().find("failed"), std::string::npos) << log_.str();
}

TEST_F(StartupTask, UnreadableSettingsEndTheStartUpSilentlyAndStartNoServer) {
  // (A damaged file is set aside by the settings reader, which goes on with defaults.) The
  // application-data folder is a file here, so settings.json cannot even be looked at.
  stdfs::remove_all(data_);
  std::ofstream(data_) << "not a folder";
  mcp::McpController controller;
  run_startup_task(tasks::TaskService::at(home_ / "tasks"), controller);
  // (The legacy import that cannot read the catalogue there says so; the settings say nothing.)
  EXPECT_EQ(count("ettings"), 0u) << log_.str();
  EXPECT_EQ(count("MCP"), 0u) << log_.str();
  EXPECT_FALSE(controller.status().settings.enabled);
  EXPECT_FALSE(stdfs::exists(home_ / "projects"));
}

// A stored MCP entry that only configuring refuses (port 0, a relative input root) is read as
// stored: the refusal is the controller's to report, the start-up logs nothing, and the user's
// other settings stay as they are.
TEST_F(StartupTask, AnMcpEntryConfiguringRefusesKeepsTheOtherSettings) {
  const std::string text = fmt::format(
      R"({{"mcp":{{"enabled":true,"port":0,"inputRoots":["relative/inputs"]}},"schemaVersion":2,)"
      R"("projectsRoot":{},"plannerEnabled":false,"hardware":{{"askOnMultipleGpus":false}}}})",
      json::Value((home_ / "projects").string()).dump());
  std::ofstream(data_ / "settings.json") << text;
  mcp::McpController controller;
  run_startup_task(tasks::TaskService::at(home_ / "tasks"), controller);
  EXPECT_EQ(log_.str(), "");
  EXPECT_FALSE(controller.status().listening);
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(data_)) names.push_back(e.path().filename());
  EXPECT_EQ(
      std::count_if(names.begin(), names.end(),
                    [](const std::string& n) { return n.starts_with("settings.json.corrupt-"); }),
      0)
      << fmt::format("{}", fmt::join(names, ", "));
  auto settings = project::load_settings();
  ASSERT_TRUE(settings) << settings.error().display();
  EXPECT_EQ(settings->projects_root, home_ / "projects");
  EXPECT_FALSE(settings->planner_enabled);
  EXPECT_FALSE(settings->hardware.ask_on_multiple_gpus);
  EXPECT_EQ(settings->mcp.port, 0);
  EXPECT_EQ(settings->mcp.input_roots, std::vector<stdfs::path>{"relative/inputs"});
}

// The start removes the preview copies a session left when the program was killed.
TEST_F(StartupTask, RemovesThePreviewCopiesOfAKilledSession) {
  write_settings(false);
  const stdfs::path folder = home_ / "projects" / "scan";
  tz::testing::register_completed_project(folder, "/videos/clip.mp4", "ply");
  const stdfs::path left =
      folder / "work" / "preview" / "preview-0123456789abcdef0123456789abcdef.ply";
  stdfs::create_directories(left.parent_path());
  std::ofstream(left) << "left";
  mcp::McpController controller;
  run_startup_task(tasks::TaskService::at(home_ / "tasks"), controller);
  EXPECT_FALSE(stdfs::exists(left));
  EXPECT_EQ(count("Removed 1 preview copies"), 1u) << log_.str();
}

}  // namespace
}  // namespace tz::app::shell
