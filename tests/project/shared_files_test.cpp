// project-index.json and settings.json are rewritten by both programs: their read-modify-writes
// must not lose each other's changes, and a save must not widen a private file's mode or replace
// a symbolic link with a file of its own.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "project/settings/settings.h"
#include "project/store/catalog.h"
#include "test_env.h"

extern char** environ;

namespace tz::project {
namespace {

using testing::TempHome;

constexpr int kRegistrations = 100;
constexpr int kSettingsChanges = 25;

// Run by TwoProcessesChangingAtOnceLoseNothing in two child processes at once: waits until the
// parent closes the gate pipe, then registers projects and appends MCP input roots.
TEST(SharedFilesChild, RegisterAndChange) {
  const char* index = std::getenv("TZ_CHILD_INDEX");
  const char* settings = std::getenv("TZ_CHILD_SETTINGS");
  const char* gate = std::getenv("TZ_CHILD_GATE");
  if (!index || !settings || !gate) GTEST_SKIP() << "runs only as a child process";
  char byte = 0;
  ASSERT_EQ(::read(std::atoi(gate), &byte, 1), 0);
  const std::string me = std::to_string(::getpid());
  for (int i = 0; i < kRegistrations; ++i)
    ASSERT_TRUE(register_project_in(index, new_uuid(), fmt::format("/projects/{}/{}", me, i)));
  for (int i = 0; i < kSettingsChanges; ++i)
    ASSERT_TRUE(update_settings_at(settings, [&](AppSettings& s) -> Status {
      s.mcp.input_roots.push_back(fmt::format("/inputs/{}/{}", me, i));
      return {};
    }));
}

class SharedFiles : public TempHome {};

TEST_F(SharedFiles, TwoProcessesChangingAtOnceLoseNothing) {
  const auto index = app_data() / "project-index.json";
  const auto settings = app_data() / "settings.json";
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string env_index = "TZ_CHILD_INDEX=" + index.string();
  const std::string env_settings = "TZ_CHILD_SETTINGS=" + settings.string();
  const std::string env_gate = fmt::format("TZ_CHILD_GATE={}", gate[0]);
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  for (const std::string* extra : {&env_index, &env_settings, &env_gate})
    env.push_back(const_cast<char*>(extra->c_str()));
  env.push_back(nullptr);
  const std::string filter = "--gtest_filter=SharedFilesChild.RegisterAndChange";
  char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, gate[1]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t children[2];
  for (pid_t& pid : children)
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(gate[0]);
  ::close(gate[1]);  // both children start now
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }

  auto loaded = load_index_from(index);
  ASSERT_TRUE(loaded) << loaded.error().display();
  std::set<std::string> paths;
  for (const auto& p : loaded->projects) paths.insert(p.path.string());
  EXPECT_EQ(paths.size(), 2u * kRegistrations);
  auto saved = load_settings_from(settings);
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(saved->mcp.input_roots.size(), 2u * kSettingsChanges);
}

Status turn_planner_off(AppSettings& s) {
  s.planner_enabled = false;
  return {};
}

TEST_F(SharedFiles, SettingsSaveKeepsAPrivateMode) {
  const auto settings = app_data() / "settings.json";
  ASSERT_TRUE(update_settings(turn_planner_off));
  ASSERT_EQ(::chmod(settings.c_str(), 0600), 0);
  ASSERT_TRUE(update_settings(turn_planner_off));
  struct stat st {};
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(SharedFiles, ALinkedFileIsWrittenThroughOnlyInsideTheDataFolder) {
  const auto settings = app_data() / "settings.json";
  const auto index = app_data() / "project-index.json";
  const std::string original = R"({"schemaVersion":2,"projectsRoot":"/mine"})";

  // Inside the data folder: the link stays and its target takes the change.
  write(app_data() / "profiles" / "settings.json", original);
  std::filesystem::create_symlink("profiles/settings.json", settings);
  ASSERT_TRUE(update_settings(turn_planner_off));
  EXPECT_TRUE(std::filesystem::is_symlink(settings));
  EXPECT_FALSE(load_settings_from(app_data() / "profiles" / "settings.json")->planner_enabled);

  // Elsewhere: refused, and neither the link nor the file it names is touched.
  std::filesystem::remove(settings);
  write(dir / "elsewhere.json", original);
  std::filesystem::create_symlink(dir / "elsewhere.json", settings);
  std::filesystem::create_symlink(dir / "elsewhere.json", index);
  auto refused = update_settings(turn_planner_off);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(Error::Kind::UnsupportedPath)) << refused.error().display();
  auto not_registered = register_project_in(index, new_uuid(), "/p");
  ASSERT_FALSE(not_registered);
  EXPECT_TRUE(not_registered.error().is(Error::Kind::UnsupportedPath));
  EXPECT_TRUE(std::filesystem::is_symlink(settings));
  EXPECT_TRUE(std::filesystem::is_symlink(index));
  EXPECT_EQ(read(dir / "elsewhere.json"), original);

  // A link whose file inside the data folder is gone (set aside, say) gets the file back.
  std::filesystem::remove(settings);
  std::filesystem::create_symlink("profiles/gone.json", settings);
  ASSERT_TRUE(update_settings(turn_planner_off));
  EXPECT_TRUE(std::filesystem::is_symlink(settings));
  EXPECT_FALSE(load_settings_from(app_data() / "profiles" / "gone.json")->planner_enabled);
}

}  // namespace
}  // namespace tz::project
